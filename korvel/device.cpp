/*
 * Picks the camera out of the devices that the enumeration opens, by its identifiers and endpoint
 * addresses, and takes its interface over from the kernel driver. A candidate is filled in while
 * it is being checked and receives the open device only once it fits. Closing undoes the takeover
 * in reverse order.
 */
#include "korvel/device.h"

namespace korvel {
namespace {

// The camera's shape in `d`, or false.
bool Matches(const susb::Device& d, Device& out) {
  if (d.Descriptor.VendorID != kVendorId || d.Descriptor.ProductID != kProductId || d.Configs.size() != 1) return false;
  for (const susb::Interface& i : d.Configs[0].Interfaces) {
    if (i.Descriptor.NumEndpoints != kControlInterfaceEndpoints) continue;
    // `out` may be partly filled when the answer is false, so the caller must throw it away then.
    bool dataIn = false, cmdIn = false, cmdOut = false;
    for (const susb::Endpoint& e : i.Endpoints) {
      switch (e.Descriptor.EndpointAddress) {
        case kDataInAddress:
          out.dataInEndpoint = e, dataIn = true;
          break;
        case kCmdInAddress:
          out.cmdInEndpoint = e, cmdIn = true;
          break;
        case kCmdOutAddress:
          out.cmdOutEndpoint = e, cmdOut = true;
          break;
        default:
          break;
      }
    }
    out.controlInterface = i;
    return dataIn && cmdIn && cmdOut;  // only the first three-endpoint interface counts
  }
  return false;
}

}  // namespace

common::Error Device::Close() {
  const unsigned n = controlInterface.Descriptor.InterfaceNumber;
  if (common::Error err = usbDevice->ReleaseInterface(n)) return err;
  return usbDevice->ConnectDriver(n);
}

common::Result<std::unique_ptr<Device>> NewDevice() {
  std::unique_ptr<Device> found;
  susb::Enumerate([&](std::unique_ptr<susb::Device>& d, const common::Error& err) {
    if (!d || err) return true;  // failed to open or to parse: skipped
    auto candidate = std::make_unique<Device>();
    if (!Matches(*d, *candidate)) return true;
    // Moved only after the match, which still reads the device through `d`.
    candidate->usbDevice = std::move(d);
    found = std::move(candidate);
    return false;
  });
  if (!found) return common::Error("no device");
  const unsigned n = found->controlInterface.Descriptor.InterfaceNumber;
  // Detach comes before claim: usbfs refuses an interface that a kernel driver still holds.
  if (common::Error err = found->usbDevice->DisconnectDriver(n)) return err;  // the file closes with `found`
  if (common::Error err = found->usbDevice->ClaimInterface(n)) return err;
  return found;
}

}  // namespace korvel
