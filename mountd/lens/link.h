// The zoom lens link: mountd drives the lens controller on /dev/ttyS3 at 9600 baud with
// VISCA-style commands and reads its position replies. The lens thread runs an 8 ms tick in four
// phases (free_count mod 4): 1 commands (zoom, focus, IR-cut filter, light), 2 the AE level loop,
// 0 the AF statistic to the lens and the position replies back, 3 the 1x initialisation. It also
// drives the fan (GPIO 75) and the light (PWM channel 0) through sysfs.
//
// The lens thread owns the port, the parser and the state below; it meets the other threads only
// in payload_control, camera_status, af_ae_control, system_status and the command slot.
#pragma once

#include <atomic>
#include <cstdint>

#include "mountd/lens/frame.h"

namespace mountd::lens {

constexpr const char* lens_port_path = "/dev/ttyS3";
constexpr int lens_tick_ms = 8;
constexpr int lens_read_max = 32;

constexpr const char* gpio_export_path = "/sys/class/gpio/export";
constexpr const char* fan_direction_path = "/sys/class/gpio/gpio75/direction";
constexpr const char* fan_value_path = "/sys/class/gpio/gpio75/value";
constexpr const char* pwm_export_path = "/sys/class/pwm/pwmchip0/export";
constexpr const char* pwm_period_path = "/sys/class/pwm/pwmchip0/pwm0/period";
constexpr const char* pwm_duty_path = "/sys/class/pwm/pwmchip0/pwm0/duty_cycle";
constexpr const char* pwm_enable_path = "/sys/class/pwm/pwmchip0/pwm0/enable";
constexpr const char* ae_log_dir = "/mnt/mmc/aelog";
constexpr const char* ae_init_log_path = "/tmp/ae_init.log";

// Fan thresholds, CPU temperature in tenths of a degree.
constexpr int16_t fan_on_temp = 600;
constexpr int16_t fan_off_temp = 550;

// Bits of af_ae_control.lens_flags the lens thread uses besides payload.h's.
constexpr uint8_t lens_zoom_moved_bit = 0x20;  // set with auto focus when the threads start and per zoom step
constexpr uint8_t focus_trigger_mask = 0xC0;   // bits 6-7: focus triggers still to send
constexpr int focus_trigger_shift = 6;

// The lens thread's own state (the statics of the thread, by their names). Used from one thread.
struct lens_state_t {
  lens_state_t() = default;
  lens_state_t(const lens_state_t&) = delete;
  lens_state_t& operator=(const lens_state_t&) = delete;
  ~lens_state_t();

  int fd = -1;         // the lens port; -1 when it could not be opened
  int ae_log_fd = -1;  // the AE log on the card; -1 without
  int free_count = 0;  // tick counter 0..199
  lens_reply_parser parser;
  int focus_count = 1;
  int recv_lens_data_flag = 10;        // replies still to see before the 1x initialisation
  int need_init_zoom_min_pos = 5;      // 1x initialisation passes left (0 after a restart)
  int light_count = 1;                 // odd: the next light command switches on
  int user_set_pos_index = 0;          // the last position searched for a zoom target
  int user_set_optical_quit_init = 0;  // zoom-to-position passes made for the current target
  int ae_level = 0;
  int old_ae_level = 0;
  int increase_ae_delay = 0;
  int reduce_ae_delay = 0;
  int in_max_ae_delay = 0;
  int try_time = 3;        // repeats of the AE level command left
  int ae_first_init = 50;  // nonzero AE values still to see at start
  bool ae_init_logged = false;
  int64_t garbled_logged_ms = -1;
  uint32_t garbled_logged = 0;
};

// The light PWM is set up once per process even if the lens thread were started again. Tests
// clear it to set it up again in a fresh tree.
extern std::atomic<bool> lens_light_ready;

// The start of the lens thread: the 1x initialisation by the first-run flag, no lens target,
// digital direction up, the port, the fan output, the light (once per process), the AE log.
void lens_start(lens_state_t& s);

// One 8 ms tick without its sleep (tests drive ticks with it): the tick counter, the fan every
// 200 ticks, the phase's command written in one write, and in phase 0 the replies read.
void lens_step(lens_state_t& s);

// The lens thread: lens_start, then a tick every 8 ms, for ever.
[[noreturn]] void lens_ctrl_fun();

// One fan decision: off when forced off; on at 60.0 degrees or more; off at 55.0 or less.
void fan_control();

}  // namespace mountd::lens
