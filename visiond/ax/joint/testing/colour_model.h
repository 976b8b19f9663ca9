// The colour test models of make_colour_yolo.py, written where a test wants them, and what they
// detect. Header only; tests and benchmarks only.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "testing/run.h"

namespace testkit {

// The model's classes, in its order, and the colour (B, G, R) of the patches each finds: the
// stand-in sensor's vehicle colours.
inline const std::vector<std::string> kColourClasses = {"red", "blue", "yellow", "white", "orange", "teal"};
inline const cv::Scalar kColourBgr[] = {{30, 30, 220},   {220, 80, 30}, {20, 220, 240},
                                        {245, 245, 245}, {0, 140, 255}, {200, 200, 20}};

// Writes the model; the answer is empty when it was written, else what went wrong.
inline std::string MakeColourModel(const std::string& path, const std::string& form, int width = 640, int height = 640,
                                   bool nhwc = false) {
  std::vector<std::string> argv = {
      PAYLOAD_PYTHON3, COLOUR_MODEL_SCRIPT,   path, "--form", form, "--width", std::to_string(width),
      "--height",      std::to_string(height)};
  if (nhwc) argv.push_back("--nhwc");
  RunResult r = Run(argv, std::chrono::seconds(120));
  return r.status == 0 ? std::string() : "make_colour_yolo.py: " + r.err;
}

}  // namespace testkit
