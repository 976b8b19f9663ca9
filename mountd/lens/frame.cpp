#include "mountd/lens/frame.h"

#include <initializer_list>

#include "common/byte_cursor.h"

namespace mountd::lens {

namespace {

constexpr size_t position_reply_size = 7;
constexpr uint8_t nibble_max = 0x0F;

lens_cmd make_cmd(std::initializer_list<uint8_t> bytes) {
  lens_cmd c;
  common::ByteWriter w(c.bytes);
  for (uint8_t b : bytes) w.U8(b);
  c.size = w.pos();
  return c;
}

uint8_t nibble(uint32_t v, int shift) { return static_cast<uint8_t>((v >> shift) & 0x0F); }

bool is_position_kind(uint8_t b) { return b >= 0x50 && b <= 0x52; }

}  // namespace

lens_cmd lens_zoom_tele() { return make_cmd({0x81, 0x01, 0x04, 0x07, 0x02, 0xFF}); }
lens_cmd lens_zoom_wide() { return make_cmd({0x81, 0x01, 0x04, 0x07, 0x03, 0xFF}); }

lens_cmd lens_zoom_to(uint16_t position) {
  const uint32_t v = (static_cast<uint32_t>(position) * 8) & 0xFFFF;
  return make_cmd({0x81, 0x01, 0x04, 0x47, nibble(v, 12), nibble(v, 8), nibble(v, 4), nibble(v, 0), 0xFF});
}

lens_cmd lens_focus(int8_t dir) {
  if (dir > 0) return make_cmd({0x81, 0x01, 0x04, 0x08, 0x02, 0xFF});
  if (dir < 0) return make_cmd({0x81, 0x01, 0x04, 0x08, 0x03, 0xFF});
  return make_cmd({0x81, 0x01, 0x04, 0x38, 0x02, 0xFF});
}

lens_cmd lens_focus_trigger() { return make_cmd({0x81, 0x01, 0x04, 0x05, 0x00, 0xFF}); }

lens_cmd lens_ir_cut(bool night) { return make_cmd({0x81, 0x01, 0x04, 0x01, uint8_t(night ? 0x02 : 0x03), 0xFF}); }

lens_cmd lens_ae_level(uint8_t level) {
  return make_cmd({0x81, 0x01, 0x04, 0x49, 0x00, 0x00, nibble(level, 4), nibble(level, 0), 0xFF});
}

lens_cmd lens_af_statistic(uint32_t af_value) {
  const uint32_t v = (af_value / 32768) % 65536;
  return make_cmd(
      {0x81, 0x01, 0x04, 0xAF, nibble(v, 12), nibble(v, 8), nibble(v, 4), nibble(v, 0), 0x00, 0x00, 0x00, 0xFF});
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
    out.position = static_cast<uint16_t>(v >> 3);  // p x 512 + q x 32 + r x 2 + s / 8
    return lens_msg::position;
  }
  // Acknowledge and completion (3 bytes), error (4 bytes).
  const uint8_t type = kind & 0xF0;
  if ((msg.size() == 3 && (type == 0x40 || type == 0x50)) || (msg.size() == 4 && type == 0x60)) return lens_msg::other;
  return lens_msg::garbled;
}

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
    return lens_msg::garbled;
  }
  p.buf[p.len++] = byte;
  if (byte == lens_terminator) {
    lens_msg m = lens_decode_msg({p.buf.data(), p.len}, out);
    p.len = 0;
    if (m == lens_msg::garbled) ++p.garbled;
    if (m == lens_msg::other) ++p.other;
    return m;
  }
  if (p.len == p.buf.size()) {
    ++p.garbled;
    p.len = 0;
    return lens_msg::garbled;
  }
  return lens_msg::none;
}

}  // namespace mountd::lens
