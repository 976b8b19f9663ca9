/*
 * Turns a byte stream into checked MAVLink 2 messages and messages back into frames. On receive,
 * mav_parser::feed collects a frame, checks its CRC and fills a mav_message, whose view() goes to
 * the mav_decode overload for its id. On send, mav_encode writes the full-length payload and
 * mav_pack trims it and adds header and CRC. Both directions depend on the mav_messages table for
 * lengths and CRC extra bytes, so a new message needs a row there and the same field order in its
 * encoder and decoder.
 */
#include "mountd/mavlink/frame.h"

#include <cstring>

#include "common/byte_cursor.h"

namespace mountd::mavlink {

const mav_msg_info* mav_find(uint32_t id) {
  for (const mav_msg_info& m : mav_messages)
    if (m.id == id) return &m;
  return nullptr;
}

uint16_t mav_crc_accumulate(uint16_t crc, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    // One step folds a whole byte in without a lookup table. From 0xFFFF, a byte of 0x00 gives tmp
    // 0xFF, then 0x0F after the next line, and a CRC of 0x0F87. The cast after the shift keeps tmp
    // at 8 bits.
    uint8_t tmp = b ^ static_cast<uint8_t>(crc & 0xFF);
    tmp ^= static_cast<uint8_t>(tmp << 4);
    crc = static_cast<uint16_t>((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4));
  }
  return crc;
}

// The span points into this message's own payload, so it lasts no longer than the message and
// changes when feed() fills the same object again. A sender's bytes beyond the full length known
// here stay out of the view; for an unknown id the wire length is all there is to go by.
std::span<const uint8_t> mav_message::view() const {
  const mav_msg_info* info = mav_find(msgid);
  return {payload.data(), info ? info->full_len : wire_len};
}

// Takes one byte per call and keeps its place in state_, so a frame may arrive in pieces of any
// size. `out` is written only when the call returns true.
bool mav_parser::feed(uint8_t byte, mav_message& out) {
  switch (state_) {
    case state::idle:
      if (byte != mav_stx) return false;
      // Filling restarts at 0, which puts each header byte at its frame offset; the sequence,
      // system and component ids are later read back from 4, 5 and 6.
      at_ = 0;
      buf_[at_++] = byte;
      state_ = state::len;
      return false;
    case state::len:
      len_ = byte;
      buf_[at_++] = byte;
      state_ = state::incompat;
      return false;
    case state::incompat:
      if (byte != 0) {  // signing (or a flag we do not know): not ours to read
        ++stats_.signed_dropped;
        reset();
        return false;
      }
      buf_[at_++] = byte;
      state_ = state::compat;
      return false;
    case state::compat:
      buf_[at_++] = byte;
      state_ = state::seq;
      return false;
    case state::seq:
      buf_[at_++] = byte;
      state_ = state::sysid;
      return false;
    case state::sysid:
      buf_[at_++] = byte;
      state_ = state::compid;
      return false;
    case state::compid:
      buf_[at_++] = byte;
      state_ = state::id0;
      return false;
    case state::id0:
      // Plain assignment clears the id of the frame before; the next two bytes are only OR-ed in.
      // Id 283 arrives as 0x1B, 0x01, 0x00.
      id_ = byte;
      buf_[at_++] = byte;
      state_ = state::id1;
      return false;
    case state::id1:
      id_ |= static_cast<uint32_t>(byte) << 8;
      buf_[at_++] = byte;
      state_ = state::id2;
      return false;
    case state::id2:
      id_ |= static_cast<uint32_t>(byte) << 16;
      buf_[at_++] = byte;
      // An empty payload must skip the payload state, which expects at least one byte and would
      // drop the frame on the first CRC byte.
      state_ = len_ == 0 ? state::crc0 : state::payload;
      return false;
    case state::payload:
      if (at_ >= mav_header_bytes + len_ || at_ >= buf_.size()) {  // cannot happen; keep the buffer safe
        reset();
        return false;
      }
      buf_[at_++] = byte;
      // With a length of 9 the payload ends when at_ reaches 19. The CRC bytes are not stored in
      // buf_, so at_ then still marks the end of the payload.
      if (at_ == mav_header_bytes + len_) state_ = state::crc0;
      return false;
    case state::crc0:
      crc_lo_ = byte;
      state_ = state::crc1;
      return false;
    case state::crc1: {
      // Resetting first means that each way out below leaves the parser ready for a new frame. It
      // changes only state_; buf_, at_, len_ and id_ still describe the frame just collected.
      reset();
      // Without the table row there is no extra byte, so the CRC of an unknown message cannot be
      // checked and the frame counts as unknown, not as bad.
      const mav_msg_info* info = mav_find(id_);
      if (!info) {
        ++stats_.unknown_id;
        return false;
      }
      // The start byte is left out of the CRC: at_ - 1 is the other 9 header bytes plus the
      // payload.
      uint16_t crc = mav_crc_accumulate(0xFFFF, std::span<const uint8_t>(buf_.data() + 1, at_ - 1));
      // The extra byte is never on the line. Both ends add it from their own message definition,
      // so a frame built from a different layout fails here.
      crc = mav_crc_accumulate(crc, std::span<const uint8_t>(&info->crc_extra, 1));
      // The low byte came first: a CRC of 0x1234 arrives as 0x34, 0x12.
      if (crc != (crc_lo_ | (static_cast<uint16_t>(byte) << 8))) {
        ++stats_.bad_crc;
        return false;
      }
      ++stats_.frames;
      out.seq = buf_[4];
      out.sysid = buf_[5];
      out.compid = buf_[6];
      out.msgid = id_;
      out.wire_len = len_;
      // Clears what an earlier message left in `out` and restores the zeros the sender cut. The
      // copy below cannot overrun, as len_ is at most 255, the size of the array.
      out.payload.fill(0);
      std::memcpy(out.payload.data(), buf_.data() + mav_header_bytes, len_);
      return true;
    }
  }
  reset();
  return false;
}

