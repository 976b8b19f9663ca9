// ScaleNpu: a software node that scales each frame it is sent on the NPU into a frame of a
// fixed size from the common pools and hands it on to the link behind it (hand_over_output.h).
// Thread-safe.
#pragma once

#include "visiond/flow/node/hand_over_output.h"

namespace node {

class ScaleNpu final : public HandOverOutput {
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
