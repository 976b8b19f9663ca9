/*
 * Finds USB devices under the usbfs root and talks to them through ioctl calls. Enumerate gathers
 * the paths, opens each one, and passes the resulting Device or error to the callback. Opening
 * reads the descriptor bytes, parses them, then asks the device for its strings and speed over the
 * same file descriptor, which the Device owns and closes. Requests go through one helper that
 * repeats interrupted calls, and kernel failures come back as errno names.
 */
#include "susb/device.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/settings.h"
#include "susb/usbfs.h"

namespace susb {
namespace {

constexpr uint8_t kRequestGetDescriptor = 6;
constexpr uint8_t kDirectionIn = 0x80;
// The descriptor type, 3, sits in the high byte of the request value and the string index in the
// low byte, so index 2 is asked for as 0x302.
constexpr uint16_t kStringDescriptor = 0x300;
constexpr uint8_t kTypeString = 3;

common::Error RequestError(int err) { return common::Error(ErrnoName(err)); }

// Retries a request the kernel broke off for a signal.
int Request(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = Ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

// The paths of every entry under `dir` that is not a folder; folders are descended into (a link
// to a folder is not). An unreadable folder is logged and skipped.
void Collect(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    LOGF("usb: %s: %s", dir.c_str(), ErrnoName(errno).c_str());
    return;
  }
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    // lstat does not follow links, so a link back to a parent folder cannot make the recursion
    // endless. An entry that vanished since readdir fails here and costs only itself.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      LOGF("usb: %s: %s", path.c_str(), ErrnoName(errno).c_str());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      Collect(path, out);
    } else {
      out.push_back(path);
    }
  }
  closedir(d);
}

}  // namespace

// strerrorname_np gives the symbol, such as ENODEV, and null for a number it does not know; that
// case becomes "errno" and the number.
std::string ErrnoName(int err) {
  if (const char* name = strerrorname_np(err)) return name;
  return "errno " + std::to_string(err);
}

Device::Device(int fd_, std::string path) : fd(fd_), path_(std::move(path)) {}

Device::~Device() {
  if (fd >= 0) ::close(fd);
}

// The top bit of requestType sets the direction, so data is either filled or sent. It may hold at
// most 65535 bytes, as wLength has 16 bits; empty data means a request without a data stage. A
// failure returns count 0, unlike the -1 of BulkTransfer.
Transfer Device::ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, int timeoutMs,
                                 std::span<uint8_t> data) {
  usbdevfs_ctrltransfer t{};
  t.bRequestType = requestType;
  t.bRequest = request;
  t.wValue = value;
  t.wIndex = index;
  t.wLength = static_cast<uint16_t>(data.size());
  t.timeout = static_cast<uint32_t>(timeoutMs);
  t.data = data.empty() ? nullptr : data.data();
  const int r = Request(fd, USBDEVFS_CONTROL, &t);
  if (r < 0) return {0, RequestError(errno)};
  return {r, {}};
}

Transfer Device::BulkTransfer(uint8_t endpoint, std::span<uint8_t> data) {
  if (data.empty()) return {-1, common::Error("bulk transfer without data")};
  usbdevfs_bulktransfer t{};
  t.ep = endpoint;
  t.len = static_cast<unsigned>(data.size());
  t.timeout = kBulkTimeoutMs;
  t.data = data.data();
  const int r = Request(fd, USBDEVFS_BULK, &t);
  if (r < 0) return {-1, RequestError(errno)};
  return {r, {}};
}

common::Error Device::ClaimInterface(unsigned n) {
  if (Request(fd, USBDEVFS_CLAIMINTERFACE, &n) < 0) return RequestError(errno);
  return {};
}

common::Error Device::ReleaseInterface(unsigned n) {
  if (Request(fd, USBDEVFS_RELEASEINTERFACE, &n) < 0) return RequestError(errno);
  return {};
}

// USBDEVFS_IOCTL carries the disconnect code to the given interface. ENODATA means that no driver
// was bound to it, which is already the wanted state and so counts as success.
common::Error Device::DisconnectDriver(unsigned n) {
  usbdevfs_ioctl c{};
  c.ifno = static_cast<int>(n);
  c.ioctl_code = USBDEVFS_DISCONNECT;
  c.data = nullptr;
  if (Request(fd, USBDEVFS_IOCTL, &c) < 0 && errno != ENODATA) return RequestError(errno);
  return {};
}

common::Error Device::ConnectDriver(unsigned n) {
  usbdevfs_ioctl c{};
  c.ifno = static_cast<int>(n);
  c.ioctl_code = USBDEVFS_CONNECT;
  c.data = nullptr;
  if (Request(fd, USBDEVFS_IOCTL, &c) < 0) return RequestError(errno);
  return {};
}

