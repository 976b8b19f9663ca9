// libcmt: corner points inside the box, followed frame to frame by pyramidal Lucas-Kanade flow
// with a forward-backward check; the box moves by the points' median motion and scales by the
// median ratio of their pairwise distances. Points are sought again inside the box when too few
// survive.
#include "platform/trackers/include/cmttracker.h"

#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "platform/trackers/frame_view.h"

// State between calls. `points` are positions in `prev`, so the two must be replaced together; the
// other fields mean something only while `running` is set.
struct cmttracker_handle_t {
  bool running = false;
  cv::Size size;
  cv::Mat prev;  // previous grey frame (own copy)
  std::vector<cv::Point2f> points;
  cv::Rect2d box;  // current box, sub-pixel
};

namespace {

constexpr int kMaxPoints = 120;
constexpr int kMinPoints = 8;  // fewer survivors: seek points again
constexpr double kCornerQuality = 0.01;
constexpr double kMinPointDistancePx = 2.0;
constexpr float kMaxForwardBackwardPx = 1.0f;
constexpr int kFlowWindowPx = 11;
constexpr int kPyramidLevels = 3;

// Always answers a picture of its own, or an empty one when there is no view, so keeping it as
// `prev` does not tie the tracker to the caller's frame.
cv::Mat Grey(const AX_VIDEO_FRAME_T* frame, int width, int height) {
  cv::Mat view = trackers::PlaneView(frame, width, height);
  if (view.empty()) return view;
  cv::Mat grey;
  if (view.channels() == 3) {
    cv::cvtColor(view, grey, cv::COLOR_BGR2GRAY);
  } else {
    view.copyTo(grey);
  }
  return grey;
}

// Answers up to kMaxPoints corners in whole-picture coordinates, as the mask limits the search
// without cropping. A box with less than 3 pixels of width or height inside the picture gives
// none.
std::vector<cv::Point2f> Corners(const cv::Mat& grey, const cv::Rect& box) {
  std::vector<cv::Point2f> points;
  const cv::Rect cut = box & cv::Rect(cv::Point(), grey.size());
  if (cut.width < 3 || cut.height < 3) return points;
  cv::Mat mask = cv::Mat::zeros(grey.size(), CV_8UC1);
  mask(cut).setTo(255);
  cv::goodFeaturesToTrack(grey, points, kMaxPoints, kCornerQuality, kMinPointDistancePx, mask, 3);
  return points;
}

cv::Rect Whole(const cv::Rect2d& b) {
  return cv::Rect(static_cast<int>(std::lround(b.x)), static_cast<int>(std::lround(b.y)),
                  static_cast<int>(std::lround(b.width)), static_cast<int>(std::lround(b.height)));
}

cmttracker_box_t ToBox(const cv::Rect2d& b) {
  const cv::Rect r = Whole(b);
  return {r.x, r.y, r.width, r.height};
}

// Takes a copy because nth_element reorders it. `v` must not be empty; for an even count this is
// the upper middle value, so 1, 2, 3, 4 gives 3.
double Median(std::vector<double> v) {
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  return v[mid];
}

// Moves the box and its points from `prev` to `grey`, which must have the same size. With too few
// reliable points the box stays where it is and corners are sought there again.
void Step(cmttracker_handle_t& h, const cv::Mat& grey) {
  std::vector<cv::Point2f> next, back;
  std::vector<uchar> okF, okB;
  std::vector<float> err;
  const cv::Size window(kFlowWindowPx, kFlowWindowPx);
  if (!h.points.empty()) {
    cv::calcOpticalFlowPyrLK(h.prev, grey, h.points, next, okF, err, window, kPyramidLevels);
    // Tracks the found positions back to the previous frame; a point that was followed correctly
    // lands near its start. Failed points are passed along too, so the indices of all lists still
    // match.
    cv::calcOpticalFlowPyrLK(grey, h.prev, next, back, okB, err, window, kPyramidLevels);
  }
  std::vector<cv::Point2f> from, to;
  for (size_t i = 0; i < next.size(); ++i) {
    if (!okF[i] || !okB[i]) continue;
    const cv::Point2f d = back[i] - h.points[i];
    // Compares squares to save the root: a return error of (0.6, 0.7) gives 0.85 and passes, (0.8,
    // 0.7) gives 1.13 and drops the point.
    if (d.x * d.x + d.y * d.y > kMaxForwardBackwardPx * kMaxForwardBackwardPx) continue;
    from.push_back(h.points[i]);
    to.push_back(next[i]);
  }
  if (from.size() >= 2) {
    std::vector<double> dx, dy, ratio;
    for (size_t i = 0; i < from.size(); ++i) {
      dx.push_back(to[i].x - from[i].x);
      dy.push_back(to[i].y - from[i].y);
    }
    for (size_t i = 0; i < from.size(); ++i) {
      // The cap bounds the work: 120 points would make 7140 pairs.
      for (size_t j = i + 1; j < from.size() && ratio.size() < 4000; ++j) {
        const double before = cv::norm(from[i] - from[j]);
        // Pairs that start very close together are left out, since a small flow error would
        // distort their ratio greatly.
        if (before > 2.0) ratio.push_back(cv::norm(to[i] - to[j]) / before);
      }
    }
    // The limits keep one frame from changing the size too far; without a usable pair the size
    // stays as it is.
    const double scale = ratio.empty() ? 1.0 : std::clamp(Median(ratio), 0.8, 1.25);
    // The box scales about its moved centre: with x 50, width 100, a median motion of 3 and scale
    // 1.1, the centre goes to 103, the width to 110 and x to 48.
    const cv::Point2d centre(h.box.x + h.box.width / 2 + Median(dx), h.box.y + h.box.height / 2 + Median(dy));
    const double w = std::clamp(h.box.width * scale, 4.0, static_cast<double>(h.size.width));
    const double hh = std::clamp(h.box.height * scale, 4.0, static_cast<double>(h.size.height));
    h.box = cv::Rect2d(centre.x - w / 2, centre.y - hh / 2, w, hh);
    // Keep the points that stay in the box.
    h.points.clear();
    for (const cv::Point2f& p : to) {
      if (h.box.contains(p)) h.points.push_back(p);
    }
  } else {
    h.points.clear();
  }
  // Also runs after the points were cleared above. If it finds none, the next call skips the flow
  // and searches again in the same box.
  if (h.points.size() < static_cast<size_t>(kMinPoints)) h.points = Corners(grey, Whole(h.box));
  // Last, because the flow above needs the old picture; the points now belong to this one.
  h.prev = grey;
}

}  // namespace

