// User private request frames for tests, built by hand from the layout (A8 E5, length, fields,
// CRC-16/XMODEM high byte first) rather than by the codec under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "common/crc16.h"

namespace mountd::testing {

// A request of `length` bytes with the given bytes set at their offsets, the rest zero.
inline std::vector<uint8_t> user_request_frame(size_t length,
                                               std::initializer_list<std::pair<size_t, uint8_t>> fields = {}) {
  std::vector<uint8_t> f(length, 0);
  f[0] = 0xA8;
  f[1] = 0xE5;
  f[2] = static_cast<uint8_t>(length);
  f[3] = static_cast<uint8_t>(length >> 8);
  for (auto [off, v] : fields) f[off] = v;
  const uint16_t crc = common::Crc16Xmodem(f.data(), length - 2);
  f[length - 2] = static_cast<uint8_t>(crc >> 8);
  f[length - 1] = static_cast<uint8_t>(crc);
  return f;
}

}  // namespace mountd::testing