// Also returns 0 when `out` cannot hold the finished frame; that is checked before the first byte
// is written.
size_t mav_pack(uint8_t sysid, uint8_t compid, uint8_t seq, uint32_t msgid, std::span<const uint8_t> payload,
                std::span<uint8_t> out) {
  const mav_msg_info* info = mav_find(msgid);
  if (!info || payload.size() > info->full_len) return 0;
  // Trailing zeros are cut, so a payload of 05 00 00 goes out as the single byte 05. The receiver
  // puts them back from the message's full length.
  size_t len = payload.size();
  while (len > 1 && payload[len - 1] == 0) --len;
  // An untrimmed 9-byte heartbeat makes 10 + 9 + 2 = 21 bytes.
  const size_t total = mav_header_bytes + len + mav_crc_bytes;
  if (out.size() < total) return 0;
  common::ByteWriter w(out);
  w.U8(mav_stx);
  w.U8(static_cast<uint8_t>(len));
  // The two flag bytes. The first must be 0, or mav_parser and other receivers without signing
  // would drop the frame.
  w.U8(0);
  w.U8(0);
  w.U8(seq);
  w.U8(sysid);
  w.U8(compid);
  w.U8(static_cast<uint8_t>(msgid));
  w.U8(static_cast<uint8_t>(msgid >> 8));
  w.U8(static_cast<uint8_t>(msgid >> 16));
  if (len == 1 && payload.empty())
    w.U8(0);
  else
    w.Bytes(payload.first(len));
  // Reads back from `out` what the writer has just put there, so header and payload must be
  // complete by now. The range matches the one feed() checks.
  uint16_t crc = mav_crc_accumulate(0xFFFF, out.subspan(1, mav_header_bytes - 1 + len));
  crc = mav_crc_accumulate(crc, std::span<const uint8_t>(&info->crc_extra, 1));
  w.U16Le(crc);
  return w.ok() ? total : 0;
}

