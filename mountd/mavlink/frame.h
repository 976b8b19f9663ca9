// MAVLink 2 framing and the messages mountd speaks with the flight controller. Pure: bytes in,
// messages out and back; no line, clock or thread. Signing is not used: signed frames are dropped.
//
// Frame (MAVLink 2, little-endian):
//   offset  size  field
//   0       1     0xFD start
//   1       1     payload length (trailing zero bytes of the payload are not sent)
//   2       1     incompatibility flags (must be 0: no signing)
//   3       1     compatibility flags
//   4       1     sequence
//   5       1     system id
//   6       1     component id
//   7       3     message id, 24 bits
//   10      len   payload (zero-extended on receive to the message's full length)
//   10+len  2     X.25 CRC over bytes 1 .. 9+len and then the message's extra byte
//
// Messages (id, base length, length with extensions, extra byte) are in mav_messages below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace mountd::mavlink {

constexpr uint8_t mav_stx = 0xFD;
constexpr size_t mav_header_bytes = 10;
constexpr size_t mav_crc_bytes = 2;
constexpr size_t mav_max_payload = 255;
constexpr size_t mav_max_frame = mav_header_bytes + mav_max_payload + mav_crc_bytes;

enum mav_msg_id : uint32_t {
  mav_heartbeat = 0,
  mav_system_time = 2,
  mav_scaled_imu = 26,
  mav_attitude = 30,
  mav_global_position_int = 33,
  mav_rc_channels = 65,
  mav_command_int = 75,
  mav_command_long = 76,
  mav_command_ack = 77,
  mav_ekf_status_report = 193,
  mav_camera_information = 259,
  mav_gimbal_device_information = 283,
  mav_gimbal_device_set_attitude = 284,
  mav_gimbal_device_attitude_status = 285,
  mav_autopilot_state_for_gimbal_device = 286,
};

struct mav_msg_info {
  uint32_t id;
  uint8_t base_len;  // without extension fields
  uint8_t full_len;  // with every extension field we know
  uint8_t crc_extra;
};

constexpr mav_msg_info mav_messages[] = {
    {mav_heartbeat, 9, 9, 50},
    {mav_system_time, 12, 12, 137},
    {mav_scaled_imu, 22, 24, 170},
    {mav_attitude, 28, 28, 39},
    {mav_global_position_int, 28, 28, 104},
    {mav_rc_channels, 42, 42, 118},
    {mav_command_int, 35, 38, 158},
    {mav_command_long, 33, 33, 152},
    {mav_command_ack, 3, 10, 143},
    {mav_ekf_status_report, 22, 26, 71},
    {mav_camera_information, 235, 236, 92},
    {mav_gimbal_device_information, 144, 145, 74},
    {mav_gimbal_device_set_attitude, 32, 32, 99},
    {mav_gimbal_device_attitude_status, 40, 49, 137},
    {mav_autopilot_state_for_gimbal_device, 53, 57, 210},
};

// The table row of a message id, or null for a message we do not know.
const mav_msg_info* mav_find(uint32_t id);

// X.25 (CRC-16/MCRF4XX) accumulation, as MAVLink uses it; start from 0xFFFF.
uint16_t mav_crc_accumulate(uint16_t crc, std::span<const uint8_t> bytes);

// One received message. The payload is zero-extended to the message's full length.
struct mav_message {
  uint8_t seq = 0;
  uint8_t sysid = 0;
  uint8_t compid = 0;
  uint32_t msgid = 0;
  uint8_t wire_len = 0;  // bytes that were on the line
  std::array<uint8_t, mav_max_payload> payload{};
  std::span<const uint8_t> view() const;  // the full-length payload
};

// Counts of what the parser dropped.
struct mav_parser_stats {
  uint32_t frames = 0;
  uint32_t bad_crc = 0;
  uint32_t unknown_id = 0;
  uint32_t signed_dropped = 0;
};

// Byte-at-a-time MAVLink 2 parser. One state per field; an unknown id, a bad CRC or set
// incompatibility flags drop the frame and the parser looks for the next start byte. Used from
// one thread.
class mav_parser {
 public:
  // True when the byte completed a good frame of a known message; `out` then holds it.
  bool feed(uint8_t byte, mav_message& out);
  const mav_parser_stats& stats() const { return stats_; }

