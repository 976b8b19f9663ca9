// The MAVLink gimbal and camera device on port 0 of the multiplexed serial link: heartbeats and
// interval requests to the flight controller, its telemetry into the shared records, mount,
// capture and message-request commands answered, and the motion log on the SD card.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <span>

#include "mountd/mavlink/frame.h"

namespace mountd::mavlink {

constexpr uint8_t mav_gimbal_compid = 154;
constexpr uint8_t mav_camera_compid = 100;
constexpr uint8_t mav_type_gcs = 6;
constexpr uint8_t mav_type_gimbal = 26;
constexpr uint8_t mav_type_camera = 30;
constexpr uint8_t mav_autopilot_px4 = 12;
constexpr uint8_t mav_autopilot_invalid = 8;
constexpr int mavlink_tick_ms = 45;
constexpr int mavlink_ticks = 80;

// Bits of mav_flags: 0 flight controller known; 1-7 the intervals of mav_interval_ids confirmed.
constexpr uint16_t mav_fc_known = 1;
constexpr uint16_t mav_all_confirmed = 0xFF;
constexpr uint16_t mav_interval_flags_mask = 0xFFF;  // the low 12 bits

struct mav_interval_t {
  uint16_t msgid;
  uint32_t interval_us;
};
constexpr mav_interval_t mav_intervals[] = {
    {mav_autopilot_state_for_gimbal_device, 30000},
    {mav_system_time, 500000},
    {mav_global_position_int, 100000},
    {mav_rc_channels, 50000},
    {mav_attitude, 30000},
    {mav_scaled_imu, 30000},
    {mav_ekf_status_report, 500000},
};
static_assert(std::size(mav_intervals) == 7);

// A COMMAND_LONG or COMMAND_INT in one form.
struct __vehicle_command_s {
  double param5 = 0, param6 = 0;
  float param1 = 0, param2 = 0, param3 = 0, param4 = 0, param7 = 0;
  uint16_t command = 0;
  uint8_t target_system = 0, target_component = 0;
  uint8_t source_system = 0, source_component = 0;
  uint8_t confirmation = 0;
  uint8_t from_external = 1;
};

// The MAVLink state record. Written by the serial link's thread (messages) and the housekeeping
// thread (ages, loss); guarded by its own lock (mavlink_state below).
struct mavlink_control_handle_t {
  uint16_t mav_flags = 0;
  uint8_t fc_sysid = 0, fc_compid = 0;
  mav_command_long_t pending_long;
  mav_command_ack_t pending_ack;
  uint8_t px4 = 0;
  uint8_t mav_pos_valid = 0, mav_att_valid = 0;
  uint8_t pos_age = 0, att_age = 0;
  uint8_t ap_age = 255;       // ticks since the last AUTOPILOT_STATE_FOR_GIMBAL_DEVICE
  uint8_t ap_vel_in_use = 0;  // its velocities give the accelerations
  bool have_sample = false;
  uint64_t sample_us = 0;
  float sample_v[3] = {};
  uint64_t sample_log_ms = 0;  // steady milliseconds of the last "diff" line
  float att_rad[3] = {};       // last ATTITUDE roll, pitch, yaw
  uint16_t estimator_flags = 0;
  uint8_t msg_286_retry = 0;
  bool mount_primed = false;  // the first DO_MOUNT_CONTROL after start only primes
  bool mount_remembered = false;
  float mount_last[3] = {};
  uint32_t imu_count = 0;
};

// A copy of the record. Thread-safe.
mavlink_control_handle_t mavlink_state_get();

// mountd's own system id: 1 until a flight controller is known, then the controller's.
extern std::atomic<uint8_t> mav_own_sysid;

// Where finished frames go: by default a mux frame of port 0, device 0x20. Tests replace it.
extern void (*mavlink_output)(std::span<const uint8_t> frame);

// Packs and sends one message from component `compid`. Thread-safe.
void mavlink_send(uint8_t compid, uint32_t msgid, std::span<const uint8_t> payload);

// One received message. Called on the serial link's thread.
void mavlink_control(const mav_message& message);

// One command in decoded form (from COMMAND_LONG or COMMAND_INT).
void handle_message_command_both(const mav_message& message, const __vehicle_command_s& command);

// Sends message 0, 76, 77, 259, 283 or 285; others nothing.
void mavlink_send_msg(uint32_t id);

// The device descriptions as sent now.
mav_gimbal_device_information_t gimbal_device_information(uint32_t time_boot_ms);
mav_camera_information_t camera_information(uint32_t time_boot_ms);

// Feeds port-0 bytes to the MAVLink parser (the serial link's thread).
void mavlink_port0(const uint8_t* data, size_t length);

// The housekeeping thread's state.
struct mavlink_setting_t {
  int tick = 0;             // 0-79
  int both_lost_ticks = 0;  // both links lost, counted to 255
};

// One 45 ms housekeeping cycle.
void mavlink_setting_step(mavlink_setting_t& s);

// Opens the motion log on the card (when one is present) and hooks MAVLink's validity into the
// user protocol. Called once before the first step.
void mavlink_start();

// The 45 ms housekeeping thread.
void mavlink_setting_fun();

// The motion log's descriptor (-1 when closed). A write that fails closes it; the link goes on.
extern std::atomic<int> mavlink_log_fd;

// Puts the MAVLink state and parser back to their start (tests).
void reset_mavlink();

}  // namespace mountd::mavlink
