// The user private frame: requests from other equipment (A8 E5) and mountd's replies (8A 5E), the
// same on serial port 0, UDP and TCP. Pure: bytes in, messages out and back.
//
// Request (little-endian except the CRC; L = whole frame, 6 <= L < 512):
//   offset  size  field
//   0       2     A8 E5
//   2       2     uint16 L
//   5       6     int16 roll, pitch, yaw demands (valid with byte 11 bit 2)
//   11      1     bit 0 aircraft attitude valid; bit 2 demand words valid
//   12      6     aircraft roll, pitch (int16) and yaw (uint16 0..35999), 0.01 degree
//   18      6     three int16 aircraft words (acc_n, acc_e, acc_up)
//   30      1     reply block selector: 0 answer with the type of byte 37, else this type
//   37      1     data block type: 1 aircraft position, 2 encoder settings
//   38      ...   data block:
//                   type 1: int32 lon x 1e7 @38, int32 lat x 1e7 @42, int32 alt mm @46,
//                           uint8 fix @50, int32 GPS ms of week @51, int16 GPS week @55,
//                           int32 relative altitude @57
//                   type 2: channel @38, change flags @39 (bit 0 bitrate, 1 codec, 2 size),
//                           uint16 bitrate @40, codec @42 (1 H.264, 2 H.265), size code @43
//   69      1     command code (frames of 72 bytes or more)
//   70      ...   command parameters
//   L-2     2     CRC-16/XMODEM of bytes 0 .. L-3, big-endian
// Bytes 4, 24-29 and 31-36 are not examined. Parameters beyond the frame read as zero.
//
// Reply (L = 71, 72 or 73):
//   0 8A 5E | 2 uint16 L | 4 = 2 | 5 gimbal mode code | 6 bit 0 tracking running |
//   7 bit 1 night sent, bit 2 light on, bit 4 mounted inverted | 8-11 zero |
//   12 aux_angle x3 | 18 gimbal roll, pitch, yaw | 24 aux_word x3 | 30-36 zero |
//   37 block type | 38.. block | 69 echo | 70 result | L-2 CRC, big-endian
//   (the CRC takes byte 70 in a 72-byte reply, bytes 69 and 70 in a 71-byte one)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace mountd::user {

// Command codes (request byte 69); a reply echoes the code (refused ones + 128, see protocol.h).
enum user_command : uint8_t {
  user_cmd_none = 0,
  user_cmd_calibrate = 1,
  user_cmd_centre = 3,
  user_cmd_time_zone = 8,
  user_cmd_angle_lock = 16,  // the mode commands 16-20, 26, 28, 29
  user_cmd_follow = 17,
  user_cmd_rate_lock = 18,
  user_cmd_look_down = 19,
  user_cmd_user_angles = 20,
  user_cmd_geo_check = 21,
  user_cmd_track = 23,
  user_cmd_point_direct = 26,
  user_cmd_angle_steps = 28,
  user_cmd_follow_unzoomed = 29,
  user_cmd_photo = 32,
  user_cmd_record = 33,
  user_cmd_zoom_in = 34,
  user_cmd_zoom_out = 35,
  user_cmd_zoom_stop = 36,
  user_cmd_zoom_to = 37,
  user_cmd_focus = 38,
  user_cmd_ir_cut = 43,
  user_cmd_osd = 115,
  user_cmd_pip = 116,
  user_cmd_light = 128,
};

constexpr size_t user_param_first = 70;  // the first parameter byte
// Command parameters (offsets in the request, read with user_request::p8 and p16).
constexpr size_t user_param_zone_hours = 70;  // 8: int8 hours
constexpr size_t user_param_track_on = 71;    // 23: nonzero starts, zero stops
constexpr size_t user_param_box_x1 = 72;      // 23: uint16 corners in 1/10000 of the frame
constexpr size_t user_param_box_y1 = 74;
constexpr size_t user_param_box_x2 = 76;
constexpr size_t user_param_box_y2 = 78;
constexpr size_t user_param_zoom_result = 70;  // 37: the result when the value is 0
constexpr size_t user_param_zoom_value = 71;   // 37: int16 zoom value
constexpr size_t user_param_ir_cut = 71;       // 43: nonzero night
constexpr size_t user_param_switch = 70;       // 115 overlay, 128 light: nonzero on
constexpr size_t user_param_pip_layout = 70;   // 116: layout 1-4, another value cycles
constexpr size_t user_param_point_x = 71;      // 26: int16 point
constexpr size_t user_param_point_y = 73;

// Reply block types (request byte 30 or 37); any other carries the device's address.
enum user_block_type : uint8_t {
  user_block_status = 1,
  user_block_encoder_ack = 2,  // in a request: the encoder settings
  user_block_encoder_query = 130,
};
// The request's block type 1 is the aircraft position.
constexpr uint8_t user_block_position = 1;
// The encoder block's change flags (byte 39) and codec codes (byte 42).
constexpr uint8_t user_enc_change_bitrate = 0x01;
constexpr uint8_t user_enc_change_codec = 0x02;
constexpr uint8_t user_enc_change_size = 0x04;
constexpr uint8_t user_codec_h264 = 1;
constexpr uint8_t user_codec_h265 = 2;

