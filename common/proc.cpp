#include "common/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

namespace common {
namespace {

// Reads a small kernel file whole (they report a size of 0, so read until the end).
bool ReadKernelFile(const std::string& path, std::string& out, size_t limit = 65536) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Marks every descriptor above standard error close-on-exec. Libraries open some without the
// flag (libcurl's connections and the socket pair of each of its handles), and a restart in
// place would otherwise carry them, and the peers' ends of them, into every new run. Marking
// instead of closing: other threads may still be using them until the exec.
void MarkDescriptorsCloseOnExec() {
  if (close_range(STDERR_FILENO + 1, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one by one, as /proc lists them.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  const int own = dirfd(dir);
  while (const dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == own) continue;
    const int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(dir);
}

std::mutex g_args_mutex;
std::vector<std::string> g_args;

}  // namespace

long ParseUptimeSeconds(std::string_view text) {
  size_t i = 0;
  long seconds = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    const int digit = text[i] - '0';
    if (seconds > (LONG_MAX - digit) / 10) return -1;  // more than a long holds (32 bits on the device)
    seconds = seconds * 10 + digit;
    ++i;
  }
  return i == 0 ? -1 : seconds;
}

long UptimeSeconds() {
  std::string text;
  if (!ReadKernelFile("/proc/uptime", text)) return -1;
  return ParseUptimeSeconds(text);
}

std::string LoadAverageText() {
  std::string text;
  if (!ReadKernelFile("/proc/loadavg", text)) return {};
  std::string out;
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) return {};
    if (i) out += ", ";
    out.append(text, pos, end - pos);
    pos = end + 1;
  }
  return out;
}

void SaveArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  SaveArguments(std::move(args));
}

void SaveArguments(std::vector<std::string> args) {
  std::lock_guard<std::mutex> lock(g_args_mutex);
  g_args = std::move(args);
}

int RestartInPlace() {
  std::vector<std::string> args;
  {
    std::lock_guard<std::mutex> lock(g_args_mutex);
    args = g_args;
  }
  if (args.empty()) args.emplace_back("/proc/self/exe");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  MarkDescriptorsCloseOnExec();
  execv("/proc/self/exe", argv.data());
  return errno;
}

bool IsProcessRunning(std::string_view name) {
  if (name.empty()) return false;
  DIR* dir = opendir("/proc");
  if (!dir) return false;
  const pid_t self = getpid();
  bool found = false;
  std::string text;
  while (!found) {
    dirent* e = readdir(dir);
    if (!e) break;
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid == self) continue;
    std::string base = std::string("/proc/") + e->d_name;
    if (ReadKernelFile(base + "/comm", text) && text.find(name) != std::string::npos) found = true;
    if (!found && ReadKernelFile(base + "/cmdline", text)) {
      for (char& c : text)
        if (c == '\0') c = ' ';
      found = text.find(name) != std::string::npos;
    }
  }
  closedir(dir);
  return found;
}

void SyncFilesystems() { sync(); }

}  // namespace common
