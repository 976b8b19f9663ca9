// The start-up thread's 45 ms housekeeping loop: link watch counters and the deferred zone save
// every tick, the SD card's free space every 100 ticks, the CPU temperature every 20 ticks, an
// uptime line in /tmp/kvo.log every 1200 ticks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mountd::core {

constexpr int housekeeping_period_ms = 45;
constexpr const char* kvo_log_path = "/tmp/kvo.log";
constexpr const char* cpu_temp_path = "/sys/class/thermal/thermal_zone0/temp";
constexpr const char* sd_card_device = "/dev/mmcblk1p1";
constexpr const char* sd_card_mount = "/mnt/mmc";

// The loop's own state: the tick counter, 0..1199.
struct housekeeping_t {
  int count = 0;
};

// One tick of the loop without its sleep (tests drive ticks with it).
void housekeeping_step(housekeeping_t& hk);

// The loop itself: sleep 45 ms, then one tick, for ever.
[[noreturn]] void housekeeping_fun();

// Per tick: the wf link watch, the gimbal reply watch (gimbal fault after more than 20 ticks),
// the tracking line watch (running cleared after more than 5 ticks), the end of rate demands at
// the eighth tick after the last angle words, then set_time_zone.
void check_comm_link();

// The deferred zone save: once a change has started the countdown, the offset is written to
// zone_set on the tenth call.
void set_time_zone();

// Moves the clock by the difference to a new zone offset (hours), stores the offset and starts
// the deferred save. Returns the clock reading before the move.
int64_t move_time_zone(int hours);

// Free space of the SD card in GiB; -1 without a card.
float get_sd_cap();

// CPU temperature in tenths of a degree from the thermal zone's last line; nullopt when it
// cannot be read.
std::optional<int16_t> read_cpu_temp();

// The uptime command's text as the kvo.log lines hold it (blanks collapsed):
// "08:32:01 up 3 min, load average: 0.00, 0.01, 0.05".
std::string uptime_text();

}  // namespace mountd::core
