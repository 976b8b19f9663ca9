/*
 * Simulates a USB camera by answering usbfs requests made on an ordinary file. Plug writes the
 * descriptor bytes to that file and records a camera under the file's device and inode; Ioctl
 * derives the same key from a descriptor, finds the camera and passes the request to the control,
 * bulk or claim handling. A caller whose camera has a kernel driver must disconnect it before
 * claiming. The mutex guards the camera table and its counters, and bulk reads let go of it before
 * they wait, so that one slow read does not hold up the other requests.
 */
#include "platform/usbcam/camera.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/settings.h"

namespace usbcam {
namespace {

constexpr uint8_t kStringIndexManufacturer = 1;
constexpr uint8_t kStringIndexProduct = 2;
constexpr uint8_t kStringIndexSerial = 3;
// Indexed by the string numbers above. Number 0 asks for the language list and is answered before
// this table is consulted.
constexpr const char* kStrings[] = {"", "Infrared Optics", "IR Camera 256", "IRC0001"};
constexpr uint16_t kLanguageEnUs = 0x0409;
constexpr uint8_t kRequestGetDescriptor = 6;
constexpr int kSpeedHigh = 3;
constexpr int kSpotCircleFrames = 100;  // one turn of the warm spot every 4 s
constexpr double kSpotSigmaPx = 12.0;
// Background, row gradient and peak must together fit a byte: on the last picture row, 191, they
// reach at most 50 + 23 + 180 = 253.
constexpr int kBackgroundY = 50;
constexpr int kSpotPeakY = 180;

// USB descriptors are little-endian: 0x0200 is stored as 00 02.
void PutU16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// Made for the comma form: return Fail(EPIPE), -1 sets errno and then gives the -1 that a failed
// ioctl returns.
void Fail(int err) { errno = err; }

}  // namespace

// Lays the descriptors end to end. The default description gives 18 bytes for the device and 9 + 9
// + 5 + 3 x 7 = 44 for its configuration, 62 in all.
std::vector<uint8_t> DeviceFileBytes(const Description& d) {
  std::vector<uint8_t> b;
  // Device: USB 2.0, vendor-specific class, 64-byte control packets, strings 1 to 3.
  b.insert(b.end(), {18, 1});
  PutU16(b, 0x0200);
  b.insert(b.end(), {0xFF, 0x00, 0x00, 64});
  PutU16(b, d.vendorId);
  PutU16(b, d.productId);
  PutU16(b, 0x0100);
  b.insert(b.end(),
           {kStringIndexManufacturer, kStringIndexProduct, kStringIndexSerial, static_cast<uint8_t>(d.configurations)});
  for (int c = 0; c < d.configurations; ++c) {
    const size_t start = b.size();
    // Bytes 2 and 3 hold the total length, known only once the block is complete and filled in
    // below. Configurations are numbered from 1, as 0 means unconfigured.
    b.insert(b.end(), {9, 2, 0, 0, 1, static_cast<uint8_t>(c + 1), 0, 0x80, 250});
    // The endpoint count must agree with the endpoint descriptors added below; the class-specific
    // one is not counted.
    b.insert(b.end(), {9, 4, 0, 0, static_cast<uint8_t>(d.commandIn ? 3 : 2), 0xFF, 0, 0, 0});
    if (d.classSpecific) b.insert(b.end(), {5, 0x24, 0x01, 0x10, 0x01});
    // The packet size bytes 0x00, 0x02 read as 512, the bulk packet size at high speed.
    b.insert(b.end(), {7, 5, kDataInEndpoint, 0x02, 0x00, 0x02, 0});
    if (d.commandIn) b.insert(b.end(), {7, 5, kCmdInEndpoint, 0x02, 0x00, 0x02, 0});
    b.insert(b.end(), {7, 5, kCmdOutEndpoint, 0x02, 0x00, 0x02, 0});
    const size_t total = b.size() - start;
    b[start + 2] = static_cast<uint8_t>(total);
    b[start + 3] = static_cast<uint8_t>(total >> 8);
  }
  return b;
}

void DrawRawFrame(uint32_t n, int frameWidth, int frameHeight, std::span<uint8_t> out) {
  const size_t rowBytes = 2 * static_cast<size_t>(frameWidth);
  // A buffer that is too small is left untouched.
  if (frameWidth <= 0 || frameHeight <= 0 || out.size() < rowBytes * frameHeight) return;
  std::fill(out.begin(), out.end(), 0);
  const int w = frameWidth / 2;  // picture pixels per row (the right half, two bytes each)
  // The last row is kept free for the counter, so 193 rows give 192 of picture.
  const int h = std::max(1, frameHeight - 1);
  const double turn = 2.0 * M_PI * static_cast<double>(n % kSpotCircleFrames) / kSpotCircleFrames;
  // For 512 x 193 the centre is (128, 96) with radii of about 85 and 64: frame 0 puts the spot at
  // (213, 96), frame 25 at (128, 160).
  const double cx = w / 2.0 + w / 3.0 * std::cos(turn);
  const double cy = h / 2.0 + h / 3.0 * std::sin(turn);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = out.data() + rowBytes * y;
    for (int x = 0; x < w; ++x) {
      const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      const int luma =
          kBackgroundY + y / 8 + static_cast<int>(kSpotPeakY * std::exp(-d2 / (2 * kSpotSigmaPx * kSpotSigmaPx)));
      // Luma 50 becomes 3200, stored as 80 0C; the greatest luma, 253, gives 16192 and fits 16
      // bits.
      const uint16_t raw = static_cast<uint16_t>(luma * 64);
      row[2 * x] = static_cast<uint8_t>(raw);
      row[2 * x + 1] = static_cast<uint8_t>(raw >> 8);
      uint8_t* pic = row + frameWidth + 2 * x;
      pic[0] = static_cast<uint8_t>(luma);
      pic[1] = 128;  // U on even pixels, V on odd ones: grey
    }
  }
  // Written after the picture, which would otherwise overwrite the first copy. The width check
  // keeps the four bytes inside their row.
  for (int i = 0; i < 4 && frameWidth >= 4; ++i) {
    out[frameWidth + i] = static_cast<uint8_t>(n >> (8 * i));
    out[rowBytes * (frameHeight - 1) + i] = static_cast<uint8_t>(n >> (8 * i));
  }
}

