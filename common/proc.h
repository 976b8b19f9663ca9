// What the programs learn from the kernel's own files (/proc) and the process-level calls they
// make: uptime, load, the process list, sync, and restarting in place. These files are read where
// they are, not through PAYLOAD_ROOT: a PC run gets its own values from namespaces instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common {

// Whole seconds since boot from /proc/uptime; -1 when it cannot be read.
long UptimeSeconds();

// The whole seconds of a /proc/uptime text ("1418.73 3249.68" gives 1418); -1 when it does not
// start with a number.
long ParseUptimeSeconds(std::string_view text);

// The three load averages of /proc/loadavg as "0.00, 0.01, 0.05"; empty when unreadable.
std::string LoadAverageText();

// Remembers the program's arguments for RestartInPlace. Call once at start, before threads.
void SaveArguments(int argc, char** argv);
void SaveArguments(std::vector<std::string> args);

// Replaces this process with a fresh run of its own program file (/proc/self/exe) with the saved
// arguments. Every descriptor above standard error is made close-on-exec first (the programs
// open theirs so, libraries not always), so the new run starts with the standard three only.
// Returns only on failure, with the errno value.
int RestartInPlace();

// True when a process other than this one has `name` in its command name or command line
// (read from /proc/<pid>/comm and /proc/<pid>/cmdline).
bool IsProcessRunning(std::string_view name);

// Flushes every file system's buffers (the sync system call).
void SyncFilesystems();

}  // namespace common
