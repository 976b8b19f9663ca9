// The four functions of libblendtrack. Every failure stays here: nothing is thrown across them and
// nothing ends the caller's process.
#include "STAPLE/exportc.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>

#include "STAPLE/staple_tracker.hpp"

struct stapletracker_handle_t {
  std::shared_ptr<STAPLE_TRACKER> tracker;
  bool started = false;  // a start succeeded and no track failed since
};

namespace {

constexpr int kMinFrameSide = 3;
// Keeps every pixel count and window product within 32-bit ranges (the payload is a 32-bit system).
constexpr int kMaxFrameSide = 32768;
constexpr int kChannels = 3;

// Null when a frame can be read.
const char* frameRefusal(const void* image, int32_t width, int32_t height) {
  if (image == nullptr) return "no image";
  if (width < kMinFrameSide || height < kMinFrameSide) return "frame under 3 x 3 pixels";
  if (width > kMaxFrameSide || height > kMaxFrameSide) return "frame over 32768 pixels a side";
  return nullptr;
}

// The caller's pixels as a matrix, without a copy; read only.
cv::Mat wrap(const void* image, int32_t width, int32_t height) {
  return cv::Mat(height, width, CV_8UC3, const_cast<void*>(image), static_cast<size_t>(width) * kChannels);
}

// Null when the tracker can start on the box.
const char* boxRefusal(const STAPLE_TRACKER& tracker, int32_t width, int32_t height, int32_t x, int32_t y, int32_t w,
                       int32_t h) {
  if (w < 1 || h < 1) return "box side under one pixel";
  if (w > width || h > height) return "box larger than the frame";
  // In 64 bits: x + w may pass INT32_MAX.
  if (x >= width || y >= height || int64_t{x} + w <= 0 || int64_t{y} + h <= 0) return "box outside the frame";
  const StapleStartGeometry g = staple_start_geometry(tracker.cfg, cv::Size(width, height), cv::Size(w, h));
  return staple_geometry_refusal(tracker.cfg, g);
}

double elapsedMs(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<float>(ns) / 1e6;
}

}  // namespace

stapletracker_handle_t* stapletracker_create(void) {
  try {
    auto handle = std::make_unique<stapletracker_handle_t>();
    handle->tracker = std::make_shared<STAPLE_TRACKER>();
    return handle.release();
  } catch (...) {
    return nullptr;
  }
}

void stapletracker_start(stapletracker_handle_t* handle, const void* image, int32_t width, int32_t height, int32_t x,
                         int32_t y, int32_t w, int32_t h) {
  if (handle == nullptr) return;
  handle->started = false;
  const char* refusal = frameRefusal(image, width, height);
  if (refusal == nullptr) refusal = boxRefusal(*handle->tracker, width, height, x, y, w, h);
  if (refusal != nullptr) {
    fprintf(stderr, "stapletracker: start on box %d,%d %dx%d in a %dx%d frame refused: %s; handle idle\n", x, y, w, h,
            width, height, refusal);
    return;
  }
  try {
    const cv::Mat frame = wrap(image, width, height);
    STAPLE_TRACKER& tracker = *handle->tracker;
    tracker.tracker_staple_initialize(frame, cv::Rect_<float>(x, y, w, h));
    tracker.tracker_staple_train(frame, true);
    handle->started = true;
  } catch (const std::exception& e) {
    fprintf(stderr, "stapletracker: start failed: %s; handle idle\n", e.what());
  } catch (...) {
    fprintf(stderr, "stapletracker: start failed; handle idle\n");
  }
}

stapletracker_box_t stapletracker_track(stapletracker_handle_t* handle, const void* image, int32_t width,
                                        int32_t height) {
  stapletracker_box_t box{0, 0, 0, 0};
  if (handle == nullptr || !handle->started || frameRefusal(image, width, height) != nullptr) return box;
  try {
    const cv::Mat frame = wrap(image, width, height);
    STAPLE_TRACKER& tracker = *handle->tracker;
    const auto t0 = std::chrono::steady_clock::now();
    const cv::Rect found = tracker.tracker_staple_update(frame);
    const auto t1 = std::chrono::steady_clock::now();
    tracker.tracker_staple_train(frame, false);
    const auto t2 = std::chrono::steady_clock::now();
    printf("update: %f, train: %f \n", elapsedMs(t0, t1), elapsedMs(t1, t2));
    box = stapletracker_box_t{found.x, found.y, found.width, found.height};
  } catch (const std::exception& e) {
    // The model may be half updated: only a new start can trust it again.
    handle->started = false;
    fprintf(stderr, "stapletracker: track failed: %s; handle idle until the next start\n", e.what());
  } catch (...) {
    handle->started = false;
    fprintf(stderr, "stapletracker: track failed; handle idle until the next start\n");
  }
  return box;
}

void stapletracker_release(stapletracker_handle_t* handle) { delete handle; }
