// PipNpu: picture-in-picture on the NPU. A feeder task letterboxes every foreground frame into
// an NPU image of the sub size; GetFrame letterboxes the next background frame into a frame of
// the composed size (common pools) and, while the mode shows the sub picture, blends that image
// into the sub rectangle through a mask of 127, so it shows at about half opacity.
//
// Thread-safe: SetMode (an API task), the feeder and GetFrame (the pump) meet under the node's
// one lock, which guards the assignment of the inputs, the geometry, the mode and the two NPU
// images. SetMode makes the images of a new size before it takes the lock and frees the old
// ones only after the swap, so nobody ever holds a freed image and a failure changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "visiond/flow/node/ivps.h"
#include "visiond/flow/node/pip.h"

namespace node {

class PipNpu final : public PipNode {
 public:
  ~PipNpu() override;

  // One composed frame of width x height, NV12, from the common pools; ReleaseFrame returns it.
  FrameResult GetFrame(Node* dst) override;
  ax::Error ReleaseFrame(const ax::NodeFrame& frame) override;
  ax::Error SetMode(int mode) override;

 private:
  friend ax::Result<std::unique_ptr<PipNpu>> NewPipNpu(Ivps&, Ivps&);
  PipNpu(Ivps& primary, Ivps& sub);
  // Stops the feeder and ends the waits on the two inputs (which feed only this node).
  void Unlock() override;
  void FeedSub(std::stop_token stop);

  struct Images {
    ax::NodeFrame sub;   // kind 3, NV12 of the sub size: the latest sub picture
    ax::NodeFrame mask;  // kind 3, one byte a pixel, every one 127
  };
  static ax::Result<Images> MakeImages(const SubRect& s);
  static void FreeImages(const Images& images);

  std::mutex setMu_;  // one SetMode at a time
  Images images_;     // under mu_

  std::jthread subFeeder_;  // last: the feeder ends before the members it uses go
};

// Background = primary, foreground = sub, mode 0; makes the two images and starts the feeder.
ax::Result<std::unique_ptr<PipNpu>> NewPipNpu(Ivps& primary, Ivps& sub);

}  // namespace node
