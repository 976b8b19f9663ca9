// Detector objects as tests write them: a box, a confidence and a category. Tests only.
#pragma once

#include "visiond/ax/ax/types.h"

namespace visiond::testing {

inline ax::DetectObject Obj(double x, double y, double w, double h, double confidence = 0.9,
                            const char* category = "car") {
  ax::DetectObject o;
  o.X = x;
  o.Y = y;
  o.W = w;
  o.H = h;
  o.Confidence = confidence;
  o.Category = category;
  return o;
}

}  // namespace visiond::testing
