/*
 * Does the periodic work of the start-up thread by counting ticks and ageing counters in the
 * shared status records. A watch counter at 0 means that data just came, and a high one means
 * silence. move_time_zone starts a countdown in system_status, which set_time_zone advances when
 * check_comm_link calls it at the end of a tick. housekeeping_step runs check_comm_link first and
 * then picks the slower jobs by the tick count.
 */
#include "mountd/core/housekeeping.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/clock.h"
#include "common/device_file.h"
#include "common/log.h"
#include "common/proc.h"
#include "common/sleep.h"
#include "mountd/core/kvo_config.h"
#include "mountd/core/payload.h"
#include "mountd/core/system_time.h"

namespace mountd::core {

namespace {

constexpr int ticks_per_uptime_line = 1200;
constexpr int ticks_per_sd_check = 100;
constexpr int ticks_per_temp_check = 20;

constexpr uint8_t wf_watch_limit = 20;
constexpr uint8_t wf_lost_after = 10;
constexpr uint8_t gimbal_watch_limit = 200;
constexpr uint8_t gimbal_fault_after = 20;
constexpr uint8_t track_watch_limit = 20;
constexpr uint8_t track_running_ticks = 5;
constexpr uint8_t rate_demand_end_tick = 8;
constexpr uint8_t zone_save_after = 9;  // the save runs when the countdown was above this

}  // namespace

void check_comm_link() {
  // The counters stop at their limits, so a uint8_t never wraps from 255 to 0 and makes a dead
  // link look fresh.
  uint8_t angle_age = wrenfield_status.Update([](wrenfield_status_t& w) {
    if (w.udp_age < wf_watch_limit) ++w.udp_age;
    if (w.angle_age < wf_watch_limit) ++w.angle_age;
    w.link_lost = w.udp_age > wf_lost_after;
    return w.angle_age;
  });
  struct gimbal_watch {
    bool fault;
    uint8_t mode_code;
  };
  gimbal_watch g = gimbal_status.Update([](gimbal_status_t& s) {
    if (s.link_count < gimbal_watch_limit) ++s.link_count;
    return gimbal_watch{s.link_count > gimbal_fault_after, s.mode_code};
  });
  // The bit is only set here; a later reply does not clear it in this function.
  if (g.fault) system_status.Update([](system_status_t& s) { s.fault |= fault_gimbal; });
  track_control.Update([](track_control_t& t) {
    if (t.link_count < track_watch_limit) ++t.link_count;
    if (t.link_count > track_running_ticks) set_track_running(t, false);
  });
  // Rate demands end about 360 ms after the last angle words; stepping modes keep their angles.
  if (angle_age == rate_demand_end_tick && !is_angle_mode_code(g.mode_code)) {
    // The age passes 8 once and then stops at 20, so demands written later without new angle words
    // are left alone.
    payload_control.Update([](payload_control_t& p) {
      p.roll_ctrl = 0;
      p.pitch_ctrl = 0;
      p.yaw_ctrl = 0;
    });
  }
  set_time_zone();
}

void set_time_zone() {
  std::optional<int> save = system_status.Update([](system_status_t& s) -> std::optional<int> {
    if (s.zone_save == 0) return std::nullopt;
    // A change sets the countdown to 1, so the tenth call is the first to see 10 here, above the
    // limit of 9.
    uint8_t before = s.zone_save++;
    if (before <= zone_save_after) return std::nullopt;
    // Cleared before the file is written, so a change that comes during the write starts a
    // countdown of its own.
    s.zone_save = 0;
    return s.time_zone;
  });
  if (!save) return;
  char text[8];
  snprintf(text, sizeof text, "%d", *save);
  if (int err = common::WriteDeviceFile(zone_set_path, text)) {
    LOGF("time zone: cannot write %s: %s", zone_set_path, strerror(err));
    return;
  }
  printf("time zone save:%s\n", text);
  common::SyncFilesystems();
}

int64_t move_time_zone(int hours) {
  // Held from reading the old offset to storing the new one, so two changes cannot both shift the
  // clock from the same old offset.
  std::lock_guard<std::mutex> lock(clock_zone_mutex());
  int old = system_status.Read([](const system_status_t& s) { return int{s.time_zone}; });
  int64_t before = common::ClockNow();
  // From offset 0 to 3 the clock goes forward 10800 s; from 3 to -4 it goes back 25200 s.
  common::SetClock(before + static_cast<int64_t>(hours - old) * 3600);
  system_status.Update([&](system_status_t& s) {
    s.time_zone = static_cast<int8_t>(hours);
    s.zone_save = 1;
  });
  return before;
}

float get_sd_cap() {
  if (!common::IsDeviceMounted(sd_card_device)) return -1;
  std::optional<double> gib = common::FreeSpaceGiB(sd_card_mount);
  return gib ? static_cast<float>(*gib) : -1;
}

std::optional<int16_t> read_cpu_temp() {
  std::optional<std::string> text = common::ReadDeviceFile(cpu_temp_path, 256);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  // The trailing line ends are gone by now, so this finds the break before the last line, or none
  // in a one-line file.
  size_t start = text->rfind('\n');
  std::string last = text->substr(start == std::string::npos ? 0 : start + 1);
  char* end = nullptr;
  double milli = strtod(last.c_str(), &end);
  if (end == last.c_str()) return std::nullopt;
  // 45678 becomes 456.78 and is cut to 456, not rounded.
  return static_cast<int16_t>(milli / 1000.0 * 10.0);
}

std::string uptime_text() {
  time_t now = static_cast<time_t>(common::ClockNow());
  tm t{};
  gmtime_r(&now, &t);  // the clock already holds local time
  long up = common::UptimeSeconds();
  if (up < 0) up = 0;
  long days = up / 86400, hours = up % 86400 / 3600, minutes = up % 3600 / 60;
  char span[48];
  if (days > 0)
    snprintf(span, sizeof span, "%ld day%s, %ld:%02ld", days, days == 1 ? "" : "s", hours, minutes);
  else if (hours > 0)
    snprintf(span, sizeof span, "%ld:%02ld", hours, minutes);
  else
    snprintf(span, sizeof span, "%ld min", minutes);
  char line[160];
  snprintf(line, sizeof line, "%02d:%02d:%02d up %s, load average: %s", t.tm_hour, t.tm_min, t.tm_sec, span,
           common::LoadAverageText().c_str());
  return line;
}

void housekeeping_step(housekeeping_t& hk) {
  check_comm_link();
  if (++hk.count >= ticks_per_uptime_line) {
    hk.count = 0;
    common::AppendDeviceLog(kvo_log_path, uptime_text() + "\n");
  }
  // Tick 0 after the wrap counts as a multiple too.
  if (hk.count % ticks_per_sd_check == 0) {
    float free_gib = get_sd_cap();
    system_status.Update([&](system_status_t& s) { s.sd_free = free_gib; });
  }
  if (hk.count % ticks_per_temp_check == 0) {
    if (std::optional<int16_t> temp = read_cpu_temp())
      system_status.Update([&](system_status_t& s) { s.cpu_temp = *temp; });
  }
}

void housekeeping_fun() {
  housekeeping_t hk;
  for (;;) {
    common::SleepMs(housekeeping_period_ms);
    housekeeping_step(hk);
  }
}

}  // namespace mountd::core