namespace {

// Writes all N characters, whatever follows a terminator inside them, because text fields have a
// fixed width on the wire. A text that fills the array needs no terminator.
template <size_t N>
void put_chars(common::ByteWriter& w, const std::array<char, N>& s) {
  w.Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), N));
}

// Returns the table's length, not a count of the bytes written, so an encoder's writes must add up
// to full_len. The id must have a row in mav_messages, as the result of mav_find is used
// unchecked.
size_t finish(const common::ByteWriter& w, uint32_t id) { return w.ok() ? mav_find(id)->full_len : 0; }

}  // namespace

size_t mav_encode(const mav_heartbeat_t& m, std::span<uint8_t> out) {
  common::ByteWriter w(out);
  w.U32Le(m.custom_mode);
  w.U8(m.type);
  w.U8(m.autopilot);
  w.U8(m.base_mode);
  w.U8(m.system_status);
  w.U8(m.mavlink_version);
  return finish(w, mav_heartbeat);
}

size_t mav_encode(const mav_system_time_t& m, std::span<uint8_t> out) {
  common::ByteWriter w(out);
  w.U64Le(m.time_unix_usec);
  w.U32Le(m.time_boot_ms);
  return finish(w, mav_system_time);
}

size_t mav_encode(const mav_scaled_imu_t& m, std::span<uint8_t> out) {
  common::ByteWriter w(out);
  w.U32Le(m.time_boot_ms);
  // Nine base values bring the payload to 22 bytes; temperature is the extension that makes it 24.
  for (int16_t v : {m.xacc, m.yacc, m.zacc, m.xgyro, m.ygyro, m.zgyro, m.xmag, m.ymag, m.zmag, m.temperature})
    w.I16Le(v);
  return finish(w, mav_scaled_imu);
}

size_t mav_encode(const mav_attitude_t& m, std::span<uint8_t> out) {
  common::ByteWriter w(out);
  w.U32Le(m.time_boot_ms);
  for (float v : {m.roll, m.pitch, m.yaw, m.rollspeed, m.pitchspeed, m.yawspeed}) w.F32Le(v);
  return finish(w, mav_attitude);
}

size_t mav_encode(const mav_global_position_int_t& m, std::span<uint8_t> out) {
  common::ByteWriter w(out);
  w.U32Le(m.time_boot_ms);
  for (int32_t v : {m.lat, m.lon, m.alt, m.relative_alt}) w.I32Le(v);
  for (int16_t v : {m.vx, m.vy, m.vz}) w.I16Le(v);
  // Written apart from the loop above, because a braced list takes a single element type and hdg
  // is unsigned.
  w.U16Le(m.hdg);
  return finish(w, mav_global_position_int);
}

size_t mav_encode(const mav_rc_channels_t& m, std::span<uint8_t> out) {
  common::ByteWriter w(out);
  w.U32Le(m.time_boot_ms);
  // All 18 channels go out whatever chancount says: 4 + 36 + 2 = 42 bytes.
  for (uint16_t v : m.chan) w.U16Le(v);
  w.U8(m.chancount);
  w.U8(m.rssi);
  return finish(w, mav_rc_channels);
}

size_t mav_encode(const mav_command_int_t& m, std::span<uint8_t> out) {
  common::ByteWriter w(out);
  for (float v : {m.param1, m.param2, m.param3, m.param4}) w.F32Le(v);
  w.I32Le(m.x);
  w.I32Le(m.y);
  w.F32Le(m.z);
  w.U16Le(m.command);
  for (uint8_t v : {m.target_system, m.target_component, m.frame, m.current, m.autocontinue}) w.U8(v);
  // They take the payload from 35 to the 38 bytes that finish() reports; without them the last
  // three bytes would be whatever `out` held.
  w.Fill(0, 3);  // extensions we never fill
  return finish(w, mav_command_int);
}

