// The four exported functions of libscaletrack. Every call catches whatever the tracker throws:
// a failure inside start or track leaves the handle idle.
#include "FDSSTTracker/exportc.h"

#include <memory>
#include <new>

#include "FDSSTTracker/fdssttracker.hpp"

struct fdssttracker_handle_t {
  std::shared_ptr<FDSSTTracker> tracker;
};

namespace {

// The caller's pixels as an 8-bit grey matrix, without a copy; only read.
cv::Mat wrap(const unsigned char* image, int width, int height) {
  return cv::Mat(height, width, CV_8UC1, const_cast<unsigned char*>(image));
}

bool usable(const unsigned char* image, int width, int height) { return image && width > 0 && height > 0; }

}  // namespace

fdssttracker_t fdssttracker_create(void) {
  try {
    return new fdssttracker_handle_t{std::make_shared<FDSSTTracker>(true, false, true, true)};
  } catch (...) {
    return nullptr;
  }
}

void fdssttracker_release(fdssttracker_t handle) { delete handle; }

void fdssttracker_start(fdssttracker_t handle, const unsigned char* image, int width, int height, int x, int y, int w,
                        int h) {
  if (!handle || !handle->tracker) return;
  FDSSTTracker& tracker = *handle->tracker;
  try {
    if (!usable(image, width, height)) {
      tracker.drop();
      return;
    }
    tracker.init(cv::Rect(x, y, w, h), wrap(image, width, height));
  } catch (...) {
    tracker.drop();
  }
}

fdssttracker_box_t fdssttracker_track(fdssttracker_t handle, const unsigned char* image, int width, int height) {
  const fdssttracker_box_t none = {0, 0, 0, 0};
  if (!handle || !handle->tracker || !usable(image, width, height)) return none;
  FDSSTTracker& tracker = *handle->tracker;
  try {
    const cv::Rect box = tracker.update(wrap(image, width, height));
    return fdssttracker_box_t{box.x, box.y, box.width, box.height};
  } catch (...) {
    tracker.drop();
    return none;
  }
}
