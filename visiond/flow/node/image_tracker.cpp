/*
 * Turns tracking requests and a stream of tracker-size frames into one region list per frame,
 * holding one box or none. The request calls only write the box and flags under mu_; SendFrame
 * copies them out, runs the library and the judge unlocked, then merges the result under the lock
 * again. generation_ tells that merge whether the box it worked on is still the requested one. The
 * state line goes out before the region list. The four named trackers differ only in label,
 * binding and which times they log.
 */
#include "visiond/flow/node/image_tracker.h"

#include <chrono>
#include <optional>
#include <vector>

#include "common/log.h"

namespace node {
namespace {

// A target size of 0 or less gives factor 0 instead of a division by zero; 3840 over 1280 gives 3.
double Ratio(int src, int dst) { return dst > 0 ? static_cast<double>(src) / dst : 0.0; }

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

ImageTrackerNode::ImageTrackerNode(std::string label, std::unique_ptr<tracker::ImageTracker> binding, Logs logs,
                                   int srcWidth, int srcHeight, int width, int height, int lostThreshold)
    : TrackerNode(label, width, height),
      ratioX_(Ratio(srcWidth, width)),
      ratioY_(Ratio(srcHeight, height)),
      lostFrames_(lostThreshold > 0 ? lostThreshold : kDefaultLostFrames),
      logs_(logs),
      tracker_(std::move(binding)) {}

// Close has to run here, while tracker_, judge_ and mu_ still exist; in a base destructor they
// would already be gone.
ImageTrackerNode::~ImageTrackerNode() { Close(); }

ax::Error ImageTrackerNode::StartTracking(double x, double y, int w, int h) {
  std::lock_guard lock(mu_);
  trackingBox_ = RequestBox(x, y, w, h);
  running_ = true;
  selectTrackingObject_ = true;
  // Marks a library call now under way as working on an older request, so its box is not stored
  // over this one.
  ++generation_;
  return {};
}

ax::Error ImageTrackerNode::StopTracking() {
  std::lock_guard lock(mu_);
  // A library call under way may still store its box, but with running_ false that frame sends no
  // line and an empty list.
  running_ = false;
  return {};
}

ax::Error ImageTrackerNode::SendFrame(const ax::NodeFrame& frame) {
  bool running, start;
  ax::DetectObject box;
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    running = running_;
    start = selectTrackingObject_;
    // Consumed under the lock, so a request arriving later sets the flag again and the next frame
    // starts on it.
    if (running) selectTrackingObject_ = false;
    box = trackingBox_;
    generation = generation_;
  }

  std::optional<std::string> line;
  if (running) {
    const std::string& label = Label();
    LOGF("[%s] box %.0f,%.0f %.0fx%.0f", label.c_str(), box.X, box.Y, box.W, box.H);
    const std::optional<PictureView> picture = PictureOf(frame);
    if (start) {
      LOGF("start========");
      const auto t0 = std::chrono::steady_clock::now();
      tracker_->Start(frame, box);
      if (logs_.startTime) LOGF("[%s] start %.2f ms", label.c_str(), MsSince(t0));
      judge_.Start(picture, box);
      doubtful_ = 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    // The starting frame is updated on too, so the first frame after a request already yields a
    // judged box.
    const ax::DetectObject found = tracker_->Update(frame);
    if (logs_.updateTime) LOGF("[%s] update %.2f ms", label.c_str(), MsSince(t0));
    const Doubt doubt = judge_.Judge(picture, found);
    // One frame without doubt resets the streak: doubtful, doubtful, clear, doubtful counts 1, 2,
    // 0, 1.
    doubtful_ = doubt == Doubt::kNone ? 0 : doubtful_ + 1;

    bool lost = false;
    {
      std::lock_guard lock(mu_);
      // A request made meanwhile starts afresh on the next frame: this box and its doubt are moot.
      const bool current = generation_ == generation;
      if (current) trackingBox_ = found;
      // Neither a stop nor a newer request made during the library call may be turned into a loss.
      lost = current && running_ && doubtful_ >= lostFrames_;
      if (lost) running_ = false;
      if (lost && Reporting()) {
        line = StateLine(false, true, found);
      } else if (running_ && Reporting()) {
        line = StateLine(true, doubt != Doubt::kNone, found);
      }
      running = running_;  // a stop during the calls, or the loss, clears the box at once
    }
    if (lost) {
      LOGF("[%s] target lost (%s, score %.2f) after %d doubtful frames; tracking ends", label.c_str(), DoubtName(doubt),
           judge_.LastScore(), doubtful_);
    }
    box = found;
  }
  // Called without mu_, because a full queue can make it wait while the tracking calls need the
  // lock.
  Report(line);

  // The box scaled to source-frame pixels, truncated: one past an edge keeps its place and size.
  std::vector<ax::RGN> regions;
  if (running) {
    if (std::optional<ax::RGN> r =
            TrackerRegion(box.X * ratioX_, box.Y * ratioY_, box.W * ratioX_, box.H * ratioY_, LineWidth())) {
      regions.push_back(*r);
    }
  }
  // Idle frames hand on an empty list as well, which is what removes the last box after a stop or
  // a loss.
  ax::Error err = HandOnRegions(std::move(regions));
  fps_.Count();
  return err;
}

// The braces are Logs in field order: start time off, update time on.
CmtTracker::CmtTracker(int srcWidth, int srcHeight, int width, int height, int lostThreshold)
    : ImageTrackerNode("CmtTracker", std::make_unique<tracker::CmtTracker>(), {false, true}, srcWidth, srcHeight, width,
                       height, lostThreshold) {}

FdsstTracker::FdsstTracker(int srcWidth, int srcHeight, int width, int height, int lostThreshold)
    : ImageTrackerNode("FdsstTracker", std::make_unique<tracker::FdsstTracker>(), {true, true}, srcWidth, srcHeight,
                       width, height, lostThreshold) {}

KcfTracker::KcfTracker(int srcWidth, int srcHeight, int width, int height, int lostThreshold)
    : ImageTrackerNode("KcfTracker", std::make_unique<tracker::KcfTracker>(), {false, false}, srcWidth, srcHeight,
                       width, height, lostThreshold) {}

StapleTracker::StapleTracker(int srcWidth, int srcHeight, int width, int height, int lostThreshold)
    : ImageTrackerNode("StapleTracker", std::make_unique<tracker::StapleTracker>(), {true, true}, srcWidth, srcHeight,
                       width, height, lostThreshold) {}

std::unique_ptr<CmtTracker> NewCmtTracker(int srcWidth, int srcHeight, int width, int height, int lostThreshold) {
  return std::make_unique<CmtTracker>(srcWidth, srcHeight, width, height, lostThreshold);
}
std::unique_ptr<FdsstTracker> NewFdsstTracker(int srcWidth, int srcHeight, int width, int height, int lostThreshold) {
  return std::make_unique<FdsstTracker>(srcWidth, srcHeight, width, height, lostThreshold);
}
std::unique_ptr<KcfTracker> NewKcfTracker(int srcWidth, int srcHeight, int width, int height, int lostThreshold) {
  return std::make_unique<KcfTracker>(srcWidth, srcHeight, width, height, lostThreshold);
}
std::unique_ptr<StapleTracker> NewStapleTracker(int srcWidth, int srcHeight, int width, int height, int lostThreshold) {
  return std::make_unique<StapleTracker>(srcWidth, srcHeight, width, height, lostThreshold);
}

}  // namespace node