constexpr size_t user_frame_limit = 512;      // L is below this
constexpr size_t user_frame_min = 6;          // sync, length and CRC: anything shorter is no frame
constexpr size_t user_command_min = 72;       // a frame this long carries a command
constexpr size_t user_request_buffer = 1024;  // requests are read from a zeroed buffer this big

// Outcome of one byte fed to the parser.
enum class user_feed : uint8_t {
  none,      // nothing completed
  frame,     // a good frame is in frame()
  rejected,  // a frame was dropped: bad CRC or a length outside 6 .. 511
};

// The byte-at-a-time request parser, one per carrier (per TCP client). Used from one thread.
class user_frame_parser {
 public:
  user_feed feed(uint8_t byte);
  // Consumes bytes until one completes or rejects a frame (`result`), or they run out (result
  // none); returns the count consumed. The same as feeding them one at a time, with the hunt for
  // the sync and the frame's bytes taken in bulk.
  size_t feed_some(std::span<const uint8_t> bytes, user_feed& result);
  // The frame just completed (valid until the next feed).
  std::span<const uint8_t> frame() const { return {buf_.data(), length_}; }

  uint64_t frames() const { return frames_; }
  uint64_t rejected() const { return rejected_; }

 private:
  enum class state : uint8_t { hunting, after_a8, collecting };
  user_feed finish();

  state state_ = state::hunting;
  size_t index_ = 0;
  size_t length_ = 0;  // 0 until bytes 2-3 are in
  uint64_t frames_ = 0;
  uint64_t rejected_ = 0;
  std::array<uint8_t, user_frame_limit> buf_{};
};

// A decoded request. Only the fields present in the frame are meaningful; the rest read as 0.
struct user_request {
  size_t length = 0;
  int16_t demand[3] = {};  // roll, pitch, yaw demand words
  uint8_t valid_bits = 0;  // byte 11
  int16_t att_roll = 0, att_pitch = 0;
  uint16_t att_yaw = 0;
  int16_t acc[3] = {};
  uint8_t reply_select = 0;  // byte 30
  uint8_t block_type = 0;    // byte 37
  // block type 1
  int32_t lon_e7 = 0, lat_e7 = 0, alt_mm = 0;
  uint8_t fix = 0;
  uint32_t gps_ms = 0;
  int16_t gps_week = 0;
  int32_t rel_alt = 0;
  // block type 2
  uint8_t enc_channel = 0, enc_flags = 0;
  uint16_t enc_bitrate = 0;
  uint8_t enc_codec = 0, enc_size = 0;
  // command
  uint8_t cmd = 0;                  // byte 69
  std::array<uint8_t, 16> param{};  // bytes 70..85

  bool attitude_valid() const { return valid_bits & 0x01; }
  bool demand_valid() const { return valid_bits & 0x04; }
  bool has_command() const { return length >= user_command_min; }
  uint8_t p8(size_t offset) const { return param[offset - user_param_first]; }
  uint16_t p16(size_t offset) const {
    return static_cast<uint16_t>(param[offset - user_param_first] | (param[offset - user_param_first + 1] << 8));
  }
};

// Decodes a good frame (as the parser gives it). Fields past the frame read as zero.
user_request decode_user_request(std::span<const uint8_t> frame);

// Builds a request frame (peers and tests): `body` holds bytes 4 .. L-3, the length and CRC are
// filled in. Returns the size, 0 when it does not fit `out` or the limit.
size_t build_user_request(std::span<const uint8_t> body, std::span<uint8_t> out);

// What a reply carries besides its block.
struct user_reply_head {
  uint8_t mode_code = 0;
  bool tracking_running = false;
  bool night_sent = false;
  bool light_on = false;
  bool mounted_inverted = false;
  int16_t aux_angle[3] = {};
  int16_t roll = 0, pitch = 0, yaw = 0;
  int16_t aux_word[3] = {};
};

// Reply block contents by type (1 status, 2 encoder acknowledgement, 130 encoder query, other:
// the device's address).
struct user_reply_block {
  uint8_t type = 0;
  // 1
  uint8_t model_code = 0;
  bool gimbal_fault = false;
  bool position_invalid = false;
  float total_zoom = 1;
  uint8_t pip_type = 0;
  bool recording = false;
  bool osd_on = false;
  bool visiond_tracking = false;
  int8_t time_zone = 0;
  // 2 and 130
  uint8_t channel = 0;
  uint8_t accepted_flags = 0;
  uint16_t bitrate = 0;
  uint8_t codec = 0, resolution = 0;
  // other
  std::array<uint8_t, 4> ip{};
};

constexpr size_t user_reply_max = 73;

// The reply length for an echo: 72 for 0; 73 for the echoes of commands with a result; 71 else.
size_t user_reply_length(uint8_t echo);

// Builds the reply into `out` (at least user_reply_max bytes). Returns its length, 0 when `out`
// is too small.
size_t build_user_reply(const user_reply_head& head, const user_reply_block& block, uint8_t echo, uint8_t result,
                        std::span<uint8_t> out);

}  // namespace mountd::user
