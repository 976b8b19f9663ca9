// The SBUS decoder on arbitrary bytes: reads only its 25 bytes, accepts only a good start byte
// without the lost and failsafe flags, and what it gives packs back to the same channel bits.
#include <cstdlib>

#include "mountd/sbus/frame.h"

using namespace mountd::sbus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::array<uint16_t, sbus_frame_channels> ch;
  if (!sbus_unpack(std::span<const uint8_t>(data, size), ch)) return 0;
  if (size < sbus_frame_bytes || data[0] != sbus_start || (data[23] & 0x0C)) abort();
  const auto f = sbus_pack(ch, data[23]);
  for (size_t i = 0; i < 24; ++i)
    if (f[i] != data[i]) abort();
  for (uint16_t c : ch)
    if (c > 2047) abort();
  return 0;
}
