// Any bytes a device file may yield: the parser ends with records or an error, never reading
// outside the bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "susb/descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  susb::DeviceDescriptor device;
  std::vector<susb::Config> configs;
  susb::ParseDescriptors(std::span<const uint8_t>(data, size), device, configs);
  return 0;
}
