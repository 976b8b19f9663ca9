/*
 * Turns the byte stream of the user private protocol into checked request frames, decodes those
 * into fields, and builds frames in both directions. Received bytes pass through feed() or
 * feed_some(), which share one state machine and both end a frame in finish(), where the CRC
 * decides between frame and rejected. The completed frame stays in the parser's buffer, and
 * decode_user_request() copies it out. The two builders write in wire order through a cursor and
 * append the CRC high byte first. Only the parser keeps state between calls.
 */
#include "mountd/user/frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/byte_cursor.h"
#include "mountd/mux/frame.h"

namespace mountd::user {

namespace {

constexpr uint8_t request_sync0 = 0xA8;
constexpr uint8_t request_sync1 = 0xE5;
constexpr uint8_t reply_sync0 = 0x8A;
constexpr uint8_t reply_sync1 = 0x5E;
constexpr size_t header_bytes = 4;
constexpr size_t crc_bytes = 2;
constexpr uint8_t reply_kind = 2;

constexpr uint8_t status_byte39 = 0x43;
constexpr uint8_t status_byte61 = 10;

constexpr size_t off_demands = 5;
constexpr size_t off_reply_select = 30;
constexpr size_t off_block_type = 37;
constexpr size_t off_block = 38;
constexpr size_t off_echo = 69;
constexpr size_t off_result = 70;

// Reply lengths: for echo 0, for the echoes of commands with a result, for other echoes.
constexpr size_t reply_length_plain = 72;
constexpr size_t reply_length_result = 73;
constexpr size_t reply_length_short = 71;
// The reply builder's local buffer is sized by user_reply_max, so the longest reply has to match
// it.
static_assert(reply_length_result == user_reply_max);
constexpr size_t reply_zero_8_11 = 4;
constexpr size_t reply_zero_30_36 = 7;

// Reply bytes 6 and 7.
constexpr uint8_t reply_tracking_bit = 0x01;
constexpr uint8_t reply_night_bit = 0x02;
constexpr uint8_t reply_light_bit = 0x04;
constexpr uint8_t reply_inverted_bit = 0x10;
// The status block: byte 38 always 1, fault and position bits at 41-42, zero to 58, the zoom in
// tenths at 59-60, then the picture and recording byte (64), the overlay and tracking byte (65)
// and the time zone.
constexpr uint8_t status_byte38 = 1;
constexpr uint8_t status_fault_bit = 0x80;
constexpr uint8_t status_position_invalid_bit = 0x40;
constexpr size_t status_zero_43_58 = 16;
constexpr size_t status_zero_62_63 = 2;
constexpr uint8_t status_pip_mask = 0x07;
constexpr uint8_t status_recording_bit = 0x10;
constexpr uint8_t status_osd_bit = 0x20;
constexpr uint8_t status_always_bit = 0x40;
constexpr uint8_t status_tracking_bit = 0x80;

}  // namespace

user_feed user_frame_parser::feed(uint8_t byte) {
  switch (state_) {
    case state::hunting:
      if (byte == request_sync0) state_ = state::after_a8;
      return user_feed::none;
    case state::after_a8:
      if (byte == request_sync1) {
        // The sync bytes are not stored here, so storage starts at offset 2; finish() puts them
        // back.
        index_ = 2;
        // finish() leaves length_ set so that frame() can use it. Without this reset, feed_some()
        // would take the old length as known and copy the new length bytes in bulk, past the range
        // check.
        length_ = 0;
        state_ = state::collecting;
      } else if (byte != request_sync0) {
        // A repeated A8 keeps the state instead, so A8 A8 E5 still synchronises on the second A8.
        state_ = state::hunting;
      }
      return user_feed::none;
    case state::collecting:
      break;
  }
  // index_ < length_ <= buf_.size() once the length is known, and below the header before.
  buf_[index_++] = byte;
  if (index_ == header_bytes) {
    // Low byte first: 48 00 gives 72. The upper limit also keeps index_ inside buf_.
    const size_t l = buf_[2] | (static_cast<size_t>(buf_[3]) << 8);
    // A length shorter than a whole frame would never be reached by the index.
    if (l >= user_frame_limit || l < user_frame_min) {
      state_ = state::hunting;
      ++rejected_;
      return user_feed::rejected;
    }
    length_ = l;
  }
  if (length_ == 0 || index_ < length_) return user_feed::none;
  return finish();
}

// Ends a frame of length_ bytes, good or bad. Hunting resumes with the byte after it, so a sync
// pattern inside a rejected frame is not looked at again.
user_feed user_frame_parser::finish() {
  state_ = state::hunting;
  // The CRC covers the sync bytes, and frame() shows them, so they must be in place before the
  // check.
  buf_[0] = request_sync0;
  buf_[1] = request_sync1;
  // Running this CRC over data followed by its own big-endian CRC leaves 0, so no separate
  // comparison is needed.
  if (mux::CalculateCrc16(buf_.data(), length_) != 0) {
    ++rejected_;
    return user_feed::rejected;
  }
  ++frames_;
  return user_feed::frame;
}

// Stops at the first completed or rejected frame, so a caller with more input calls again from the
// returned count, after using frame(). State carries over between calls, so a frame may be split
// anywhere.
size_t user_frame_parser::feed_some(std::span<const uint8_t> bytes, user_feed& result) {
  result = user_feed::none;
  size_t i = 0;
  while (i < bytes.size()) {
    if (state_ == state::hunting) {
      // Skips straight to just behind the next A8; with none left, the whole input is consumed as
      // noise.
      const void* hit = std::memchr(bytes.data() + i, request_sync0, bytes.size() - i);
      if (!hit) return bytes.size();
      i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes.data()) + 1;
      state_ = state::after_a8;
      continue;
    }
    if (state_ == state::collecting && length_ != 0) {
      // index_ < length_ <= buf_.size(): the rest of the frame, or what there is of it.
      const size_t n = std::min(length_ - index_, bytes.size() - i);
      // With 30 bytes of a 72-byte frame stored, this takes at most 42 and leaves what follows for
      // the next call.
      std::memcpy(buf_.data() + index_, bytes.data() + i, n);
      index_ += n;
      i += n;
      if (index_ < length_) return i;
      result = finish();
      return i;
    }
    // Only the second sync byte and the two length bytes get here, since their checks belong to
    // feed().
    result = feed(bytes[i++]);
    if (result != user_feed::none) return i;
  }
  return i;
}

