/*
 * Checks ParseDescriptors against byte strings joined from small hand-built descriptors. Cat joins
 * the parts, Parse runs the parser on fresh records, and Addresses flattens the result so that one
 * comparison covers the endpoints and their order. The tests cover a complete device, skipped and
 * overlong descriptors, the exact error texts, and two configurations in a row. No device is
 * needed.
 */
#include "susb/descriptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace susb {
namespace {

using Bytes = std::vector<uint8_t>;

// Hand-built descriptors: a device 04B4:F7F7 with strings 1..3 and one configuration.
const Bytes kDevice = {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, 0xB4, 0x04, 0xF7, 0xF7, 0x00, 0x01, 1, 2, 3, 1};
// The total length 39 is 9 for this descriptor, 9 for the interface and 3 times 7 for the
// endpoints.
const Bytes kConfig = {9, 2, 39, 0, 1, 1, 0, 0x80, 250};
const Bytes kInterface = {9, 4, 0, 0, 3, 0xFF, 0, 0, 0};
const Bytes kClassSpecific = {5, 0x24, 0x01, 0x10, 0x01};
const Bytes kEp81 = {7, 5, 0x81, 2, 0x00, 0x02, 0};
// The packet size bytes 0x40, 0x00 are little-endian 64; in the other two 7-byte endpoints 0x00,
// 0x02 give 512.
const Bytes kEp83 = {7, 5, 0x83, 2, 0x40, 0x00, 1};
const Bytes kEp02 = {7, 5, 0x02, 2, 0x00, 0x02, 0};
// An audio-style endpoint of 9 bytes: the two extra bytes must not misalign what follows.
const Bytes kLongEp83 = {9, 5, 0x83, 2, 0x40, 0x00, 1, 0xAA, 0xBB};

// Joins the parts in order with nothing between them, so the byte offsets in the expected errors
// are sums of the part sizes.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

struct Parsed {
  DeviceDescriptor device;
  std::vector<Config> configs;
  common::Error err;
};

// Starts from empty records each time; the parser appends to configs, so reused ones would mix the
// cases.
Parsed Parse(const Bytes& b) {
  Parsed p;
  p.err = ParseDescriptors(b, p.device, p.configs);
  return p;
}

// Lists the addresses in nested order, which is also the order the endpoints had in the bytes.
std::vector<uint8_t> Addresses(const Parsed& p) {
  std::vector<uint8_t> a;
  for (const Config& c : p.configs)
    for (const Interface& i : c.Interfaces)
      for (const Endpoint& e : i.Endpoints) a.push_back(e.Descriptor.EndpointAddress);
  return a;
}

TEST(Descriptors, ACameraFileParsesIntoOneConfigurationWithThreeEndpoints) {
  Parsed p = Parse(Cat({kDevice, kConfig, kInterface, kEp81, kEp83, kEp02}));
  ASSERT_FALSE(p.err) << p.err.str();
  EXPECT_EQ(p.device.Length, 0);
  EXPECT_EQ(p.device.DescriptorType, 0);
  EXPECT_EQ(p.device.UsbVersion, 0x0200);
  EXPECT_EQ(p.device.VendorID, 0x04B4);
  EXPECT_EQ(p.device.ProductID, 0xF7F7);
  EXPECT_EQ(p.device.DeviceVersion, 0x0100);
  EXPECT_EQ(p.device.MaxPacketSize0, 64);
  EXPECT_EQ(p.device.ManufacturerIdx, 1);
  EXPECT_EQ(p.device.SerialNumberIdx, 3);
  EXPECT_EQ(p.device.NumConfigurations, 1);
  // ASSERT rather than EXPECT, since the lines below index into the vector and must not run if it
  // is empty.
  ASSERT_EQ(p.configs.size(), 1u);
  EXPECT_EQ(p.configs[0].Descriptor.TotalLength, 39);
  EXPECT_EQ(p.configs[0].Descriptor.ConfigurationValue, 1);
  EXPECT_EQ(p.configs[0].Descriptor.MaxPower, 250);
  ASSERT_EQ(p.configs[0].Interfaces.size(), 1u);
  EXPECT_EQ(p.configs[0].Interfaces[0].Descriptor.NumEndpoints, 3);
  EXPECT_EQ(p.configs[0].Interfaces[0].Descriptor.InterfaceClass, 0xFF);
  EXPECT_EQ(Addresses(p), (std::vector<uint8_t>{0x81, 0x83, 0x02}));
  const EndpointDescriptor& e83 = p.configs[0].Interfaces[0].Endpoints[1].Descriptor;
  EXPECT_EQ(e83.MaxPacketSize, 64);
  EXPECT_EQ(e83.Interval, 1);
}

TEST(Descriptors, OtherKindsAreSkippedAndLongerOnesKeepTheRestInStep) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<uint8_t> endpoints;
  };
  // The bare header has length 2, the smallest accepted, so its body is empty. Empty input never
  // enters the parser's loop and counts as success with no records.
  const Case cases[] = {
      {"class-specific between interface and endpoints",
       Cat({kDevice, kConfig, kInterface, kClassSpecific, kEp81, kEp83, kEp02}),
       {0x81, 0x83, 0x02}},
      {"class-specific before the configuration", Cat({kDevice, kClassSpecific, kConfig, kInterface, kEp81}), {0x81}},
      {"a 9-byte endpoint", Cat({kDevice, kConfig, kInterface, kEp81, kLongEp83, kEp02}), {0x81, 0x83, 0x02}},
      {"a bare header", Cat({kDevice, kConfig, kInterface, Bytes{2, 0x21}, kEp02}), {0x02}},
      {"nothing at all", {}, {}},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.bytes);
    EXPECT_FALSE(p.err) << c.name << ": " << p.err.str();
    EXPECT_EQ(Addresses(p), c.endpoints) << c.name;
  }
}

