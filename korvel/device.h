// Package korvel: the USB infrared camera. It is found on the bus by its identifiers and
// shape, its interface claimed, and its raw frames read by bulk transfers; no command is ever
// sent to it.
#pragma once

#include <cstdint>
#include <memory>

#include "susb/device.h"
#include "common/error.h"

namespace korvel {

constexpr uint16_t kVendorId = 0x04B4;
constexpr uint16_t kProductId = 0xF7F7;
constexpr uint8_t kDataInAddress = 0x81;  // bulk in: raw frames
constexpr uint8_t kCmdInAddress = 0x83;
constexpr uint8_t kCmdOutAddress = 0x02;
constexpr uint8_t kControlInterfaceEndpoints = 3;

// A found camera with its interface claimed. Used by one task at a time.
struct Device {
  std::unique_ptr<susb::Device> usbDevice;  // owns the open device file
  susb::Interface controlInterface;         // the claimed one
  susb::Endpoint dataInEndpoint;
  susb::Endpoint cmdInEndpoint;   // present, not used
  susb::Endpoint cmdOutEndpoint;  // present, not used

  // Releases the interface and, when that worked, gives it back to the kernel's driver; the
  // first error is returned. The file stays open until the Device goes.
  common::Error Close();
};

// The first camera in path order under the usbfs root: vendor 04B4, product F7F7, exactly one
// configuration, whose first three-endpoint interface has endpoints 81, 83 and 02. Its kernel
// driver is detached and the interface claimed. "no device" when there is none; a failing
// detach or claim gives the device up and returns that error.
common::Result<std::unique_ptr<Device>> NewDevice();

}  // namespace korvel
