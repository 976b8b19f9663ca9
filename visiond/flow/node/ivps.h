// Ivps: one IVPS group with one output channel (channel 0): the stage that scales, converts,
// crops and overlays frames in the SDK. Frames reach it by a hardware link or SendFrame and
// leave it by a hardware link or GetFrame. Thread-safe as the SDK is (it serialises the frame
// calls); ConfigFilter calls on one node must not overlap (the callers make them one at a time).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "visiond/ax/ivps/ivps.h"
#include "visiond/flow/node_base.h"

namespace node {

class Ivps final : public NodeBase<> {
 public:
  int GetGrpId() const override { return grp_; }
  // GetFrameTimeout(-1).
  FrameResult GetFrame(Node* dst) override;
  ax::Error ReleaseFrame(const ax::NodeFrame& frame) override;
  ax::Error SendFrame(const ax::NodeFrame& frame) override;  // waits while the group's input is full

  // A kind-0 frame of output channel 0 within timeoutMs (-1 without limit), with Width, Height,
  // Size and Format as the group reports them. Without limit, a group that fails at once is not
  // asked again before the fail-fast pause (flow/pace.h).
  FrameResult GetFrameTimeout(int timeoutMs);
  ax::Error ConfigFilter(int filter, const std::string& keyword, const std::vector<ivps::FilterArg>& args = {});
  // Disables the channel, stops and destroys the group (the first error is returned), gives the
  // group number back and marks the pool for destruction.
  ax::Error Destory();

  int SrcWidth() const { return srcWidth_; }
  int SrcHeight() const { return srcHeight_; }
  ax::AX_IMG_FORMAT_E SrcImgFormat() const { return srcFormat_; }
  int PoolId() const { return poolId_; }

 private:
  friend ax::Result<std::unique_ptr<Ivps>> NewIvps(int, int, ax::AX_IMG_FORMAT_E, int, int);
  Ivps(int width, int height, ax::AX_IMG_FORMAT_E format, int poolId);
  // Stops the group, which ends waiting frame calls; Destory can still take it down.
  void Unlock() override;

  int srcWidth_;
  int srcHeight_;
  ax::AX_IMG_FORMAT_E srcFormat_;
  int grp_ = -1;  // the IVPS group ("ivpsChn")
  int poolId_;    // output frames' pool; negative for none
  bool destroyed_ = false;
};

// Creates the group under the lowest free IVPS group number, sets its default pipeline (one
// output channel of `fifoDepth` frames from `poolId`, filters off), starts it and enables
// channel 0; a failing step undoes the earlier ones in reverse order.
ax::Result<std::unique_ptr<Ivps>> NewIvps(int width, int height, ax::AX_IMG_FORMAT_E format, int fifoDepth, int poolId);

}  // namespace node
