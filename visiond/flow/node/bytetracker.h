// ByteTracker: the default tracker node. After a tracking request it gathers two frames of
// detections, picks the one nearest the requested point, then follows the detection overlapping
// its box best, with identities smoothed by the ByteTrack library. Each handled frame gives one
// region list (the tracked box, green) and, while a queue is registered, one tracking state line.
//
// Threads: SendFrame on the feeding link's task, GetFrame on the draining link's, the tracking
// calls on API tasks. The tracking fields are under one lock, never held while SendFrame waits at
// the queue or the hand-over.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "visiond/flow/node_base.h"
#include "visiond/flow/tracking_common.h"
#include "visiond/tracker/tracker.h"

namespace node {

class ByteTracker final : public DetectionTrackerNode {
 public:
  // Squared pixels: a candidate's centre within 100 pixels of the request.
  static constexpr double kSelectDistance = 10000.0;
  static constexpr double kFollowOverlap = 0.1;
  static constexpr int kSelectFrames = 2;  // frames gathered before the choice

  ByteTracker(int width, int height, int lostThreshold);
  ~ByteTracker() override;

  ax::Error StartTracking(double x, double y, int w, int h) override;
  ax::Error StopTracking() override;
  // One tracking step on a kind-8 object list or kind-11 region list.
  ax::Error SendFrame(const ax::NodeFrame& frame) override;

 private:
  const int lostThreshold_;
  tracker::ByteTracker tracker_;  // used by SendFrame only
};

std::unique_ptr<ByteTracker> NewByteTracker(int width, int height, int lostThreshold);

}  // namespace node
