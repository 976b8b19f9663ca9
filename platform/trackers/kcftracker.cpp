// libkcftracker on OpenCV's KCF (contrib tracking module). The filter works on B,G,R; grey
// frames are widened to three channels first.
#include "platform/trackers/include/kcftracker.h"

#include <opencv2/tracking.hpp>

#include <exception>
#include <new>

#include "platform/trackers/frame_view.h"

// The tracker is set only while a target is being followed; size and box carry meaning only then.
struct kcftracker_handle_t {
  cv::Ptr<cv::Tracker> tracker;  // null while idle
  cv::Size size;                 // frame size at start
  cv::Rect box;                  // last box answered
};

namespace {

// A B,G,R frame comes back as a view of the caller's memory, good only during the call; a grey one
// comes back as a converted copy. An unreadable frame stays empty.
cv::Mat Bgr(const AX_VIDEO_FRAME_T* frame, int width, int height) {
  cv::Mat view = trackers::PlaneView(frame, width, height);
  if (view.empty() || view.channels() == 3) return view;
  cv::Mat bgr;
  cv::cvtColor(view, bgr, cv::COLOR_GRAY2BGR);
  return bgr;
}

kcftracker_box_t ToBox(const cv::Rect& r) { return {r.x, r.y, r.width, r.height}; }

}  // namespace

extern "C" kcftracker_handle_t* kcftracker_create(void) {
  try {
    return new kcftracker_handle_t();
  } catch (...) {
    return nullptr;
  }
}

extern "C" void kcftracker_start(kcftracker_handle_t* handle, const AX_VIDEO_FRAME_T* frame, int32_t width,
                                 int32_t height, int32_t x, int32_t y, int32_t w, int32_t h) {
  if (handle == nullptr) return;
  try {
    // Dropping the old track first makes each early return below leave the handle idle.
    handle->tracker.reset();
    handle->box = {};
    cv::Mat bgr = Bgr(frame, width, height);
    if (bgr.empty()) return;
    const cv::Rect box = trackers::CutToFrame(x, y, w, h, bgr.size());
    // A start box at x 255 in a frame 256 wide is cut to width 1 and refused here.
    if (box.width < 2 || box.height < 2) return;
    cv::TrackerKCF::Params params;
    params.desc_pca = cv::TrackerKCF::GRAY | cv::TrackerKCF::CN;
    cv::Ptr<cv::TrackerKCF> kcf = cv::TrackerKCF::create(params);
    kcf->init(bgr, box);
    // Stored only once init has returned, so an exception in it leaves the handle idle.
    handle->tracker = kcf;
    handle->size = bgr.size();
    handle->box = box;
  } catch (const std::exception&) {
    handle->tracker.reset();
  }
}

extern "C" kcftracker_box_t kcftracker_track(kcftracker_handle_t* handle, const AX_VIDEO_FRAME_T* frame, int32_t width,
                                             int32_t height) {
  if (handle == nullptr || !handle->tracker) return {0, 0, 0, 0};
  try {
    cv::Mat bgr = Bgr(frame, width, height);
    // A frame of another size than at start never reaches the tracker; the track is kept and the
    // last box repeated.
    if (bgr.empty() || bgr.size() != handle->size) return ToBox(handle->box);
    cv::Rect found;
    if (handle->tracker->update(bgr, found)) {
      const cv::Rect cut = found & cv::Rect(cv::Point(), handle->size);
      // The cut only tests for overlap. The uncut box is kept, so an answer may reach past the
      // frame's edge.
      if (!cut.empty()) handle->box = found;
    }
    return ToBox(handle->box);
  } catch (const std::exception&) {
    handle->tracker.reset();
    return {0, 0, 0, 0};
  }
}
