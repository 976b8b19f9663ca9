/*
 * Builds command frames for the external tracker, cuts reply frames out of a byte stream and
 * decodes their data. Both directions share one layout: two sync bytes, the length of the whole
 * frame, an id, the data and a sum over the bytes before it. The parser takes one byte at a time
 * and hands out a frame once its sum matches; the track_parse functions then accept only a frame
 * with their own id.
 */
#include "mountd/ext_tracker/frame.h"

#include "common/byte_cursor.h"

namespace mountd::ext_tracker {

namespace {

constexpr uint8_t command_sync0 = 0x90, command_sync1 = 0xEB;
constexpr uint8_t reply_sync0 = 0x91, reply_sync1 = 0xEC;
constexpr size_t length_offset = 2;
constexpr size_t id_offset = 3;

// A reader of the frame's data (bytes 4 .. L-2) when the id matches; the sum byte is not data.
std::optional<common::ByteReader> data_of(std::span<const uint8_t> frame, uint8_t id) {
  // The size is tested first, so the id is not read from a frame too short to hold one.
  if (frame.size() < track_frame_min || frame[id_offset] != id) return std::nullopt;
  common::ByteReader r(frame.first(frame.size() - 1));
  r.Seek(id_offset + 1);
  return r;
}

}  // namespace

// Two parameter bytes make a frame of seven: two sync bytes, the length 7, the id, the parameters
// and the sum. Returns 0 when the frame would pass the limit or not fit in `out`.
size_t track_build_command(uint8_t id, std::span<const uint8_t> params, std::span<uint8_t> out) {
  const size_t total = params.size() + track_frame_min;
  if (total > track_frame_max || total > out.size()) return 0;
  common::ByteWriter w(out);
  w.U8(command_sync0);
  w.U8(command_sync1);
  w.U8(static_cast<uint8_t>(total));
  w.U8(id);
  if (!params.empty()) w.Bytes(params);  // an empty span may carry no pointer for memcpy
  // The sum covers what has been written so far, sync bytes included.
  w.U8(common::Sum8(w.written()));
  return w.ok() ? w.pos() : 0;
}

// Returns true only for the byte that completes a good frame; otherwise `out` is left alone. The
// span points into the parser's buffer, so use it before feeding more bytes.
bool track_reply_parser::feed(uint8_t byte, std::span<const uint8_t>& out) {
  switch (state_) {
    case state::hunting:
      if (byte == reply_sync0) state_ = state::after_91;
      return false;
    case state::after_91:
      // A repeated 0x91 stays in this state, so 91 91 EC still finds the frame.
      if (byte == reply_sync1) {
        state_ = state::collecting;
        index_ = length_offset;
        length_ = 0;
      } else if (byte != reply_sync0) {
        state_ = state::hunting;
      }
      return false;
    case state::collecting:
      break;
  }
  buf_[index_++] = byte;
  // The first byte collected is the length. One below the minimum frame cannot be real, so the
  // search starts again.
  if (index_ == length_offset + 1) {
    if (byte < track_frame_min) {
      ++stats_.bad_length;
      state_ = state::hunting;
      return false;
    }
    length_ = byte;
  }
  // The index starts at 2 for the sync pair, so a length of 7 is complete five bytes later.
  if (index_ < length_ || length_ == 0) return false;
  state_ = state::hunting;
  // The sync bytes were matched but not stored; the sum and the caller need them in place.
  buf_[0] = reply_sync0;
  buf_[1] = reply_sync1;
  const std::span<const uint8_t> frame(buf_.data(), length_);
  if (common::Sum8(frame.first(length_ - 1)) != frame[length_ - 1]) {
    ++stats_.sum_errors;
    return false;
  }
  ++stats_.frames;
  out = frame;
  return true;
}

std::optional<track_target_msg> track_parse_target(std::span<const uint8_t> frame) {
  auto r = data_of(frame, track_msg_target);
  if (!r) return std::nullopt;
  track_target_msg m;
  m.status = r->U8();
  m.x = r->I16Le();
  m.y = r->I16Le();
  // Checked once after the reads: a frame with the right id but too little data gives nullopt, not
  // a partial message.
  if (!r->ok()) return std::nullopt;
  return m;
}

std::optional<track_status_msg> track_parse_status(std::span<const uint8_t> frame) {
  auto r = data_of(frame, track_msg_status);
  if (!r) return std::nullopt;
  track_status_msg m;
  // Skipped bytes still count towards the length that ok() checks at the end.
  r->Skip(1);
  m.layout = r->U8() & track_status_layout_mask;
  r->Skip(1);
  m.ir_zoom = r->U8();
  m.recording = r->U8() & track_status_recording_bit;
  if (!r->ok()) return std::nullopt;
  return m;
}

std::optional<track_ack_msg> track_parse_ack(std::span<const uint8_t> frame) {
  auto r = data_of(frame, track_msg_ack);
  if (!r) return std::nullopt;
  track_ack_msg m;
  m.command = r->U8();
  m.result = r->U8();
  if (!r->ok()) return std::nullopt;
  return m;
}

std::optional<track_stream_msg> track_parse_stream(std::span<const uint8_t> frame) {
  auto r = data_of(frame, track_msg_stream);
  if (!r) return std::nullopt;
  track_stream_msg m;
  r->Bytes(m.ip);
  if (!r->ok()) return std::nullopt;
  return m;
}

}  // namespace mountd::ext_tracker
