// Cuts an H.264 or H.265 Annex-B byte stream into NAL units, in a working area of fixed size.
//
//   ... 00 00 01 <unit bytes> 00 00 01 <unit bytes> 00 00 00 01 <unit> ...
//
// A unit runs from its start code 00 00 01 (included) up to the next start code (excluded); a
// four-byte code 00 00 00 01 is found by its last three bytes, so its leading zero ends the unit
// before it. A unit is complete only once the next start code has arrived: the end of the bytes
// received so far never ends a unit. Bytes before the first start code are dropped, and so are
// units of 5 bytes or fewer (an access unit delimiter, an end of sequence). A unit that does not
// fit the working area is dropped whole: the scanner resumes at the next start code.
//
// Pure code, no I/O; one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace node {

constexpr size_t kNalMinUnitBytes = 6;  // shorter units are dropped

class NalScanner {
 public:
  // `area` is the working area; a unit can be at most its size.
  explicit NalScanner(std::span<uint8_t> area) : area_(area) {}

  // Bytes the working area can still take (after compaction).
  size_t Room() const { return area_.size() - (end_ - begin_); }
  // Copies as many of `bytes` as fit; returns how many were taken.
  size_t Feed(std::span<const uint8_t> bytes);
  // The next complete unit, valid until the next call of Feed or Next; nothing while none is
  // complete.
  std::optional<std::span<const uint8_t>> Next();

  // Units dropped because they did not fit the working area.
  uint64_t Oversized() const { return oversized_; }
  // Bytes waiting in the working area.
  size_t Pending() const { return end_ - begin_; }

 private:
  // Position of the next 00 00 01 at or after `from` in [begin_, end_), or npos.
  size_t FindStartCode(size_t from) const;

  static constexpr size_t npos = static_cast<size_t>(-1);

  std::span<uint8_t> area_;
  size_t begin_ = 0;       // first byte not yet consumed
  size_t end_ = 0;         // one past the last byte received
  bool inUnit_ = false;    // begin_ is the start code of the current unit
  size_t searchFrom_ = 0;  // where the search for the unit's end goes on
  uint64_t oversized_ = 0;
};

}  // namespace node
