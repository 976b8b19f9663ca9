// The mux frame of the aircraft-side serial line: one line, several logical links, each message
// wrapped in a frame that names its port. Pure: bytes in, frames out; no descriptors or threads.
//
// Sent by mountd (N payload bytes, N + 8 in all):
//   offset  size  field
//   0       2     5A 3C
//   2       1     bits 0-2 port, bits 3-7 zero
//   3       1     device: 0x20 user side (ports 0 and 1), 0x30 rangefinder (port 2)
//   4       1     bits 0-5: 1 on device 0x20, 0 on device 0x30; bits 6-7: bits 0-1 of N
//   5       1     bits 2-9 of N
//   6       N     payload
//   6+N     2     CRC-16/XMODEM of bytes 0 .. 5+N, big-endian
//
// Received by mountd (N payload bytes, N + 6 in all, below 512):
//   offset  size  field
//   0       2     A5 C3
//   2       1     bits 0-2 port; bits 6-7 bits 0-1 of N; bits 3-5 not examined
//   3       1     bits 2-9 of N
//   4       N     payload
//   4+N     2     CRC-16/XMODEM of bytes 0 .. 3+N, big-endian (CRC over all N + 6 bytes is 0)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace mountd::mux {

// CRC-16/XMODEM of the bytes, four bits at a time with a 16-entry table; 0 over a frame that
// ends in its own big-endian CRC. Pure; thread-safe.
uint16_t CalculateCrc16(const uint8_t* data, size_t length);
inline uint16_t CalculateCrc16(std::span<const uint8_t> bytes) { return CalculateCrc16(bytes.data(), bytes.size()); }

constexpr uint8_t mux_device_user = 0x20;   // ports 0 and 1
constexpr uint8_t mux_device_range = 0x30;  // port 2
constexpr size_t mux_send_overhead = 8;
constexpr size_t mux_recv_overhead = 6;
constexpr size_t mux_max_payload = 1023;  // ten bits of length
constexpr size_t mux_recv_limit = 512;    // a received frame is below this in all

// Builds a mux frame for `port` (0-7) and `device` around `payload` into `out`. Returns the
// frame's size, or 0 when the payload exceeds ten bits of length or `out` is too small.
size_t mux_build_frame(uint8_t port, uint8_t device, std::span<const uint8_t> payload, std::span<uint8_t> out);

// Counts of what the receive parser met. Used from the parser's own thread.
struct mux_stats {
  uint64_t frames = 0;      // good frames handed on
  uint64_t crc_errors = 0;  // dropped: CRC not 0
  uint64_t too_long = 0;    // dropped: a length of 512 or more
};

// The receive parser: a byte-at-a-time state machine whose state lives between reads, so
// frames may be split across reads. Used from one thread.
class mux_parser {
 public:
  struct frame {
    uint8_t port;
    std::span<const uint8_t> payload;  // valid until the next feed
  };

  // Feeds one byte; a good frame is returned when this byte completes it.
  bool feed(uint8_t byte, frame& out);

  // Consumes bytes until one completes a good frame (returned in `out`, `got` set) or they run
  // out; returns the count consumed. The same as feeding them one at a time, with the hunt for
  // the sync and the payload's bytes taken in bulk.
  size_t feed_some(std::span<const uint8_t> bytes, bool& got, frame& out);

  // Feeds bytes, calling sink(port, payload) for every good frame they complete.
  template <class Sink>
  void feed(std::span<const uint8_t> bytes, Sink&& sink) {
    frame f;
    bool got = false;
    while (!bytes.empty()) {
      bytes = bytes.subspan(feed_some(bytes, got, f));
      if (got) sink(f.port, f.payload);
    }
  }

  const mux_stats& stats() const { return stats_; }

 private:
  enum class state : uint8_t { hunting, after_a5, collecting };

  void reset() { state_ = state::hunting; }
  // The frame is whole: check it and hand it out.
  bool finish(frame& out);

  state state_ = state::hunting;
  size_t index_ = 0;
  size_t total_ = 0;  // 0 until bytes 2-3 are in
  mux_stats stats_;
  std::array<uint8_t, mux_recv_limit> buf_{};
};

}  // namespace mountd::mux
