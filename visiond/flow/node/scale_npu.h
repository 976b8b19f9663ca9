// ScaleNpu: a software node that scales each frame it is sent on the NPU into a frame of a
// fixed size from the common pools, and hands it on to the link behind it. Its SendFrame waits
// until that link has taken the frame, so one frame at most is in flight. Thread-safe.
#pragma once

#include "visiond/flow/chan.h"
#include "visiond/flow/node/base.h"
#include "visiond/flow/node/node.h"

namespace node {

class ScaleNpu final : public WithBase<Node> {
 public:
  ScaleNpu(int width, int height, bool letterBox);
  ~ScaleNpu() override;  // ends a waiting SendFrame and GetFrame

  int GetChnId() const override { return 0; }
  int GetGrpId() const override { return 0; }
  // The next scaled frame (kind 0 on a pool block); the consumer gives it back with ReleaseFrame.
  FrameResult GetFrame(Node* dst) override;
  ax::Error ReleaseFrame(const ax::NodeFrame& frame) override;
  // Scales an NV12 picture in a Cmm buffer (kind 10) into a new frame of the node's size, with
  // borders when letterBox is set, and waits until it is taken.
  ax::Error SendFrame(const ax::NodeFrame& frame) override;
  void Destory() {}

 private:
  int width_;
  int height_;
  bool letterBox_;
  flow::Chan<ax::NodeFrame> frameCh_{0};
};

}  // namespace node
