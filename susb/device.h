// Package susb: USB devices through the Linux usbfs device files under /dev/bus/usb (a device
// path: PAYLOAD_ROOT applies), without a USB library. Errors of requests are the symbolic name
// of the kernel's error number ("ENODEV", "ETIMEDOUT"), not a sentence.
//
// Threads: nothing is shared between devices; one device is used by one task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "susb/descriptor.h"

namespace susb {

// The kernel's USB speed numbering.
enum USB_SPEED : int {
  USB_SPEED_UNKNOWN = 0,
  USB_SPEED_LOW = 1,
  USB_SPEED_FULL = 2,
  USB_SPEED_HIGH = 3,
  USB_SPEED_WIRELESS = 4,
  USB_SPEED_SUPER = 5,
  USB_SPEED_SUPER_PLUS = 6,
};

constexpr const char* kUsbfsRoot = "/dev/bus/usb";
constexpr int kBulkTimeoutMs = 100;
constexpr int kStringTimeoutMs = 1000;
constexpr size_t kDescriptorReadBytes = 1024;  // the device file's cached descriptors
constexpr size_t kStringBufferBytes = 255;

// What a transfer moved: a byte count, or an error (count 0 for control, -1 for bulk).
struct Transfer {
  int count = 0;
  common::Error err;
};

// One open USB device. It owns its device file; closing it (the destructor) also ends every
// claim the device holds.
class Device {
 public:
  explicit Device(int fd, std::string path = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  Transfer ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, int timeoutMs,
                           std::span<uint8_t> data);
  // Reads or writes (by the endpoint's direction bit) with a 100 ms time-out; data must not be
  // empty.
  Transfer BulkTransfer(uint8_t endpoint, std::span<uint8_t> data);
  common::Error ClaimInterface(unsigned n);
  common::Error ReleaseInterface(unsigned n);
  // Detaches the interface's kernel driver; an interface without one counts as done.
  common::Error DisconnectDriver(unsigned n);
  common::Error ConnectDriver(unsigned n);
  common::Result<USB_SPEED> GetSpeed();
  common::Result<std::vector<uint8_t>> GetStringDescriptor(uint8_t index, uint16_t language);
  // The low bytes of the string's UTF-16 units, in the device's first language.
  common::Result<std::string> GetStringDescriptorASCII(uint8_t index);

  const std::string& Path() const { return path_; }

  int fd;
  DeviceDescriptor Descriptor;
  std::vector<Config> Configs;
  std::string Manufacturer;
  std::string Product;
  std::string SerialNumber;
  USB_SPEED Speed = USB_SPEED_UNKNOWN;

 private:
  std::string path_;
};

// A device, an error, or both (a device file that did not parse is still a device).
struct Opened {
  std::unique_ptr<Device> device;
  common::Error err;
};

// Parses `bytes` for the device on `fd` (taken over), then reads its three texts and speed;
// a failure of those is logged as one line and the device is returned without error.
Opened NewDeviceWithDescriptor(int fd, std::span<const uint8_t> bytes, std::string path = {});

// Opens the device file at a real path (read and write), reads its descriptors, sets it
// blocking and goes on as NewDeviceWithDescriptor.
Opened NewDeviceWithFilePath(const std::string& path);

// Walks the usbfs root in lexical order of path names and calls fn for every entry that is not
// a folder, with what NewDeviceWithFilePath made of it; fn may move the device out to keep it
// and returns true to go on. A device left in place is closed. An entry the walk cannot read is
// logged as one line and skipped.
using EnumerateFn = std::function<bool(std::unique_ptr<Device>& device, const common::Error& err)>;
void Enumerate(const EnumerateFn& fn);

// The symbolic name of an errno value ("ENODEV"); "errno N" for a number without one.
std::string ErrnoName(int err);

}  // namespace susb
