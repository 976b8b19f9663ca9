// ScaleNpu: a software node that scales each frame it is sent on the NPU into a frame of a
// fixed size from the common pools and hands it on to the link behind it, waiting until it is
// taken, so it holds one frame in flight at most; ReleaseFrame returns the block to its pool.
// Thread-safe.
#pragma once

#include "visiond/flow/node_base.h"

namespace node {

class ScaleNpu final : public PassThroughNode<> {
 public:
  ScaleNpu(int width, int height, bool letterBox);

  // Scales an NV12 picture in a Cmm buffer (kind 10) into a new frame of the node's size, with
  // borders when letterBox is set, and waits until it is taken. A failed scaling is logged.
  ax::Error SendFrame(const ax::NodeFrame& frame) override;

 private:
  int width_;
  int height_;
  bool letterBox_;
};

}  // namespace node