Bus::Bus() { previous_ = susb::SetUsbfs(this); }

// Each Bus restores the one it replaced, so nested ones must end in reverse order.
Bus::~Bus() { susb::SetUsbfs(previous_); }

std::string Bus::Plug(int bus, int device, const Description& d) {
  char rel[64];
  snprintf(rel, sizeof rel, "/dev/bus/usb/%03d/%03d", bus, device);
  const std::string path = common::DevicePath(rel);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const std::vector<uint8_t> bytes = DeviceFileBytes(d);
  const std::string tmp = path + ".new";
  if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  std::filesystem::rename(tmp, path);  // appears whole: a walk never reads half a file
  struct stat st {};
  // The key is read after the rename, from the file now at the path. If that fails, no camera is
  // recorded.
  if (::stat(path.c_str(), &st) != 0) return path;
  std::lock_guard lock(mu_);
  // The camera plugged in before at this path is gone (a descriptor still open on it gets
  // ENODEV, its file having no links).
  std::erase_if(cameras_, [&](const auto& entry) { return entry.second.path == path; });
  // A file in use keeps its inode, so an entry of the same inode belongs to a gone file.
  Camera& c = cameras_[{st.st_dev, st.st_ino}];
  // An inode number can be used again, so mode, claim and counts of an earlier camera are wiped.
  c = Camera{};
  c.path = path;
  c.d = d;
  // Detaching changes only this live flag; the description stays as plugged.
  c.driverBound = d.kernelDriver;
  return path;
}

// The table entry stays, so the counts can still be read; Ioctl sees the missing link and answers
// ENODEV.
void Bus::Unplug(const std::string& path) { ::unlink(path.c_str()); }

// A file written by another process is unknown until its first request; before that, setting its
// mode has no effect.
void Bus::SetMode(const std::string& path, Mode mode) {
  std::lock_guard lock(mu_);
  for (auto& [key, c] : cameras_) {
    if (c.path == path) c.mode = mode;
  }
}

Stats Bus::StatsOf(const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto& [key, c] : cameras_) {
    if (c.path == path) return c.stats;
  }
  return {};
}

Bus::Camera* Bus::Find(int fd, Key& key) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  key = {st.st_dev, st.st_ino};
  auto it = cameras_.find(key);
  if (it == cameras_.end()) {
    Camera c;  // written by another process: the default camera
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::error_code ec;
    // The path lets SetMode and StatsOf find the adopted camera. If the link cannot be read, the
    // path stays empty.
    c.path = std::filesystem::read_symlink(link, ec).string();
    it = cameras_.emplace(key, std::move(c)).first;
  }
  return &it->second;
}

// Closing a descriptor is not reported to the Bus, so whether a claim still stands is worked out
// at each check.
bool Bus::ClaimedBy(const Camera& c, int fd, const Key& key) const {
  if (c.claimFd < 0) return false;
  if (c.claimFd != fd) {
    // A claim ends with its descriptor: one closed (or reused for another file) holds nothing.
    struct stat st {};
    return ::fstat(c.claimFd, &st) == 0 && Key{st.st_dev, st.st_ino} == key;
  }
  return true;
}