user_request decode_user_request(std::span<const uint8_t> frame) {
  // The frame in a zeroed buffer of the size the protocol reads from: fields past its end are 0.
  std::array<uint8_t, user_request_buffer> buf{};
  const size_t n = frame.size() < buf.size() ? frame.size() : buf.size();
  std::copy_n(frame.begin(), n, buf.begin());

  user_request q;
  q.length = frame.size();
  common::ByteReader r(buf);
  r.Seek(off_demands);
  // The cursor moves on with each read, so the order of these reads is the wire layout; Seek is
  // used only to jump over gaps.
  for (int16_t& d : q.demand) d = r.I16Le();
  q.valid_bits = r.U8();
  q.att_roll = r.I16Le();
  q.att_pitch = r.I16Le();
  q.att_yaw = r.U16Le();
  for (int16_t& a : q.acc) a = r.I16Le();
  r.Seek(off_reply_select);
  q.reply_select = r.U8();
  r.Seek(off_block_type);
  q.block_type = r.U8();
  // Both block layouts read from byte 38; only the one of block_type is used.
  q.lon_e7 = r.I32Le();
  q.lat_e7 = r.I32Le();
  q.alt_mm = r.I32Le();
  q.fix = r.U8();
  q.gps_ms = r.U32Le();
  q.gps_week = r.I16Le();
  q.rel_alt = r.I32Le();
  // The position block has moved the cursor to byte 61, so it goes back for the second layout.
  r.Seek(off_block);
  q.enc_channel = r.U8();
  q.enc_flags = r.U8();
  q.enc_bitrate = r.U16Le();
  q.enc_codec = r.U8();
  q.enc_size = r.U8();
  r.Seek(off_echo);
  // In a 71-byte frame this byte belongs to the CRC, so cmd counts only when has_command() holds.
  q.cmd = r.U8();
  r.Bytes(q.param);
  return q;
}

size_t build_user_request(std::span<const uint8_t> body, std::span<uint8_t> out) {
  // A body of 66 bytes makes a 72-byte frame; the longest body that fits the limit is 505.
  const size_t l = header_bytes + body.size() + crc_bytes;
  if (l >= user_frame_limit || out.size() < l) return 0;
  common::ByteWriter w(out);
  w.U8(request_sync0);
  w.U8(request_sync1);
  w.U16Le(static_cast<uint16_t>(l));
  w.Bytes(body);
  w.U16Be(mux::CalculateCrc16(out.data(), w.pos()));
  return w.ok() ? w.pos() : 0;
}

