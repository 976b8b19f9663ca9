/*
 * Follows one box from frame to frame: a request seeds the Kalman filter, frames then gather
 * candidates until one is chosen, and later frames match their detections against the last box,
 * which is rewritten from the filter's state. The tracking state is shared under mu_; reporting
 * and the hand-over use copies taken under it.
 */
#include "visiond/flow/node/simple_tracker.h"

#include "common/log.h"
#include "visiond/tracker/select.h"

namespace node {

SimpleTracker::SimpleTracker(int width, int height, const ax::TrackConfig& config)
    : DetectionTrackerNode("SimpleTracker", width, height), trackConfig_(config) {}

SimpleTracker::~SimpleTracker() { Close(); }

std::unique_ptr<SimpleTracker> NewSimpleTracker(int width, int height, const ax::TrackConfig& config) {
  return std::make_unique<SimpleTracker>(width, height, config);
}

ax::Error SimpleTracker::StartTracking(double x, double y, int w, int h) {
  std::lock_guard lock(mu_);
  BeginRequest(x, y, w, h);
  // x and y are fractions of the frame, w and h pixels: x 0.5 at width 640 seeds the centre at
  // 320.
  kalmanFilter_.Init(width_ * x, height_ * y, w, h);
  return {};
}

ax::Error SimpleTracker::StopTracking() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  // The hand-over can wait for the consumer, so mu_ is released first.
  return HandOnRegions(Regions(false, {}));
}

std::vector<ax::RGN> SimpleTracker::Regions(bool running, const ax::DetectObject& box) const {
  std::vector<ax::RGN> regions;
  if (running) {
    // X, Y, W and H each kept within the frame.
    if (std::optional<ax::RGN> r = LimitedTrackerRegion(box.X, box.Y, box.W, box.H, width_, height_, LineWidth())) {
      regions.push_back(*r);
    }
  }
  return regions;
}

ax::Error SimpleTracker::SendFrame(const ax::NodeFrame& frame) {
  std::optional<std::string> line;
  bool running = false;
  ax::DetectObject box;
  {
    std::lock_guard lock(mu_);
    bool gaveUp = false;
    if (running_) {
      const std::vector<ax::DetectObject> detections = DetectionsOf(frame);
      ax::DetectObject choice;
      if (selectTrackingObject_) {
        // Tested before counting: from 0 with a threshold of 10, eleven frames search and the
        // twelfth gives up.
        if (selectTrackingObjectWait_ > trackConfig_.SelectWaitThreshold) {
          running_ = false;
          gaveUp = true;
        } else {
          ++selectTrackingObjectWait_;
          candidateTrackingObjects_.insert(candidateTrackingObjects_.end(), detections.begin(), detections.end());
          choice = tracker::SelectTrackingObject(candidateTrackingObjects_, trackingBox_,
                                                 trackConfig_.SelectDistanceThreshold);
          if (!(choice == trackingBox_)) {
            selectTrackingObject_ = false;
            LOGF("[SimpleTracker] chose %s %.3f at %.1f,%.1f %.1fx%.1f", choice.Category.c_str(), choice.Confidence,
                 choice.X, choice.Y, choice.W, choice.H);
          }
        }
      } else {
        choice = tracker::ShrinkTackingBox(detections, trackingBox_, trackConfig_.IoUThreshold);
      }
      if (!gaveUp) {
        // Getting the old box back means no match. Frames still choosing count as lost too, so
        // LostThreshold can end tracking before the wait does.
        const bool lost = choice == trackingBox_;
        bool predicting = true;
        if (lost) {
          ++lostCount_;
          ++prediectCount_;
          // Counting from 0 with a threshold of 5, four lost frames in a row are predicted; from
          // the fifth the box stands still.
          predicting = prediectCount_ < trackConfig_.PredictThreshold;
          if (predicting) kalmanFilter_.PredictUpdateDirect();
        } else {
          lostCount_ = 0;
          prediectCount_ = 0;
          kalmanFilter_.PredictUpdate(choice.X + choice.W / 2, choice.Y + choice.H / 2, choice.W, choice.H);
        }
        const kalman::Vec6& s = kalmanFilter_.X;
        // The state holds the centre, so the size is set first: centre 120 and width 40 give X
        // 100.
        trackingBox_.W = s(2);
        trackingBox_.H = s(3);
        trackingBox_.X = s(0) - trackingBox_.W / 2;
        trackingBox_.Y = s(1) - trackingBox_.H / 2;
        if (lostCount_ > trackConfig_.LostThreshold) running_ = false;
        if (Reporting()) {
          line = predicting ? StateLine(running_, lost, trackingBox_) : TrackingStateLine(running_, lost, 0.5, 0.5);
        }
      }
    }
    running = running_;
    box = trackingBox_;
  }
  Report(line);
  fps_.Count();
  return HandOnRegions(Regions(running, box));
}

}  // namespace node
