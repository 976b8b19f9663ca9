// Hdmi: the HDMI output, video-output device 0 with one layer of one channel showing the
// pictures it is sent. Frames of the output size go to the channel as they are; any other size
// is first stretched on the NPU into a frame of the node's own pool. Thread-safe for one
// sender; GetFrame reads the layer's composed picture back (nothing in a pipeline reads it).
#pragma once

#include <memory>

#include "visiond/flow/node_base.h"

namespace node {

class Hdmi final : public NodeBase<> {
 public:
  ~Hdmi() override;  // tests only: the layer goes off and its number is free again
  int GetGrpId() const override { return layer_; }
  int GetChnId() const override { return chn_; }
  // The layer's next composed picture (type 0), waiting until there is one.
  FrameResult GetFrame(Node* dst) override;
  ax::Error ReleaseFrame(const ax::NodeFrame& frame) override;
  ax::Error SendFrame(const ax::NodeFrame& frame) override;

  int Width() const { return width_; }
  int Height() const { return height_; }
  int Fps() const { return fps_; }
  int PoolId() const { return poolId_; }

 private:
  friend ax::Result<std::unique_ptr<Hdmi>> NewHdmi(int, int, int, int);
  Hdmi(int dev, int width, int height, int fps);

  int width_;
  int height_;
  int fps_;
  int dev_;
  int layer_ = -1;
  int chn_ = 0;
  int poolId_ = -1;  // 4 NV12 blocks of the output size, for rescaled frames
};

// Makes the pool and brings the output up in the device's order: device attribute, device,
// layer attribute (one channel), layer, binding to the device, channel 0 over the whole
// picture. The layer number is taken only when every step succeeded; the first error is
// answered.
ax::Result<std::unique_ptr<Hdmi>> NewHdmi(int dev, int width, int height, int fps);

}  // namespace node
