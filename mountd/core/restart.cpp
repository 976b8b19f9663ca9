/*
 * Flushes stdio before RestartInPlace, since replacing the process image discards buffered output;
 * a return is logged as failure.
 */
#include "mountd/core/restart.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/proc.h"

namespace mountd::core {

void mountd_restart() {
  fflush(stdout);
  fflush(stderr);
  int err = common::RestartInPlace();
  LOGF("restart: cannot run /proc/self/exe again: %s", strerror(err));
}

}  // namespace mountd::core
