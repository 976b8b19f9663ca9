// The capture-time stamp of the stand-in sensor (PAYLOAD_SENSOR_STAMP=1 at stream on): the wall
// clock at capture, in microseconds since the epoch modulo 2^48, drawn as 48 black or white
// blocks of 16 x 16 luma pixels in two rows of 24 at the bottom-right corner, on macroblock
// boundaries so the encoder keeps them. A client that decodes the stream reads it back to time
// capture-to-display. Header only, for the driver and the readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace sensors::stamp {

inline constexpr int kBits = 48;
inline constexpr int kPerRow = 24;
inline constexpr int kBlock = 16;  // pixels
inline constexpr int kWidth = kPerRow * kBlock;
inline constexpr int kHeight = kBits / kPerRow * kBlock;
inline constexpr int kMargin = 16;  // from the right and bottom edges
inline constexpr uint8_t kDark = 16, kLight = 235;
inline constexpr uint64_t kMask = (uint64_t{1} << kBits) - 1;

// The stamp's top-left corner in a picture of w x h (multiples of 16 when w and h are).
inline int Left(int w) { return (w - kWidth - kMargin) / kBlock * kBlock; }
inline int Top(int h) { return (h - kHeight - kMargin) / kBlock * kBlock; }

// Draws `us` into the luma plane (stride in bytes); the picture must be at least kWidth + kMargin
// by kHeight + kMargin.
inline void Draw(uint8_t* luma, size_t stride, int w, int h, uint64_t us) {
  const int x0 = Left(w), y0 = Top(h);
  for (int bit = 0; bit < kBits; ++bit) {
    const uint8_t v = ((us & kMask) >> (kBits - 1 - bit)) & 1 ? kLight : kDark;
    const int bx = x0 + bit % kPerRow * kBlock, by = y0 + bit / kPerRow * kBlock;
    for (int y = by; y < by + kBlock; ++y) {
      for (int x = bx; x < bx + kBlock; ++x) luma[static_cast<size_t>(y) * stride + x] = v;
    }
  }
}

// Reads the stamp from the kWidth x kHeight luma cut-out at its place (stride in bytes), from
// the middle 8 x 8 of each block; nothing when a block is neither clearly dark nor light.
inline std::optional<uint64_t> Read(const uint8_t* cut, size_t stride) {
  uint64_t us = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    const int bx = bit % kPerRow * kBlock, by = bit / kPerRow * kBlock;
    int sum = 0;
    for (int y = by + 4; y < by + 12; ++y) {
      for (int x = bx + 4; x < bx + 12; ++x) sum += cut[static_cast<size_t>(y) * stride + x];
    }
    const int mean = sum / 64;
    if (mean > 96 && mean < 160) return std::nullopt;
    us = us << 1 | (mean >= 160 ? 1 : 0);
  }
  return us;
}

}  // namespace sensors::stamp
