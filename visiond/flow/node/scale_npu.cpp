#include "visiond/flow/node/scale_npu.h"

#include "common/log.h"
#include "visiond/ax/npu/npu.h"
#include "visiond/ax/pool/pool.h"

namespace node {
namespace {

constexpr int kCommonPools = -1;

}  // namespace

ScaleNpu::ScaleNpu(int width, int height, bool letterBox)
    : WithBase("ScaleNpu", ax::AX_ID_MIN), width_(width), height_(height), letterBox_(letterBox) {}

ScaleNpu::~ScaleNpu() { frameCh_.Close(); }

FrameResult ScaleNpu::GetFrame(Node*) {
  std::optional<ax::NodeFrame> f = frameCh_.Recv();
  if (!f) return ax::Error("[ScaleNpu] closed");
  return std::move(*f);
}

ax::Error ScaleNpu::ReleaseFrame(const ax::NodeFrame& frame) { return pool::ReleaseBlock(frame.Blk); }

ax::Error ScaleNpu::SendFrame(const ax::NodeFrame& frame) {
  ax::Result<ax::NodeFrame> out = pool::GetVideoFrame(width_, height_, frame.Format, kCommonPools);
  if (!out.ok()) return out.error();
  out->Width = width_;
  out->Height = height_;
  out->Format = frame.Format;
  if (ax::Error err = npu::ScaleSplit(frame, *out, letterBox_)) {
    LOGF("[ScaleNpu] %s", err.c_str());
    pool::ReleaseBlock(out->Blk);
    return err;
  }
  const ax::Blk blk = out->Blk;
  if (!frameCh_.Send(std::move(*out))) {
    pool::ReleaseBlock(blk);  // the node is going away: nobody will take it
    return ax::Error("[ScaleNpu] closed");
  }
  return {};
}

}  // namespace node
