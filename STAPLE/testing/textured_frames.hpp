// Helpers of the libblendtrack tests: frames with texture, and the kit pieces the tests use (a
// temporary working directory, where training writes its debug picture; programs run beside).
#pragma once

#include <cstdint>

#include <opencv2/imgproc.hpp>

#include "testing/run.h"
#include "testing/temp_dir.h"
#include "testing/tracking_sequence.h"

namespace staple::testing {

// A smooth colour texture of the given size.
inline cv::Mat TexturedFrame(cv::Size size, uint64_t seed) {
  cv::RNG rng(seed);
  return testkit::tracking::Texture(size, rng, cv::Scalar(0, 0, 0), cv::Scalar(255, 255, 255));
}

}  // namespace staple::testing
