// Standard error taken into a file of the test's own while the record lives, and readable
// meanwhile, so a test waits for a log line (testkit::WaitFor) instead of sleeping and hoping it
// came. Header only; used from one thread (what is logged may come from any).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace testkit {

class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char name[] = "/tmp/stderr-capture-XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0) return;
    unlink(name);
    saved_ = dup(STDERR_FILENO);
    dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() { Stop(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // All that was written to standard error since the start (until Stop).
  std::string Text() const {
    std::string out;
    if (file_ < 0) return out;
    std::fflush(stderr);
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = pread(file_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // How often `what` was written so far.
  size_t Count(const std::string& what) const {
    const std::string text = Text();
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }
  bool Contains(const std::string& what) const { return Text().find(what) != std::string::npos; }

  // Gives standard error back; the text captured.
  std::string Stop() {
    if (file_ < 0) return text_;
    text_ = Text();
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(file_);
    file_ = -1;
    return text_;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

}  // namespace testkit
