/*
 * Computes the bytes an SDK picture needs. CalculateBufferSize turns a width into a line stride
 * and hands it to ImageBufferSize, which picks the formula by format.
 */
#include "visiond/ax/ax/imagesize.h"

#include "common/align.h"

namespace ax {
namespace {

constexpr uint32_t kRawUnitBytes = 16;  // raw lines are stored in 16-byte units

// Adding the remainder test instead of b - 1 beforehand cannot wrap for a large `a`. CeilDiv(64,
// 9) is 7 + 1 = 8.
uint32_t CeilDiv(uint32_t a, uint32_t b) { return a / b + (a % b != 0); }

// Pixels held by one 16-byte unit of a raw line, 0 for formats that are not raw.
uint32_t RawPixelsPerUnit(AX_IMG_FORMAT_E format) {
  // A unit has 128 bits and holds whole pixels: at 12 bits that is 10 pixels with 8 bits left
  // over.
  switch (format) {
    case AX_FORMAT_BAYER_RAW_8BPP:
      return 16;
    case AX_FORMAT_BAYER_RAW_10BPP:
      return 12;
    case AX_FORMAT_BAYER_RAW_12BPP:
      return 10;
    case AX_FORMAT_BAYER_RAW_14BPP:
      return 9;
    case AX_FORMAT_BAYER_RAW_16BPP:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

uint32_t ImageBufferSize(uint32_t w, uint32_t h, AX_IMG_FORMAT_E format, bool compressed) {
  switch (format) {
    case AX_FORMAT_YUV420_SEMIPLANAR:
    case AX_FORMAT_YUV420_SEMIPLANAR_VU:
      return h * w * 3 / 2 + (compressed ? h * 96 : 0);
    case AX_FORMAT_BAYER_RAW_16BPP:
      return h * kRawUnitBytes * CeilDiv(w, 8) + h * w / 64 + (compressed ? (h / 8) * 32 + h * 32 : 0);
    default:
      break;
  }
  // A result of 0 skips this line, so CeilDiv never divides by zero here.
  if (uint32_t k = RawPixelsPerUnit(format)) return h * kRawUnitBytes * CeilDiv(w, k) + (compressed ? h * 32 : 0);
  return h * w * 2;
}

int CalculateBufferSize(int width, int height, AX_IMG_FORMAT_E format, bool compressed) {
  uint32_t stride = common::LineStride(static_cast<uint32_t>(width));
  return static_cast<int>(ImageBufferSize(stride, static_cast<uint32_t>(height), format, compressed));
}

}  // namespace ax
