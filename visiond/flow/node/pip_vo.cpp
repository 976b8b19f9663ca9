/*
 * Composes the two inputs on a video layer with one channel for the background and one for the sub
 * picture. Two feeder threads each take frames from the input now assigned to their channel, scale
 * them when the size differs and send them; GetFrame reads the composed picture back from the
 * layer. SetMode swaps the inputs and sets up the channels again under mu_, raising generation_ so
 * that a frame taken before the change is dropped rather than sent. The layer must be up before
 * the feeders start, and they must have ended before it is switched off.
 */
#include "visiond/flow/node/pip_vo.h"

#include <string>
#include <utility>

#include "common/align.h"
#include "common/log.h"
#include "common/log_throttle.h"
#include "visiond/ax/npu/npu.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/vo/vo.h"
#include "visiond/flow/id_set.h"
#include "visiond/flow/pace.h"
#include "visiond/flow/undo.h"
#include "visiond/flow/vo_layer.h"

namespace node {
namespace {

constexpr int kPoolBlocks = 3;
constexpr int kChnCount = 2;
constexpr ax::AX_IMG_FORMAT_E kNv12 = ax::AX_FORMAT_YUV420_SEMIPLANAR;

ax::Result<int> Nv12Pool(int width, int height, int* blockBytes) {
  ax::PoolConfig pc;
  pc.Width = width;
  pc.WidthStride = common::LineStride(width);
  pc.Height = height;
  pc.BlkCnt = kPoolBlocks;
  pc.PixelFmt = kNv12;
  ax::Result<int> id = pool::CreatePool(pc);
  // Read only after CreatePool, because nothing here sets BlkSize itself.
  if (blockBytes) *blockBytes = pc.BlkSize;
  return id;
}

void Report(common::LogThrottle& throttle, const ax::Error& err) {
  for (const std::string& line : err ? throttle.Failed(err.str()) : throttle.Passed()) {
    LOGF("[PipVo] %s", line.c_str());
  }
}

}  // namespace

PipVo::PipVo(Ivps& primary, Ivps& sub) : PipNode("PipVo", primary, sub) {}

PipVo::~PipVo() {
  Close();
  // Both feeders send to layer_, so they are joined before its channels are disabled. Neither is
  // joinable if the bring-up failed before Start.
  if (primaryFeeder_.joinable()) primaryFeeder_.join();
  if (subFeeder_.joinable()) subFeeder_.join();
  // Only tests take the node down: the layer is switched off and its number is free again.
  if (layer_ >= 0) {
    vo::DisableChn(layer_, subChn_);
    vo::DisableChn(layer_, primaryChn_);
    vo::DisableVideoLayer(layer_);
    VoLayerIds().Remove(layer_);
  }
}

ax::Result<std::unique_ptr<PipVo>> NewPipVo(Ivps& primary, Ivps& sub) {
  std::unique_ptr<PipVo> n(new PipVo(primary, sub));
  ax::Result<int> layer = VoLayerIds().Take([&](int l) -> ax::Error {
    ax::Result<int> primaryPool = Nv12Pool(n->width_, n->height_, nullptr);
    if (!primaryPool.ok()) return primaryPool.error();
    n->primaryPoolId_ = *primaryPool;
    // Sized for mode 0, with the sub input in front; the byte count kept here is what Feed checks
    // later sizes against.
    ax::Result<int> subPool = Nv12Pool(n->sub_.width, n->sub_.height, &n->subPoolBytes_);
    if (!subPool.ok()) return subPool.error();
    n->subPoolId_ = *subPool;
    // A failed bring-up is taken back, so the layer number it leaves free is usable again.
    UndoStack undo;
    if (ax::Error err = vo::SetVideoLayerAttr(l, n->width_, n->height_, kChnCount)) return err;
    if (ax::Error err = vo::EnableVideoLayer(l)) return err;
    undo.Push([l] { vo::DisableVideoLayer(l); });
    if (ax::Error err = vo::SetChnAttr(l, n->primaryChn_, 0, 0, n->width_, n->height_)) return err;
    if (ax::Error err = vo::EnableChn(l, n->primaryChn_)) return err;
    const SubRect& s = n->sub_;
    if (ax::Error err = vo::SetChnAttr(l, n->subChn_, s.x, s.y, s.width, s.height)) return err;
    if (ax::Error err = vo::EnableChn(l, n->subChn_)) return err;
    undo.Dismiss();
    return {};
  });
  if (!layer.ok()) {
    if (n->primaryPoolId_ >= 0) pool::MarkDestroyPool(n->primaryPoolId_);
    if (n->subPoolId_ >= 0) pool::MarkDestroyPool(n->subPoolId_);
    return layer.error();
  }
  // Set before Start, since the feeders use layer_ from their first frame.
  n->layer_ = *layer;
  n->Start();
  return n;
}

void PipVo::Start() {
  primaryFeeder_ = std::jthread([this](std::stop_token stop) { FeedPrimary(stop); });
  subFeeder_ = std::jthread([this](std::stop_token stop) { FeedSub(stop); });
}

// The stop is requested before the inputs are closed, so a feeder whose wait ends through the
// close finds the request and returns without logging an error.
void PipVo::Unlock() {
  primaryFeeder_.request_stop();
  subFeeder_.request_stop();
  {
    std::lock_guard lock(mu_);  // a feeder between its check and its wait sees the request
  }
  modeCv_.notify_all();
  primaryIvpsNode_->Close();
  subIvpsNode_->Close();
}

// Moves one frame from an input to a channel. A poolBytes of 0, as the primary feeder passes,
// skips the size check and leaves subTooLarge_ alone, so only the sub feeder's thread touches that
// flag and it needs no lock.
ax::Error PipVo::Feed(Ivps& from, int chn, uint64_t generation, int w, int h, int poolId, int poolBytes) {
  FrameResult got = from.GetFrame(nullptr);
  if (!got.frame) return got.err;
  const ax::NodeFrame in = *got.frame;
  ax::Error err = got.err;
  std::optional<ax::NodeFrame> scaled;
  if (!err && (in.Width != w || in.Height != h)) {
    // With a 640x512 primary and a 1920x1080 sub input the pool is made for 256x144, but mode 2
    // wants 256x204. Dropping the frame counts as success, so the throttle does not report it as
    // well.
    if (poolBytes > 0 && pool::ImageSize(w, h, kNv12) > static_cast<uint32_t>(poolBytes)) {
      // Sized for the sub picture at construction; a later larger one is not shown.
      if (!subTooLarge_) {
        LOGF("[PipVo] sub picture %dx%d is larger than the sub pool's blocks: not shown until it fits", w, h);
        subTooLarge_ = true;
      }
      from.ReleaseFrame(in);
      return {};
    }
    ax::Result<ax::NodeFrame> out = pool::GetVideoFrame(w, h, kNv12, poolId);
    if (!out.ok()) {
      // No early return here: the input frame still has to be released below.
      err = out.error();
    } else {
      out->Width = w;
      out->Height = h;
      out->Format = kNv12;
      // Recorded before scaling, so the block is released even when Scale fails.
      scaled = *out;
      err = npu::Scale(in, *scaled, /*keepAspect=*/true);
    }
  }
  if (poolBytes > 0 && subTooLarge_ && !err) {
    LOGF("[PipVo] sub picture %dx%d fits the sub pool again: shown", w, h);
    subTooLarge_ = false;
  }
  if (!err) {
    // Held across both the check and the send, so SetMode cannot reconfigure the channel between
    // them.
    std::lock_guard lock(mu_);
    // A mode change meanwhile may have given the channel another input or size.
    if (generation == generation_) err = vo::SendFrame(layer_, chn, scaled ? *scaled : in);
  }
  if (scaled) pool::ReleaseBlock(scaled->Blk);  // the channel holds its own reference
  from.ReleaseFrame(in);
  return err;
}

void PipVo::FeedPrimary(std::stop_token stop) {
  common::LogThrottle throttle;
  while (!stop.stop_requested()) {
    const auto [from, generation] = AssignedInput(/*background=*/true);
    ax::Error err = Feed(*from, primaryChn_, generation, width_, height_, primaryPoolId_, 0);
    // Checked before reporting, so an error caused by shutting down is not logged.
    if (stop.stop_requested()) return;
    Report(throttle, err);
    // A closed input fails at once, and without the pause this loop would spin.
    if (err && from->Closed()) Sleep(flow::kFailFastPause);
  }
}

void PipVo::FeedSub(std::stop_token stop) {
  common::LogThrottle throttle;
  while (!stop.stop_requested()) {
    Ivps* from;
    uint64_t generation;
    SubRect s;
    {
      std::unique_lock lock(mu_);
      // Hidden: no frames taken, no polling; SetMode and Close wake the wait.
      if (!modeCv_.wait(lock, stop, [&] { return !HidesSub(mode_); })) return;
      // Copied under the same lock as the wait, so input, count and size belong to one mode.
      from = foregroundIvpsNode_;
      generation = generation_;
      s = sub_;
    }
    ax::Error err = Feed(*from, subChn_, generation, s.width, s.height, subPoolId_, subPoolBytes_);
    if (stop.stop_requested()) return;
    Report(throttle, err);
    if (err && from->Closed()) Sleep(flow::kFailFastPause);
  }
}

// Holds mu_ throughout, so no feeder sends while the channels are being changed. Setting the
// current mode again returns early and does not raise the count.
ax::Error PipVo::SetMode(int mode) {
  std::lock_guard lock(mu_);
  if (mode == mode_) return {};
  mode_ = mode;
  // Judged from the assignment before the swap: going from 3 to 5 keeps the sub input behind, from
  // 1 to 5 the primary.
  if (SubInBackground(mode, backgroundIvpsNode_ == subIvpsNode_)) {
    backgroundIvpsNode_ = subIvpsNode_;
    foregroundIvpsNode_ = primaryIvpsNode_;
  } else {
    backgroundIvpsNode_ = primaryIvpsNode_;
    foregroundIvpsNode_ = subIvpsNode_;
  }
  sub_ = SubGeometry(width_, foregroundIvpsNode_->SrcWidth(), foregroundIvpsNode_->SrcHeight());
  ++generation_;
  // Wakes a sub feeder waiting in a hidden mode; it goes on only once this method has let go of
  // the lock.
  modeCv_.notify_all();
  if (ax::Error err = vo::DisableChn(layer_, primaryChn_)) return err;
  if (ax::Error err = vo::DisableChn(layer_, subChn_)) return err;
  if (ax::Error err = vo::SetChnAttr(layer_, primaryChn_, 0, 0, width_, height_)) return err;
  if (ax::Error err = vo::EnableChn(layer_, primaryChn_)) return err;
  if (ax::Error err = vo::SetChnAttr(layer_, subChn_, sub_.x, sub_.y, sub_.width, sub_.height)) return err;
  if (ax::Error err = vo::EnableChn(layer_, subChn_)) return err;
  // The sub channel has just been enabled with its new rectangle, so modes 1 and 3 have to switch
  // it off again.
  if (HidesSub(mode)) return vo::DisableChn(layer_, subChn_);
  return {};
}

// Does not take mu_, so waiting for a picture here does not hold up SetMode or the feeders.
FrameResult PipVo::GetFrame(Node*) {
  if (Closed()) return ClosedError();
  return LayerPicture(layer_);
}

ax::Error PipVo::ReleaseFrame(const ax::NodeFrame& frame) { return ReleaseLayerPicture(Label(), layer_, frame); }

}  // namespace node
