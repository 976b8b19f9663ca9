#include "visiond/ax/ax/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/device_file.h"
#include "common/settings.h"
#include "visiond/ax/ax/strconv.h"

namespace ax {
namespace {

constexpr const char* kThermalPath = "/sys/class/thermal/thermal_zone0/temp";

Error SysError(const char* op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path.c_str(), std::strerror(err));
}

// Closes the descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a deferred write error shows here).
  int Close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

}  // namespace

std::string ShowAsHumen(uint64_t bytes) {
  constexpr uint64_t kKiB = 1024, kMiB = kKiB << 10, kGiB = kMiB << 10, kTiB = kGiB << 10;
  double v = static_cast<double>(bytes);
  const char* unit = "Bytes";
  if (bytes > kTiB) {
    v /= static_cast<double>(kTiB), unit = "TB";
  } else if (bytes > kGiB) {
    v /= static_cast<double>(kGiB), unit = "GB";
  } else if (bytes > kMiB) {
    v /= static_cast<double>(kMiB), unit = "MB";
  } else if (bytes > kKiB) {
    v /= static_cast<double>(kKiB), unit = "KB";
  }
  char text[64];
  snprintf(text, sizeof text, "%.1f%s", v, unit);
  return text;
}

std::string Seconds2HHMMSS(int seconds) {
  char text[48];
  snprintf(text, sizeof text, "%02d:%02d:%02d\n", seconds / 3600, seconds % 3600 / 60, seconds % 60);
  return text;
}

std::string GetCurrentTime() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
  return text;
}

Error ParseDewarpParams(std::string_view text, std::vector<int>& out) {
  out.clear();
  while (true) {
    size_t comma = text.find(',');
    int v = 0;
    if (Error err = ParseInt(text.substr(0, comma), v)) return err;
    out.push_back(v);
    if (comma == std::string_view::npos) return {};
    text = text.substr(comma + 1);
  }
}

Result<int> GetTemp() {
  Result<std::string> text = Cat(common::DevicePath(kThermalPath));
  if (!text.ok()) return text.error();
  std::string_view s = text.value();
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  int milliC = 0;
  if (Error err = ParseInt(s, milliC)) return err;
  return milliC;
}

Result<std::string> Cat(const std::string& path) {
  Fd fd(common::OpenRegularFile(path, O_RDONLY));
  if (fd.get() < 0) return SysError("open", path, errno);
  std::string content;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return SysError("open", path, errno);
  struct Unlinker {
    const std::string* name;
    ~Unlinker() {
      if (name) ::unlink(name->c_str());
    }
  } cleanup{&tmp};

  if (::fchmod(fd.get(), mode) != 0) return SysError("chmod", path, errno);
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write", path, errno);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return SysError("sync", path, errno);
  if (fd.Close() != 0) return SysError("close", path, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return SysError("rename", path, errno);
  cleanup.name = nullptr;

  // The rename itself is durable only once the folder is synced.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return {};
}

void Strcpy(char* dst, size_t size, std::string_view src) {
  if (size == 0) return;
  size_t n = src.size() < size - 1 ? src.size() : size - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

}  // namespace ax
