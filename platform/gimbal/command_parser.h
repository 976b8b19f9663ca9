// The gimbal board's side of the command frame (layout in protocols/gbc/gbc.h): a byte-at-a-time
// parser that finds the sync A9 5B, collects 40 bytes, checks the CRC and decodes the packet.
// Lost sync, bad CRCs and stray bytes are normal input: dropped, counted, resynchronised.
// Used from one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocols/gbc/gbc.h"

namespace gimbal_board {

// Decodes a whole 40-byte frame; false when it is short, lacks the sync or fails its CRC.
bool DecodeCommandFrame(std::span<const uint8_t> frame, gbc::PktTx& out);

struct ParserCounts {
  uint64_t good = 0;
  uint64_t bad_crc = 0;
  uint64_t skipped = 0;  // bytes dropped while looking for a sync
};

class CommandParser {
 public:
  // Feeds one byte; true when it completed a good frame, now in `out`.
  bool Feed(uint8_t byte, gbc::PktTx& out);
  const ParserCounts& counts() const { return counts_; }

 private:
  enum class State { kSync0, kSync1, kBody };
  void Reset() {
    state_ = State::kSync0;
    len_ = 0;
  }

  State state_ = State::kSync0;
  std::array<uint8_t, gbc::kFrameSize> buf_{};
  size_t len_ = 0;
  ParserCounts counts_;
};

}  // namespace gimbal_board
