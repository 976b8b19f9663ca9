// Keeps a failure that repeats on every pass of a loop (a pump whose source is a dead ffmpeg
// child fails a thousand times a second, a codec that rejects every frame) from flooding the
// log: the first failure is written at once, further failures with the same text are counted
// and written at most once per period with their count, and when the run ends (another text,
// or a pass without failure) the count still held is written:
//   "no read", "no read (repeated 1000 times)", ..., "no read (repeated 3 times)"
// The caller passes the time (tests drive it) and writes the lines it gets. Thread-safe: a
// worker and API calls of the same object may report through one throttle.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace common {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration period = std::chrono::seconds(1)) : period_(period) {}
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // The lines to write for a failure with `text` at `now`.
  std::vector<std::string> Failed(const std::string& text, Clock::time_point now = Clock::now());

  // The lines to write for a pass without failure (cheap while no run is open).
  std::vector<std::string> Passed();

 private:
  std::string FlushLocked();

  const Clock::duration period_;
  std::mutex mu_;
  bool inRun_ = false;
  std::string text_;
  uint64_t repeats_ = 0;  // failures with text_ not yet written
  Clock::time_point lastLine_{};
};

}  // namespace common
