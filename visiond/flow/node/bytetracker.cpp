#include "visiond/flow/node/bytetracker.h"

#include "visiond/tracker/select.h"

namespace node {

ByteTracker::ByteTracker(int width, int height, int lostThreshold)
    : PassThroughNode<Tracker>("ByteTracker", ax::AX_ID_MIN, 0),
      width_(width),
      height_(height),
      lostThreshold_(lostThreshold),
      fps_("ByteTracker") {}

ByteTracker::~ByteTracker() { Close(); }

std::unique_ptr<ByteTracker> NewByteTracker(int width, int height, int lostThreshold) {
  return std::make_unique<ByteTracker>(width, height, lostThreshold);
}

void ByteTracker::Unlock() {
  stream_.Register(nullptr);
  PassThroughNode<Tracker>::Unlock();
}

ax::Error ByteTracker::RegisterTracking(std::shared_ptr<TextQueue> queue) {
  stream_.Register(std::move(queue));
  return {};
}

ax::Error ByteTracker::StartTracking(double x, double y, int w, int h) {
  std::lock_guard lock(mu_);
  trackingBox_ = ax::DetectObject();
  trackingBox_.X = x * width_ - w / 2.0;
  trackingBox_.Y = y * height_ - h / 2.0;
  trackingBox_.W = w;
  trackingBox_.H = h;
  lostCount_ = 0;
  running_ = true;
  selectTrackingObject_ = true;
  selectTrackingObjectWait_ = 0;
  candidateTrackingObjects_.clear();
  return {};
}

ax::Error ByteTracker::StopTracking() {
  std::lock_guard lock(mu_);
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
        if (selectTrackingObjectWait_ < kSelectFrames) {
          ++selectTrackingObjectWait_;
          candidateTrackingObjects_.insert(candidateTrackingObjects_.end(), detections.begin(), detections.end());
          fps_.Count();
          return {};  // still choosing: nothing handed over
        }
        chosen = tracker::SelectTrackingObject(candidateTrackingObjects_, trackingBox_, kSelectDistance);
        if (chosen == trackingBox_) running_ = false;
        selectTrackingObject_ = false;
      } else {
        chosen = tracker::ShrinkTackingBox(detections, trackingBox_, kFollowOverlap);
      }
      const bool lost = chosen == trackingBox_;
      lostCount_ = lost ? lostCount_ + 1 : 0;
      if (lostCount_ > lostThreshold_) running_ = false;
      tracks = tracker_.Update({chosen});
      if (tracks.empty()) tracks.push_back(chosen);
      trackingBox_ = tracks.front();
      if (stream_.Registered() && width_ > 0 && height_ > 0) {
        line = TrackingStateLine(running_, lost, (trackingBox_.X + trackingBox_.W / 2) / width_,
                                 (trackingBox_.Y + trackingBox_.H / 2) / height_);
      }
    }
  }
  if (line) stream_.Put(*line, CloseToken());

  std::vector<ax::RGN> regions;
  const int lineWidth = TrackerLineWidth(width_);
  for (const ax::DetectObject& t : tracks) {
    if (std::optional<ax::RGN> r = TrackerRegion(t.X, t.Y, t.W, t.H, lineWidth)) {
      regions.push_back(*r);
    }
  }
  fps_.Count();
  return HandOn(ax::MakeRegionsFrame(std::move(regions), kTrackerRgnIndex));
}

}  // namespace node
