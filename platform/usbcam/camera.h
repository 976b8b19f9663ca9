// The USB infrared camera on a PC: a software device behind susb's usbfs seam.
//
// A camera is a regular file under the usbfs root (/dev/bus/usb/BBB/DDD, a device path) holding
// the device's descriptors, as a real usbfs file yields them when read. The Bus answers every
// request made on such a file: string descriptors from the control endpoint, claim and release
// of interface 0, kernel driver detach and attach, speed (high), and bulk reads of endpoint
// 0x81, each one raw frame of 512 x 193 two-byte pixels at 25 Hz. Requests on anything but a
// regular file go to the kernel, so real devices still work beside it.
//
// A raw frame is rows of 1024 bytes; the right half of each row (bytes 512 to 1023) is the
// picture, packed YUYV: a warm spot circling on a cooler background. The left half carries the
// same picture as 16-bit intensities, the last row a frame counter; the counter also sits in
// the first four bytes of the picture (little-endian), so a test can rebuild the frame it saw.
//
// A file found under the root that the Bus did not write is taken as a camera too, on its first
// request (a test or script in another process writes it); removing the file unplugs it: every
// request on a file without links fails with ENODEV. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "susb/usbfs.h"

namespace usbcam {

constexpr uint16_t kVendorId = 0x04B4;
constexpr uint16_t kProductId = 0xF7F7;
constexpr uint8_t kDataInEndpoint = 0x81;
constexpr uint8_t kCmdInEndpoint = 0x83;
constexpr uint8_t kCmdOutEndpoint = 0x02;
constexpr int kFrameWidth = 512;
constexpr int kFrameHeight = 193;
constexpr std::chrono::milliseconds kFramePeriod{40};  // 25 Hz

// What the device file describes.
struct Description {
  uint16_t vendorId = kVendorId;
  uint16_t productId = kProductId;
  int configurations = 1;
  bool commandIn = true;      // endpoint 0x83 present
  bool strings = true;        // string descriptors answered (else the request stalls: EPIPE)
  bool classSpecific = true;  // a class-specific descriptor between interface and endpoints
  bool kernelDriver = false;  // a kernel driver bound to interface 0
};

// The bytes of the device file for `d`.
std::vector<uint8_t> DeviceFileBytes(const Description& d);

// Raw frame number `n` of a frameWidth x frameHeight camera into `out` (2 x frameWidth x
// frameHeight bytes).
void DrawRawFrame(uint32_t n, int frameWidth, int frameHeight, std::span<uint8_t> out);

enum class Mode {
  kNormal,
  kShortFrame,  // bulk reads deliver half a frame
  kTimeout,     // bulk reads get nothing and fail after their time-out (ETIMEDOUT)
};

struct Stats {
  int bulkReads = 0;
  size_t lastBulkLength = 0;  // bytes the last bulk read asked for
  int claims = 0;
  int releases = 0;
  int disconnects = 0;
  int connects = 0;
  uint32_t frames = 0;  // frames delivered
};

class Bus final : public susb::Usbfs {
 public:
  Bus();            // puts itself behind the seam
  ~Bus() override;  // puts back what was there
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Writes the device file /dev/bus/usb/BBB/DDD (under PAYLOAD_ROOT) for `d` and answers for
  // it. Returns the file's real path.
  std::string Plug(int bus, int device, const Description& d = {});
  // Removes the file; requests on descriptors still open fail with ENODEV.
  void Unplug(const std::string& path);
  void SetMode(const std::string& path, Mode mode);
  // The counts of the camera plugged in last at `path`.
  Stats StatsOf(const std::string& path);

  int Ioctl(int fd, unsigned long request, void* arg) override;

 private:
  struct Camera {
    std::string path;
    Description d;
    Mode mode = Mode::kNormal;
    int claimFd = -1;
    bool driverBound = false;
    Stats stats;
    std::chrono::steady_clock::time_point nextFrame{};
  };
  using Key = std::pair<uint64_t, uint64_t>;  // device and inode of the file

  Camera* Find(int fd, Key& key);  // adopts a file not seen before; mu_ held
  int Control(Camera& c, void* arg);
  int Bulk(std::unique_lock<std::mutex>& lock, const Key& key, void* arg);
  bool ClaimedBy(const Camera& c, int fd, const Key& key) const;

  std::mutex mu_;
  std::map<Key, Camera> cameras_;
  susb::Usbfs* previous_ = nullptr;
};

}  // namespace usbcam
