/*
 * Connects the gimbal to a flight controller over MAVLink. Received bytes pass through g_parser to
 * mavlink_control, which picks a handler by message id; the handlers convert units and write the
 * carrier's attitude, position and acceleration, or turn commands into requests and
 * acknowledgements. A periodic step runs beside this: it sends heartbeats, asks for message
 * streams, ages the data and withdraws validity when a source falls silent. Both sides share g_mav
 * and the guarded status objects, and both send through mavlink_send. mavlink_start has to run
 * before the first step, as mavlink_setting_fun does.
 */
#include "mountd/mavlink/link.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "common/camera_identity.h"
#include "common/device_file.h"
#include "common/log.h"
#include "mountd/core/payload.h"
#include "mountd/core/system_time.h"
#include "mountd/gimbal/geo_pointing.h"
#include "mountd/mux/link.h"
#include "mountd/sbus/link.h"
#include "mountd/user/protocol.h"

namespace mountd::mavlink {

using namespace core;

// Starts at 1 and takes the flight controller's system id when on_heartbeat accepts one. Losing
// the link does not put it back.
std::atomic<uint8_t> mav_own_sysid{1};
// -1 means no log. Whoever swaps the descriptor for -1 owns it and closes it, so it cannot be
// closed twice.
std::atomic<int> mavlink_log_fd{-1};

namespace {

// Shared by the receive handlers and the periodic step. No update of it in this file touches
// another guarded object from inside the callback; results are carried out in locals and applied
// afterwards, which keeps the locks from nesting.
common::Guarded<mavlink_control_handle_t> g_mav;
// One sequence for the gimbal and the camera component together. It is atomic because the
// receiving side and the periodic step both send, and it wraps from 255 to 0.
std::atomic<uint8_t> g_seq{0};
mav_parser g_parser;  // the serial link's thread only

void send_to_line(std::span<const uint8_t> frame) { mux::mux_send_payload(0, mux::mux_device_user, frame); }

// Radians to hundredths of a degree, 100 * 180 / pi: 3.1415927 rad becomes 18000.
constexpr double rad_to_cdeg = 5729.578;
// Thousandths of g to cm/s2: 1000 mg becomes 980.665.
constexpr double mg_to_cms2 = 9.80665 * 0.1;
constexpr double gravity_cms2 = 980;
// Ages are counted in housekeeping ticks of 50 ms boot time. Limits on ages are compared with >,
// so a link_lost_ticks of 50 trips on the 51st silent tick, after about 2.55 s. The exception is
// demand_timeout_ticks, which is compared with == to act once.
constexpr uint8_t ap_age_limit = 25;
constexpr uint8_t link_lost_ticks = 50;
constexpr uint8_t demand_timeout_ticks = 5;
constexpr int both_lost_reset_ticks = 100;
constexpr uint8_t user_valid_ticks = 40;
constexpr uint8_t mav_pos_valid_ticks = 40;
constexpr uint8_t mav_att_valid_ticks = 20;
// Counts refusals of the first interval request, not ticks.
constexpr uint8_t interval_retry_limit = 11;
constexpr double max_sample_gap_s = 1.0;         // a longer velocity gap gives no acceleration
constexpr int64_t clock_floor_s = 1577836800;    // 2020-01-01
constexpr int64_t clock_ceiling_s = 4102444800;  // 2100-01-01
constexpr uint16_t cmd_set_message_interval = 511;
constexpr uint16_t cmd_do_mount_control = 205;
constexpr uint16_t cmd_request_message = 512;
constexpr uint16_t cmd_image_start_capture = 2000;
constexpr uint16_t cmd_video_start_capture = 2500;
constexpr uint16_t cmd_video_stop_capture = 2501;
constexpr uint8_t mav_result_accepted = 0;
constexpr uint8_t mav_result_denied = 2;
constexpr uint8_t mav_mount_mode_targeting = 2;
constexpr uint32_t mav_msgid_max = 0xFFFFFF;  // message ids have 24 bits
// ESTIMATOR_STATUS_FLAGS of AUTOPILOT_STATE_FOR_GIMBAL_DEVICE, and EKF_STATUS_REPORT's flags.
constexpr uint16_t estimator_attitude = 0x01;
constexpr uint16_t estimator_velocity_horiz = 0x02;
constexpr uint16_t estimator_velocity_vert = 0x04;
constexpr uint16_t estimator_pos_horiz_abs = 0x10;
constexpr uint16_t estimator_pos_vert_abs = 0x20;
constexpr int ekf_pos_horiz_abs_shift = 4;
// The housekeeping's cycle of 20 ticks: the two heartbeats and the interval requests.
constexpr int heartbeat_period_ticks = 20;
// The phases 5 and 15 put the two heartbeats half a cycle apart, and interval requests use phase
// 0, so the three kinds do not share a tick.
constexpr int gimbal_heartbeat_phase = 5;
constexpr int camera_heartbeat_phase = 15;
constexpr int interval_request_phase = 0;
constexpr uint32_t boot_ms_per_tick = 50;  // the boot time a tick counts

// GIMBAL_DEVICE_INFORMATION's travel: roll and pitch up 50 degrees, pitch down 130 degrees.
constexpr float gimbal_roll_limit_rad = 0.87266463f;
constexpr float gimbal_pitch_up_limit_rad = 0.87266463f;
constexpr float gimbal_pitch_down_limit_rad = 2.2689280f;
constexpr float gimbal_yaw_limit_rad = 3.1415927f;
// CAMERA_INFORMATION's capability flags: video and image capture, and video while in image mode.
constexpr uint32_t camera_cap_capture_video = 1;
constexpr uint32_t camera_cap_capture_image = 2;
constexpr uint32_t camera_cap_video_in_image_mode = 16;
constexpr uint32_t camera_cap_flags =
    camera_cap_capture_video | camera_cap_capture_image | camera_cap_video_in_image_mode;
static_assert(camera_cap_flags == 19);

// Saturating conversion of a value already truncated toward zero; NaN gives 0.
int16_t to_i16(double v) {
  if (!std::isfinite(v)) return v > 0 ? INT16_MAX : (v < 0 ? INT16_MIN : 0);
  v = std::trunc(v);
  // The limits are applied before the cast because converting an out-of-range double to int16_t is
  // undefined.
  if (v > INT16_MAX) return INT16_MAX;
  if (v < INT16_MIN) return INT16_MIN;
  return static_cast<int16_t>(v);
}

// Stops at 255 instead of wrapping, since an age that returned to 0 would make a long silent
// source look fresh.
uint8_t count_to_255(uint8_t v) { return v < 255 ? v + 1 : 255; }

template <size_t N>
void set_text(std::array<char, N>& a, const char* s) {
  // A text that is too long is cut to N - 1 characters, so a NUL remains at the end.
  std::snprintf(a.data(), N, "%s", s);  // NUL-padded by value initialisation
}

// Monotonic time, which on_system_time cannot shift when it sets the system clock.
uint64_t steady_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// One whole line to the motion log; a failed or short write (missing or full card) stops the
// log, never the link.
void motion_log(const char* line) {
  const int fd = mavlink_log_fd.load();
  if (fd < 0) return;
  const size_t n = std::strlen(line);
  const ssize_t w = write(fd, line, n);
  if (w == static_cast<ssize_t>(n)) return;
  // A short write sets no errno, so it is reported as a full card.
  const int err = w < 0 ? errno : ENOSPC;
  int expected = fd;
  // If reset_mavlink has already taken the descriptor, the exchange fails and the close is left to
  // it.
  if (mavlink_log_fd.compare_exchange_strong(expected, -1)) {
    close(fd);
    LOGF("mavlink: motion log write failed (%s), the log stops", strerror(err));
  }
}

template <class M>
void send_message(uint8_t compid, uint32_t id, const M& m) {
  std::array<uint8_t, mav_max_payload> p{};
  const size_t n = mav_encode(m, p);
  if (n) mavlink_send(compid, id, std::span<const uint8_t>(p.data(), n));
}

mav_heartbeat_t heartbeat(uint8_t type) {
  mav_heartbeat_t hb;
  hb.type = type;
  hb.system_status = 3;  // MAV_STATE_STANDBY
  return hb;
}

uint32_t ms_counter() {
  return system_status.Read([](const system_status_t& s) { return s.ms_counter; });
}

void on_heartbeat(const mav_message& m) {
  mav_heartbeat_t hb;
  mav_decode(m.view(), hb);
  const bool taken = g_mav.Update([&](mavlink_control_handle_t& s) {
    // The autopilot kind follows later heartbeats too, not just the first. Senders that report no
    // autopilot leave it as it is.
    if (hb.autopilot == mav_autopilot_px4)
      s.px4 = 1;
    else if (hb.autopilot != mav_autopilot_invalid)
      s.px4 = 0;
    // The first sender that is not a ground station is kept. Others are ignored until
    // mavlink_setting_step clears mav_flags after a lost link.
    if ((s.mav_flags & mav_fc_known) || hb.type == mav_type_gcs) return false;
    s.fc_sysid = m.sysid;
    s.fc_compid = m.compid;
    s.mav_flags |= mav_fc_known;
    s.msg_286_retry = 0;
    return true;
  });
  if (taken) {
    // The gimbal and camera then send under the controller's own system id, as further components
    // of the same vehicle.
    mav_own_sysid.store(m.sysid);
    LOGF("mavlink: flight controller %u/%u known", m.sysid, m.compid);
  }
}

void on_system_time(const mav_message& m) {
  mav_system_time_t t;
  mav_decode(m.view(), t);
  // Zero means the sender does not know the time yet.
  if (t.time_unix_usec == 0) return;
  // Setting the clock is rationed. mavlink_setting_step refills the allowance to 2 once both links
  // have been silent for more than 100 ticks.
  const bool allowed = u2datalink_status.Read([](const u2datalink_status_t& u) { return u.clock_sets_left > 0; });
  if (!allowed) return;
  const int64_t ms = static_cast<int64_t>(t.time_unix_usec / 1000);
  if (ms / 1000 < clock_floor_s || ms / 1000 > clock_ceiling_s) {
    LOGF("mavlink: SYSTEM_TIME %lld ms is implausible, the clock stays", static_cast<long long>(ms));
    return;
  }
  system_time_set(0, 0, ms);
}

// Turns body acceleration into north, east and up using the last attitude from on_attitude. It is
// the fallback source: while ap_vel_in_use is set, the acceleration derived from velocities in
// on_autopilot_state takes precedence and this one is merely logged.
void on_scaled_imu(const mav_message& m) {
  mav_scaled_imu_t imu;
  mav_decode(m.view(), imu);
  const auto s = g_mav.Get();
  double e[3];
  gimbal::RotateVector(s.att_rad[0], s.att_rad[1], s.att_rad[2], imu.xacc * mg_to_cms2, imu.yacc * mg_to_cms2,
                       imu.zacc * mg_to_cms2, e);
  uint32_t count = 0;
  uint8_t att_valid = 0;
  g_mav.Update([&](mavlink_control_handle_t& h) {
    count = ++h.imu_count;
    // Without estimator velocities, each IMU message renews the attitude's age, and the attitude
    // counts as valid as long as the position does.
    if (!h.ap_vel_in_use) {
      h.mav_att_valid = h.mav_pos_valid;
      h.att_age = 0;
    }
    att_valid = h.mav_att_valid;
  });
  if (!s.ap_vel_in_use)
    carrier_status.Update([&](carrier_status_t& c) {
      c.acc_n = to_i16(e[0]);
      c.acc_e = to_i16(e[1]);
      // The third axis points down, so a carrier at rest reads about -980.665. Adding 980 leaves
      // -0.665, and the negated value truncates to 0.
      c.acc_up = to_i16(-(e[2] + gravity_cms2));
    });
  char line[160];
  snprintf(line, sizeof line, "imu,%u,%x,%d,%d,%d,%.3f,%.3f,%.3f\n", count, s.estimator_flags, att_valid, s.ap_age,
           s.ap_vel_in_use, e[0], e[1], e[2]);
  motion_log(line);
}

void on_attitude(const mav_message& m) {
  mav_attitude_t a;
  mav_decode(m.view(), a);
  // One bad angle rejects the whole message, so the three stored angles belong together. It also
  // keeps NaN out of the integer cast for yaw, which would be undefined.
  if (!std::isfinite(a.roll) || !std::isfinite(a.pitch) || !std::isfinite(a.yaw)) return;
  g_mav.Update([&](mavlink_control_handle_t& s) {
    s.att_rad[0] = a.roll;
    s.att_rad[1] = a.pitch;
    s.att_rad[2] = a.yaw;
  });
  carrier_status.Update([&](carrier_status_t& c) {
    c.roll = to_i16(a.roll * rad_to_cdeg);
    c.pitch = to_i16(a.pitch * rad_to_cdeg);
    // Yaw is circular and is folded, whereas roll and pitch are clamped by to_i16.
    c.yaw = static_cast<int16_t>(gimbal::fold_cdeg(static_cast<int64_t>(a.yaw * rad_to_cdeg)));
  });
}

void on_global_position(const mav_message& m) {
  mav_global_position_int_t g;
  mav_decode(m.view(), g);
  // Coordinates arrive in 1e-7 degrees and heights in millimetres: a lat of 473977420 is 47.397742
  // degrees.
  const double lon = g.lon * 1e-7, lat = g.lat * 1e-7, alt = g.alt / 1000.0;
  carrier_status.Update([&](carrier_status_t& c) {
    c.lon = lon;
    c.lat = lat;
    c.alt = static_cast<float>(alt);
    // Integer division drops the fraction: 12750 mm is stored as 12 m.
    c.rel_alt = g.relative_alt / 1000;
  });
  const bool valid = g_mav.Update([&](mavlink_control_handle_t& s) {
    s.pos_age = 0;
    // With PX4 the arrival of this message is enough to make the position valid. Otherwise the
    // flag comes from on_ekf_status or on_autopilot_state.
    if (s.px4) s.mav_pos_valid = 1;
    return s.mav_pos_valid != 0;
  });
  if (!valid) return;
  gaze_control.Update([&](gaze_control_t& z) {
    // The first valid position becomes home. A later one has to be more than home_climb_m higher
    // to set the second flag, and nothing here clears either flag.
    if (!(z.gaze_flags & gaze_home_set)) {
      z.home_lon = lon;
      z.home_lat = lat;
      z.home_alt = alt;
      z.gaze_flags |= gaze_home_set;
    } else if (alt > z.home_alt + home_climb_m) {
      z.gaze_flags |= gaze_above_home;
    }
  });
}

// An acknowledgement names the command but not the stream it was for. It is therefore credited to
// the lowest open bit, which matches mavlink_setting_step sending the first unconfirmed request
// and no other in a cycle.
void on_command_ack(const mav_message& m) {
  mav_command_ack_t a;
  mav_decode(m.view(), a);
  if (a.command != cmd_set_message_interval) return;
  if (a.target_system != mav_own_sysid.load() || a.target_component != mav_gimbal_compid) return;
  g_mav.Update([&](mavlink_control_handle_t& s) {
    const bool first_done = s.mav_flags & (1u << 1);
    if (a.result == mav_result_accepted) {
      // An acknowledgement arriving after the controller was forgotten must not mark streams as
      // confirmed for the next one.
      if (!(s.mav_flags & mav_fc_known)) return;
      if (!first_done) {
        // With the gimbal state stream the attitude, IMU and estimator streams are not needed.
        s.mav_flags |= (1u << 1) | (1u << 5) | (1u << 6) | (1u << 7);
        return;
      }
      // After the first success bits 2, 3 and 4 are still open, and each further acceptance closes
      // the lowest of them.
      for (int bit = 2; bit <= 7; ++bit)
        if (!(s.mav_flags & (1u << bit))) {
          s.mav_flags |= static_cast<uint16_t>(1u << bit);
          return;
        }
      return;
    }
    // After 11 refusals the first stream is given up: bit 1 is set so that the requests move on.
    // Bits 5 to 7 stay open, so the separate attitude, IMU and estimator streams are asked for
    // instead.
    if (!first_done && ++s.msg_286_retry >= interval_retry_limit) s.mav_flags |= 1u << 1;
  });
}

void on_ekf_status(const mav_message& m) {
  mav_ekf_status_report_t e;
  mav_decode(m.view(), e);
  // Flags of 0x0010 shifted right by 4 give 1, meaning an absolute horizontal position is
  // available.
  const uint8_t valid = (e.flags >> ekf_pos_horiz_abs_shift) & 1;
  printf("ekf:%x,%d\n", e.flags, valid);
  // pos_age is left alone. If on_global_position has been silent for more than 40 ticks, the next
  // housekeeping tick clears the flag again.
  g_mav.Update([&](mavlink_control_handle_t& s) { s.mav_pos_valid = valid; });
}

void on_set_attitude(const mav_message& m) {
  mav_gimbal_device_set_attitude_t a;
  mav_decode(m.view(), a);
  printf("set:%x\n", a.flags);
}

// Takes attitude and velocity from one message, each guarded by its own estimator flags. The
// attitude is stored directly; acceleration is the difference between two successive velocities
// divided by the time between their stamps.
void on_autopilot_state(const mav_message& m) {
  mav_autopilot_state_for_gimbal_device_t a;
  mav_decode(m.view(), a);
  const uint16_t f = a.estimator_status;
  if ((f & estimator_attitude) && std::isfinite(a.q[0]) && std::isfinite(a.q[1]) && std::isfinite(a.q[2]) &&
      std::isfinite(a.q[3])) {
    float e[3];
    gimbal::Quatenion2Euler(a.q, e);
    carrier_status.Update([&](carrier_status_t& c) {
      c.roll = to_i16(e[0] * rad_to_cdeg);
      c.pitch = to_i16(e[1] * rad_to_cdeg);
      // Yaw goes through a plain integer cast, so it needs its own check for finite values. Roll
      // and pitch get theirs in to_i16.
      c.yaw =
          static_cast<int16_t>(gimbal::fold_cdeg(static_cast<int64_t>(std::isfinite(e[2]) ? e[2] * rad_to_cdeg : 0)));
    });
  }
  const bool velocities = (f & estimator_velocity_horiz) && (f & estimator_velocity_vert) && std::isfinite(a.vx) &&
                          std::isfinite(a.vy) && std::isfinite(a.vz);
  const bool pos_valid = (f & estimator_pos_horiz_abs) && (f & estimator_pos_vert_abs);
  char line[160] = "";
  bool have_acc = false;
  int16_t acc[3] = {};
  g_mav.Update([&](mavlink_control_handle_t& s) {
    s.estimator_flags = f;
    s.mav_pos_valid = pos_valid;
    if (!velocities) {
      // Dropping the sample prevents a later difference from spanning the gap, and clearing
      // ap_vel_in_use hands the acceleration back to on_scaled_imu.
      s.have_sample = false;
      s.ap_vel_in_use = 0;
      return;
    }
    if (s.have_sample) {
      // A repeated, reordered or stale time stamp gives no acceleration.
      const double dt = (static_cast<double>(a.time_boot_us) - static_cast<double>(s.sample_us)) * 1e-6;
      if (dt > 0 && dt <= max_sample_gap_s) {
        // Metres per second to cm/s2: a rise from 1.0 to 1.1 m/s within 0.02 s gives about 500.
        acc[0] = to_i16((a.vx - s.sample_v[0]) / dt * 100);
        acc[1] = to_i16((a.vy - s.sample_v[1]) / dt * 100);
        // The operands are swapped because vz is positive downwards and acc_up upwards.
        acc[2] = to_i16((s.sample_v[2] - a.vz) / dt * 100);
        have_acc = true;
        const uint64_t now = steady_ms();
        snprintf(line, sizeof line, "diff,%d,%d,%d,%.3f,%.3f,%.3f,%.3f\n", acc[0], acc[1], acc[2], a.vx, a.vy, a.vz,
                 static_cast<double>(now - s.sample_log_ms));
        s.sample_log_ms = now;
      }
    }
    // The newest sample is stored even if its gap was rejected, so the next message is measured
    // from here.
    s.have_sample = true;
    s.sample_us = a.time_boot_us;
    s.sample_v[0] = a.vx;
    s.sample_v[1] = a.vy;
    s.sample_v[2] = a.vz;
    s.ap_age = 0;
    s.ap_vel_in_use = 1;
    s.mav_att_valid = 1;
    s.att_age = 0;
  });
  if (have_acc) {
    carrier_status.Update([&](carrier_status_t& c) {
      c.acc_n = acc[0];
      c.acc_e = acc[1];
      c.acc_up = acc[2];
    });
    motion_log(line);
  }
}

void on_rc_channels(const mav_message& m) {
  mav_rc_channels_t rc;
  mav_decode(m.view(), rc);
  sbus::sbus_rc_channels({rc.chan, rc.chancount});
}

// Copies the command into the form shared with COMMAND_INT. The sender is kept as the source
// because acknowledge addresses its reply to it.
void on_command_long(const mav_message& m) {
  mav_command_long_t c;
  mav_decode(m.view(), c);
  __vehicle_command_s v;
  v.param1 = c.param[0];
  v.param2 = c.param[1];
  v.param3 = c.param[2];
  v.param4 = c.param[3];
  v.param5 = c.param[4];
  v.param6 = c.param[5];
  v.param7 = c.param[6];
  v.command = c.command;
  v.target_system = c.target_system;
  v.target_component = c.target_component;
  v.source_system = m.sysid;
  v.source_component = m.compid;
  v.confirmation = c.confirmation;
  handle_message_command_both(m, v);
}

void on_command_int(const mav_message& m) {
  mav_command_int_t c;
  mav_decode(m.view(), c);
  __vehicle_command_s v;
  v.param1 = c.param1;
  v.param2 = c.param2;
  v.param3 = c.param3;
  v.param4 = c.param4;
  // Coordinates arrive in 1e-7 degrees, so 1234567890 becomes 123.456789. INT32_MAX stands for
  // "not given" and becomes NaN.
  v.param5 = c.x == INT32_MAX ? std::numeric_limits<double>::quiet_NaN() : c.x / 1e7;
  v.param6 = c.y == INT32_MAX ? std::numeric_limits<double>::quiet_NaN() : c.y / 1e7;
  v.param7 = c.z;
  v.command = c.command;
  v.target_system = c.target_system;
  v.target_component = c.target_component;
  v.source_system = m.sysid;
  v.source_component = m.compid;
  handle_message_command_both(m, v);
}

// Receivers by message id; ids not listed are ignored.
struct mav_handler {
  uint32_t id;
  void (*handle)(const mav_message&);
};
constexpr mav_handler mav_handlers[] = {
    {mav_heartbeat, on_heartbeat},
    {mav_system_time, on_system_time},
    {mav_scaled_imu, on_scaled_imu},
    {mav_attitude, on_attitude},
    {mav_global_position_int, on_global_position},
    {mav_rc_channels, on_rc_channels},
    {mav_command_int, on_command_int},
    {mav_command_long, on_command_long},
    {mav_command_ack, on_command_ack},
    {mav_ekf_status_report, on_ekf_status},
    {mav_gimbal_device_set_attitude, on_set_attitude},
    {mav_autopilot_state_for_gimbal_device, on_autopilot_state},
};

// Stores the reply before sending, because mavlink_send_msg reads it back from g_mav. There is one
// slot, so a later acknowledgement replaces the earlier one.
void acknowledge(const __vehicle_command_s& c, uint8_t result) {
  g_mav.Update([&](mavlink_control_handle_t& s) {
    s.pending_ack = {};
    s.pending_ack.command = c.command;
    s.pending_ack.result = result;
    s.pending_ack.target_system = c.source_system;
    s.pending_ack.target_component = c.source_component;
  });
  mavlink_send_msg(mav_command_ack);
}

bool mavlink_att_valid() {
  return g_mav.Read([](const mavlink_control_handle_t& s) { return s.mav_att_valid != 0; });
}
bool mavlink_pos_valid() {
  return g_mav.Read([](const mavlink_control_handle_t& s) { return s.mav_pos_valid != 0; });
}

}  // namespace

// The outlet for all frames sent here. It is a plain pointer without synchronisation, so replace
// it before other threads start to send.
void (*mavlink_output)(std::span<const uint8_t> frame) = send_to_line;

mavlink_control_handle_t mavlink_state_get() { return g_mav.Get(); }

void mavlink_send(uint8_t compid, uint32_t msgid, std::span<const uint8_t> payload) {
  std::array<uint8_t, mav_max_frame> frame;
  // The sequence number is used up even when mav_pack refuses the message; the receiver then sees
  // a gap of one.
  const size_t n = mav_pack(mav_own_sysid.load(), compid, g_seq.fetch_add(1), msgid, payload, frame);
  if (n) mavlink_output(std::span<const uint8_t>(frame.data(), n));
}

mav_gimbal_device_information_t gimbal_device_information(uint32_t time_boot_ms) {
  mav_gimbal_device_information_t g;
  g.uid = 0x0123456789ABCDEFull;
  g.time_boot_ms = time_boot_ms;
  g.firmware_version = 10;
  g.hardware_version = 10;
  g.roll_min = -gimbal_roll_limit_rad;
  g.roll_max = gimbal_roll_limit_rad;
  g.pitch_min = -gimbal_pitch_down_limit_rad;
  g.pitch_max = gimbal_pitch_up_limit_rad;
  g.yaw_min = -gimbal_yaw_limit_rad;
  g.yaw_max = gimbal_yaw_limit_rad;
  set_text(g.vendor_name, "Tarvo");
  set_text(g.model_name, "GIMBAL");
  set_text(g.custom_name, "Q-Range");
  return g;
}

mav_camera_information_t camera_information(uint32_t time_boot_ms) {
  mav_camera_information_t c;
  c.time_boot_ms = time_boot_ms;
  c.firmware_version = 10;
  c.focal_length = 41.1f;
  c.sensor_size_h = 2900.0f;
  c.sensor_size_v = 2900.0f;
  c.flags = camera_cap_flags;
  c.resolution_h = 2688;
  c.resolution_v = 1520;
  c.cam_definition_version = 11;
  set_text(c.vendor_name, common::kCameraMake);
  set_text(c.model_name, common::kCameraModel);
  c.lens_id = 1;
  set_text(c.cam_definition_uri, "192.168.144.108");
  return c;
}

void mavlink_control(const mav_message& message) {
  // Done before the lookup, so a frame with an unlisted id also keeps the link alive.
  u2datalink_status.Update([](u2datalink_status_t& u) { u.mav_age = 0; });
  for (const mav_handler& h : mav_handlers)
    if (h.id == message.msgid) return h.handle(message);
}

// Carries out commands from both message forms. Commands outside the switch are left without a
// reply.
void handle_message_command_both(const mav_message& message, const __vehicle_command_s& c) {
  (void)message;
  switch (c.command) {
    case cmd_do_mount_control: {
      if (!std::isfinite(c.param1) || !std::isfinite(c.param2) || !std::isfinite(c.param3) ||
          !std::isfinite(c.param7)) {
        acknowledge(c, mav_result_denied);
        return;
      }
      if (c.param7 == mav_mount_mode_targeting) {
        payload_control.Update([&](payload_control_t& p) {
          // Pitch and yaw change sign while roll does not: a param1 of -30 is stored as a
          // mount_pitch of 30.
          p.mount_pitch = -c.param1;
          p.mount_roll = c.param2;
          p.mount_yaw = -c.param3;
        });
        const float v[3] = {c.param1, c.param2, c.param3};
        const bool any = v[0] != 0 || v[1] != 0 || v[2] != 0;
        // Decides whether the target should also switch to angle mode. Sending (-30, 0, 0) three
        // times first primes, then requests, then is ignored as a repeat. An all-zero target
        // forgets the remembered one, so (-30, 0, 0) afterwards requests again at once, since the
        // priming persists.
        const bool request = g_mav.Update([&](mavlink_control_handle_t& s) {
          if (!any) {
            s.mount_remembered = false;
            return false;
          }
          if (s.mount_remembered && v[0] == s.mount_last[0] && v[1] == s.mount_last[1] && v[2] == s.mount_last[2])
            return false;
          if (!s.mount_primed) {
            s.mount_primed = true;
            return false;
          }
          s.mount_remembered = true;
          std::memcpy(s.mount_last, v, sizeof v);
          return true;
        });
        if (request) payload_control.Update([](payload_control_t& p) { p.angle_mode_request = 1; });
      }
      acknowledge(c, mav_result_accepted);
      return;
    }
    case cmd_request_message:
      // The range is checked first because casting a NaN, negative or oversized float to uint32_t
      // is undefined.
      if (!std::isfinite(c.param1) || c.param1 < 0 || c.param1 > mav_msgid_max) {
        acknowledge(c, mav_result_denied);
        return;
      }
      // The requested message goes out ahead of its acknowledgement.
      mavlink_send_msg(static_cast<uint32_t>(c.param1));
      acknowledge(c, mav_result_accepted);
      return;
    case cmd_image_start_capture:
      cmd_post(cmd_photo);
      acknowledge(c, mav_result_accepted);
      return;
    case cmd_video_start_capture:
      cmd_post(cmd_record_start);
      acknowledge(c, mav_result_accepted);
      return;
    case cmd_video_stop_capture:
      cmd_post(cmd_record_stop);
      acknowledge(c, mav_result_accepted);
      return;
    default:
      return;
  }
}

// Sends the current content of one message. It also serves cmd_request_message, so a remote sender
// can ask for these ids. The command and acknowledgement cases send what is stored in g_mav, so
// the caller must fill that in first.
void mavlink_send_msg(uint32_t id) {
  switch (id) {
    case mav_heartbeat:
      send_message(mav_gimbal_compid, mav_heartbeat, heartbeat(mav_type_gimbal));
      return;
    case mav_command_long:
      send_message(mav_gimbal_compid, mav_command_long, g_mav.Get().pending_long);
      return;
    case mav_command_ack:
      send_message(mav_gimbal_compid, mav_command_ack, g_mav.Get().pending_ack);
      return;
    case mav_camera_information:
      printf("\n\n\n\nCamera config!config!config!config!\n\n\n");
      send_message(mav_camera_compid, mav_camera_information, camera_information(ms_counter()));
      return;
    case mav_gimbal_device_information:
      printf("Gimbal config!config!config!\n");
      send_message(mav_gimbal_compid, mav_gimbal_device_information, gimbal_device_information(ms_counter()));
      return;
    case mav_gimbal_device_attitude_status: {
      const gimbal_status_t g = gimbal_status.Get();
      // Hundredths of a degree to radians: 9000 becomes about 1.5708.
      constexpr float cdeg_to_rad = static_cast<float>(M_PI / 18000.0);
      const float e[3] = {g.roll * cdeg_to_rad, g.pitch * cdeg_to_rad, g.yaw * cdeg_to_rad};
      mav_gimbal_device_attitude_status_t st;
      st.time_boot_ms = ms_counter();
      gimbal::Euler2Quatenion(e, st.q);
      // NaN marks the angular rates as unknown, where zero would claim that the gimbal stands
      // still.
      st.angular_velocity_x = st.angular_velocity_y = st.angular_velocity_z = std::numeric_limits<float>::quiet_NaN();
      const auto s = g_mav.Get();
      st.target_system = s.fc_sysid;
      st.target_component = s.fc_compid;
      send_message(mav_gimbal_compid, mav_gimbal_device_attitude_status, st);
      return;
    }
    default:
      return;
  }
}

// g_parser keeps its state between calls, so a chunk may end in the middle of a frame. The
// handlers run inside this call, on the serial link's thread.
void mavlink_port0(const uint8_t* data, size_t length) {
  mav_message m;
  for (size_t i = 0; i < length; ++i)
    if (g_parser.feed(data[i], m)) mavlink_control(m);
}

// Performs one housekeeping tick. The link ages come first because their result, mav_lost, decides
// whether the controller is forgotten, and the carrier's validity comes after both sources have
// been aged.
void mavlink_setting_step(mavlink_setting_t& t) {
  // Boot time counts ticks, not elapsed time, so it falls behind if the loop stalls.
  system_status.Update([](system_status_t& s) { s.ms_counter += boot_ms_per_tick; });

  // 2. Presence and the interval requests.
  const auto st = g_mav.Get();
  if (st.mav_flags & mav_fc_known) {
    const int phase = t.tick % heartbeat_period_ticks;
    if (phase == gimbal_heartbeat_phase) send_message(mav_gimbal_compid, mav_heartbeat, heartbeat(mav_type_gimbal));
    if (phase == camera_heartbeat_phase) send_message(mav_camera_compid, mav_heartbeat, heartbeat(mav_type_camera));
    if (phase == interval_request_phase && (st.mav_flags & mav_interval_flags_mask) != mav_all_confirmed) {
      for (size_t i = 0; i < std::size(mav_intervals); ++i) {
        // Entry i belongs to flag bit i + 1, so the first stream is open while bit 1 is clear. The
        // break below limits this to one request per cycle, which on_command_ack needs to match
        // the reply.
        if (st.mav_flags & (1u << (i + 1))) continue;
        mav_command_long_t c;
        c.command = cmd_set_message_interval;
        c.target_system = st.fc_sysid;
        c.target_component = st.fc_compid;
        c.param[0] = mav_intervals[i].msgid;
        c.param[1] = static_cast<float>(mav_intervals[i].interval_us);
        // Must precede the send, which reads pending_long from g_mav.
        g_mav.Update([&](mavlink_control_handle_t& s) { s.pending_long = c; });
        printf("conf:%f %f %d %x\n", c.param[0], c.param[1], st.msg_286_retry, st.mav_flags);
        mavlink_send_msg(mav_command_long);
        break;
      }
    }
  }

  // 4-7: the links' ages.
  bool mav_lost = false;
  const bool forget_demands = u2datalink_status.Update([&](u2datalink_status_t& u) {
    u.user_age = count_to_255(u.user_age);
    u.user_lost = u.user_age > link_lost_ticks;
    u.demand_age = count_to_255(u.demand_age);
    u.mav_age = count_to_255(u.mav_age);
    u.mav_lost = u.mav_age > link_lost_ticks;
    mav_lost = u.mav_lost;
    if (u.user_lost && u.mav_lost) {
      if (t.both_lost_ticks < 255) ++t.both_lost_ticks;
      // While both links stay silent the allowance is set to 2 again on each tick.
      if (t.both_lost_ticks > both_lost_reset_ticks) u.clock_sets_left = 2;
    } else {
      t.both_lost_ticks = 0;
    }
    // Equality makes this true on a single tick per silence. With >= the demands would be wiped
    // again on every later tick.
    return u.demand_age == demand_timeout_ticks;
  });
  if (forget_demands) {
    const uint8_t code = gimbal_status.Read([](const gimbal_status_t& g) { return g.mode_code; });
    // In the angle modes the last target stays in force. In the others the stale demands are
    // zeroed, both here and in the user protocol.
    if (!is_angle_mode_code(code)) {
      payload_control.Update([](payload_control_t& p) { p.roll_ctrl = p.pitch_ctrl = p.yaw_ctrl = 0; });
      user::user_forget_demands();
    }
  }

  // 3, 6, 8: MAVLink's own ages; a silent flight controller is forgotten.
  bool pos_valid = false, att_valid = false;
  g_mav.Update([&](mavlink_control_handle_t& s) {
    s.ap_age = count_to_255(s.ap_age);
    if (s.ap_age > ap_age_limit) s.ap_vel_in_use = 0;
    if (mav_lost) {
      // Clearing the flags lets the next suitable heartbeat be taken as a new controller, from
      // which all streams are requested again.
      s.mav_flags = 0;
      s.px4 = 0;
    }
    s.pos_age = count_to_255(s.pos_age);
    s.att_age = count_to_255(s.att_age);
    if (s.pos_age > mav_pos_valid_ticks) s.mav_pos_valid = 0;
    if (s.att_age > mav_att_valid_ticks) s.mav_att_valid = 0;
    pos_valid = s.mav_pos_valid;
    att_valid = s.mav_att_valid;
  });

  // 8, 9: the user protocol's validity and the carrier's.
  const user_status_t us = user_status.Update([](user_status_t& u) {
    u.pos_age = count_to_255(u.pos_age);
    u.att_age = count_to_255(u.att_age);
    if (u.pos_age > user_valid_ticks) u.pos_valid = 0;
    if (u.att_age > user_valid_ticks) u.att_valid = 0;
    return u;
  });
  carrier_status.Update([&](carrier_status_t& c) {
    // Either source is enough, so losing one does not invalidate the carrier's data while the
    // other is current.
    c.pos_valid = us.pos_valid || pos_valid;
    c.att_valid = us.att_valid || att_valid;
  });

  // 10.
  sbus::sbus_loss_watch();
  sbus::sbus_control();

  // The heartbeat phases stay evenly spaced across the wrap as long as mavlink_ticks is a multiple
  // of heartbeat_period_ticks.
  t.tick = (t.tick + 1) % mavlink_ticks;
}

// The motion log is opened if the card's device file exists. Failing to open it is logged and
// leaves the descriptor at -1, which motion_log treats as no log.
void mavlink_start() {
  user::set_mavlink_validity(mavlink_att_valid, mavlink_pos_valid);
  if (common::DeviceFileExists(mux::usart_log_card)) {
    const int fd = common::OpenAppendLog(mux::usart_log_path);
    if (fd < 0)
      LOGF("mavlink: cannot open the motion log %s: %s; going on without it", mux::usart_log_path, strerror(errno));
    else
      mavlink_log_fd.store(fd);
  }
}

void mavlink_setting_fun() {
  mavlink_start();
  mavlink_setting_t t;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    mavlink_setting_step(t);
    // The deadline advances by a fixed amount from the previous one, so the time a step takes does
    // not add up to drift.
    next += std::chrono::milliseconds(mavlink_tick_ms);
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // a stall does not make the ticks race to catch up
    std::this_thread::sleep_until(next);
  }
}

// g_parser is replaced without a lock, so no thread may be feeding bytes meanwhile. The carrier,
// user and link status objects and mavlink_output are not reset.
void reset_mavlink() {
  g_mav.Set({});
  g_parser = mav_parser{};
  g_seq.store(0);
  mav_own_sysid.store(1);
  const int fd = mavlink_log_fd.exchange(-1);
  if (fd >= 0) close(fd);
}

}  // namespace mountd::mavlink
