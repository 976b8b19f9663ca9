// The aircraft's side of the multiplexed serial line, for tests, benchmarks and the flight
// controller stand-in: it sends in the form mountd receives (A5 C3) and reads the form mountd
// sends (5A 3C); both are laid out in mountd/mux/frame.h. The CRC comes from common's table
// code, not the mux codec's own, so mountd's parser is checked against a second implementation.
// Pure: no descriptors, clocks or threads. Header-only; link the common library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "common/crc16.h"

namespace testkit {

// A frame in the form mountd receives: A5 C3, port and ten bits of length, payload, CRC-16/XMODEM
// big-endian. Any payload up to ten bits of length is framed, also one mountd refuses as too long.
inline std::vector<uint8_t> MuxLineFrame(uint8_t port, std::span<const uint8_t> payload) {
  const size_t n = payload.size();
  std::vector<uint8_t> f;
  f.reserve(n + 6);
  f.push_back(0xA5);
  f.push_back(0xC3);
  f.push_back(static_cast<uint8_t>((port & 7) | ((n & 3) << 6)));
  f.push_back(static_cast<uint8_t>(n >> 2));
  f.insert(f.end(), payload.begin(), payload.end());
  const uint16_t crc = common::Crc16Xmodem(f);
  f.push_back(static_cast<uint8_t>(crc >> 8));
  f.push_back(static_cast<uint8_t>(crc));
  return f;
}
inline std::vector<uint8_t> MuxLineFrame(uint8_t port, std::initializer_list<uint8_t> payload) {
  return MuxLineFrame(port, std::span<const uint8_t>(payload.begin(), payload.size()));
}

// Cuts what mountd sends (5A 3C frames) into frames, checking each CRC; bytes before a sync and
// frames with a bad CRC are dropped and counted. Used from one thread.
class MuxLineReader {
 public:
  struct Frame {
    uint8_t port = 0;      // bits 0-2 of byte 2
    uint8_t portByte = 0;  // byte 2 as sent: bits 3-7 are zero in a sound frame
    uint8_t device = 0;
    std::span<const uint8_t> payload;  // valid until the next Feed
  };

  // Feeds bytes, calling sink(frame) for every good frame they complete.
  template <class Sink>
  void Feed(std::span<const uint8_t> bytes, Sink&& sink) {
    for (uint8_t b : bytes) {
      Frame f;
      if (Take(b, f)) sink(f);
    }
  }

  uint64_t badCrc() const { return badCrc_; }
  uint64_t skipped() const { return skipped_; }
  // True between frames: no part of one is held.
  bool idle() const { return at_ == 0; }

 private:
  bool Take(uint8_t b, Frame& out) {
    if (at_ == 0 && b != 0x5A) {
      ++skipped_;
      return false;
    }
    if (at_ == 1 && b != 0x3C) {
      ++skipped_;
      at_ = b == 0x5A ? 1 : 0;
      return false;
    }
    buf_[at_++] = b;
    if (at_ == 6) total_ = ((buf_[4] >> 6) | (size_t{buf_[5]} << 2)) + kOverhead;
    if (at_ < 6 || at_ < total_) return false;
    at_ = 0;
    if (common::Crc16Xmodem(buf_.data(), total_) != 0) {
      ++badCrc_;
      return false;
    }
    out.port = buf_[2] & 7;
    out.portByte = buf_[2];
    out.device = buf_[3];
    out.payload = std::span<const uint8_t>(buf_.data() + 6, total_ - kOverhead);
    return true;
  }

  static constexpr size_t kOverhead = 8;  // sync, port, device, length, CRC
  static constexpr size_t kMax = 6 + 1023 + 2;
  std::array<uint8_t, kMax> buf_{};
  size_t at_ = 0, total_ = 0;
  uint64_t badCrc_ = 0, skipped_ = 0;
};

}  // namespace testkit
