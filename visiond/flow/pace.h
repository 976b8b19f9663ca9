// Pacing of visiond's tasks: the one stop-aware sleep (pumps, splitters, walkers, report
// producers, node back-offs), the one back-off policy for a wait that fails at once, and the
// pumps' pause for a source that keeps failing. Header only; SleepFor and FailFastPaused are
// thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

namespace flow {

// Sleeps `d`, ending early when `stop` is requested; false when stop was requested (before or
// during the sleep), so a loop reads `while (SleepFor(stop, period)) { ... }`.
inline bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
  if (stop.stop_requested()) return false;
  std::mutex mu;
  std::condition_variable_any cv;  // nobody notifies it: only a stop request ends the wait early
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// A call that should wait for its frame without limit but failed in less than this has met a
// stopped or destroyed SDK object, which fails every call at once: the caller pauses this long
// before answering, so the pump behind does not spin and log a line every millisecond.
inline constexpr auto kFailFastPause = std::chrono::milliseconds(100);

// Runs `call` (answering an ax::Error or an ax::Result) and applies the back-off above; the
// pause ends early when `stop` is requested.
template <class Call>
auto FailFastPaused(std::stop_token stop, Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  auto answer = std::forward<Call>(call)();
  if (!answer.ok() && std::chrono::steady_clock::now() - start < kFailFastPause) SleepFor(stop, kFailFastPause);
  return answer;
}

// The pause before a pump's next pass. A source that answers the same error pass after pass (an
// ended ffmpeg child answers "no read" for ever) is asked again after a pause that doubles from
// `pace` up to `most`, so it costs a few tries a second instead of one a millisecond; a pass
// that moved a frame, or failed otherwise, goes back to `pace`. Used from one task.
class RepeatPause {
 public:
  RepeatPause(std::chrono::nanoseconds pace, std::chrono::nanoseconds most) : pace_(pace), most_(most), next_(pace) {}

  // The pause after a pass: `sourceFailure` is the source's error text, empty when the source
  // gave a frame.
  std::chrono::nanoseconds After(const std::string& sourceFailure) {
    if (sourceFailure.empty() || sourceFailure != last_) {
      last_ = sourceFailure;
      next_ = pace_;
    } else {
      next_ = std::min(next_ * 2, most_);
    }
    return next_;
  }

 private:
  const std::chrono::nanoseconds pace_, most_;
  std::chrono::nanoseconds next_;
  std::string last_;
};

}  // namespace flow
