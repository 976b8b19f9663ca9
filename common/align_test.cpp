/*
 * Checks the rounding helpers at compile time through static_assert and at run time through tables
 * of inputs and expected results, repeating the work in 32-bit and 64-bit or signed and unsigned
 * types.
 */
#include "common/align.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

static_assert(common::AlignUp(300u, 64u) == 320u);
// 1921 leaves a rest of 1, so the stride is 1921 - 1 + 64 = 1984.
static_assert(common::LineStride(1920) == 1920 && common::LineStride(1921) == 1984);

TEST(AlignUp, RoundsUpToAnyMultiple) {
  const struct {
    uint64_t v, align, want;
  } cases[] = {
      {0, 64, 0},    {1, 64, 64},        {64, 64, 64},       {65, 64, 128}, {300, 64, 320}, {131071, 0x8000, 131072},
      {100, 3, 102}, {4096, 4096, 4096}, {5000, 4096, 8192}, {15, 16, 16},  {17, 1, 17},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::AlignUp(c.v, c.align), c.want) << c.v << " to " << c.align;
    if (c.want <= UINT32_MAX) {
      EXPECT_EQ(common::AlignUp(static_cast<uint32_t>(c.v), static_cast<uint32_t>(c.align)), c.want);
    }
  }
}

TEST(AlignUp, KeepsUnsigned32BitWrapAround) {
  // The SDK computes sizes in unsigned 32-bit: a value just below 2^32 wraps to 0.
  EXPECT_EQ(common::AlignUp(UINT32_MAX - 10, 64u), 0u);
  // 2^32 - 11 leaves a rest of 53, and taking off 53 and adding 64 gives exactly 2^32, which needs
  // the 64-bit type.
  EXPECT_EQ(common::AlignUp(uint64_t{UINT32_MAX} - 10, 64), uint64_t{1} << 32);
}

TEST(LineStride, RoundsWidthsToSixtyFourPixels) {
  const struct {
    int width, stride;
  } cases[] = {{1, 64}, {64, 64}, {640, 640}, {1280, 1280}, {1366, 1408}, {3840, 3840}, {2592, 2624}};
  for (const auto& c : cases) {
    EXPECT_EQ(common::LineStride(c.width), c.stride) << c.width;
    EXPECT_EQ(common::LineStride(static_cast<uint32_t>(c.width)), static_cast<uint32_t>(c.stride));
  }
}

}  // namespace
