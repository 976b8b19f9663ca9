// Frames of the external tracking camera on port 1 of the mux line. Pure: bytes in, messages out;
// no descriptors, clocks or threads. 16-bit and 32-bit numbers are little-endian.
//
// Command (mountd to camera, L bytes):
//   offset  size   field
//   0       2      90 EB
//   2       1      L
//   3       1      command id
//   4       L-5    parameters
//   L-1     1      8-bit sum of bytes 0 .. L-2
//
// Reply (camera to mountd, L bytes, 5 <= L <= 255):
//   offset  size   field
//   0       2      91 EC
//   2       1      L
//   3       1      message id
//   4       L-5    data
//   L-1     1      8-bit sum of bytes 0 .. L-2
//
//   id  data                                                         smallest L
//   63  @4 status; int16 @5 x, @7 y offset, pixels of 1920 x 1080 from the centre   10
//   64  @5 bits 0-2 layout; @7 infrared zoom x 10; @8 bit 5 recording               10
//   65  @4 command id acknowledged; @5 result                                        7
//   66  @4-7 the camera's stream address                                             9
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace mountd::ext_tracker {

constexpr size_t track_frame_min = 5;    // sync, length, id, sum
constexpr size_t track_frame_max = 255;  // one byte of length
constexpr size_t track_command_max = 66;

// Builds a command frame of `id` around `params` into `out`. Returns its size L, or 0 when it
// does not fit `out` or one byte of length. Pure.
size_t track_build_command(uint8_t id, std::span<const uint8_t> params, std::span<uint8_t> out);

// Counts of what the reply parser met. Used from the parser's thread.
struct track_stats {
  uint64_t frames = 0;      // good frames handed on
  uint64_t sum_errors = 0;  // dropped: sum does not hold
  uint64_t bad_length = 0;  // dropped: a length below 5
};

// The reply parser: a byte-at-a-time state machine whose state lives between payloads, so a
// reply may be split across mux frames. Used from one thread.
class track_reply_parser {
 public:
  // Feeds one byte; true with `out` set to the whole frame when this byte completes a good one
  // (valid until the next feed).
  bool feed(uint8_t byte, std::span<const uint8_t>& out);

  // Feeds bytes, calling sink(frame) for every good frame they complete.
  template <class Sink>
  void feed(std::span<const uint8_t> bytes, Sink&& sink) {
    std::span<const uint8_t> f;
    for (uint8_t b : bytes)
      if (feed(b, f)) sink(f);
  }

  const track_stats& stats() const { return stats_; }

 private:
  enum class state : uint8_t { hunting, after_91, collecting };

  state state_ = state::hunting;
  size_t index_ = 0;
  size_t length_ = 0;  // 0 until byte 2 is in
  track_stats stats_;
  std::array<uint8_t, track_frame_max> buf_{};
};

constexpr uint8_t track_msg_target = 63;
constexpr uint8_t track_msg_status = 64;
constexpr uint8_t track_msg_ack = 65;
constexpr uint8_t track_msg_stream = 66;
// Message 63's status: 1 and 2 a target held (its offsets count), 3 lost; others change nothing.
constexpr uint8_t track_target_held_first = 1;
constexpr uint8_t track_target_held_last = 2;
constexpr uint8_t track_target_lost = 3;
constexpr uint8_t track_status_layout_mask = 0x07;    // message 64, byte 5
constexpr uint8_t track_status_recording_bit = 0x20;  // message 64, byte 8

struct track_target_msg {
  uint8_t status = 0;
  int16_t x = 0, y = 0;  // pixels of 1920 x 1080 from the centre
};
struct track_status_msg {
  uint8_t layout = 0;   // bits 0-2 of byte 5
  uint8_t ir_zoom = 0;  // x 10
  bool recording = false;
};
struct track_ack_msg {
  uint8_t command = 0;
  uint8_t result = 0;
};
struct track_stream_msg {
  std::array<uint8_t, 4> ip{};
};

// The fields of a good frame of that message id; nullopt when the id differs or the frame is
// shorter than the fields (it is dropped whole). Pure.
std::optional<track_target_msg> track_parse_target(std::span<const uint8_t> frame);
std::optional<track_status_msg> track_parse_status(std::span<const uint8_t> frame);
std::optional<track_ack_msg> track_parse_ack(std::span<const uint8_t> frame);
std::optional<track_stream_msg> track_parse_stream(std::span<const uint8_t> frame);

}  // namespace mountd::ext_tracker
