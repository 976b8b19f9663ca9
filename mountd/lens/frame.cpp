/*
 * Builds lens command frames and decodes the replies. Commands go through two private builders,
 * one for a single argument byte and one for a 16-bit value split into nibbles. Received bytes go
 * one at a time into lens_parse_byte, which collects a message in the caller's parser state and
 * hands it to lens_decode_msg at the terminator.
 */
#include "mountd/lens/frame.h"

#include "common/byte_cursor.h"

namespace mountd::lens {

namespace {

constexpr size_t position_reply_size = 7;
constexpr uint8_t nibble_max = 0x0F;

uint8_t nibble(uint32_t v, int shift) { return static_cast<uint8_t>((v >> shift) & nibble_max); }

bool is_position_kind(uint8_t b) { return b >= lens_position_kind_first && b <= lens_position_kind_last; }

// 81 01 04 id arg FF.
lens_cmd one_byte_cmd(uint8_t id, uint8_t arg) {
  lens_cmd c;
  common::ByteWriter w(c.bytes);
  w.Bytes(lens_cmd_head);
  w.U8(id);
  w.U8(arg);
  w.U8(lens_terminator);
  c.size = w.pos();
  return c;
}
// 81 01 04 id, the four nibbles of v, `zeros` zero bytes, FF.
lens_cmd nibble_cmd(uint8_t id, uint32_t v, int zeros) {
  lens_cmd c;
  common::ByteWriter w(c.bytes);
  w.Bytes(lens_cmd_head);
  w.U8(id);
  // Highest nibble first, one per byte: 0x1234 goes out as 01 02 03 04, so data bytes cannot look
  // like the FF terminator.
  for (int shift = 12; shift >= 0; shift -= 4) w.U8(nibble(v, shift));
  w.Fill(0, static_cast<size_t>(zeros));
  w.U8(lens_terminator);
  c.size = w.pos();
  return c;
}

}  // namespace

lens_cmd lens_zoom_tele() { return one_byte_cmd(lens_id_zoom, lens_arg_tele); }
lens_cmd lens_zoom_wide() { return one_byte_cmd(lens_id_zoom, lens_arg_wide); }

lens_cmd lens_zoom_to(uint16_t position) {
  // Only the low 16 bits of the scaled product fit the four nibbles, so a larger product wraps.
  return nibble_cmd(lens_id_zoom_to, (static_cast<uint32_t>(position) * lens_position_scale) & 0xFFFF, 0);
}

lens_cmd lens_focus(int8_t dir) {
  if (dir > 0) return one_byte_cmd(lens_id_focus, lens_arg_far);
  if (dir < 0) return one_byte_cmd(lens_id_focus, lens_arg_near);
  // Zero is not a stop: it sends a different command, which selects automatic focus.
  return one_byte_cmd(lens_id_focus_mode, lens_arg_auto);
}

lens_cmd lens_focus_trigger() { return one_byte_cmd(lens_id_focus_trigger, 0x00); }

lens_cmd lens_ir_cut(bool night) { return one_byte_cmd(lens_id_ir_cut, night ? lens_arg_night : lens_arg_day); }

// The level in the low two nibbles: 00 00 0p 0q.
lens_cmd lens_ae_level(uint8_t level) { return nibble_cmd(lens_id_ae_level, level, 0); }

lens_cmd lens_af_statistic(uint32_t af_value) {
  // The quotient wraps at 65536 rather than saturating; three zero bytes follow its nibbles.
  return nibble_cmd(lens_id_af_statistic, (af_value / lens_af_divisor) % 65536, 3);
}

std::string lens_hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

lens_msg lens_decode_msg(std::span<const uint8_t> msg, lens_reply& out) {
  // The size test comes first because front and back need a non-empty span.
  if (msg.size() < 3 || msg.front() != lens_msg_start || msg.back() != lens_terminator) return lens_msg::garbled;
  common::ByteReader r(msg);
  r.U8();  // address
  const uint8_t kind = r.U8();
  if (msg.size() == position_reply_size && is_position_kind(kind)) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t n = r.U8();
      if (n > nibble_max) return lens_msg::garbled;
      v = v << 4 | n;
    }
    if (!r.ok()) return lens_msg::garbled;
    out.kind = kind;
    // Nibbles 1 2 3 8 make 0x1238, and dropping three bits gives 583 = 512 + 64 + 6 + 1. Only this
    // path writes out.
    out.position = static_cast<uint16_t>(v >> 3);  // p x 512 + q x 32 + r x 2 + s / 8
    return lens_msg::position;
  }
  // Acknowledge and completion (3 bytes), error (4 bytes).
  const uint8_t type = kind & lens_kind_mask;
  if ((msg.size() == 3 && (type == lens_kind_ack || type == lens_kind_completion)) ||
      (msg.size() == 4 && type == lens_kind_error))
    return lens_msg::other;
  return lens_msg::garbled;
}

// A len of 0 means waiting for a start byte. The skipped counter counts bytes outside messages,
// while garbled and other count messages.
lens_msg lens_parse_byte(lens_reply_parser& p, uint8_t byte, lens_reply& out) {
  if (p.len == 0) {
    if (byte == lens_msg_start)
      p.buf[p.len++] = byte;
    else
      ++p.skipped;
    return lens_msg::none;
  }
  if (byte == lens_msg_start) {
    // The last message was cut short; this byte starts the next one.
    ++p.garbled;
    p.buf[0] = byte;
    p.len = 1;
    // Garbled here refers to the abandoned message; the new one is already under way in the
    // buffer.
    return lens_msg::garbled;
  }
  p.buf[p.len++] = byte;
  if (byte == lens_terminator) {
    lens_msg m = lens_decode_msg({p.buf.data(), p.len}, out);
    // Cleared only after decoding, since the span passed above takes its length from len.
    p.len = 0;
    if (m == lens_msg::garbled) ++p.garbled;
    if (m == lens_msg::other) ++p.other;
    return m;
  }
  // Tested after the terminator, so a message that exactly fills the buffer still decodes.
  // Resetting here keeps the next write in bounds; the remaining bytes are skipped until a start
  // byte.
  if (p.len == p.buf.size()) {
    ++p.garbled;
    p.len = 0;
    return lens_msg::garbled;
  }
  return lens_msg::none;
}

}  // namespace mountd::lens
