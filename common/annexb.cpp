#include "common/annexb.h"

#include <cstring>

namespace common {

size_t FindStartCode(std::span<const uint8_t> data, size_t from) {
  const size_t n = data.size();
  if (n < kStartCodeBytes || from > n - kStartCodeBytes) return n;
  const uint8_t* base = data.data();
  // Look for the 01 with memchr (fast over slice data, where it is rare), then check the two
  // zeros before it; the first candidate 01 is two bytes after `from`.
  size_t i = from + kStartCodeBytes - 1;
  while (i < n) {
    const void* one = std::memchr(base + i, 0x01, n - i);
    if (one == nullptr) return n;
    i = static_cast<size_t>(static_cast<const uint8_t*>(one) - base);
    if (base[i - 1] == 0 && base[i - 2] == 0) return i - 2;
    ++i;
  }
  return n;
}

int NalType(std::span<const uint8_t> nal, Codec codec) {
  if (codec == Codec::kH264) return nal.empty() ? -1 : nal[0] & 0x1F;
  return nal.size() < 2 ? -1 : (nal[0] >> 1) & 0x3F;
}

}  // namespace common
