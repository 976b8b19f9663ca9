// PipVo: picture-in-picture on a video-output layer used as a compositor (bound to no display):
// channel 0 shows the background input over the whole picture, channel 1 the foreground input
// in the sub rectangle (pip.h). Two feeder tasks move the inputs' frames into the channels,
// rescaled (aspect kept) on the NPU into the node's pools where their sizes differ; the sub
// feeder takes no frames while the mode hides the sub picture and sleeps until one shows it.
// GetFrame reads the composed picture.
//
// Thread-safe: SetMode (an API task), the feeders and GetFrame (the pump) meet under the node's
// one lock, which guards the assignment of the inputs, the geometry and the mode.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "visiond/flow/node/ivps.h"
#include "visiond/flow/node/pip.h"

namespace node {

class PipVo final : public PipNode {
 public:
  ~PipVo() override;

  // The composed picture (type 0), waiting until the layer has one.
  FrameResult GetFrame(Node* dst) override;
  ax::Error ReleaseFrame(const ax::NodeFrame& frame) override;
  ax::Error SetMode(int mode) override;

  int Layer() const { return layer_; }

 private:
  friend ax::Result<std::unique_ptr<PipVo>> NewPipVo(Ivps&, Ivps&);
  PipVo(Ivps& primary, Ivps& sub);
  // Stops the feeders and ends their waits on the two inputs (which feed only this node).
  void Unlock() override;
  void Start();

  void FeedPrimary(std::stop_token stop);
  void FeedSub(std::stop_token stop);
  // One pass of a feeder: a frame of `from`, rescaled to w x h from `poolId` where it differs,
  // to channel `chn` unless the mode changed meanwhile.
  ax::Error Feed(Ivps& from, int chn, uint64_t generation, int w, int h, int poolId, int poolBytes);

  int layer_ = -1;
  int primaryChn_ = 0;
  int subChn_ = 1;
  int primaryPoolId_ = -1;
  int subPoolId_ = -1;
  int subPoolBytes_ = 0;  // a block of the sub pool

  std::condition_variable_any modeCv_;  // the mode changed
  bool subTooLarge_ = false;            // the sub feeder's own

  std::jthread primaryFeeder_;
  std::jthread subFeeder_;  // last: the feeders end before the members they use go
};

// Background = primary, foreground = sub, mode 0; makes the pools (3 blocks each, of the
// composed and of the sub size), the layer (2 channels) and its channels, then starts the
// feeders. The layer number is taken only when every step succeeded.
ax::Result<std::unique_ptr<PipVo>> NewPipVo(Ivps& primary, Ivps& sub);

}  // namespace node
