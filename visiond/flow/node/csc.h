// CSC: a software node that converts each frame it is sent into the node's pixel format on the
// NPU, into a frame of its own pool, and hands it on to the link behind it, waiting until it is
// taken; ReleaseFrame returns the block to the node's pool. Thread-safe.
#pragma once

#include <memory>

#include "visiond/flow/node_base.h"

namespace node {

class CSC final : public PassThroughNode<> {
 public:
  // Converts the frame (kinds 0, 3, 10) and waits until the result is taken.
  ax::Error SendFrame(const ax::NodeFrame& frame) override;

  int PoolId() const { return poolId_; }

 private:
  friend ax::Result<std::unique_ptr<CSC>> NewCSC(int, int, ax::AX_IMG_FORMAT_E);
  CSC(int width, int height, ax::AX_IMG_FORMAT_E format, int poolId);

  int width_;
  int height_;
  ax::AX_IMG_FORMAT_E imageFormat_;
  int poolId_;
};

// Makes the node's pool first (3 NV12 blocks of width x height); its failure is returned.
ax::Result<std::unique_ptr<CSC>> NewCSC(int width, int height, ax::AX_IMG_FORMAT_E format);

}  // namespace node