size_t mav_encode(const mav_command_long_t& m, std::span<uint8_t> out) {
  common::ByteWriter w(out);
  for (float v : m.param) w.F32Le(v);
  w.U16Le(m.command);
  w.U8(m.target_system);
  w.U8(m.target_component);
  w.U8(m.confirmation);
  return finish(w, mav_command_long);
}

size_t mav_encode(const mav_command_ack_t& m, std::span<uint8_t> out) {
  common::ByteWriter w(out);
  w.U16Le(m.command);
  w.U8(m.result);
  // From here on the fields are extensions: the base message is the first 3 bytes, the full one
  // 10.
  w.U8(m.progress);
  w.I32Le(m.result_param2);
  w.U8(m.target_system);
  w.U8(m.target_component);
  return finish(w, mav_command_ack);
}

size_t mav_encode(const mav_ekf_status_report_t& m, std::span<uint8_t> out) {
  common::ByteWriter w(out);
  for (float v :
       {m.velocity_variance, m.pos_horiz_variance, m.pos_vert_variance, m.compass_variance, m.terrain_alt_variance})
    w.F32Le(v);
  w.U16Le(m.flags);
  // As an extension this float follows the smaller flags field; sorting it by size would break the
  // layout.
  w.F32Le(m.airspeed_variance);
  return finish(w, mav_ekf_status_report);
}

size_t mav_encode(const mav_camera_information_t& m, std::span<uint8_t> out) {
  common::ByteWriter w(out);
  w.U32Le(m.time_boot_ms);
  w.U32Le(m.firmware_version);
  w.F32Le(m.focal_length);
  w.F32Le(m.sensor_size_h);
  w.F32Le(m.sensor_size_v);
  w.U32Le(m.flags);
  w.U16Le(m.resolution_h);
  w.U16Le(m.resolution_v);
  w.U16Le(m.cam_definition_version);
  put_chars(w, m.vendor_name);
  put_chars(w, m.model_name);
  w.U8(m.lens_id);
  put_chars(w, m.cam_definition_uri);
  // The extension byte after the 235 base bytes. It is 0 by default, and mav_pack then cuts it
  // together with any zeros before it.
  w.U8(m.gimbal_device_id);
  return finish(w, mav_camera_information);
}

size_t mav_encode(const mav_gimbal_device_information_t& m, std::span<uint8_t> out) {
  common::ByteWriter w(out);
  w.U64Le(m.uid);
  w.U32Le(m.time_boot_ms);
  w.U32Le(m.firmware_version);
  w.U32Le(m.hardware_version);
  for (float v : {m.roll_min, m.roll_max, m.pitch_min, m.pitch_max, m.yaw_min, m.yaw_max}) w.F32Le(v);
  w.U16Le(m.cap_flags);
  w.U16Le(m.custom_cap_flags);
  put_chars(w, m.vendor_name);
  put_chars(w, m.model_name);
  put_chars(w, m.custom_name);
  // Extension byte 145, after 48 bytes of numbers and three texts of 32.
  w.U8(m.gimbal_device_id);
  return finish(w, mav_gimbal_device_information);
}

size_t mav_encode(const mav_gimbal_device_set_attitude_t& m, std::span<uint8_t> out) {
  common::ByteWriter w(out);
  for (float v : m.q) w.F32Le(v);
  for (float v : {m.angular_velocity_x, m.angular_velocity_y, m.angular_velocity_z}) w.F32Le(v);
  w.U16Le(m.flags);
  w.U8(m.target_system);
  w.U8(m.target_component);
  return finish(w, mav_gimbal_device_set_attitude);
}

