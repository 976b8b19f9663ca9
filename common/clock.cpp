#include "common/clock.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/civil.h"
#include "common/log.h"
#include "common/settings.h"

namespace common {
namespace {

// Virtual offset from the machine's clock, in nanoseconds.
std::atomic<int64_t> g_offset_ns{0};

constexpr int64_t kNsPerS = 1000000000;

int64_t MachineNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec;
}

// "1969-12-31 19:00:00" for the log line; the clock holds local time, so no zone is applied.
// 64-bit calendar arithmetic: the device's time_t ends in 2038.
void FormatUtc(int64_t seconds, char* out, size_t size) {
  tm parts{};
  if (!UtcTime(seconds, parts)) {
    snprintf(out, size, "?");
    return;
  }
  strftime(out, size, "%Y-%m-%d %H:%M:%S", &parts);
}

}  // namespace

int SetClock(int64_t seconds) {
  char text[32];
  FormatUtc(seconds, text, sizeof text);
  if (GetSettings().virtualClock) {
    g_offset_ns.store(seconds * kNsPerS - MachineNowNs());
    LOGF("clock: virtual clock set to %lld (%s)", static_cast<long long>(seconds), text);
    return 0;
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  if (ts.tv_sec != seconds) {  // past what the machine's time_t holds: refuse, never wrap
    LOGF("clock: cannot set the clock to %lld (%s): %s", static_cast<long long>(seconds), text, strerror(EOVERFLOW));
    return EOVERFLOW;
  }
  if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
    int err = errno;
    LOGF("clock: cannot set the clock to %lld (%s): %s", static_cast<long long>(seconds), text, strerror(err));
    return err;
  }
  return 0;
}

int64_t ClockNow() {
  int64_t ns = MachineNowNs() + g_offset_ns.load();
  // Floor division, so a clock before the epoch reads whole seconds the usual way.
  return ns >= 0 ? ns / kNsPerS : -((-ns + kNsPerS - 1) / kNsPerS);
}

void ResetVirtualClock() { g_offset_ns.store(0); }

}  // namespace common
