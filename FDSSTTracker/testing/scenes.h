// Grey test scenes for the fDSST tests: textures whose coarseness is chosen per test (fine ones for
// sub-pixel following, smooth ones where the kernel spectrum falls low). Seeded, the same every run.
#pragma once

#include <algorithm>
#include <cstdint>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace fdsst::testing {

// Octaves of uniform noise from cells of coarsestPx pixels down to 2, each upsampled to the full
// size and weighted by its cell size, stretched to 0 .. 255.
inline cv::Mat GreyTexture(cv::Size size, uint64_t seed, int coarsestPx) {
  cv::RNG rng(seed);
  cv::Mat sum = cv::Mat::zeros(size, CV_32F);
  for (int cell = coarsestPx; cell >= 2; cell /= 2) {
    cv::Mat noise(std::max(size.height / cell, 1) + 2, std::max(size.width / cell, 1) + 2, CV_32F);
    rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::Mat up;
    cv::resize(noise, up, cv::Size(noise.cols * cell, noise.rows * cell), 0, 0, cv::INTER_CUBIC);
    sum += up(cv::Rect(cell, cell, size.width, size.height)) * static_cast<double>(cell);
  }
  cv::Mat out;
  cv::normalize(sum, out, 0, 255, cv::NORM_MINMAX, CV_8U);
  return out;
}

}  // namespace fdsst::testing
