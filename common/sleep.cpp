/*
 * An interrupted nanosleep writes the unslept time back into its request, and the loop resumes
 * with it.
 */
#include "common/sleep.h"

#include <cerrno>
#include <ctime>

namespace common {

void SleepUs(int64_t us) {
  if (us <= 0) return;
  timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace common