int Bus::Ioctl(int fd, unsigned long request, void* arg) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  // Passed on before the lock is taken, so a slow request to a real device does not block the
  // simulated ones.
  if (!S_ISREG(st.st_mode)) return susb::KernelIoctl(fd, request, arg);
  std::unique_lock lock(mu_);
  Key key;
  Camera* c = Find(fd, key);
  if (c == nullptr) return -1;
  if (st.st_nlink == 0) return Fail(ENODEV), -1;
  switch (request) {
    case USBDEVFS_CONTROL:
      return Control(*c, arg);
    case USBDEVFS_BULK:
      return Bulk(lock, key, arg);
    case USBDEVFS_CLAIMINTERFACE: {
      const unsigned n = *static_cast<unsigned*>(arg);
      if (n != 0) return Fail(ENOENT), -1;
      // The holder may claim again, and a claim left by a closed descriptor is taken over; only a
      // live claim through another descriptor is refused.
      if (ClaimedBy(*c, fd, key) && c->claimFd != fd) return Fail(EBUSY), -1;
      if (c->driverBound) return Fail(EBUSY), -1;
      c->claimFd = fd;
      ++c->stats.claims;
      return 0;
    }
    case USBDEVFS_RELEASEINTERFACE: {
      const unsigned n = *static_cast<unsigned*>(arg);
      if (n != 0 || c->claimFd != fd) return Fail(EINVAL), -1;
      c->claimFd = -1;
      ++c->stats.releases;
      return 0;
    }
    case USBDEVFS_IOCTL: {
      auto* io = static_cast<usbdevfs_ioctl*>(arg);
      if (io->ifno != 0) return Fail(EINVAL), -1;
      if (io->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        // Counted before the check, so attempts with no driver bound are included.
        ++c->stats.disconnects;
        if (!c->driverBound) return Fail(ENODATA), -1;
        c->driverBound = false;
        return 0;
      }
      if (io->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        ++c->stats.connects;
        return 0;  // no kernel driver knows the camera: nothing binds
      }
      return Fail(ENOTTY), -1;
    }
    case USBDEVFS_GET_SPEED:
      return kSpeedHigh;
    default:
      return Fail(ENOTTY), -1;
  }
}

int Bus::Control(Camera& c, void* arg) {
  auto* t = static_cast<usbdevfs_ctrltransfer*>(arg);
  // The high byte of wValue is the descriptor type and the low byte its index: 0x0302 asks for
  // string 2, the product name.
  if (t->bRequestType != 0x80 || t->bRequest != kRequestGetDescriptor || (t->wValue >> 8) != 3) {
    return Fail(EPIPE), -1;  // the camera takes no commands: stall
  }
  if (!c.d.strings) return Fail(EPIPE), -1;
  const uint8_t index = static_cast<uint8_t>(t->wValue);
  std::vector<uint8_t> d;
  if (index == 0) {
    d = {4, 3, static_cast<uint8_t>(kLanguageEnUs), static_cast<uint8_t>(kLanguageEnUs >> 8)};
  } else if (index < std::size(kStrings) && t->wIndex == kLanguageEnUs) {
    const std::string s = kStrings[index];
    // The text goes out as two bytes per character after a two-byte header, so the seven
    // characters of the serial make 16 bytes.
    d = {static_cast<uint8_t>(2 + 2 * s.size()), 3};
    for (char ch : s) d.insert(d.end(), {static_cast<uint8_t>(ch), 0});
  } else {
    return Fail(EPIPE), -1;
  }
  // A shorter request gets the beginning only, while the first byte still tells the full length.
  const size_t n = std::min<size_t>(d.size(), t->wLength);
  if (n > 0 && t->data == nullptr) return Fail(EFAULT), -1;
  if (n > 0) std::memcpy(t->data, d.data(), n);
  return static_cast<int>(n);
}

// Ioctl passes its lock in so that it can be released for the wait. After that another thread may
// replace the camera, so c is not touched again and the needed values are copied out beforehand.
int Bus::Bulk(std::unique_lock<std::mutex>& lock, const Key& key, void* arg) {
  auto* t = static_cast<usbdevfs_bulktransfer*>(arg);
  Camera* c = &cameras_.at(key);
  if (t->ep != kDataInEndpoint) return Fail(EINVAL), -1;
  if (t->len > 0 && t->data == nullptr) return Fail(EFAULT), -1;
  ++c->stats.bulkReads;
  c->stats.lastBulkLength = t->len;
  const auto timeout = std::chrono::milliseconds(t->timeout);
  if (c->mode == Mode::kTimeout) {
    lock.unlock();
    std::this_thread::sleep_for(timeout);
    return Fail(ETIMEDOUT), -1;
  }
  const auto now = std::chrono::steady_clock::now();
  // After a pause the schedule restarts at the present instead of delivering missed frames in a
  // burst. Reads at 0 and 10 ms are due at 0 and 40; a next read at 200 is due at once.
  if (c->nextFrame < now) c->nextFrame = now;
  const auto due = c->nextFrame;
  c->nextFrame += kFramePeriod;
  // The number and the time slot are taken under the lock, so parallel reads get different frames.
  const uint32_t n = c->stats.frames++;
  const Mode mode = c->mode;
  lock.unlock();
  std::this_thread::sleep_until(due);
  const size_t raw = 2 * static_cast<size_t>(kFrameWidth) * kFrameHeight;
  std::vector<uint8_t> frame(raw);
  DrawRawFrame(n, kFrameWidth, kFrameHeight, frame);
  size_t count = std::min<size_t>(raw, t->len);
  // Halved after the cap: a full request of 197632 bytes delivers 98816.
  if (mode == Mode::kShortFrame) count /= 2;
  std::memcpy(t->data, frame.data(), count);
  return static_cast<int>(count);
}

}  // namespace usbcam
