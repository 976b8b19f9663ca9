// What the tracker nodes share: the tracking state line and its stream, the box region they
// emit, the detections of an input frame, the once-a-second statistics line, and their base
// nodes: TrackerNode, and DetectionTrackerNode for those that follow detections.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"
#include "visiond/flow/node_base.h"

namespace node {

// Overlay layer of tracker boxes.
constexpr int kTrackerRgnIndex = 4;
constexpr int kTrackerBoxColor = 0x00FF00;

// "running,lost,cx,cy\n": the flags as true/false, the centre as fractions with three decimals.
std::string TrackingStateLine(bool running, bool lost, double cx, double cy);

// Outline width of a box on a frame `width` pixels wide: width / 720, rounded up.
int TrackerLineWidth(int width);

// The green box region of a tracker: X, Y, W, H each truncated toward zero, as they are, so a box
// past an edge or outside the frame keeps its place and size. None when a value is not a number.
std::optional<ax::RGN> TrackerRegion(double x, double y, double w, double h, int lineWidth);
// As TrackerRegion, then X and W each limited to 0..width, Y and H each to 0..height (the simple
// tracker's box: one past the left edge is drawn from 0 with its width).
std::optional<ax::RGN> LimitedTrackerRegion(double x, double y, double w, double h, int width, int height,
                                            int lineWidth);

// The detections an input frame carries: a kind-8 frame's objects; a kind-11 frame's regions as
// objects (X, Y, W, H only); none for other kinds.
std::vector<ax::DetectObject> DetectionsOf(const ax::NodeFrame& f);

// The registered tracking-state queue of a node. Put waits while the queue is full, but gives up
// (dropping the line) as soon as the registration is replaced or withdrawn or `stop` is requested;
// a line is never put into a queue once its registration has gone. Thread-safe.
class TrackingStream {
 public:
  // Replaces the registration; null withdraws it. The replaced queue is left open (its stream
  // ends when its own client goes).
  void Register(std::shared_ptr<TextQueue> queue);
  bool Registered() const;
  // Puts the line into the current queue; false when dropped (none registered, withdrawn or
  // replaced meanwhile, the queue closed, or stopped).
  bool Put(const std::string& line, std::stop_token stop);
  // Puts waiting for room right now (for tests to see a put is held).
  int Waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::shared_ptr<TextQueue> queue_;
  uint64_t generation_ = 0;
  int waiting_ = 0;
};

// Every second one log line "<label> <frames>", then the count starts again. Count is lock-free.
class FpsCounter {
 public:
  explicit FpsCounter(std::string label);
  void Count() { frames_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::string label_;
  std::atomic<int> frames_{0};
  std::jthread task_;  // last: stopped and joined before the rest goes
};

// The base of the tracker nodes: the tracking-state stream (registered from API tasks, withdrawn
// at Close), the frame size their boxes are measured in, the request's box, the state line of a
// box, the hand-over of a region list (a rendezvous: each list waits for its consumer) and the
// statistics line under the node's label. How a box becomes a region is each node's own.
class TrackerNode : public PassThroughNode<Tracker> {
 public:
  ax::Error RegisterTracking(std::shared_ptr<TextQueue> queue) final;

  int Width() const { return width_; }
  int Height() const { return height_; }

 protected:
  TrackerNode(const std::string& label, int width, int height);

  // The box of a request: centre x, y as fractions of the frame, w x h pixels.
  ax::DetectObject RequestBox(double x, double y, int w, int h) const;
  // Whether a state line is wanted: a queue is registered and the frame has a size.
  bool Reporting() const;
  // The state line of `box`, its centre as fractions of the frame.
  std::string StateLine(bool running, bool lost, const ax::DetectObject& box) const;
  // Puts the line into the registered queue, waiting for room until Close.
  void Report(const std::optional<std::string>& line);
  // Hands the regions on as the tracker layer's list.
  ax::Error HandOnRegions(std::vector<ax::RGN> regions);
  int LineWidth() const { return TrackerLineWidth(width_); }
  // Withdraws the registration (a waiting Report gives up), then ends the output.
  void Unlock() override;

  const int width_, height_;
  FpsCounter fps_;

 private:
  TrackingStream stream_;
};

// The base of the trackers that follow detections (ByteTracker, SimpleTracker): the tracking
// fields each keeps under its one lock, and what a request sets them to.
class DetectionTrackerNode : public TrackerNode {
 protected:
  using TrackerNode::TrackerNode;

  // A request: the box of RequestBox, running and choosing afresh, nothing lost. Lock held.
  void BeginRequest(double x, double y, int w, int h);

  std::mutex mu_;  // guards the fields below, and a node's own marked "under mu_"
  ax::DetectObject trackingBox_;
  bool running_ = false;
  bool selectTrackingObject_ = false;
  int selectTrackingObjectWait_ = 0;
  std::vector<ax::DetectObject> candidateTrackingObjects_;
  int lostCount_ = 0;
};

}  // namespace node