size_t mav_encode(const mav_gimbal_device_attitude_status_t& m, std::span<uint8_t> out) {
  common::ByteWriter w(out);
  w.U32Le(m.time_boot_ms);
  for (float v : m.q) w.F32Le(v);
  for (float v : {m.angular_velocity_x, m.angular_velocity_y, m.angular_velocity_z}) w.F32Le(v);
  w.U32Le(m.failure_flags);
  w.U16Le(m.flags);
  w.U8(m.target_system);
  w.U8(m.target_component);
  // The base message ends at 40 bytes; the two floats and the id after them make 49.
  w.F32Le(m.delta_yaw);
  w.F32Le(m.delta_yaw_velocity);
  w.U8(m.gimbal_device_id);
  return finish(w, mav_gimbal_device_attitude_status);
}

size_t mav_encode(const mav_autopilot_state_for_gimbal_device_t& m, std::span<uint8_t> out) {
  common::ByteWriter w(out);
  w.U64Le(m.time_boot_us);
  for (float v : m.q) w.F32Le(v);
  w.U32Le(m.q_estimated_delay_us);
  for (float v : {m.vx, m.vy, m.vz}) w.F32Le(v);
  w.U32Le(m.v_estimated_delay_us);
  w.F32Le(m.feed_forward_angular_velocity_z);
  w.U16Le(m.estimator_status);
  w.U8(m.target_system);
  w.U8(m.target_component);
  w.U8(m.landed_state);
  // Kept last, as the extension that takes the payload from 53 to 57 bytes.
  w.F32Le(m.angular_velocity_z);
  return finish(w, mav_autopilot_state_for_gimbal_device);
}

// The decoders mirror the encoders field by field and return no status, so the caller has to pass
// the full-length view and pick the overload by msgid.
void mav_decode(std::span<const uint8_t> p, mav_heartbeat_t& m) {
  common::ByteReader r(p);
  m.custom_mode = r.U32Le();
  m.type = r.U8();
  m.autopilot = r.U8();
  m.base_mode = r.U8();
  m.system_status = r.U8();
  m.mavlink_version = r.U8();
}

// A time_boot_ms of 5 ends in three zero bytes, so such a frame carries 9 payload bytes; the
// zero-extended view has the 12 read here.
void mav_decode(std::span<const uint8_t> p, mav_system_time_t& m) {
  common::ByteReader r(p);
  m.time_unix_usec = r.U64Le();
  m.time_boot_ms = r.U32Le();
}

void mav_decode(std::span<const uint8_t> p, mav_scaled_imu_t& m) {
  common::ByteReader r(p);
  m.time_boot_ms = r.U32Le();
  // The list holds pointers so that one loop can fill the fields; its order is the wire order. The
  // temperature reads as 0 when the sender left the extension out.
  for (int16_t* v :
       {&m.xacc, &m.yacc, &m.zacc, &m.xgyro, &m.ygyro, &m.zgyro, &m.xmag, &m.ymag, &m.zmag, &m.temperature})
    *v = r.I16Le();
}

void mav_decode(std::span<const uint8_t> p, mav_attitude_t& m) {
  common::ByteReader r(p);
  m.time_boot_ms = r.U32Le();
  for (float* v : {&m.roll, &m.pitch, &m.yaw, &m.rollspeed, &m.pitchspeed, &m.yawspeed}) *v = r.F32Le();
}

void mav_decode(std::span<const uint8_t> p, mav_global_position_int_t& m) {
  common::ByteReader r(p);
  m.time_boot_ms = r.U32Le();
  for (int32_t* v : {&m.lat, &m.lon, &m.alt, &m.relative_alt}) *v = r.I32Le();
  for (int16_t* v : {&m.vx, &m.vy, &m.vz}) *v = r.I16Le();
  m.hdg = r.U16Le();
}

void mav_decode(std::span<const uint8_t> p, mav_rc_channels_t& m) {
  common::ByteReader r(p);
  m.time_boot_ms = r.U32Le();
  // Every slot is filled; how many of them carry a channel is for the caller to take from
  // chancount.
  for (uint16_t& v : m.chan) v = r.U16Le();
  m.chancount = r.U8();
  m.rssi = r.U8();
}

