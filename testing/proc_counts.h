// The descriptors and tasks of a process as /proc lists them, and the wait for them to come back
// after an event. A client closed, a task ended or a peer's connection dropped lets go of its
// descriptor or task a little later, much later on a busy machine: a count read once right
// after the event is too high now and then, so a test waits for it to settle instead.
// Test code; thread-safe (nothing shared).
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "testing/wait.h"

namespace testkit {

// The entries of a /proc folder (/proc/<pid>/fd, /proc/<pid>/task); 0 when it cannot be read.
inline size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// A count not looked at.
inline constexpr size_t kAnyCount = SIZE_MAX;

struct ProcessCounts {
  size_t fds = 0;    // open descriptors (this process's own look at its folder included)
  size_t tasks = 0;  // threads
};

// The /proc folder of process `pid`, 0 meaning this one.
inline std::string ProcDir(int pid) { return pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid); }

// The counts of process `pid` (0: this one); both kAnyCount when it is gone or not readable.
inline ProcessCounts CountsOf(int pid = 0) {
  const std::string dir = ProcDir(pid);
  DIR* d = opendir((dir + "/task").c_str());
  if (!d) return {kAnyCount, kAnyCount};
  closedir(d);
  return {CountEntries(dir + "/fd"), CountEntries(dir + "/task")};
}

// Waits until process `pid` (0: this one) is back to at most `most.fds` descriptors and
// `most.tasks` tasks (kAnyCount: that count is not looked at), looking every 20 ms for up to
// `limit`. `last`, when given, gets the counts of the last look: those that met the bound, or
// those at the deadline for the failure message. A process that is gone never meets it.
inline bool WaitForCountsBackTo(int pid, ProcessCounts most, ProcessCounts* last = nullptr,
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  ProcessCounts seen;
  const bool settled = WaitFor(
      [&] {
        seen = CountsOf(pid);
        if (seen.fds == kAnyCount) return false;
        return (most.fds == kAnyCount || seen.fds <= most.fds) && (most.tasks == kAnyCount || seen.tasks <= most.tasks);
      },
      limit, std::chrono::milliseconds(20));
  if (last) *last = seen;
  return settled;
}

}  // namespace testkit
