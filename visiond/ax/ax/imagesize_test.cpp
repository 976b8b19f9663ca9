/*
 * Checks both size functions against sums written out by hand, one with the width rounded up and
 * one with it taken as given.
 */
#include "visiond/ax/ax/imagesize.h"

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(CalculateBufferSize, AppliesTheSdkFormulaToTheWidthRoundedUpTo64) {
  // Products show which rule applies: 300 pixels become 320, and 64 pixels of 14-bit raw take
  // ceil(64 / 9) = 8 units a line. BGR888 falls under the two-bytes-a-pixel rule, where the
  // compressed flag adds nothing.
  const struct {
    int w, h;
    AX_IMG_FORMAT_E fmt;
    bool compressed;
    int bytes;
  } cases[] = {
      {3840, 2160, AX_FORMAT_YUV420_SEMIPLANAR, false, 12441600},
      {3840, 2160, AX_FORMAT_BAYER_RAW_12BPP, false, 2160 * 16 * 384},
      {1920, 1080, AX_FORMAT_YUV420_SEMIPLANAR, false, 3110400},
      {1000, 1080, AX_FORMAT_YUV420_SEMIPLANAR, false, 1024 * 1080 * 3 / 2},
      {256, 192, AX_FORMAT_YUV422_INTERLEAVED_YUYV, false, 98304},
      {300, 192, AX_FORMAT_YUV422_INTERLEAVED_YUYV, false, 320 * 192 * 2},
      {64, 10, AX_FORMAT_YUV420_SEMIPLANAR_VU, true, 64 * 10 * 3 / 2 + 10 * 96},
      {64, 2, AX_FORMAT_BAYER_RAW_8BPP, false, 2 * 16 * 4},
      {64, 2, AX_FORMAT_BAYER_RAW_10BPP, true, 2 * 16 * 6 + 2 * 32},
      {64, 2, AX_FORMAT_BAYER_RAW_14BPP, true, 2 * 16 * 8 + 2 * 32},
      {64, 16, AX_FORMAT_BAYER_RAW_16BPP, false, 16 * 16 * 8 + 16 * 64 / 64},
      {64, 16, AX_FORMAT_BAYER_RAW_16BPP, true, 16 * 16 * 8 + 16 * 64 / 64 + 2 * 32 + 16 * 32},
      {64, 4, AX_FORMAT_BGR888, true, 64 * 4 * 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalculateBufferSize(c.w, c.h, c.fmt, c.compressed), c.bytes) << c.w << "x" << c.h << " fmt " << c.fmt;
  }
}

TEST(ImageBufferSize, UsesTheLineWidthAsGiven) {
  // 1000 stays 1000 and gives 1620000 bytes; CalculateBufferSize would round it to 1024 and give
  // 1658880.
  EXPECT_EQ(ImageBufferSize(1000, 1080, AX_FORMAT_YUV420_SEMIPLANAR, false), 1000u * 1080 * 3 / 2);
  EXPECT_EQ(ImageBufferSize(3840, 2160, AX_FORMAT_BAYER_RAW_12BPP, false), 13271040u);
}

}  // namespace
}  // namespace ax
