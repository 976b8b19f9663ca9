// The output side of the software converters (ScaleNpu, CSC): each converted frame, on a pool
// block, is handed to the link behind the node through a hand-over point without buffer, so the
// converter holds one frame in flight at most; the consumer gives the frame back with
// ReleaseFrame, which returns the block to its pool. Thread-safe.
#pragma once

#include "visiond/flow/chan.h"
#include "visiond/flow/node/base.h"
#include "visiond/flow/node/node.h"

namespace node {

class HandOverOutput : public WithBase<Node> {
 public:
  ~HandOverOutput() override;  // a waiting sender gives its frame back, a waiting GetFrame ends

  int GetChnId() const override { return 0; }
  int GetGrpId() const override { return 0; }
  FrameResult GetFrame(Node* dst) override;  // the next converted frame; never fails while the node lives
  ax::Error ReleaseFrame(const ax::NodeFrame& frame) override;
  void Destory() {}

 protected:
  using WithBase::WithBase;
  // Hands the frame on, waiting until it is taken; when it cannot be, its block goes back.
  ax::Error HandOn(ax::NodeFrame frame);

 private:
  flow::Chan<ax::NodeFrame> frameCh_{0};
};

}  // namespace node
