// Programs run by tests and benchmarks: started from an argument vector (posix_spawn, looked up
// in PATH, never through a shell), with a time limit, so a test can check our output against a
// real peer (ffmpeg, ffprobe, exiftool, df, nm) or run a program of its own beside it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

using Environment = std::vector<std::pair<std::string, std::string>>;

struct ProcessOptions {
  // Descriptors the child gets as standard input, output and error; -1: /dev/null. The caller
  // keeps its own copies (close them once started, to see the end of a pipe).
  int in = -1;
  int out = -1;
  int err = -1;
  std::vector<int> extra;        // given to the child as descriptors 3, 4, ... (a serial line's master)
  Environment env;               // set on top of this process's environment
  bool ownProcessGroup = false;  // Kill then ends the child's own children too
};

// A program running beside the test. Used from one thread. A child still running when the record
// goes is killed and reaped.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] with argv; false (with errno's text in `error`) when it could not start.
  bool Start(const std::vector<std::string>& argv, const ProcessOptions& options = {}, std::string* error = nullptr);

  pid_t pid() const { return pid_; }
  // True until the child has ended (and then reaps it).
  bool Running();
  // Waits up to `timeout` for the end; the wait status, nothing on a time-out or without a child.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGKILL (to the group with ownProcessGroup), then reaps.
  void Kill();
  // The wait status of the ended child.
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  bool group_ = false;
  int status_ = -1;
};

struct RunResult {
  int status = -1;  // exit status; -1 when it could not start, was killed or timed out
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs argv[0] to its end with standard input from /dev/null, capturing both outputs; a program
// still running after `timeout` is killed.
RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(120),
              const Environment& env = {});

// "exit status 1", "killed by signal 9".
std::string StatusText(int waitStatus);

}  // namespace testkit