// Codes outside the list get the short form, among them user_cmd_geo_check and a refused code such
// as 3 + 128 = 131.
size_t user_reply_length(uint8_t echo) {
  if (echo == user_cmd_none) return reply_length_plain;
  switch (echo) {
    case user_cmd_calibrate:
    case user_cmd_centre:
    case user_cmd_time_zone:
    case user_cmd_angle_lock:
    case user_cmd_follow:
    case user_cmd_rate_lock:
    case user_cmd_look_down:
    case user_cmd_user_angles:
    case user_cmd_track:
    case user_cmd_point_direct:
    case user_cmd_angle_steps:
    case user_cmd_follow_unzoomed:
    case user_cmd_photo:
    case user_cmd_record:
    case user_cmd_zoom_in:
    case user_cmd_zoom_out:
    case user_cmd_zoom_stop:
    case user_cmd_zoom_to:
    case user_cmd_focus:
    case user_cmd_ir_cut:
    case user_cmd_osd:
    case user_cmd_pip:
    case user_cmd_light:
      return reply_length_result;
    default:
      return reply_length_short;
  }
}

size_t build_user_reply(const user_reply_head& h, const user_reply_block& b, uint8_t echo, uint8_t result,
                        std::span<uint8_t> out) {
  const size_t l = user_reply_length(echo);
  if (out.size() < l) return 0;
  // Built at full size first, because the echo and result are stored at 69 and 70 whatever the
  // length, while out may hold only 71 bytes.
  std::array<uint8_t, user_reply_max> buf{};
  common::ByteWriter w(buf);
  w.U8(reply_sync0);
  w.U8(reply_sync1);
  w.U16Le(static_cast<uint16_t>(l));
  w.U8(reply_kind);
  w.U8(h.mode_code);
  w.U8(h.tracking_running ? reply_tracking_bit : 0);
  w.U8(static_cast<uint8_t>((h.night_sent ? reply_night_bit : 0) | (h.light_on ? reply_light_bit : 0) |
                            (h.mounted_inverted ? reply_inverted_bit : 0)));
  w.Fill(0, reply_zero_8_11);
  for (int16_t v : h.aux_angle) w.I16Le(v);
  w.I16Le(h.roll);
  w.I16Le(h.pitch);
  w.I16Le(h.yaw);
  for (int16_t v : h.aux_word) w.I16Le(v);
  w.Fill(0, reply_zero_30_36);
  w.U8(b.type);
  switch (b.type) {
    case user_block_status: {
      w.U8(status_byte38);
      w.U8(status_byte39);
      w.U8(b.model_code);
      w.U8(b.gimbal_fault ? status_fault_bit : 0);
      w.U8(b.position_invalid ? status_position_invalid_bit : 0);
      w.Fill(0, status_zero_43_58);
      // The zoom in tenths, rounded; a zoom that is not a number reads as 0.
      const float tenths = (b.total_zoom + 0.05f) * 10.0f;
      // The range test comes before the cast because converting an out-of-range float is
      // undefined. A zoom of 1.96 gives 20.1 and is sent as 20.
      w.U16Le(std::isfinite(tenths) && tenths > 0 && tenths < 65536.0f ? static_cast<uint16_t>(tenths) : 0);
      w.U8(status_byte61);
      w.Fill(0, status_zero_62_63);
      // The mask keeps a large pip_type out of the recording bit: 9 is sent as 1.
      w.U8(static_cast<uint8_t>((b.pip_type & status_pip_mask) | (b.recording ? status_recording_bit : 0)));
      w.U8(static_cast<uint8_t>((b.osd_on ? status_osd_bit : 0) | status_always_bit |
                                (b.visiond_tracking ? status_tracking_bit : 0)));
      w.I8(b.time_zone);
      break;
    }
    case user_block_encoder_ack:
      w.U8(b.channel);
      w.U8(b.accepted_flags);
      break;
    case user_block_encoder_query:
      w.U8(b.channel);
      w.U16Le(b.bitrate);
      w.U8(b.codec);
      w.U8(b.resolution);
      break;
    default:
      w.Bytes(b.ip);
      break;
  }
  // Bytes up to 68 stay zero; the echo and result sit before the CRC when the length has room.
  buf[off_echo] = echo;
  buf[off_result] = result;
  // Must follow the echo and result: the CRC covers what precedes it, then overwrites whichever of
  // them the shorter lengths leave no room for.
  const uint16_t crc = mux::CalculateCrc16(buf.data(), l - crc_bytes);
  buf[l - 2] = static_cast<uint8_t>(crc >> 8);
  buf[l - 1] = static_cast<uint8_t>(crc);
  std::copy_n(buf.begin(), l, out.begin());
  return l;
}

}  // namespace mountd::user
