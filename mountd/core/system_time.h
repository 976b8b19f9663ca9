// Setting the device clock from the aircraft's time: GPS week and time of week (user private
// protocol) or Unix milliseconds (MAVLink SYSTEM_TIME). The clock keeps local time.
#pragma once

#include <cstdint>
#include <mutex>

namespace mountd::core {

constexpr int64_t gps_epoch_unix_s = 315964782;  // the GPS epoch in Unix seconds less 18 leap seconds
constexpr int64_t seconds_per_week = 604800;

// The local clock reading for the aircraft's time: with gps 1, `week` and `ms` are the GPS week
// and milliseconds of week; with gps 0, `ms` is Unix time in milliseconds. Pure.
int64_t aircraft_clock_seconds(int gps, int64_t week, int64_t ms, int zone_hours);

// Sets the clock to the aircraft's time plus the configured zone and uses up one of the clock
// settings allowed (u2datalink_status [5]). Returns the seconds set. Thread-safe.
int64_t system_time_set(int gps, int64_t week, int64_t ms);

// Held across every change of the clock or of the zone offset (aircraft time, zone commands),
// so a read of the zone and the clock setting it implies are one step.
std::mutex& clock_zone_mutex();

}  // namespace mountd::core
