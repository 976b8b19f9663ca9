/*
 * Converts each sent frame on the NPU into a block of the node's own pool and hands it to the link
 * behind. NewCSC makes the pool before the node; SendFrame borrows a block, fills it and passes it
 * on.
 */
#include "visiond/flow/node/csc.h"

#include "common/align.h"
#include "visiond/ax/npu/npu.h"
#include "visiond/ax/pool/pool.h"

namespace node {
namespace {

constexpr int kPoolBlocks = 3;

}  // namespace

CSC::CSC(int width, int height, ax::AX_IMG_FORMAT_E format, int poolId)
    : PassThroughNode("CSC", ax::AX_ID_MIN, 0), width_(width), height_(height), imageFormat_(format), poolId_(poolId) {}

ax::Result<std::unique_ptr<CSC>> NewCSC(int width, int height, ax::AX_IMG_FORMAT_E format) {
  ax::PoolConfig pool{.Width = width,
                      .WidthStride = common::LineStride(width),
                      .Height = height,
                      .BlkCnt = kPoolBlocks,
                      .PixelFmt = ax::AX_FORMAT_YUV420_SEMIPLANAR};
  ax::Result<int> id = pool::CreatePool(pool);
  if (!id.ok()) return id.error();
  return std::unique_ptr<CSC>(new CSC(width, height, format, *id));
}

ax::Error CSC::SendFrame(const ax::NodeFrame& frame) {
  ax::Result<ax::NodeFrame> out = pool::GetVideoFrame(width_, height_, imageFormat_, poolId_);
  if (!out.ok()) return out.error();
  out->Width = width_;
  out->Height = height_;
  out->Format = imageFormat_;
  if (ax::Error err = npu::CSC(frame, *out)) {  // no log line: its caller logs
    // HandOn has not seen the frame yet, so the block must go back here, or each failed conversion
    // would cost the pool one of its three.
    pool::ReleaseBlock(out->Blk);
    return err;
  }
  return HandOn(std::move(*out));
}

}  // namespace node