TEST(Descriptors, OrderAndLengthErrorsKeepWhatWasParsedBefore) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string err;
    size_t configs;
  };
  // The offsets follow from the parts: byte 36 is 18 + 9 + 9, and type 36 is 0x24 in decimal. The
  // configs column counts what was added before the error, so an endpoint right after a
  // configuration still leaves 1. Bytes{7} is a single byte of value 7, not seven bytes.
  const Case cases[] = {
      {"configuration first", Cat({kConfig, kDevice}), "no device descriptor", 0},
      {"interface first", Cat({kDevice, kInterface}), "no configuration", 0},
      {"endpoint first", Cat({kDevice, kEp81}), "no configuration", 0},
      {"endpoint before any interface", Cat({kDevice, kConfig, kEp81}), "no interface", 1},
      {"endpoint of 6 bytes", Cat({kDevice, kConfig, kInterface, Bytes{6, 5, 0x81, 2, 0, 2}}),
       "descriptor type 5 at byte 36: length 6 below 7", 1},
      {"length 0 of another kind", Cat({kDevice, Bytes{0, 0x24, 1}}), "descriptor type 36 at byte 18: length 0 below 2",
       0},
      {"device cut short", Bytes(kDevice.begin(), kDevice.begin() + 10),
       "descriptor type 1 at byte 0: length 18 past the end of 10 bytes", 0},
      {"length byte alone at the end", Cat({kDevice, Bytes{7}}),
       "descriptor at byte 18: header past the end of 19 bytes", 0},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.bytes);
    EXPECT_EQ(p.err.str(), c.err) << c.name;
    EXPECT_EQ(p.configs.size(), c.configs) << c.name;
  }
  // What came before an error stays: the device descriptor of the last case.
  Parsed p = Parse(Cat({kDevice, kConfig, kEp81}));
  EXPECT_EQ(p.device.VendorID, 0x04B4);
}

TEST(Descriptors, TwoConfigurationsEachGetTheirOwnInterfaces) {
  // Each configuration claims 39 bytes and each interface three endpoints, though only one
  // endpoint follows. The parse still succeeds because the parser stores these counts without
  // comparing them with what it finds.
  Parsed p = Parse(Cat({kDevice, kConfig, kInterface, kEp81, kConfig, kInterface, kEp02}));
  ASSERT_FALSE(p.err);
  ASSERT_EQ(p.configs.size(), 2u);
  EXPECT_EQ(p.configs[0].Interfaces[0].Endpoints[0].Descriptor.EndpointAddress, 0x81);
  EXPECT_EQ(p.configs[1].Interfaces[0].Endpoints[0].Descriptor.EndpointAddress, 0x02);
}

}  // namespace
}  // namespace susb
