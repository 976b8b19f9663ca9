// The wf messages: the payload of every message type, as plain values, and their encoders and
// decoders. Pure; all multi-byte fields little-endian unless said; Pk is payload byte k.
//
// type  message            direction                         n
//   0   device info        device -> ground (broadcast)      38 + L
//   1   gimbal status      device -> ground (broadcast)      68
//   3   calibration reply  device -> ground                  10
//   4   command            ground -> device                  at least 16
//   6   query              ground -> device                  at least 2
//  10   aircraft status    device -> ground                  67
//  11   system status      device -> ground (broadcast)      74
//  20   settings           both                              90
//  21   stream address     device -> ground                  5 + L
// L is the length of the stream address text, carried without a terminating zero.
//
// device info (type 0):
//   P0-15 serial; P16 model code; P17 0x43; P18 0; P19-20 uint16 gimbal reply byte 2;
//   P21-23 0; P24 bits 6-7 clock state (2 waiting for aircraft time, 1 no aircraft link,
//   0 linked); P25-28 four fixed bytes; P29-32 0; P33-36 IPv4 address, first octet first;
//   P37 4; P38.. stream address text
// gimbal status (type 1):
//   P0 mode code 0-4; P1-4, P5-8, P9-12 float32 roll, pitch, yaw deg; P13 rangefinder bits
//   (bit 1 on); P14-21, P22-29 float64 target lon, lat deg; P30-33 float32 target alt m;
//   P34-37 float32 distance m; P38-41 uint32 system flags; P42-43 uint16 zoom x 10;
//   P44-49 3 x int16 gimbal reply bytes 18-23; P50 10 in the broadcast, 0 in an answer;
//   P51-52 0; P53 picture-in-picture code; P54 int8 zone hours; P55 bit 2 tracking available;
//   P56 bit 0 overlay on; P57 ISP profile; P58-67 0
// calibration reply (type 3): P0-1 uint16 answered sequence; P2 state; P3-9 0
// command (type 4): P0 sub-command; P1 count; P2-8 arguments; P9 bit 0 angle words present;
//   P10-11, P12-13, P14-15 int16 roll, pitch, yaw words
// query (type 6): P0-1 uint16 selector
// aircraft status (type 10): P0 link byte; P1-12 3 x float32 roll, pitch, yaw deg;
//   P13-48 18 x int16 SBUS channels; P49-60 0; P61-66 3 x int16 aircraft rates
// system status (type 11): P0-1 int16 CPU temperature 0.1 C; P2-5 float32 SD free GiB;
//   P6-9 int32 recording seconds; P10-73 0
// settings (type 20): P0-13 0; P14-31 SBUS source channel of outputs 1-18; P32 0;
//   P33-36 address; P37 prefix length; P38-41 gateway; P42-43 0; P44-47 and P48-51 the address
//   with last octet 255; P52-59 0; P60-63 uint32 reverse flags (bit k = output k+1);
//   P64-86 0; P87, P88 Maxdigital; P89 Maxoptical
// stream address (type 21): P0-3 address; P4 4; P5.. stream address text
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protocols/wf/wf_frame.h"

