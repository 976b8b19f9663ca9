/*
 * Converts the wf messages between structs and payload bytes, field by field in wire order. Each
 * encode writes through a ByteWriter over the caller's buffer and returns the size, or 0 when the
 * writer reports failure. Each decoder first asks reader_for whether the payload is long enough
 * for its type, then reads the same fields in the same order, skipping filler and constants. An
 * encoder and its decoder therefore have to be changed together, along with the type's size in
 * msg_table.
 */
#include "protocols/wf/wf_messages.h"

#include "common/byte_cursor.h"

namespace wf {
namespace {

using common::ByteReader;
using common::ByteWriter;

constexpr uint8_t device_letter = 0x43;  // device info P17
constexpr uint8_t address_kind = 4;      // P37 of device info, P4 of stream address: IPv4
// The clock state sits in the top two bits of its byte: state 2 is sent as 0x80.
constexpr int clock_state_shift = 6;

// Being constexpr, it also serves the static_asserts below. A type missing from the table gives 0,
// and reader_for would then accept a payload of any length.
constexpr uint16_t size_of(msg_type t) {
  for (const msg_info& m : msg_table)
    if (m.type == t) return m.size;
  return 0;
}

// Checking once at the end is enough for the encoders, which return 0 rather than a partial size.
size_t finish(const ByteWriter& w) { return w.ok() ? w.pos() : 0; }

void put_ipv4(ByteWriter& w, const ipv4& a) { w.Bytes(a); }
ipv4 get_ipv4(ByteReader& r) {
  ipv4 a{};
  r.Bytes(a);
  return a;
}

// No length or terminator is written, so text must be the last field of a message.
void put_text(ByteWriter& w, const std::string& text) {
  w.Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
// Takes everything left, which may be nothing, and copies it so the string does not depend on the
// payload buffer.
std::string rest_as_text(ByteReader& r) {
  auto v = r.View(r.remaining());
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

// A reader over the payload when it holds at least the layout of `t`.
std::optional<ByteReader> reader_for(msg_type t, std::span<const uint8_t> payload) {
  // Longer payloads pass: the extra bytes become text in messages that end in text and are ignored
  // in the others.
  if (payload.size() < size_of(t)) return std::nullopt;
  return ByteReader(payload);
}

}  // namespace

// Compares all 16 bits, so 0x0106 does not match type 6. The pointer refers to an entry of
// msg_table.
const msg_info* find_msg(uint16_t type) {
  for (const msg_info& m : msg_table)
    if (static_cast<uint16_t>(m.type) == type) return &m;
  return nullptr;
}

size_t encode(const device_info_msg& m, std::span<uint8_t> out) {
  ByteWriter w(out);
  w.Bytes(m.serial);
  w.U8(m.model_code);
  w.U8(device_letter);
  w.U8(0);
  w.U16Le(m.board_info);
  w.Fill(0, 3);
  // The mask keeps a value above 3 from spilling out of the two-bit field.
  w.U8(static_cast<uint8_t>((static_cast<uint8_t>(m.clock) & 0x03) << clock_state_shift));
  w.Bytes(m.fixed);
  w.Fill(0, 4);
  put_ipv4(w, m.address);
  w.U8(address_kind);
  put_text(w, m.stream);
  return finish(w);
}

std::optional<device_info_msg> decode_device_info(std::span<const uint8_t> payload) {
  auto r = reader_for(msg_type::device_info, payload);
  if (!r) return std::nullopt;
  device_info_msg m;
  r->Bytes(m.serial);
  m.model_code = r->U8();
  // Passes over the device letter and the zero after it; neither is checked.
  r->Skip(2);
  m.board_info = r->U16Le();
  r->Skip(3);
  // Undoes the encoder's shift: 0x80 >> 6 = 2. The lower six bits are dropped.
  m.clock = static_cast<clock_state>((r->U8() >> clock_state_shift) & 0x03);
  r->Bytes(m.fixed);
  r->Skip(4);
  m.address = get_ipv4(*r);
  // The address kind is skipped unchecked, so the four bytes before it are taken as IPv4 whatever
  // it says.
  r->Skip(1);
  m.stream = rest_as_text(*r);
  if (!r->ok()) return std::nullopt;
  return m;
}

size_t encode(const gimbal_status_msg& m, std::span<uint8_t> out) {
  ByteWriter w(out);
  w.U8(m.mode);
  w.F32Le(m.roll_deg);
  w.F32Le(m.pitch_deg);
  w.F32Le(m.yaw_deg);
  w.U8(m.rangefinder_bits);
  w.F64Le(m.target_lon_deg);
  w.F64Le(m.target_lat_deg);
  w.F32Le(m.target_alt_m);
  w.F32Le(m.distance_m);
  w.U32Le(m.system_flags);
  w.U16Le(m.zoom_x10);
  for (int16_t v : m.reply_words) w.I16Le(v);
  w.U8(m.mark);
  w.Fill(0, 2);
  w.U8(m.pip_code);
  w.I8(m.time_zone_h);
  // Tracking is bit 2 of its byte and OSD is bit 0 of the next; the decoder tests the same masks
  // and ignores the other bits.
  w.U8(m.tracking_available ? 0x04 : 0);
  w.U8(m.osd_on ? 0x01 : 0);
  w.U8(m.isp_profile);
  w.Fill(0, 10);
  // This pins the table's size, not the bytes written above, so a new field needs the table, this
  // number and the decoder changed as well.
  static_assert(size_of(msg_type::gimbal_status) == 68);
  return finish(w);
}

std::optional<gimbal_status_msg> decode_gimbal_status(std::span<const uint8_t> payload) {
  auto r = reader_for(msg_type::gimbal_status, payload);
  if (!r) return std::nullopt;
  gimbal_status_msg m;
  m.mode = r->U8();
  m.roll_deg = r->F32Le();
  m.pitch_deg = r->F32Le();
  m.yaw_deg = r->F32Le();
  m.rangefinder_bits = r->U8();
  m.target_lon_deg = r->F64Le();
  m.target_lat_deg = r->F64Le();
  m.target_alt_m = r->F32Le();
  m.distance_m = r->F32Le();
  m.system_flags = r->U32Le();
  m.zoom_x10 = r->U16Le();
  for (int16_t& v : m.reply_words) v = r->I16Le();
  m.mark = r->U8();
  r->Skip(2);
  m.pip_code = r->U8();
  m.time_zone_h = r->I8();
  m.tracking_available = r->U8() & 0x04;
  m.osd_on = r->U8() & 0x01;
  m.isp_profile = r->U8();
  // The ten filler bytes at the end are left unread; the length check at the start has already
  // required them.
  if (!r->ok()) return std::nullopt;
  return m;
}

size_t encode(const calibration_reply_msg& m, std::span<uint8_t> out) {
  ByteWriter w(out);
  w.U16Le(m.answered_sequence);
  w.U8(m.state);
  // 2 + 1 + 7 makes a 10-byte payload; the decoder stops after the first three.
  w.Fill(0, 7);
  return finish(w);
}

std::optional<calibration_reply_msg> decode_calibration_reply(std::span<const uint8_t> payload) {
  auto r = reader_for(msg_type::calibration_reply, payload);
  if (!r) return std::nullopt;
  calibration_reply_msg m;
  m.answered_sequence = r->U16Le();
  m.state = r->U8();
  if (!r->ok()) return std::nullopt;
  return m;
}

size_t encode(const command_msg& m, std::span<uint8_t> out) {
  ByteWriter w(out);
  w.U8(m.sub);
  w.U8(m.count);
  w.Bytes(m.args);
  // The angle words that follow are written even when this bit is 0, so the layout stays the same
  // and the reader must look at has_angles before using them.
  w.U8(m.has_angles ? 0x01 : 0);
  w.I16Le(m.roll_word);
  w.I16Le(m.pitch_word);
  w.I16Le(m.yaw_word);
  return finish(w);
}

std::optional<command_msg> decode_command(std::span<const uint8_t> payload) {
  auto r = reader_for(msg_type::command, payload);
  if (!r) return std::nullopt;
  command_msg m;
  m.sub = r->U8();
  m.count = r->U8();
  r->Bytes(m.args);
  m.has_angles = r->U8() & 0x01;
  m.roll_word = r->I16Le();
  m.pitch_word = r->I16Le();
  m.yaw_word = r->I16Le();
  if (!r->ok()) return std::nullopt;
  return m;
}

size_t encode(const query_msg& m, std::span<uint8_t> out) {
  ByteWriter w(out);
  w.U16Le(m.selector);
  return finish(w);
}

std::optional<query_msg> decode_query(std::span<const uint8_t> payload) {
  auto r = reader_for(msg_type::query, payload);
  if (!r) return std::nullopt;
  query_msg m;
  m.selector = r->U16Le();
  if (!r->ok()) return std::nullopt;
  return m;
}

size_t encode(const aircraft_status_msg& m, std::span<uint8_t> out) {
  ByteWriter w(out);
  w.U8(m.link);
  w.F32Le(m.roll_deg);
  w.F32Le(m.pitch_deg);
  w.F32Le(m.yaw_deg);
  for (int16_t v : m.sbus) w.I16Le(v);
  w.Fill(0, 12);
  for (int16_t v : m.rates) w.I16Le(v);
  // The terms follow the writes above: link, three floats, the sbus words, the zeros and the
  // rates, 67 bytes in all.
  static_assert(size_of(msg_type::aircraft_status) == 1 + 12 + 36 + 12 + 6);
  return finish(w);
}

std::optional<aircraft_status_msg> decode_aircraft_status(std::span<const uint8_t> payload) {
  auto r = reader_for(msg_type::aircraft_status, payload);
  if (!r) return std::nullopt;
  aircraft_status_msg m;
  m.link = r->U8();
  m.roll_deg = r->F32Le();
  m.pitch_deg = r->F32Le();
  m.yaw_deg = r->F32Le();
  for (int16_t& v : m.sbus) v = r->I16Le();
  r->Skip(12);
  for (int16_t& v : m.rates) v = r->I16Le();
  if (!r->ok()) return std::nullopt;
  return m;
}

size_t encode(const system_status_msg& m, std::span<uint8_t> out) {
  ByteWriter w(out);
  w.I16Le(m.cpu_temp_dc);
  w.F32Le(m.sd_free_gib);
  w.I32Le(m.record_s);
  // 2 + 4 + 4 + 64 gives 74 bytes, of which only the first ten carry values.
  w.Fill(0, 64);
  return finish(w);
}

std::optional<system_status_msg> decode_system_status(std::span<const uint8_t> payload) {
  auto r = reader_for(msg_type::system_status, payload);
  if (!r) return std::nullopt;
  system_status_msg m;
  m.cpu_temp_dc = r->I16Le();
  m.sd_free_gib = r->F32Le();
  m.record_s = r->I32Le();
  if (!r->ok()) return std::nullopt;
  return m;
}

size_t encode(const settings_msg& m, std::span<uint8_t> out) {
  ByteWriter w(out);
  w.Fill(0, 14);
  w.Bytes(m.sbus_map);
  w.U8(0);
  put_ipv4(w, m.address);
  w.U8(m.prefix_bits);
  put_ipv4(w, m.gateway);
  w.Fill(0, 2);
  // The broadcast address is derived from the address and sent in two consecutive fields, so the
  // struct has no member for it.
  put_ipv4(w, broadcast_of(m.address));
  put_ipv4(w, broadcast_of(m.address));
  w.Fill(0, 8);
  w.U32Le(m.sbus_reverse);
  w.Fill(0, 23);
  // One limit fills two neighbouring bytes; the decoder takes the first and skips the second.
  w.U8(m.max_digital);
  w.U8(m.max_digital);
  w.U8(m.max_optical);
  static_assert(size_of(msg_type::settings) == 90);
  return finish(w);
}

std::optional<settings_msg> decode_settings(std::span<const uint8_t> payload) {
  auto r = reader_for(msg_type::settings, payload);
  if (!r) return std::nullopt;
  settings_msg m;
  r->Skip(14);
  r->Bytes(m.sbus_map);
  r->Skip(1);
  m.address = get_ipv4(*r);
  m.prefix_bits = r->U8();
  m.gateway = get_ipv4(*r);
  // Two zeros, the two broadcast addresses (4 + 4), then eight zeros. Skipping a wrong count here
  // would shift every later field.
  r->Skip(2 + 8 + 8);
  m.sbus_reverse = r->U32Le();
  r->Skip(23);
  m.max_digital = r->U8();
  r->Skip(1);
  m.max_optical = r->U8();
  if (!r->ok()) return std::nullopt;
  return m;
}

size_t encode(const stream_address_msg& m, std::span<uint8_t> out) {
  ByteWriter w(out);
  put_ipv4(w, m.address);
  w.U8(address_kind);
  put_text(w, m.stream);
  return finish(w);
}

std::optional<stream_address_msg> decode_stream_address(std::span<const uint8_t> payload) {
  auto r = reader_for(msg_type::stream_address, payload);
  if (!r) return std::nullopt;
  stream_address_msg m;
  m.address = get_ipv4(*r);
  // The address kind is not checked, as in decode_device_info.
  r->Skip(1);
  m.stream = rest_as_text(*r);
  if (!r->ok()) return std::nullopt;
  return m;
}

// A type code not listed here gives 0, so callers get a value for any input.
uint8_t gimbal_mode_code(uint8_t type_code) {
  switch (type_code) {
    case 17:
      return 1;
    case 19:
      return 2;
    case 22:
      return 3;
    case 32:
      return 4;
    default:
      return 0;
  }
}

uint16_t zoom_x10(float zoom) {
  // Adding half a tenth before the cut to an integer rounds to the nearest tenth: 2.37 becomes
  // about 24.2 and gives 24, while 2.34 becomes about 23.9 and gives 23.
  const float v = (zoom + 0.05f) * 10.0f;
  // Written as a negated comparison because every comparison with NaN is false. Converting NaN or
  // a value out of range to an integer is undefined in C++, so both ends are dealt with before the
  // cast.
  if (!(v > 0.0f)) return 0;  // also NaN
  // Infinity is caught here too.
  if (v >= 65535.0f) return 65535;
  return static_cast<uint16_t>(v);
}

// Keeps the first three octets and sets the last to 255, the broadcast form for a 24-bit prefix.
ipv4 broadcast_of(const ipv4& address) { return {address[0], address[1], address[2], 255}; }

}  // namespace wf
