/*
 * Opens, reads, writes and queries files while treating whatever sits at the path as possibly the
 * wrong kind. Reads, writes and log appends go through OpenRegularFile, which checks the
 * descriptor it got rather than the name. The device variants first map their path with
 * DevicePath, then share the same read and write loops. Existence and free space are asked by
 * path, without opening anything.
 */
#include "common/device_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/settings.h"

namespace common {
namespace {

// Loops because write may take only part of the data. A signal before any byte is written just
// retries, and a return of 0 becomes an error so the loop cannot spin forever.
int WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int OpenRegularFile(const std::string& path, int flags, unsigned mode, Links links) {
  // O_TRUNC at the open is safe here: a link is refused before it acts, and FIFOs and devices
  // ignore it.
  const int noFollow = links == Links::kRefuse ? O_NOFOLLOW : 0;
  // O_NONBLOCK keeps the open from waiting for a FIFO's other end; it is taken off again below
  // once the file proves regular.
  const int fd = open(path.c_str(), flags | noFollow | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st {};
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    err = errno;
  }
  // The error is held in err across the close, which may overwrite errno.
  if (err != 0) {
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// A file longer than max_bytes is cut, not refused: with a limit of 3, "second" gives "sec". A
// read error drops what was already read.
std::optional<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  int fd = OpenRegularFile(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  bool ok = true;
  while (out.size() < max_bytes) {
    size_t want = std::min(sizeof buf, max_bytes - out.size());
    ssize_t n = read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> ReadDeviceFile(std::string_view path, size_t max_bytes) {
  return ReadRegularFile(DevicePath(path), max_bytes);
}

int WriteDeviceFile(std::string_view path, std::string_view data) {
  int fd = OpenRegularFile(DevicePath(path), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return errno;
  int err = WriteAll(fd, data);
  // Closing can report a write failure that came late; an earlier error from WriteAll takes
  // precedence.
  if (close(fd) != 0 && err == 0) err = errno;
  return err;
}

int OpenAppendLog(std::string_view path) {
  return OpenRegularFile(DevicePath(path), O_WRONLY | O_CREAT | O_APPEND, 0644);
}

int AppendDeviceLog(std::string_view path, std::string_view text) {
  int fd = OpenAppendLog(path);
  if (fd < 0) return errno;
  int err = WriteAll(fd, text);
  close(fd);
  return err;
}

bool DeviceFileExists(std::string_view path) {
  struct stat st {};
  return stat(DevicePath(path).c_str(), &st) == 0;
}

std::optional<double> FreeSpaceGiB(std::string_view path) {
  struct statvfs vfs {};
  if (statvfs(DevicePath(path).c_str(), &vfs) != 0) return std::nullopt;
  // 64-bit product: a card of several GiB overflows 32 bits.
  uint64_t bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_bsize);
  return static_cast<double>(bytes) / 1073741824.0;
}

bool IsDeviceMounted(std::string_view device) {
  if (!GetSettings().root.empty()) return DeviceFileExists(device);
  std::optional<std::string> mounts = ReadRegularFile("/proc/self/mounts", 1 << 20);
  if (!mounts) return false;
  size_t pos = 0;
  while (pos < mounts->size()) {
    size_t end = mounts->find('\n', pos);
    // A last line without a newline still counts; pos then passes the end and the loop stops.
    if (end == std::string::npos) end = mounts->size();
    std::string_view line(mounts->data() + pos, end - pos);
    size_t space = line.find(' ');
    // The whole first field must match, so "/dev/mmcblk1" does not count as mounted because
    // "/dev/mmcblk1p1" is.
    if (line.substr(0, space) == device) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace common
