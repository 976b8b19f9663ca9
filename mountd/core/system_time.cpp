/*
 * Converts aircraft time to local seconds and sets the device clock, holding one mutex from the
 * zone read until the count of remaining settings is updated.
 */
#include "mountd/core/system_time.h"

#include "common/clock.h"
#include "mountd/core/payload.h"

namespace mountd::core {

// A gps of 0 cancels the week and epoch terms: ms 5000 in zone 8 gives 5 + 28800 = 28805.
int64_t aircraft_clock_seconds(int gps, int64_t week, int64_t ms, int zone_hours) {
  return gps * week * seconds_per_week + ms / 1000 + gps * gps_epoch_unix_s + static_cast<int64_t>(zone_hours) * 3600;
}

std::mutex& clock_zone_mutex() {
  static std::mutex m;
  return m;
}

int64_t system_time_set(int gps, int64_t week, int64_t ms) {
  std::lock_guard<std::mutex> lock(clock_zone_mutex());
  const int zone = system_status.Read([](const system_status_t& s) { return int{s.time_zone}; });
  const int64_t seconds = aircraft_clock_seconds(gps, week, ms, zone);
  common::SetClock(seconds);
  u2datalink_status.Update([](u2datalink_status_t& u) {
    if (u.clock_sets_left > 0) --u.clock_sets_left;
  });
  return seconds;
}

}  // namespace mountd::core
