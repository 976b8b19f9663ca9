/*
 * Wraps payloads in the sent frame form and recovers them from the received form, with one
 * nibble-table CRC serving both. Received bytes pass through hunting, after_a5 and collecting;
 * feed_some takes the sync search and bodies of known length in bulk, and leaves the second sync
 * byte and the header to feed. Both routes end in finish, which checks the CRC. The parser's
 * state, position and buffer persist between calls, so a frame may arrive in pieces.
 */
#include "mountd/mux/frame.h"

#include <algorithm>
#include <cstring>

#include "common/byte_cursor.h"

namespace mountd::mux {

namespace {

constexpr uint16_t crc_polynomial = 0x1021;

// Entry k is the CRC of the nibble k: k x 0x1021 without carries.
constexpr std::array<uint16_t, 16> make_nibble_table() {
  std::array<uint16_t, 16> t{};
  for (uint16_t k = 0; k < 16; ++k) {
    // The nibble starts in the top four bits: k = 1 goes 0x1000, 0x2000, 0x4000, 0x8000, then
    // overflows into 0x1021.
    uint16_t crc = static_cast<uint16_t>(k << 12);
    for (int bit = 0; bit < 4; ++bit)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ crc_polynomial) : static_cast<uint16_t>(crc << 1);
    t[k] = crc;
  }
  return t;
}

constexpr auto crc_nibble_table = make_nibble_table();
static_assert(crc_nibble_table.size() == 16);
static_assert(crc_nibble_table[1] == crc_polynomial);

constexpr uint8_t recv_sync0 = 0xA5;
constexpr uint8_t recv_sync1 = 0xC3;
constexpr uint8_t send_sync0 = 0x5A;
constexpr uint8_t send_sync1 = 0x3C;
constexpr size_t recv_header_bytes = 4;
constexpr uint8_t port_mask = 0x07;

}  // namespace

uint16_t CalculateCrc16(const uint8_t* data, size_t length) {
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = data[i];
    // High nibble first; the four bits shifted out, XORed with the data nibble, pick the entry to
    // fold in.
    crc = static_cast<uint16_t>((crc << 4) ^ crc_nibble_table[((crc >> 12) ^ (b >> 4)) & 0x0F]);
    crc = static_cast<uint16_t>((crc << 4) ^ crc_nibble_table[((crc >> 12) ^ (b & 0x0F)) & 0x0F]);
  }
  return crc;
}

size_t mux_build_frame(uint8_t port, uint8_t device, std::span<const uint8_t> payload, std::span<uint8_t> out) {
  const size_t n = payload.size();
  if (n > mux_max_payload || out.size() < n + mux_send_overhead) return 0;
  common::ByteWriter w(out);
  w.U8(send_sync0);
  w.U8(send_sync1);
  w.U8(port & port_mask);
  w.U8(device);
  const uint8_t low_bits = device == mux_device_user ? 1 : 0;
  w.U8(static_cast<uint8_t>(low_bits | ((n & 0x03) << 6)));
  w.U8(static_cast<uint8_t>(n >> 2));
  w.Bytes(payload);
  // The CRC covers everything written so far, sync bytes included, so it must come last.
  w.U16Be(CalculateCrc16(out.data(), w.pos()));
  return w.ok() ? w.pos() : 0;
}

bool mux_parser::feed(uint8_t byte, frame& out) {
  switch (state_) {
    case state::hunting:
      if (byte == recv_sync0) state_ = state::after_a5;
      return false;
    case state::after_a5:
      if (byte == recv_sync1) {
        buf_[0] = recv_sync0;
        buf_[1] = recv_sync1;
        index_ = 2;
        // reset() leaves index_ and total_ stale, so both are set afresh here; zero marks the
        // length as unknown.
        total_ = 0;
        state_ = state::collecting;
      } else if (byte != recv_sync0) {
        reset();
      }
      return false;
    case state::collecting:
      break;
  }
  // index_ < total_ <= buf_.size() once the length is known, and below the header before.
  buf_[index_++] = byte;
  if (index_ == recv_header_bytes) {
    // Bytes 0x80 and 126 give 2 + 504 = 506, hence a total of 512, which is refused.
    const size_t n = (buf_[2] >> 6) | (static_cast<size_t>(buf_[3]) << 2);
    total_ = n + mux_recv_overhead;
    if (total_ >= mux_recv_limit) {
      ++stats_.too_long;
      reset();
      return false;
    }
  }
  if (total_ == 0 || index_ < total_) return false;
  return finish(out);
}

bool mux_parser::finish(frame& out) {
  // Only state_ changes here; total_ and buf_ are still needed below.
  reset();
  if (CalculateCrc16(buf_.data(), total_) != 0) {
    ++stats_.crc_errors;
    return false;
  }
  ++stats_.frames;
  out.port = buf_[2] & port_mask;
  out.payload = std::span<const uint8_t>(buf_.data() + recv_header_bytes, total_ - mux_recv_overhead);
  return true;
}

size_t mux_parser::feed_some(std::span<const uint8_t> bytes, bool& got, frame& out) {
  got = false;
  size_t i = 0;
  while (i < bytes.size()) {
    if (state_ == state::hunting) {
      const void* hit = std::memchr(bytes.data() + i, recv_sync0, bytes.size() - i);
      if (!hit) return bytes.size();
      i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes.data()) + 1;
      state_ = state::after_a5;
      continue;
    }
    // Before the length is known, a bulk copy would have no bound, so header bytes go through
    // feed.
    if (state_ == state::collecting && total_ != 0) {
      // index_ < total_ <= buf_.size(): the rest of the frame, or what there is of it.
      const size_t n = std::min(total_ - index_, bytes.size() - i);
      std::memcpy(buf_.data() + index_, bytes.data() + i, n);
      index_ += n;
      i += n;
      if (index_ < total_) return i;
      got = finish(out);
      if (got) return i;
      // After a bad CRC the hunt resumes with the bytes behind the dropped frame.
      continue;
    }
    got = feed(bytes[i++], out);
    if (got) return i;
  }
  return i;
}

}  // namespace mountd::mux