namespace wf {

enum class msg_type : uint8_t {
  device_info = 0,
  gimbal_status = 1,
  calibration_reply = 3,
  command = 4,
  query = 6,
  aircraft_status = 10,
  system_status = 11,
  settings = 20,
  stream_address = 21,
};

// One row of the message table: the payload length, exact or a minimum, plus the text length
// for the two messages that end in the stream address.
struct msg_info {
  msg_type type;
  const char* name;
  uint16_t size;      // n without text
  bool minimum;       // n may be larger (the ground's messages)
  bool text_follows;  // n = size + L
};
constexpr std::array<msg_info, 9> msg_table = {{
    {msg_type::device_info, "device info", 38, false, true},
    {msg_type::gimbal_status, "gimbal status", 68, false, false},
    {msg_type::calibration_reply, "calibration reply", 10, false, false},
    {msg_type::command, "command", 16, true, false},
    {msg_type::query, "query", 2, true, false},
    {msg_type::aircraft_status, "aircraft status", 67, false, false},
    {msg_type::system_status, "system status", 74, false, false},
    {msg_type::settings, "settings", 90, false, false},
    {msg_type::stream_address, "stream address", 5, false, true},
}};
// The row of a received type, or null for a type no message has (a nonzero byte 9 included).
const msg_info* find_msg(uint16_t type);

using ipv4 = std::array<uint8_t, 4>;  // first octet first

// P25-28 of the device-info message: no reader interprets them; the same in every frame.
constexpr std::array<uint8_t, 4> device_info_fixed = {0x57, 0x46, 0x01, 0x00};

// Clock state of device-info P24 bits 6-7.
enum class clock_state : uint8_t { linked = 0, no_aircraft = 1, waiting = 2 };

struct device_info_msg {
  static constexpr msg_type type = msg_type::device_info;
  std::array<uint8_t, 16> serial{};
  uint8_t model_code = 0;   // Cameratype; reflasher reads it as a character
  uint16_t board_info = 0;  // byte 2 of the latest gimbal reply
  clock_state clock = clock_state::linked;
  std::array<uint8_t, 4> fixed = device_info_fixed;
  ipv4 address{};
  std::string stream;  // stream address text, no terminating zero
};

constexpr uint8_t rangefinder_on_bit = 0x02;  // gimbal status P13
constexpr uint8_t broadcast_mark = 10;        // gimbal status P50 in the broadcast

struct gimbal_status_msg {
  static constexpr msg_type type = msg_type::gimbal_status;
  uint8_t mode = 0;  // gimbal_mode_code()
  float roll_deg = 0, pitch_deg = 0, yaw_deg = 0;
  uint8_t rangefinder_bits = 0;  // bit 1 on; the TCP answer adds distance bits
  double target_lon_deg = 0, target_lat_deg = 0;
  float target_alt_m = 0;
  float distance_m = 0;
  uint32_t system_flags = 0;
  uint16_t zoom_x10 = 0;                 // zoom_x10()
  std::array<int16_t, 3> reply_words{};  // gimbal reply bytes 18-23
  uint8_t mark = 0;                      // broadcast_mark in the broadcast, 0 in an answer
  uint8_t pip_code = 0;                  // layout code 1-4 when picture-in-picture is configured, else 0
  int8_t time_zone_h = 0;
  bool tracking_available = false;
  bool osd_on = false;
  uint8_t isp_profile = 0;  // 1 "default", 2 "exposed", 0 other
};

struct calibration_reply_msg {
  static constexpr msg_type type = msg_type::calibration_reply;
  uint16_t answered_sequence = 0;
  uint8_t state = 0;  // 1 requested, 2-8 gimbal result + 1
};

// Sub-command codes of the command message (P0).
enum class sub_command : uint8_t {
  photo = 1,
  record_toggle = 2,
  night = 4,
  light = 5,
  rangefinder = 6,
  gimbal_mode = 7,
  zoom = 9,
  pip = 10,
  focus = 11,
  detect_and_zone = 14,
  camera_flags = 15,
  gimbal_request = 16,
  track_box = 17,
  point_angles = 18,
  osd = 21,
  isp_profile = 28,
  fs_sync = 0xC8,
  calibrate = 0xCE,
  net_reset = 0xCF,
};

struct command_msg {
  static constexpr msg_type type = msg_type::command;
  uint8_t sub = 0;                // sub_command; any value may arrive
  uint8_t count = 0;              // the sender changes it per new command
  std::array<uint8_t, 7> args{};  // P2 .. P8
  bool has_angles = false;        // P9 bit 0
  int16_t roll_word = 0, pitch_word = 0, yaw_word = 0;