// The kernel returns the speed as the result of the call itself, not through the argument. A value
// outside the known range becomes USB_SPEED_UNKNOWN instead of an error.
common::Result<USB_SPEED> Device::GetSpeed() {
  const int r = Request(fd, USBDEVFS_GET_SPEED, nullptr);
  if (r < 0) return RequestError(errno);
  if (r >= USB_SPEED_LOW && r <= USB_SPEED_SUPER_PLUS) return static_cast<USB_SPEED>(r);
  return USB_SPEED_UNKNOWN;
}

common::Result<std::vector<uint8_t>> Device::GetStringDescriptor(uint8_t index, uint16_t language) {
  std::vector<uint8_t> buf(kStringBufferBytes);
  Transfer t = ControlTransfer(kDirectionIn, kRequestGetDescriptor, static_cast<uint16_t>(kStringDescriptor + index),
                               language, kStringTimeoutMs, buf);
  if (t.err) return t.err;
  // Cut to the bytes that arrived, so callers can use size() as the length of the reply.
  buf.resize(static_cast<size_t>(std::clamp(t.count, 0, static_cast<int>(kStringBufferBytes))));
  return buf;
}

common::Result<std::string> Device::GetStringDescriptorASCII(uint8_t index) {
  const common::Error failed("get string descriptor ascii failed");
  common::Result<std::vector<uint8_t>> langs = GetStringDescriptor(0, 0);
  if (!langs.ok()) return langs.error();
  if (langs->size() < 4) return failed;
  // String 0 lists the language codes after its two header bytes, and the first one is used. Bytes
  // 0x09, 0x04 give 9 + 256 * 4 = 1033, or 0x0409.
  const uint16_t language = static_cast<uint16_t>((*langs)[2] + 256 * (*langs)[3]);
  common::Result<std::vector<uint8_t>> d = GetStringDescriptor(index, language);
  if (!d.ok()) return d.error();
  // The size test comes first because the others index the reply. A reply shorter than its own
  // length byte says is refused.
  if (d->size() < 2 || d->size() < (*d)[0] || (*d)[1] != kTypeString) return failed;
  std::string text;
  for (size_t i = 2; i < d->size(); i += 2) text.push_back(static_cast<char>((*d)[i]));
  // The loop keeps the low byte of each two-byte character: 8 bytes give 3 characters. For an odd
  // size the resize drops the half character at the end: 7 bytes push 3 and keep 2.
  text.resize((d->size() - 2) / 2);
  return text;
}

Opened NewDeviceWithDescriptor(int fd, std::span<const uint8_t> bytes, std::string path) {
  Opened o;
  // The Device owns fd from here on, so the early return below needs no close. On a parse error
  // the caller gets both the error and the partly filled device.
  o.device = std::make_unique<Device>(fd, std::move(path));
  Device& dev = *o.device;
  if (common::Error err = ParseDescriptors(bytes, dev.Descriptor, dev.Configs)) {
    o.err = err;
    return o;
  }
  struct Text {
    uint8_t index;
    std::string* into;
    const char* what;
  };
  // A string that cannot be read is only logged and its field left as it was; the same goes for
  // the speed, so neither makes the open fail.
  for (const Text& t : {Text{dev.Descriptor.ManufacturerIdx, &dev.Manufacturer, "manufacturer"},
                        Text{dev.Descriptor.ProductIdx, &dev.Product, "product"},
                        Text{dev.Descriptor.SerialNumberIdx, &dev.SerialNumber, "serial number"}}) {
    common::Result<std::string> s = dev.GetStringDescriptorASCII(t.index);
    if (s.ok()) {
      *t.into = std::move(*s);
    } else {
      LOGF("usb: %s: %s: %s", dev.Path().c_str(), t.what, s.error().c_str());
    }
  }
  common::Result<USB_SPEED> speed = dev.GetSpeed();
  if (speed.ok()) {
    dev.Speed = *speed;
  } else {
    LOGF("usb: %s: speed: %s", dev.Path().c_str(), speed.error().c_str());
  }
  return o;
}

Opened NewDeviceWithFilePath(const std::string& path) {
  // Opened without waiting, so nothing at the path can hang the walk; blocking afterwards, as
  // transfers expect.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {nullptr, RequestError(errno)};
  uint8_t buf[kDescriptorReadBytes];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Saved before close, which may overwrite errno. Nothing owns fd yet, so it has to be closed
    // by hand here.
    const int err = errno;
    ::close(fd);
    return {nullptr, RequestError(err)};
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return NewDeviceWithDescriptor(fd, std::span<const uint8_t>(buf, static_cast<size_t>(n)), path);
}

void Enumerate(const EnumerateFn& fn) {
  std::vector<std::string> paths;
  Collect(common::DevicePath(kUsbfsRoot), paths);
  // The order of readdir is arbitrary; sorting makes the devices come in path order on each walk.
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    // Failures reach fn too: with a null device if the open or read failed, with a partly filled
    // one if the parse did.
    Opened o = NewDeviceWithFilePath(path);
    if (!fn(o.device, o.err)) return;  // "stop walk": not an error of the walk
  }
}

}  // namespace susb
