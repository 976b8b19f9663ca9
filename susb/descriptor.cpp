/*
 * Turns raw descriptor bytes into nested records in one forward walk. ParseDescriptors checks each
 * header and length, then gives a reader over the body to the kind's Read function, which takes
 * the fields in wire order. The bytes name no parent, so position decides: an interface joins the
 * latest configuration, an endpoint that configuration's latest interface. The records belong to
 * the caller and are filled during the walk.
 */
#include "susb/descriptor.h"

#include "common/byte_cursor.h"

namespace susb {
namespace {

// The standard size of a kind the parser reads; the header alone for every other type.
uint8_t StandardBytes(uint8_t type) {
  switch (type) {
    case kTypeDevice:
      return kDeviceBytes;
    case kTypeConfig:
      return kConfigBytes;
    case kTypeInterface:
      return kInterfaceBytes;
    case kTypeEndpoint:
      return kEndpointBytes;
    default:
      return kHeaderBytes;
  }
}

// Takes 16 bytes, the 18 of the standard size less the two header bytes. The length check in
// ParseDescriptors guarantees them, so no read here needs its own check.
void ReadDevice(common::ByteReader& r, DeviceDescriptor& d) {
  d.UsbVersion = r.U16Le();
  d.DeviceClass = r.U8();
  d.DeviceSubClass = r.U8();
  d.DeviceProtocol = r.U8();
  d.MaxPacketSize0 = r.U8();
  d.VendorID = r.U16Le();
  d.ProductID = r.U16Le();
  d.DeviceVersion = r.U16Le();
  d.ManufacturerIdx = r.U8();
  d.ProductIdx = r.U8();
  d.SerialNumberIdx = r.U8();
  d.NumConfigurations = r.U8();
}

void ReadConfig(common::ByteReader& r, ConfigDescriptor& c) {
  c.TotalLength = r.U16Le();
  c.NumInterfaces = r.U8();
  c.ConfigurationValue = r.U8();
  c.ConfigurationIdx = r.U8();
  c.Attributes = r.U8();
  c.MaxPower = r.U8();
}

void ReadInterface(common::ByteReader& r, InterfaceDescriptor& i) {
  i.InterfaceNumber = r.U8();
  i.AlternateSetting = r.U8();
  i.NumEndpoints = r.U8();
  i.InterfaceClass = r.U8();
  i.InterfaceSubClass = r.U8();
  i.InterfaceProtocol = r.U8();
  i.InterfaceIdx = r.U8();
}

void ReadEndpoint(common::ByteReader& r, EndpointDescriptor& e) {
  e.EndpointAddress = r.U8();
  e.Attributes = r.U8();
  e.MaxPacketSize = r.U16Le();
  e.Interval = r.U8();
}

}  // namespace

common::Error ParseDescriptors(std::span<const uint8_t> bytes, DeviceDescriptor& descriptor,
                               std::vector<Config>& configs) {
  bool haveDevice = false;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < kHeaderBytes) {
      return common::Errorf("descriptor at byte %zu: header past the end of %zu bytes", at, bytes.size());
    }
    const uint8_t length = bytes[at];
    const uint8_t type = bytes[at + 1];
    // Also keeps the walk moving: the lowest bound is 2, so a zero length cannot loop forever and
    // the body size below cannot go negative.
    if (length < StandardBytes(type)) {
      return common::Errorf("descriptor type %u at byte %zu: length %u below %u", type, at, length,
                            StandardBytes(type));
    }
    if (length > bytes.size() - at) {
      return common::Errorf("descriptor type %u at byte %zu: length %u past the end of %zu bytes", type, at, length,
                            bytes.size());
    }
    common::ByteReader r(bytes.subspan(at + kHeaderBytes, length - kHeaderBytes));
    switch (type) {
      case kTypeDevice:
        // A repeated device descriptor replaces the earlier one; configurations already collected
        // stay.
        descriptor = {};
        ReadDevice(r, descriptor);
        haveDevice = true;
        break;
      case kTypeConfig:
        if (!haveDevice) return common::Error("no device descriptor");
        configs.emplace_back();
        ReadConfig(r, configs.back().Descriptor);
        break;
      case kTypeInterface:
        // The parent is checked before anything is added, because back() on an empty vector is
        // undefined.
        if (configs.empty()) return common::Error("no configuration");
        configs.back().Interfaces.emplace_back();
        ReadInterface(r, configs.back().Interfaces.back().Descriptor);
        break;
      case kTypeEndpoint:
        if (configs.empty()) return common::Error("no configuration");
        if (configs.back().Interfaces.empty()) return common::Error("no interface");
        configs.back().Interfaces.back().Endpoints.emplace_back();
        ReadEndpoint(r, configs.back().Interfaces.back().Endpoints.back().Descriptor);
        break;
      default:
        break;  // class-specific and other kinds: skipped by their length
    }
    // With a device, a configuration and an interface, at goes 0, 18, 27, 36.
    at += length;
  }
  return {};
}

}  // namespace susb
