/*
 * Follows one object through successive detection lists. A request arms the selection, SendFrame
 * gathers candidates and picks one, and later frames are matched against trackingBox_, which each
 * tracked frame overwrites with the tracker's result.
 */
#include "visiond/flow/node/bytetracker.h"

#include "visiond/tracker/select.h"

namespace node {

ByteTracker::ByteTracker(int width, int height, int lostThreshold)
    : DetectionTrackerNode("ByteTracker", width, height), lostThreshold_(lostThreshold) {}

ByteTracker::~ByteTracker() { Close(); }

std::unique_ptr<ByteTracker> NewByteTracker(int width, int height, int lostThreshold) {
  return std::make_unique<ByteTracker>(width, height, lostThreshold);
}

ax::Error ByteTracker::StartTracking(double x, double y, int w, int h) {
  std::lock_guard lock(mu_);
  BeginRequest(x, y, w, h);
  return {};
}

ax::Error ByteTracker::StopTracking() {
  std::lock_guard lock(mu_);
  // The next SendFrame then skips tracking and hands on an empty list.
  running_ = false;
  return {};
}

ax::Error ByteTracker::SendFrame(const ax::NodeFrame& frame) {
  std::vector<ax::DetectObject> tracks;
  std::optional<std::string> line;
  {
    std::lock_guard lock(mu_);
    if (running_) {
      const std::vector<ax::DetectObject> detections = DetectionsOf(frame);
      ax::DetectObject chosen;
      if (selectTrackingObject_) {
        // From a count of 0, the first two frames only add candidates; the third chooses among
        // them, and its own detections are not considered.
        if (selectTrackingObjectWait_ < kSelectFrames) {
          ++selectTrackingObjectWait_;
          candidateTrackingObjects_.insert(candidateTrackingObjects_.end(), detections.begin(), detections.end());
          fps_.Count();
          return {};  // still choosing: nothing handed over
        }
        chosen = tracker::SelectTrackingObject(candidateTrackingObjects_, trackingBox_, kSelectDistance);
        // Getting the requested box itself back means no candidate fitted, so tracking ends,
        // though this frame still goes on to yield a box.
        if (chosen == trackingBox_) running_ = false;
        selectTrackingObject_ = false;
      } else {
        chosen = tracker::ShrinkTackingBox(detections, trackingBox_, kFollowOverlap);
      }
      const bool lost = chosen == trackingBox_;
      lostCount_ = lost ? lostCount_ + 1 : 0;
      // With a threshold of 5, the sixth unmatched frame in a row makes the count 6 and ends
      // tracking; one match resets it to 0.
      if (lostCount_ > lostThreshold_) running_ = false;
      tracks = tracker_.Update({chosen});
      // The front() below needs an entry even when the tracker returns none.
      if (tracks.empty()) tracks.push_back(chosen);
      trackingBox_ = tracks.front();
      if (Reporting()) line = StateLine(running_, lost, trackingBox_);
    }
  }
  Report(line);

  // Each box as it is, truncated: one past an edge keeps its place and size.
  std::vector<ax::RGN> regions;
  const int lineWidth = LineWidth();
  for (const ax::DetectObject& t : tracks) {
    if (std::optional<ax::RGN> r = TrackerRegion(t.X, t.Y, t.W, t.H, lineWidth)) {
      regions.push_back(*r);
    }
  }
  fps_.Count();
  return HandOnRegions(std::move(regions));
}

}  // namespace node