 private:
  enum class state : uint8_t { idle, len, incompat, compat, seq, sysid, compid, id0, id1, id2, payload, crc0, crc1 };
  void reset() { state_ = state::idle; }
  state state_ = state::idle;
  std::array<uint8_t, mav_max_frame> buf_{};
  size_t at_ = 0;
  uint8_t len_ = 0;
  uint32_t id_ = 0;
  uint8_t crc_lo_ = 0;
  mav_parser_stats stats_;
};

// Packs a message: payload (at most its full length; trailing zeros are cut, at least one byte
// stays) into `out`. Returns the frame length, 0 for an unknown id or a payload too long.
size_t mav_pack(uint8_t sysid, uint8_t compid, uint8_t seq, uint32_t msgid, std::span<const uint8_t> payload,
                std::span<uint8_t> out);

// --- messages, in the field order of the wire (largest types first, extensions last) ---

struct mav_heartbeat_t {
  uint32_t custom_mode = 0;
  uint8_t type = 0, autopilot = 0, base_mode = 0, system_status = 0, mavlink_version = 3;
};
struct mav_system_time_t {
  uint64_t time_unix_usec = 0;
  uint32_t time_boot_ms = 0;
};
struct mav_scaled_imu_t {
  uint32_t time_boot_ms = 0;
  int16_t xacc = 0, yacc = 0, zacc = 0, xgyro = 0, ygyro = 0, zgyro = 0, xmag = 0, ymag = 0, zmag = 0;
  int16_t temperature = 0;
};
struct mav_attitude_t {
  uint32_t time_boot_ms = 0;
  float roll = 0, pitch = 0, yaw = 0, rollspeed = 0, pitchspeed = 0, yawspeed = 0;
};
struct mav_global_position_int_t {
  uint32_t time_boot_ms = 0;
  int32_t lat = 0, lon = 0, alt = 0, relative_alt = 0;
  int16_t vx = 0, vy = 0, vz = 0;
  uint16_t hdg = 0;
};
struct mav_rc_channels_t {
  uint32_t time_boot_ms = 0;
  std::array<uint16_t, 18> chan{};
  uint8_t chancount = 0, rssi = 0;
};
struct mav_command_int_t {
  float param1 = 0, param2 = 0, param3 = 0, param4 = 0;
  int32_t x = 0, y = 0;
  float z = 0;
  uint16_t command = 0;
  uint8_t target_system = 0, target_component = 0, frame = 0, current = 0, autocontinue = 0;
};
struct mav_command_long_t {
  float param[7] = {};
  uint16_t command = 0;
  uint8_t target_system = 0, target_component = 0, confirmation = 0;
};
struct mav_command_ack_t {
  uint16_t command = 0;
  uint8_t result = 0, progress = 0;
  int32_t result_param2 = 0;
  uint8_t target_system = 0, target_component = 0;
};
struct mav_ekf_status_report_t {
  float velocity_variance = 0, pos_horiz_variance = 0, pos_vert_variance = 0, compass_variance = 0,
        terrain_alt_variance = 0;
  uint16_t flags = 0;
  float airspeed_variance = 0;
};
struct mav_camera_information_t {
  uint32_t time_boot_ms = 0, firmware_version = 0;
  float focal_length = 0, sensor_size_h = 0, sensor_size_v = 0;
  uint32_t flags = 0;
  uint16_t resolution_h = 0, resolution_v = 0, cam_definition_version = 0;
  std::array<char, 32> vendor_name{}, model_name{};
  uint8_t lens_id = 0;
  std::array<char, 140> cam_definition_uri{};
  uint8_t gimbal_device_id = 0;
};
struct mav_gimbal_device_information_t {
  uint64_t uid = 0;
  uint32_t time_boot_ms = 0, firmware_version = 0, hardware_version = 0;
  float roll_min = 0, roll_max = 0, pitch_min = 0, pitch_max = 0, yaw_min = 0, yaw_max = 0;
  uint16_t cap_flags = 0, custom_cap_flags = 0;
  std::array<char, 32> vendor_name{}, model_name{}, custom_name{};
  uint8_t gimbal_device_id = 0;
};
struct mav_gimbal_device_set_attitude_t {
  float q[4] = {};
  float angular_velocity_x = 0, angular_velocity_y = 0, angular_velocity_z = 0;
  uint16_t flags = 0;
  uint8_t target_system = 0, target_component = 0;
};
struct mav_gimbal_device_attitude_status_t {
  uint32_t time_boot_ms = 0;
  float q[4] = {};
  float angular_velocity_x = 0, angular_velocity_y = 0, angular_velocity_z = 0;
  uint32_t failure_flags = 0;
  uint16_t flags = 0;
  uint8_t target_system = 0, target_component = 0;
  float delta_yaw = 0, delta_yaw_velocity = 0;
  uint8_t gimbal_device_id = 0;
};
struct mav_autopilot_state_for_gimbal_device_t {
  uint64_t time_boot_us = 0;
  float q[4] = {};
  uint32_t q_estimated_delay_us = 0;
  float vx = 0, vy = 0, vz = 0;
  uint32_t v_estimated_delay_us = 0;
  float feed_forward_angular_velocity_z = 0;
  uint16_t estimator_status = 0;
  uint8_t target_system = 0, target_component = 0, landed_state = 0;
  float angular_velocity_z = 0;
};

