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
#include "visiond/flow/node/core.h"
#include "visiond/flow/node/tracking_common.h"
#include "visiond/kalman/kalman.h"

namespace node {

class SimpleTracker final : public PassThroughNode<Tracker> {
 public:
  SimpleTracker(int width, int height, const ax::TrackConfig& config);
  ~SimpleTracker() override;

  ax::Error RegisterTracking(std::shared_ptr<TextQueue> queue) override;
  ax::Error StartTracking(double x, double y, int w, int h) override;
  ax::Error StopTracking() override;
  ax::Error SendFrame(const ax::NodeFrame& frame) override;

 private:
  void Unlock() override;
  // The region list of the box while running, else empty.
  ax::NodeFrame Output(bool running, const ax::DetectObject& box) const;

  const int width_, height_;
  const ax::TrackConfig trackConfig_;
  TrackingStream stream_;

  std::mutex mu_;  // guards the fields below
  kalman::KalmanFilter kalmanFilter_;
  ax::DetectObject trackingBox_;
  bool running_ = false;
  bool selectTrackingObject_ = false;
  int selectTrackingObjectWait_ = 0;
  std::vector<ax::DetectObject> candidateTrackingObjects_;
  int lostCount_ = 0;
  int prediectCount_ = 0;

  FpsCounter fps_;
};

std::unique_ptr<SimpleTracker> NewSimpleTracker(int width, int height, const ax::TrackConfig& config);

}  // namespace node
