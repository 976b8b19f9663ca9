#include "visiond/flow/node/pip_npu.h"

#include <cstring>
#include <string>

#include "common/log.h"
#include "common/log_throttle.h"
#include "visiond/ax/npu/npu.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/views.h"
#include "visiond/flow/pace.h"

namespace node {
namespace {

// The sub picture is blended in the modes that show it by name (0 and 2); any other mode value
// keeps the assignment but blends nothing.
bool BlendsSub(int mode) { return mode == 0 || mode == 2; }

constexpr int kCommonPools = -1;
constexpr uint8_t kHalfOpacity = 127;
constexpr ax::AX_IMG_FORMAT_E kNv12 = ax::AX_FORMAT_YUV420_SEMIPLANAR;

}  // namespace

PipNpu::PipNpu(Ivps& primary, Ivps& sub) : PipNode("PipNpu", primary, sub) {}

PipNpu::~PipNpu() {
  Close();
  if (subFeeder_.joinable()) subFeeder_.join();
  FreeImages(images_);
}

ax::Result<PipNpu::Images> PipNpu::MakeImages(const SubRect& s) {
  ax::Result<ax::NodeFrame> sub = npu::GenCvImage(s.width, s.height, kNv12);
  if (!sub.ok()) return sub.error();
  ax::Result<ax::NodeFrame> mask = npu::GenCvMask(s.width, s.height, kHalfOpacity);
  if (!mask.ok()) {
    npu::FreeCvImage(*sys::NpuImageOf(*sub));
    return mask.error();
  }
  // Black until the feeder's first picture: the memory comes uncleared.
  const AX_NPU_CV_Image* img = sys::NpuImageOf(*sub);
  const size_t luma = static_cast<size_t>(s.width) * s.height;
  auto* p = static_cast<uint8_t*>(img->pVir);
  std::memset(p, 16, luma);
  std::memset(p + luma, 128, luma / 2);
  return Images{*sub, *mask};
}

void PipNpu::FreeImages(const Images& images) {
  if (const AX_NPU_CV_Image* i = sys::NpuImageOf(images.sub)) npu::FreeCvImage(*i);
  if (const AX_NPU_CV_Image* i = sys::NpuImageOf(images.mask)) npu::FreeCvImage(*i);
}

ax::Result<std::unique_ptr<PipNpu>> NewPipNpu(Ivps& primary, Ivps& sub) {
  std::unique_ptr<PipNpu> n(new PipNpu(primary, sub));
  ax::Result<PipNpu::Images> images = PipNpu::MakeImages(n->sub_);
  if (!images.ok()) return images.error();
  n->images_ = *images;
  n->subFeeder_ = std::jthread([p = n.get()](std::stop_token stop) { p->FeedSub(stop); });
  return n;
}

void PipNpu::Unlock() {
  subFeeder_.request_stop();
  primaryIvpsNode_->Close();
  subIvpsNode_->Close();
}

void PipNpu::FeedSub(std::stop_token stop) {
  common::LogThrottle throttle;
  while (!stop.stop_requested()) {
    const auto [from, generation] = AssignedInput(/*background=*/false);
    FrameResult got = from->GetFrame(nullptr);
    if (!got.frame) {
      // Retried at once: the input paces a failing wait itself, save when it was closed.
      if (from->Closed()) Sleep(flow::kFailFastPause);
      continue;
    }
    ax::Error err = got.err;
    if (!err) {
      std::lock_guard lock(mu_);
      // A frame of the input assigned before a mode change is of no use to the new image.
      if (generation == generation_) err = npu::GenLetterBox(*got.frame, images_.sub);
    }
    from->ReleaseFrame(*got.frame);
    if (stop.stop_requested()) return;
    for (const std::string& line : err ? throttle.Failed(err.str()) : throttle.Passed()) {
      LOGF("[PipNpu] %s", line.c_str());
    }
  }
}

FrameResult PipNpu::GetFrame(Node*) {
  if (Closed()) return ClosedError();
  Ivps* from;
  {
    std::lock_guard lock(mu_);
    from = backgroundIvpsNode_;
  }
  FrameResult got = from->GetFrame(nullptr);
  if (!got.frame) return got.err;
  const ax::NodeFrame in = *got.frame;
  if (got.err) {
    from->ReleaseFrame(in);
    return got.err;
  }
  ax::Result<ax::NodeFrame> out = pool::GetVideoFrame(width_, height_, kNv12, kCommonPools);
  if (!out.ok()) {
    from->ReleaseFrame(in);
    return out.error();
  }
  out->Width = width_;
  out->Height = height_;
  out->Format = kNv12;
  out->Size = static_cast<int>(pool::ImageSize(width_, height_, kNv12));
  out->PTS = in.PTS;
  ax::Error err = npu::GenLetterBox(in, *out);
  if (!err) {
    std::lock_guard lock(mu_);
    if (BlendsSub(mode_)) {
      err = npu::Overlay2(*out, *sys::NpuImageOf(images_.sub), *sys::NpuImageOf(images_.mask), sub_.x, sub_.y);
    }
  }
  from->ReleaseFrame(in);
  if (err) {
    pool::ReleaseBlock(out->Blk);
    return err;
  }
  return std::move(*out);
}

ax::Error PipNpu::ReleaseFrame(const ax::NodeFrame& frame) { return GiveBack(frame); }

ax::Error PipNpu::SetMode(int mode) {
  std::lock_guard set(setMu_);
  bool subInBackground;
  {
    std::lock_guard lock(mu_);
    if (mode == mode_) return {};
    subInBackground = SubInBackground(mode, backgroundIvpsNode_ == subIvpsNode_);
  }
  Ivps* background = subInBackground ? subIvpsNode_ : primaryIvpsNode_;
  Ivps* foreground = subInBackground ? primaryIvpsNode_ : subIvpsNode_;
  const SubRect s = SubGeometry(width_, foreground->SrcWidth(), foreground->SrcHeight());
  // The new images first: a failure leaves the node as it was, its images in use.
  ax::Result<Images> made = MakeImages(s);
  if (!made.ok()) return made.error();
  Images old;
  {
    std::lock_guard lock(mu_);
    mode_ = mode;
    backgroundIvpsNode_ = background;
    foregroundIvpsNode_ = foreground;
    sub_ = s;
    ++generation_;
    old = images_;
    images_ = *made;
  }
  // Every use of an image is under the lock, and these are no longer reachable.
  FreeImages(old);
  return {};
}

}  // namespace node