void mav_decode(std::span<const uint8_t> p, mav_command_int_t& m) {
  common::ByteReader r(p);
  for (float* v : {&m.param1, &m.param2, &m.param3, &m.param4}) *v = r.F32Le();
  m.x = r.I32Le();
  m.y = r.I32Le();
  m.z = r.F32Le();
  m.command = r.U16Le();
  // Reading stops at 35 bytes; the three extension bytes that the encoder fills with zeros have no
  // fields here.
  for (uint8_t* v : {&m.target_system, &m.target_component, &m.frame, &m.current, &m.autocontinue}) *v = r.U8();
}

void mav_decode(std::span<const uint8_t> p, mav_command_long_t& m) {
  common::ByteReader r(p);
  for (float& v : m.param) v = r.F32Le();
  m.command = r.U16Le();
  m.target_system = r.U8();
  m.target_component = r.U8();
  m.confirmation = r.U8();
}

void mav_decode(std::span<const uint8_t> p, mav_command_ack_t& m) {
  common::ByteReader r(p);
  m.command = r.U16Le();
  m.result = r.U8();
  // A peer that sends only the 3 base bytes gives 0 for this and the fields below.
  m.progress = r.U8();
  m.result_param2 = r.I32Le();
  m.target_system = r.U8();
  m.target_component = r.U8();
}

void mav_decode(std::span<const uint8_t> p, mav_ekf_status_report_t& m) {
  common::ByteReader r(p);
  for (float* v : {&m.velocity_variance, &m.pos_horiz_variance, &m.pos_vert_variance, &m.compass_variance,
                   &m.terrain_alt_variance})
    *v = r.F32Le();
  m.flags = r.U16Le();
  m.airspeed_variance = r.F32Le();
}

void mav_decode(std::span<const uint8_t> p, mav_gimbal_device_set_attitude_t& m) {
  common::ByteReader r(p);
  for (float& v : m.q) v = r.F32Le();
  for (float* v : {&m.angular_velocity_x, &m.angular_velocity_y, &m.angular_velocity_z}) *v = r.F32Le();
  m.flags = r.U16Le();
  m.target_system = r.U8();
  m.target_component = r.U8();
}

void mav_decode(std::span<const uint8_t> p, mav_gimbal_device_attitude_status_t& m) {
  common::ByteReader r(p);
  m.time_boot_ms = r.U32Le();
  for (float& v : m.q) v = r.F32Le();
  for (float* v : {&m.angular_velocity_x, &m.angular_velocity_y, &m.angular_velocity_z}) *v = r.F32Le();
  m.failure_flags = r.U32Le();
  m.flags = r.U16Le();
  m.target_system = r.U8();
  m.target_component = r.U8();
  // These three read as 0 from a sender without the extensions, which looks the same as a sent 0.
  m.delta_yaw = r.F32Le();
  m.delta_yaw_velocity = r.F32Le();
  m.gimbal_device_id = r.U8();
}

void mav_decode(std::span<const uint8_t> p, mav_autopilot_state_for_gimbal_device_t& m) {
  common::ByteReader r(p);
  m.time_boot_us = r.U64Le();
  for (float& v : m.q) v = r.F32Le();
  m.q_estimated_delay_us = r.U32Le();
  for (float* v : {&m.vx, &m.vy, &m.vz}) *v = r.F32Le();
  m.v_estimated_delay_us = r.U32Le();
  m.feed_forward_angular_velocity_z = r.F32Le();
  m.estimator_status = r.U16Le();
  m.target_system = r.U8();
  m.target_component = r.U8();
  m.landed_state = r.U8();
  // Read after the single bytes, at offset 53, so it is not aligned in the payload; it has to go
  // through the reader and not through a cast pointer.
  m.angular_velocity_z = r.F32Le();
}

}  // namespace mountd::mavlink
