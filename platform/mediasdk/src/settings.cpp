/*
 * Reads the environment on the first call and returns the same object afterwards.
 */
#include "settings.h"

#include <cstdlib>

namespace mediasdk {

const Settings& GetSettings() {
  static const Settings settings = [] {
    Settings s;
    if (const char* dir = std::getenv("MEDIASDK_VO_DUMP_DIR")) s.voDumpDir = dir;
    if (const char* every = std::getenv("MEDIASDK_VO_DUMP_EVERY")) {
      const long n = std::strtol(every, nullptr, 10);
      // Text without a leading number parses as 0 and keeps the default.
      if (n > 0 && n <= 1000000) s.voDumpEvery = static_cast<int>(n);
    }
    return s;
  }();
  return settings;
}

}  // namespace mediasdk
