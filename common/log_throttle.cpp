/*
 * Reduces a stream of failures and passes to the few lines worth writing. One mutex guards the
 * open run: its text, its count of unwritten failures and the time of its last line. FlushLocked
 * takes no lock itself and relies on Failed or Passed holding it.
 */
#include "common/log_throttle.h"

#include "common/format.h"

namespace common {

std::vector<std::string> LogThrottle::Failed(const std::string& text, Clock::time_point now) {
  std::vector<std::string> lines;
  std::lock_guard lock(mu_);
  if (inRun_ && text == text_) {
    ++repeats_;
    // Time is looked at only when a failure arrives, so a held count waits for the next failure or
    // the end of the run.
    if (now - lastLine_ >= period_) {
      lines.push_back(FlushLocked());
      lastLine_ = now;
    }
    return lines;
  }
  if (inRun_ && repeats_ > 0) lines.push_back(FlushLocked());
  inRun_ = true;
  text_ = text;
  repeats_ = 0;
  lastLine_ = now;
  lines.push_back(text);
  return lines;
}

std::vector<std::string> LogThrottle::Passed() {
  std::vector<std::string> lines;
  std::lock_guard lock(mu_);
  if (inRun_ && repeats_ > 0) lines.push_back(FlushLocked());
  inRun_ = false;
  return lines;
}

std::string LogThrottle::FlushLocked() {
  std::string line = Sprintf("%s (repeated %llu times)", text_.c_str(), static_cast<unsigned long long>(repeats_));
  repeats_ = 0;
  return line;
}

}  // namespace common
