// SimpleTracker: the tracker node of Track.Algorithm "simple". Chooses among the detections with
// the configured thresholds and smooths the box with its own constant-velocity Kalman filter,
// which carries the box through a few frames without a detection. Each handled frame gives one
// region list and, while a queue is registered and tracking runs, one tracking state line.
//
// Threads: as ByteTracker's. StopTracking hands its empty region list into the same hand-over
// as SendFrame, so it waits for the consumer too.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "visiond/ax/ax/config.h"
#include "visiond/flow/node_base.h"
#include "visiond/flow/tracking_common.h"
#include "visiond/kalman/kalman.h"

namespace node {

class SimpleTracker final : public DetectionTrackerNode {
 public:
  SimpleTracker(int width, int height, const ax::TrackConfig& config);
  ~SimpleTracker() override;

  ax::Error StartTracking(double x, double y, int w, int h) override;
  ax::Error StopTracking() override;
  ax::Error SendFrame(const ax::NodeFrame& frame) override;

 private:
  // The regions of the box while running, else none.
  std::vector<ax::RGN> Regions(bool running, const ax::DetectObject& box) const;

  const ax::TrackConfig trackConfig_;

  kalman::KalmanFilter kalmanFilter_;  // under mu_
  int prediectCount_ = 0;              // under mu_
};

std::unique_ptr<SimpleTracker> NewSimpleTracker(int width, int height, const ax::TrackConfig& config);

}  // namespace node
