/*
 * Takes a block of the node's size from the common pools, has the NPU fill it from the incoming
 * picture and passes it on; an error at any step goes back to the sender.
 */
#include "visiond/flow/node/scale_npu.h"

#include "common/log.h"
#include "visiond/ax/npu/npu.h"
#include "visiond/ax/pool/pool.h"

namespace node {
namespace {

constexpr int kCommonPools = -1;

}  // namespace

ScaleNpu::ScaleNpu(int width, int height, bool letterBox)
    : PassThroughNode("ScaleNpu", ax::AX_ID_MIN, 0), width_(width), height_(height), letterBox_(letterBox) {}

ax::Error ScaleNpu::SendFrame(const ax::NodeFrame& frame) {
  ax::Result<ax::NodeFrame> out = pool::GetVideoFrame(width_, height_, frame.Format, kCommonPools);
  if (!out.ok()) return out.error();
  out->Width = width_;
  out->Height = height_;
  out->Format = frame.Format;
  if (ax::Error err = npu::ScaleSplit(frame, *out, letterBox_)) {
    LOGF("[ScaleNpu] %s", err.c_str());
    // The block has not been handed on yet, so it is returned here, or each failed scaling would
    // keep one.
    pool::ReleaseBlock(out->Blk);
    return err;
  }
  return HandOn(std::move(*out));
}

}  // namespace node
