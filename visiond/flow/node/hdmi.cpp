/*
 * Brings up one video-output layer and feeds it pictures of a fixed size. NewHdmi makes the pool
 * first, then runs the bring-up inside the layer-number set, and layer_ stays -1 until that has
 * succeeded. SendFrame compares sizes: a match goes straight to the channel, anything else passes
 * through a pool block. After Close, SendFrame and GetFrame answer the closed error.
 */
#include "visiond/flow/node/hdmi.h"

#include "common/align.h"
#include "visiond/ax/npu/npu.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/views.h"
#include "visiond/ax/vo/vo.h"
#include "visiond/flow/id_set.h"
#include "visiond/flow/undo.h"
#include "visiond/flow/vo_layer.h"

namespace node {
namespace {

constexpr int kPoolBlocks = 4;
constexpr int kChnCount = 1;

// Width and height of a frame: the video frame's own where the node frame leaves them out.
void SizeOf(const ax::NodeFrame& f, int* w, int* h) {
  *w = f.Width;
  *h = f.Height;
  // One missing side replaces both: 0 x 1080 around a 1920 x 1080 video frame gives 1920 x 1080.
  // Without a video frame the zero stays, so the size can't match a non-zero output.
  if ((*w == 0 || *h == 0) && f.Type == ax::NodeFrameVideo) {
    if (const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(f)) {
      *w = static_cast<int>(v->u32Width);
      *h = static_cast<int>(v->u32Height);
    }
  }
}

}  // namespace

Hdmi::Hdmi(int dev, int width, int height, int fps)
    : NodeBase("Hdmi", ax::AX_ID_VO), width_(width), height_(height), fps_(fps), dev_(dev) {}

Hdmi::~Hdmi() {
  // Still -1 when NewHdmi gave up; its error paths have cleaned up by then, so nothing is undone
  // twice.
  if (layer_ < 0) return;
  vo::DisableChn(layer_, chn_);
  vo::UnBindVideoLayer(layer_, dev_);
  vo::DisableVideoLayer(layer_);
  // The number goes back last, so no other node can take it while this layer is still being
  // switched off.
  VoLayerIds().Remove(layer_);
}

ax::Result<std::unique_ptr<Hdmi>> NewHdmi(int dev, int width, int height, int fps) {
  std::unique_ptr<Hdmi> n(new Hdmi(dev, width, height, fps));
  ax::PoolConfig pc;
  pc.Width = width;
  pc.WidthStride = common::LineStride(width);
  pc.Height = height;
  pc.BlkCnt = kPoolBlocks;
  pc.PixelFmt = ax::AX_FORMAT_YUV420_SEMIPLANAR;
  ax::Result<int> poolId = pool::CreatePool(pc);
  if (!poolId.ok()) return poolId.error();
  n->poolId_ = *poolId;
  ax::Result<int> layer = VoLayerIds().Take([&](int l) -> ax::Error {
    // A failed bring-up is taken back, so the layer number it leaves free is usable again.
    UndoStack undo;
    if (ax::Error err = vo::SetPubAttr(dev, width, height, fps)) return err;
    if (ax::Error err = vo::Enable(dev)) return err;
    undo.Push([dev] { vo::Disable(dev); });
    if (ax::Error err = vo::SetVideoLayerAttr(l, width, height, kChnCount)) return err;
    if (ax::Error err = vo::EnableVideoLayer(l)) return err;
    undo.Push([l] { vo::DisableVideoLayer(l); });
    if (ax::Error err = vo::BindVideoLayer(l, dev)) return err;
    undo.Push([l, dev] { vo::UnBindVideoLayer(l, dev); });
    if (ax::Error err = vo::SetChnAttr(l, n->chn_, 0, 0, width, height)) return err;
    if (ax::Error err = vo::EnableChn(l, n->chn_)) return err;
    // Every step held, so the undo steps are dropped; otherwise leaving the lambda would switch
    // the new output off again.
    undo.Dismiss();
    return {};
  });
  if (!layer.ok()) {
    // The lambda takes back only the output steps; the pool was made before it and is given up
    // here.
    pool::MarkDestroyPool(n->poolId_);
    return layer.error();
  }
  n->layer_ = *layer;
  return n;
}

ax::Error Hdmi::SendFrame(const ax::NodeFrame& frame) {
  if (Closed()) return ClosedError();
  int w = 0, h = 0;
  SizeOf(frame, &w, &h);
  if (w == width_ && h == height_) return vo::SendFrame(layer_, chn_, frame);

  ax::Result<ax::NodeFrame> out = pool::GetVideoFrame(width_, height_, ax::AX_FORMAT_YUV420_SEMIPLANAR, poolId_);
  if (!out.ok()) return out.error();
  out->Width = width_;
  out->Height = height_;
  out->Format = ax::AX_FORMAT_YUV420_SEMIPLANAR;
  ax::Error err = npu::Scale(frame, *out, /*keepAspect=*/false);
  // Sent only if the scaling succeeded, so an unfinished picture is never shown; the block is
  // released either way.
  if (!err) err = vo::SendFrame(layer_, chn_, *out);
  // The channel holds its own reference to a block it shows.
  pool::ReleaseBlock(out->Blk);
  return err;
}

FrameResult Hdmi::GetFrame(Node*) {
  if (Closed()) return ClosedError();
  return LayerPicture(layer_);
}

ax::Error Hdmi::ReleaseFrame(const ax::NodeFrame& frame) { return ReleaseLayerPicture(Label(), layer_, frame); }

}  // namespace node
