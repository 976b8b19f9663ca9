// One IVPS filter applied to a picture: crop, rotation, scale or fit (engine 1) or warp
// (engine 2: perspective, dewarp), mirror and flip, then the conversion to the output format.
// Used by the group worker only (one thread per group).
#pragma once

#include <array>
#include <cstdint>

#include <opencv2/core.hpp>

#include "ax_ivps_api.h"
#include "picture.h"

namespace mediasdk::ivps {

struct Geometry {
  AX_IMG_FORMAT_E format = AX_FORMAT_INVALID;
  int width = 0;
  int height = 0;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

// The dewarp maps of one filter, kept between frames while the parameters stay.
struct DewarpCache {
  std::array<int, 10> key{};
  cv::Mat lumaX, lumaY, chromaX, chromaY;
};

// The picture an enabled filter makes of an input of geometry `in`.
Geometry OutputOf(const AX_IVPS_FILTER_T& f, const Geometry& in);
// True when the filter leaves such an input as it is.
bool IsIdentity(const AX_IVPS_FILTER_T& f, const Geometry& in);
// Pixels per line of the filter's output.
uint32_t StrideOf(const AX_IVPS_FILTER_T& f, int width);
// Runs the filter from `in` into `out` (of OutputOf's geometry).
void Apply(const AX_IVPS_FILTER_T& f, const Picture& in, const Picture& out, Scratch& scratch, DewarpCache& cache);

}  // namespace mediasdk::ivps
