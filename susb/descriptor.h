// The descriptors a usbfs device file yields when read, and their parser. Pure: bytes in,
// records out; no files, no requests.
//
// Each descriptor starts with its length and type bytes (all fields little-endian):
//   type 1 device         18 bytes   type 4 interface   9 bytes
//   type 2 configuration   9 bytes   type 5 endpoint    7 bytes
//   any other type (class-specific, interface association, ...) is skipped by its length.
// Every descriptor is walked by its own length byte, so a longer one (an audio endpoint's 9
// bytes) keeps the rest in step; a length below the kind's standard size, or one reaching past
// the end of the bytes, is an error.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace susb {

// Length and DescriptorType of the records stay 0: the parser consumes the header itself.
struct DeviceDescriptor {
  uint8_t Length = 0;
  uint8_t DescriptorType = 0;
  uint16_t UsbVersion = 0;
  uint8_t DeviceClass = 0;
  uint8_t DeviceSubClass = 0;
  uint8_t DeviceProtocol = 0;
  uint8_t MaxPacketSize0 = 0;
  uint16_t VendorID = 0;
  uint16_t ProductID = 0;
  uint16_t DeviceVersion = 0;
  uint8_t ManufacturerIdx = 0;
  uint8_t ProductIdx = 0;
  uint8_t SerialNumberIdx = 0;
  uint8_t NumConfigurations = 0;
};

struct ConfigDescriptor {
  uint8_t Length = 0;
  uint8_t DescriptorType = 0;
  uint16_t TotalLength = 0;
  uint8_t NumInterfaces = 0;
  uint8_t ConfigurationValue = 0;
  uint8_t ConfigurationIdx = 0;
  uint8_t Attributes = 0;
  uint8_t MaxPower = 0;
};

struct InterfaceDescriptor {
  uint8_t Length = 0;
  uint8_t DescriptorType = 0;
  uint8_t InterfaceNumber = 0;
  uint8_t AlternateSetting = 0;
  uint8_t NumEndpoints = 0;
  uint8_t InterfaceClass = 0;
  uint8_t InterfaceSubClass = 0;
  uint8_t InterfaceProtocol = 0;
  uint8_t InterfaceIdx = 0;
};

struct EndpointDescriptor {
  uint8_t Length = 0;
  uint8_t DescriptorType = 0;
  uint8_t EndpointAddress = 0;
  uint8_t Attributes = 0;
  uint16_t MaxPacketSize = 0;
  uint8_t Interval = 0;
};

struct Endpoint {
  EndpointDescriptor Descriptor;
};

struct Interface {
  InterfaceDescriptor Descriptor;
  std::vector<Endpoint> Endpoints;
};

struct Config {
  ConfigDescriptor Descriptor;
  std::vector<Interface> Interfaces;
};

// Descriptor types and the standard sizes of the four kinds the parser reads.
constexpr uint8_t kTypeDevice = 1;
constexpr uint8_t kTypeConfig = 2;
constexpr uint8_t kTypeInterface = 4;
constexpr uint8_t kTypeEndpoint = 5;
constexpr uint8_t kDeviceBytes = 18;
constexpr uint8_t kConfigBytes = 9;
constexpr uint8_t kInterfaceBytes = 9;
constexpr uint8_t kEndpointBytes = 7;
constexpr uint8_t kHeaderBytes = 2;

// Parses `bytes` into `descriptor` and `configs` (appending). On an error what was parsed
// before it stays in the records. Errors: "no device descriptor" (a configuration first),
// "no configuration" (an interface or endpoint first), "no interface" (an endpoint before any
// interface of its configuration), and the length errors of the file comment.
common::Error ParseDescriptors(std::span<const uint8_t> bytes, DeviceDescriptor& descriptor,
                               std::vector<Config>& configs);

}  // namespace susb
