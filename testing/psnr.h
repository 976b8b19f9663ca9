// PSNR of 8-bit pictures, for tests that compare our pixels with a reference made elsewhere
// (ffmpeg, OpenCV). Header only.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace testkit {

// PSNR in dB of `rows` rows of `width` bytes laid at `stride` against a packed reference of the
// same rows; 99 when they are equal.
inline double PsnrRows(const uint8_t* pic, size_t stride, const uint8_t* ref, int width, size_t rows) {
  double sum = 0;
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* a = pic + r * stride;
    const uint8_t* b = ref + r * static_cast<size_t>(width);
    for (int x = 0; x < width; ++x) {
      const double d = static_cast<double>(a[x]) - b[x];
      sum += d * d;
    }
  }
  const double mse = sum / (static_cast<double>(rows) * width);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// PSNR in dB of an NV12 picture laid at `stride` (rows of luma, then rows of chroma) against a
// packed NV12 reference of width x height.
inline double Psnr(const uint8_t* pic, size_t stride, const uint8_t* ref, int width, int height) {
  return PsnrRows(pic, stride, ref, width, static_cast<size_t>(height) * 3 / 2);
}

}  // namespace testkit
