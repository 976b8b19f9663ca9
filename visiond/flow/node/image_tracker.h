// The image tracker nodes: CmtTracker, FdsstTracker, KcfTracker, StapleTracker. One design:
// after a tracking request the node starts its library on the next frame of its own IVPS channel
// (the picture already at the tracker's size and format) and asks it for the box in every frame
// after; it emits the box scaled back to source-frame pixels as one green region, and, while a
// queue is registered and tracking runs, one tracking state line (centre as fractions of the
// frame; lost when the box is doubtful in that frame). Each frame the node judges whether the box
// still holds the target (target_judge.h); after the lost threshold's number of doubtful frames in
// a row it lets go: one line "false,true,x,y", an empty region list (the overlay clears and the
// gimbal-board node leaves tracking), then idle until the next StartTracking.
//
// Threads: SendFrame on the feeding link's task (every library call happens there), GetFrame on
// the draining link's, the tracking calls on API tasks. The box and flags are under one lock that
// is never held during a library call or a wait. A request made while a library call runs is
// kept: the call's result is stored only when no newer request came in meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "visiond/flow/node/target_judge.h"
#include "visiond/flow/node_base.h"
#include "visiond/flow/tracking_common.h"
#include "visiond/tracker/tracker.h"

namespace node {

class ImageTrackerNode : public TrackerNode {
 public:
  // Doubtful frames in a row after which the target is lost when the configured threshold is 0
  // or less (the configuration's default): a third of a second at 30 frames a second. On the
  // stand-in scene a vehicle in view followed by fDSST or Staple gives no doubtful frame at all.
  static constexpr int kDefaultLostFrames = 10;

  ~ImageTrackerNode() override;

  // x, y: the centre as fractions of the tracker frame; w, h: the size in tracker-frame pixels.
  ax::Error StartTracking(double x, double y, int w, int h) override;
  ax::Error StopTracking() override;
  // One tracking step on a kind-0 frame of the node's IVPS channel.
  ax::Error SendFrame(const ax::NodeFrame& frame) override;

 protected:
  // Which times a node logs with each running frame.
  struct Logs {
    bool startTime;
    bool updateTime;
  };
  // lostThreshold: doubtful frames in a row after which the target is lost (kDefaultLostFrames
  // when 0 or less).
  ImageTrackerNode(std::string label, std::unique_ptr<tracker::ImageTracker> binding, Logs logs, int srcWidth,
                   int srcHeight, int width, int height, int lostThreshold);

 private:
  const double ratioX_, ratioY_;
  const int lostFrames_;  // doubtful frames in a row that make the target lost
  const Logs logs_;
  std::unique_ptr<tracker::ImageTracker> tracker_;  // used by SendFrame only
  TargetJudge judge_;                               // used by SendFrame only
  int doubtful_ = 0;                                // used by SendFrame only

  std::mutex mu_;  // guards the fields below
  ax::DetectObject trackingBox_;
  bool running_ = false;
  bool selectTrackingObject_ = false;
  uint64_t generation_ = 0;  // counts StartTracking calls
};

// 256 x 144 YUV 4:2:0, the SDK frame record handed to the CMT library.
class CmtTracker final : public ImageTrackerNode {
 public:
  CmtTracker(int srcWidth, int srcHeight, int width, int height, int lostThreshold);
};

// Source size YUV 4:2:0, the luma plane handed to libscaletrack.
class FdsstTracker final : public ImageTrackerNode {
 public:
  FdsstTracker(int srcWidth, int srcHeight, int width, int height, int lostThreshold);
};

// 1280 x 720 packed B,G,R, the SDK frame record handed to the KCF library.
class KcfTracker final : public ImageTrackerNode {
 public:
  KcfTracker(int srcWidth, int srcHeight, int width, int height, int lostThreshold);
};

// 1280 x 720 packed B,G,R, the pixels handed to libblendtrack.
class StapleTracker final : public ImageTrackerNode {
 public:
  StapleTracker(int srcWidth, int srcHeight, int width, int height, int lostThreshold);
};

std::unique_ptr<CmtTracker> NewCmtTracker(int srcWidth, int srcHeight, int width, int height, int lostThreshold);
std::unique_ptr<FdsstTracker> NewFdsstTracker(int srcWidth, int srcHeight, int width, int height, int lostThreshold);
std::unique_ptr<KcfTracker> NewKcfTracker(int srcWidth, int srcHeight, int width, int height, int lostThreshold);
std::unique_ptr<StapleTracker> NewStapleTracker(int srcWidth, int srcHeight, int width, int height, int lostThreshold);

}  // namespace node
