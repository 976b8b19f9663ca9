/*
 * Builds output stamps by adding steps to the previous output, so a replaced jump leaves a lasting
 * offset from the input.
 */
#include "libs/videopacket/timeline.h"

namespace videopacket {

int64_t Timeline::Next(int64_t stampMs) {
  if (!started_) {
    started_ = true;
    last_in_ms_ = last_out_ms_ = stampMs;
    return stampMs;
  }
  // Unsigned difference: stamps far apart must not overflow the subtraction.
  const uint64_t step = static_cast<uint64_t>(stampMs) - static_cast<uint64_t>(last_in_ms_);
  const bool forward = stampMs > last_in_ms_;
  if (forward && step <= static_cast<uint64_t>(max_gap_ms_)) {
    interval_ms_ = static_cast<int64_t>(step);
    last_out_ms_ += interval_ms_;
  } else {
    ++discontinuities_;
    last_out_ms_ += interval_ms_;
  }
  // Updated after a jump too, so the next step is measured on the new clock.
  last_in_ms_ = stampMs;
  return last_out_ms_;
}

}  // namespace videopacket
