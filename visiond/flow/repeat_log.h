// Keeps a failure that repeats on every pass of a loop (a pump whose source is a dead ffmpeg
// child fails a thousand times a second) from flooding the log: the first failure is written at
// once, further failures with the same text are counted and written at most once per period
// with their count, and when the run ends (another text, or a pass without failure) the count
// still held is written. Pure: the caller passes the time and writes the lines. One task only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/format.h"

namespace flow {

class RepeatLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RepeatLog(Clock::duration period = std::chrono::seconds(1)) : period_(period) {}

  // The lines to write for a failure with `text` at `now`.
  std::vector<std::string> Failed(const std::string& text, Clock::time_point now) {
    std::vector<std::string> lines;
    if (inRun_ && text == text_) {
      ++repeats_;
      if (now - lastLine_ >= period_) {
        lines.push_back(Flush());
        lastLine_ = now;
      }
      return lines;
    }
    if (inRun_ && repeats_ > 0) lines.push_back(Flush());
    inRun_ = true;
    text_ = text;
    repeats_ = 0;
    lastLine_ = now;
    lines.push_back(text);
    return lines;
  }

  // The lines to write for a pass without failure.
  std::vector<std::string> Passed() {
    std::vector<std::string> lines;
    if (inRun_ && repeats_ > 0) lines.push_back(Flush());
    inRun_ = false;
    return lines;
  }

 private:
  std::string Flush() {
    std::string line =
        common::Sprintf("%s (repeated %llu times)", text_.c_str(), static_cast<unsigned long long>(repeats_));
    repeats_ = 0;
    return line;
  }

  const Clock::duration period_;
  bool inRun_ = false;
  std::string text_;
  uint64_t repeats_ = 0;  // failures with text_ not yet written
  Clock::time_point lastLine_{};
};

}  // namespace flow