// Encoders write the full-length payload into `out` and return its length (0 when `out` is too
// small). Decoders read a zero-extended payload (mav_message::view()).
size_t mav_encode(const mav_heartbeat_t& m, std::span<uint8_t> out);
size_t mav_encode(const mav_system_time_t& m, std::span<uint8_t> out);
size_t mav_encode(const mav_scaled_imu_t& m, std::span<uint8_t> out);
size_t mav_encode(const mav_attitude_t& m, std::span<uint8_t> out);
size_t mav_encode(const mav_global_position_int_t& m, std::span<uint8_t> out);
size_t mav_encode(const mav_rc_channels_t& m, std::span<uint8_t> out);
size_t mav_encode(const mav_command_int_t& m, std::span<uint8_t> out);
size_t mav_encode(const mav_command_long_t& m, std::span<uint8_t> out);
size_t mav_encode(const mav_command_ack_t& m, std::span<uint8_t> out);
size_t mav_encode(const mav_ekf_status_report_t& m, std::span<uint8_t> out);
size_t mav_encode(const mav_camera_information_t& m, std::span<uint8_t> out);
size_t mav_encode(const mav_gimbal_device_information_t& m, std::span<uint8_t> out);
size_t mav_encode(const mav_gimbal_device_set_attitude_t& m, std::span<uint8_t> out);
size_t mav_encode(const mav_gimbal_device_attitude_status_t& m, std::span<uint8_t> out);
size_t mav_encode(const mav_autopilot_state_for_gimbal_device_t& m, std::span<uint8_t> out);

void mav_decode(std::span<const uint8_t> p, mav_heartbeat_t& m);
void mav_decode(std::span<const uint8_t> p, mav_system_time_t& m);
void mav_decode(std::span<const uint8_t> p, mav_scaled_imu_t& m);
void mav_decode(std::span<const uint8_t> p, mav_attitude_t& m);
void mav_decode(std::span<const uint8_t> p, mav_global_position_int_t& m);
void mav_decode(std::span<const uint8_t> p, mav_rc_channels_t& m);
void mav_decode(std::span<const uint8_t> p, mav_command_int_t& m);
void mav_decode(std::span<const uint8_t> p, mav_command_long_t& m);
void mav_decode(std::span<const uint8_t> p, mav_command_ack_t& m);
void mav_decode(std::span<const uint8_t> p, mav_ekf_status_report_t& m);
void mav_decode(std::span<const uint8_t> p, mav_gimbal_device_set_attitude_t& m);
void mav_decode(std::span<const uint8_t> p, mav_gimbal_device_attitude_status_t& m);
void mav_decode(std::span<const uint8_t> p, mav_autopilot_state_for_gimbal_device_t& m);

}  // namespace mountd::mavlink