extern "C" cmttracker_handle_t* cmttracker_create(void) {
  try {
    return new cmttracker_handle_t();
  } catch (...) {
    return nullptr;
  }
}

extern "C" void cmttracker_start(cmttracker_handle_t* handle, const AX_VIDEO_FRAME_T* frame, int32_t width,
                                 int32_t height, int32_t x, int32_t y, int32_t w, int32_t h) {
  if (handle == nullptr) return;
  try {
    // Cleared first, so a start that fails leaves the tracker stopped even if it was following
    // something before. The other fields are written only once all checks have passed.
    handle->running = false;
    cv::Mat grey = Grey(frame, width, height);
    if (grey.empty()) return;
    const cv::Rect box = trackers::CutToFrame(x, y, w, h, grey.size());
    if (box.empty()) return;
    std::vector<cv::Point2f> points = Corners(grey, box);
    // Step needs two points to move the box, so a start with fewer is refused.
    if (points.size() < 2) return;
    handle->points = std::move(points);
    handle->prev = grey;
    handle->size = grey.size();
    handle->box = box;
    handle->running = true;
  } catch (const std::exception&) {
    handle->running = false;
  }
}

extern "C" cmttracker_box_t cmttracker_track(cmttracker_handle_t* handle, const AX_VIDEO_FRAME_T* frame, int32_t width,
                                             int32_t height) {
  if (handle == nullptr || !handle->running) return {0, 0, 0, 0};
  try {
    cv::Mat grey = Grey(frame, width, height);
    // A frame that is missing or of another size cannot be compared with `prev`; the last box is
    // repeated and the state kept, so tracking resumes with the next fitting frame.
    if (grey.empty() || grey.size() != handle->size) return ToBox(handle->box);
    Step(*handle, grey);
    return ToBox(handle->box);
  } catch (const std::exception&) {
    // Step may have stopped halfway, with points and picture no longer matching, so only a new
    // start sets the tracker going again.
    handle->running = false;
    return {0, 0, 0, 0};
  }
}