  // Argument byte Pp, p in 2..8 (0 outside).
  uint8_t arg(int p) const { return p >= 2 && p <= 8 ? args[size_t(p - 2)] : 0; }
  // Little-endian int16 at Pp, Pp+1, p in 2..7 (0 outside); P3-4 of the zoom is at an odd offset.
  int16_t arg_i16(int p) const {
    return p >= 2 && p <= 7 ? static_cast<int16_t>(arg(p) | arg(p + 1) << 8) : int16_t{0};
  }
};

// Selectors of the query message.
enum class query_selector : uint16_t {
  device_info = 0,
  gimbal_status = 1,
  aircraft_status = 10,
  system_status = 11,
  settings = 20,
  stream_address = 21,
};

struct query_msg {
  static constexpr msg_type type = msg_type::query;
  uint16_t selector = 0;
};

constexpr int sbus_output_channels = 18;

struct aircraft_status_msg {
  static constexpr msg_type type = msg_type::aircraft_status;
  uint8_t link = 0;
  float roll_deg = 0, pitch_deg = 0, yaw_deg = 0;
  std::array<int16_t, sbus_output_channels> sbus{};  // channel 1 first
  std::array<int16_t, 3> rates{};
};

struct system_status_msg {
  static constexpr msg_type type = msg_type::system_status;
  int16_t cpu_temp_dc = 0;  // 0.1 degree C
  float sd_free_gib = 0;
  int32_t record_s = 0;
};

// Both directions; a settings write carries meaning only in the sbus map, address, prefix,
// gateway and reverse flags. The two broadcast copies (P44-51) are derived from the address.
struct settings_msg {
  static constexpr msg_type type = msg_type::settings;
  std::array<uint8_t, sbus_output_channels> sbus_map{};  // source channel of outputs 1-18
  ipv4 address{};
  uint8_t prefix_bits = 0;  // 0-32
  ipv4 gateway{};
  uint32_t sbus_reverse = 0;  // bit k: output k+1 reversed
  uint8_t max_digital = 0;    // P87 and P88 (0 from the serial twin)
  uint8_t max_optical = 0;    // P89
};

struct stream_address_msg {
  static constexpr msg_type type = msg_type::stream_address;
  ipv4 address{};
  std::string stream;
};

// Encoders: write the payload at the start of `out` and return n, or 0 when it does not fit
// (no message has n = 0).
size_t encode(const device_info_msg& m, std::span<uint8_t> out);
size_t encode(const gimbal_status_msg& m, std::span<uint8_t> out);
size_t encode(const calibration_reply_msg& m, std::span<uint8_t> out);
size_t encode(const command_msg& m, std::span<uint8_t> out);
size_t encode(const query_msg& m, std::span<uint8_t> out);
size_t encode(const aircraft_status_msg& m, std::span<uint8_t> out);
size_t encode(const system_status_msg& m, std::span<uint8_t> out);
size_t encode(const settings_msg& m, std::span<uint8_t> out);
size_t encode(const stream_address_msg& m, std::span<uint8_t> out);

// Decoders: nullopt when the payload is shorter than its layout. Bytes not named by a layout
// are ignored; the text of device info and stream address is everything behind the layout.
std::optional<device_info_msg> decode_device_info(std::span<const uint8_t> payload);
std::optional<gimbal_status_msg> decode_gimbal_status(std::span<const uint8_t> payload);
std::optional<calibration_reply_msg> decode_calibration_reply(std::span<const uint8_t> payload);
std::optional<command_msg> decode_command(std::span<const uint8_t> payload);
std::optional<query_msg> decode_query(std::span<const uint8_t> payload);
std::optional<aircraft_status_msg> decode_aircraft_status(std::span<const uint8_t> payload);
std::optional<system_status_msg> decode_system_status(std::span<const uint8_t> payload);
std::optional<settings_msg> decode_settings(std::span<const uint8_t> payload);
std::optional<stream_address_msg> decode_stream_address(std::span<const uint8_t> payload);

// A whole encrypted wf frame of message `m` at the start of `out`; its size, or 0 when it does
// not fit or the cipher fails.
template <class M>
size_t seal_message(cipher& enc, std::span<uint8_t> out, uint16_t sequence, const M& m) {
  std::array<uint8_t, max_payload_size> payload;
  const size_t n = encode(m, payload);
  if (n == 0) return 0;
  return seal_frame(enc, out, sequence, static_cast<uint8_t>(M::type), std::span<const uint8_t>(payload).first(n));
}

// A clear inner frame of message `m` (the serial twin); its size, or 0 when it does not fit.
template <class M>
size_t build_message(std::span<uint8_t> out, uint16_t sequence, const M& m) {
  std::array<uint8_t, max_payload_size> payload;
  const size_t n = encode(m, payload);
  if (n == 0) return 0;
  return build_inner(out, sequence, static_cast<uint8_t>(M::type), std::span<const uint8_t>(payload).first(n));
}

// Field conversions the device applies when it fills the messages.
// Gimbal status P0 from the gimbal's type code: 17 -> 1, 19 -> 2, 22 -> 3, 32 -> 4, else 0.
uint8_t gimbal_mode_code(uint8_t type_code);
// Gimbal status P42-43: (zoom + 0.05) x 10, truncated (0 below zero, 65535 at most).
uint16_t zoom_x10(float zoom);
// The address with its last octet replaced by 255 (settings P44-51).
ipv4 broadcast_of(const ipv4& address);

}  // namespace wf
