// A steady millisecond timeline from the stamps a publisher or recorder gives. Encoded packets
// are stamped from the wall clock, which mountd may set while a stream runs (once the aircraft's
// time arrives the clock can leap by years, or step back): a step backwards, a repeat, or a leap
// forward beyond `maxGapMs` is replaced by one frame interval, so clients and files keep a
// continuous, strictly increasing time line. Used from one thread.
#pragma once

#include <cstdint>

namespace videopacket {

class Timeline {
 public:
  static constexpr int64_t kDefaultMaxGapMs = 5000;
  static constexpr int64_t kDefaultIntervalMs = 33;

  explicit Timeline(int64_t maxGapMs = kDefaultMaxGapMs) : max_gap_ms_(maxGapMs) {}

  // The steady stamp for the next packet. The first one passes unchanged.
  int64_t Next(int64_t stampMs);

  // The last step between packets: the best guess of the next one.
  int64_t IntervalMs() const { return interval_ms_; }

  // Discontinuities replaced so far.
  uint64_t Discontinuities() const { return discontinuities_; }

 private:
  int64_t max_gap_ms_;
  bool started_ = false;
  int64_t last_in_ms_ = 0;
  int64_t last_out_ms_ = 0;
  int64_t interval_ms_ = kDefaultIntervalMs;
  uint64_t discontinuities_ = 0;
};

}  // namespace videopacket
