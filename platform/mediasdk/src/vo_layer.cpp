/*
 * Composes the pictures of a layer's channels into one NV12 picture at a fixed rate. Pictures come
 * in through Send, from the program or from a router binding by way of Input::Offer, and wait in
 * the channel's queue; the worker thread in Run calls Compose, which draws the newest of them and
 * queues the result in output_ for GetFrame. Settings and queues are shared under mu_, while
 * drawing is done outside it. The layer's attributes must be set before a channel's, a channel's
 * before it is enabled, and the layer's also before Enable starts the thread.
 */
#include "vo_layer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/align.h"
#include "memory.h"
#include "settings.h"

namespace mediasdk::vo {
namespace {

constexpr uint32_t kMaxSidePixels = 8192;
constexpr uint32_t kMaxFrameRate = 120;
constexpr uint32_t kStrideAlign = 16;
constexpr uint32_t kSpareBlocks = 3;  // one composing, one handed out, one waiting

AX_S32 Status(AX_ERR_CODE_E code) { return Err(AX_ID_VO, code); }

// Rounds a row up to 16 bytes: a width of 1080 gives 1088, and 1920 stays 1920.
uint32_t StrideOf(uint32_t w) { return common::AlignUp(w, kStrideAlign); }
// A depth of 0 counts as 1, so a queue has room for at least one picture.
size_t Depth(uint32_t d) { return d == 0 ? 1 : d; }

// Writes the picture to the dump directory, with the count padded to six digits: layer 0 at count
// 42 gives /vo_layer0_000042.png. A failed write is logged and composing goes on.
void DumpPng(const Picture& nv12, VO_LAYER layer, uint64_t count) {
  const Settings& s = GetSettings();
  cv::Mat bgr;
  cv::cvtColorTwoPlane(nv12.Plane(0), nv12.Plane(1), bgr, cv::COLOR_YUV2BGR_NV12);
  char name[64];
  std::snprintf(name, sizeof name, "/vo_layer%d_%06llu.png", layer, static_cast<unsigned long long>(count));
  if (!cv::imwrite(s.voDumpDir + name, bgr)) Log("VO layer %d: %s%s not written", layer, s.voDumpDir.c_str(), name);
}

}  // namespace

// Sides must be even because NV12 keeps one chroma pair for each 2x2 pixels. The rate must not be
// 0, as Run divides by it.
AX_S32 CheckAttr(const AX_VO_VIDEO_LAYER_ATTR_T& a) {
  if (a.enPixFmt != AX_FORMAT_YUV420_SEMIPLANAR) return Status(AX_ERR_NOT_SUPPORT);
  const uint32_t w = a.stImageSize.u32Width, h = a.stImageSize.u32Height;
  if (w < 2 || h < 2 || w > kMaxSidePixels || h > kMaxSidePixels || w % 2 != 0 || h % 2 != 0) {
    return Status(AX_ERR_ILLEGAL_PARAM);
  }
  if (a.u32FrameRate == 0 || a.u32FrameRate > kMaxFrameRate || a.u32FifoDepth > AX_VO_MAX_FIFO_DEPTH ||
      a.u32ChnNr == 0 || a.u32ChnNr > AX_VO_MAX_CHN_NUM) {
    return Status(AX_ERR_ILLEGAL_PARAM);
  }
  return AX_SUCCESS;
}

// A binding gets no status back, so a picture that Send refuses, for example because the channel
// is disabled, shows up in the drop count.
void Layer::Input::Offer(const AX_VIDEO_FRAME_T& frame) {
  if (layer_->Send(chn_, frame) != AX_SUCCESS) CountDrop();
}

// Registers a sink for each possible channel, since u32ChnNr isn't known yet; Send refuses
// pictures for channels that aren't enabled. The router gets raw pointers, so the inputs are held
// by unique_ptr and keep their addresses as the vector grows.
Layer::Layer(VO_LAYER id) : Worker(AX_ID_VO, "VO layer", id) {
  for (VO_CHN c = 0; c < AX_VO_MAX_CHN_NUM; ++c) {
    inputs_.push_back(std::make_unique<Input>(this, c));
    Router::Get().AddSink(ModChn{.mod = AX_ID_VO, .grp = id_, .chn = c}, inputs_.back().get());
  }
}

// The sinks go first so that bindings stop delivering, then Disable joins the thread while the
// members it uses still exist.
Layer::~Layer() {
  for (VO_CHN c = 0; c < AX_VO_MAX_CHN_NUM; ++c)
    Router::Get().RemoveSink(ModChn{.mod = AX_ID_VO, .grp = id_, .chn = c});
  Disable();
}

AX_S32 Layer::SetAttr(const AX_VO_VIDEO_LAYER_ATTR_T& attr) {
  if (AX_S32 s = CheckAttr(attr)) return s;
  std::lock_guard lock(mu_);
  if (Receiving()) return Status(AX_ERR_NOT_PERM);  // the compositor's pool has the old size
  attr_ = attr;
  attrSet_ = true;
  return AX_SUCCESS;
}

AX_S32 Layer::GetAttr(AX_VO_VIDEO_LAYER_ATTR_T* attr) {
  std::lock_guard lock(mu_);
  if (!attrSet_) return Status(AX_ERR_NOT_PERM);
  *attr = attr_;
  return AX_SUCCESS;
}

bool Layer::Enabled() {
  std::lock_guard lock(mu_);
  return Receiving();
}

// A second call is a no-op. If no pool can be created the layer stays disabled with nothing to
// undo. With u32PoolId set, the caller's pool is used and Disable leaves it in place.
AX_S32 Layer::Enable() {
  std::lock_guard lock(mu_);
  if (!attrSet_) return Status(AX_ERR_NOT_PERM);
  if (Receiving()) return AX_SUCCESS;
  if (attr_.u32PoolId != AX_INVALID_POOLID) {
    pool_ = attr_.u32PoolId;
  } else {
    AX_POOL_CONFIG_T config{};
    config.MetaSize = 4096;
    config.BlkSize =
        ImageBytes(AX_FORMAT_YUV420_SEMIPLANAR, StrideOf(attr_.stImageSize.u32Width), attr_.stImageSize.u32Height);
    // The output queue can be full while the spare blocks are in use: a depth of 4 gives 7 blocks,
    // a depth of 0 gives 1 + 3 = 4.
    config.BlkCnt = static_cast<AX_U32>(Depth(attr_.u32FifoDepth) + kSpareBlocks);
    // config was zeroed and the copy stops one byte short, so the name stays terminated.
    std::strncpy(config.PartitionName, "vo", sizeof config.PartitionName - 1);
    pool_ = Memory::Get().CreatePool(config);
    if (pool_ == AX_INVALID_POOLID) return Status(AX_ERR_NOMEM);
  }
  SetReceiving(true);
  Start([this](std::stop_token stop) { Run(stop); });
  return AX_SUCCESS;
}

// Works in two locked steps with the join between them. Run and Compose take mu_, so joining under
// the lock would deadlock; the queues are emptied after the join, when the compositor can add
// nothing more. Channel attributes and enabled flags survive for the next Enable.
AX_S32 Layer::Disable() {
  std::jthread worker;
  std::vector<AX_VIDEO_FRAME_T> dropped;
  std::vector<std::shared_ptr<HeldPicture>> pictures;
  AX_POOL pool = AX_INVALID_POOLID;
  {
    std::lock_guard lock(mu_);
    if (!Receiving()) return AX_SUCCESS;
    worker = End(false);
    // attr_ still tells who owns the pool, because SetAttr is refused while the layer is enabled.
    if (attr_.u32PoolId == AX_INVALID_POOLID) pool = pool_;
    // A composition that reads this returns before it asks for a block; one that has already read
    // the old pool drops its picture when it finds the layer no longer receiving.
    pool_ = AX_INVALID_POOLID;
  }
  Join(std::move(worker));
  {
    std::lock_guard lock(mu_);
    dropped.assign(output_.begin(), output_.end());
    output_.clear();
    for (Chn& c : chn_) {
      pictures.insert(pictures.end(), c.fifo.begin(), c.fifo.end());
      c.fifo.clear();
      if (c.shown) pictures.push_back(std::move(c.shown));
      c.shown.reset();
    }
  }
  for (const auto& f : dropped) Memory::Get().Drop(f);
  if (pool != AX_INVALID_POOLID) Memory::Get().MarkDestroy(pool);  // goes when handed-out pictures return
  return AX_SUCCESS;
}

// The channel is checked against the array size before the lock and against the layer's u32ChnNr
// under it. The rectangle may reach outside the image, as Compose clips it. An enabled channel can
// be changed; a smaller depth discards the oldest queued pictures at once.
AX_S32 Layer::SetChnAttr(VO_CHN chn, const AX_VO_CHN_ATTR_T& attr) {
  if (chn < 0 || chn >= AX_VO_MAX_CHN_NUM) return Status(AX_ERR_INVALID_CHNID);
  if (attr.stRect.u32Width == 0 || attr.stRect.u32Height == 0 || attr.stRect.u32Width > kMaxSidePixels ||
      attr.stRect.u32Height > kMaxSidePixels || attr.stRect.u32X > kMaxSidePixels ||
      attr.stRect.u32Y > kMaxSidePixels || attr.u32FifoDepth > AX_VO_MAX_FIFO_DEPTH) {
    return Status(AX_ERR_ILLEGAL_PARAM);
  }
  std::lock_guard lock(mu_);
  if (!attrSet_) return Status(AX_ERR_NOT_PERM);
  if (static_cast<AX_U32>(chn) >= attr_.u32ChnNr) return Status(AX_ERR_INVALID_CHNID);
  chn_[chn].attr = attr;
  chn_[chn].attrSet = true;
  while (chn_[chn].fifo.size() > Depth(attr.u32FifoDepth)) chn_[chn].fifo.pop_front();
  return AX_SUCCESS;
}

AX_S32 Layer::GetChnAttr(VO_CHN chn, AX_VO_CHN_ATTR_T* attr) {
  if (chn < 0 || chn >= AX_VO_MAX_CHN_NUM) return Status(AX_ERR_INVALID_CHNID);
  std::lock_guard lock(mu_);
  if (!chn_[chn].attrSet) return Status(AX_ERR_NOT_PERM);
  *attr = chn_[chn].attr;
  return AX_SUCCESS;
}

// The layer itself need not be enabled: pictures sent before that wait in the queue.
AX_S32 Layer::EnableChn(VO_CHN chn) {
  if (chn < 0 || chn >= AX_VO_MAX_CHN_NUM) return Status(AX_ERR_INVALID_CHNID);
  std::lock_guard lock(mu_);
  if (!chn_[chn].attrSet) return Status(AX_ERR_NOT_PERM);
  chn_[chn].enabled = true;
  return AX_SUCCESS;
}

// Also clears the shown picture, so a channel enabled again shows nothing until a new one arrives,
// even with its keep bit set.
AX_S32 Layer::DisableChn(VO_CHN chn) {
  if (chn < 0 || chn >= AX_VO_MAX_CHN_NUM) return Status(AX_ERR_INVALID_CHNID);
  std::deque<std::shared_ptr<HeldPicture>> fifo;
  std::shared_ptr<HeldPicture> shown;
  std::lock_guard lock(mu_);
  chn_[chn].enabled = false;
  fifo.swap(chn_[chn].fifo);
  shown.swap(chn_[chn].shown);
  return AX_SUCCESS;  // the pictures go as the locals do, after the lock
}

// The picture is taken without the lock, so enabled is checked twice: first to avoid taking one
// that would be refused, then again because DisableChn may have run in between. In that case held
// lets the picture go on return.
AX_S32 Layer::Send(VO_CHN chn, const AX_VIDEO_FRAME_T& frame) {
  if (chn < 0 || chn >= AX_VO_MAX_CHN_NUM) return Status(AX_ERR_INVALID_CHNID);
  {
    std::lock_guard lock(mu_);
    if (!chn_[chn].enabled) return Status(AX_ERR_NOT_PERM);
  }
  auto held = std::make_shared<HeldPicture>();
  if (AX_S32 s = HeldPicture::Take(frame, AX_ID_VO, held.get())) return s;
  std::shared_ptr<HeldPicture> oldest;
  std::lock_guard lock(mu_);
  Chn& c = chn_[chn];
  if (!c.enabled) return Status(AX_ERR_NOT_PERM);
  // With a depth of 2 and two pictures waiting, the older one goes and the new one becomes second.
  if (c.fifo.size() >= Depth(c.attr.u32FifoDepth)) {
    oldest = std::move(c.fifo.front());  // let go after the lock
    c.fifo.pop_front();
    CountDrop();
  }
  c.fifo.push_back(std::move(held));
  return AX_SUCCESS;
}

// The block's reference passes from output_ to the caller, who returns it with
// AX_VO_ReleaseLayerFrame. The picture is entered in the ledger before the function returns, so
// that release will find it.
AX_S32 Layer::GetFrame(AX_VIDEO_FRAME_T* frame, AX_S32 timeoutMs) {
  std::unique_lock lock(mu_);
  if (!Receiving()) return Status(AX_ERR_NOT_PERM);
  if (AX_S32 s = WaitForOutput(lock, timeoutMs, [&] { return !output_.empty(); })) return s;
  *frame = output_.front();
  output_.pop_front();
  LedgerAdd(id_, *frame);
  return AX_SUCCESS;
}

// Keeps time by adding the period to the previous due time, so composing time doesn't add up as
// drift. At 25 pictures a second the period is 40 ms; if the first composition takes 100 ms, the
// next starts at once and the one after is due at 140 ms, not three in a row.
void Layer::Run(std::stop_token stop) {
  uint32_t rate;
  {
    std::lock_guard lock(mu_);
    rate = attr_.u32FrameRate;
  }
  const auto period = std::chrono::nanoseconds(1000000000LL / rate);
  auto next = std::chrono::steady_clock::now();
  std::condition_variable_any tick;
  // Starts from 0 at each Enable and moves on even when a composition fails, so sequence numbers
  // can have gaps.
  for (uint64_t count = 0;; ++count) {
    Pass("composition failed", [&] { Compose(count); });
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // fell behind: no burst to catch up
    std::unique_lock lock(mu_);
    // The predicate is constantly false, so the wait ends at the due time or on a stop request,
    // which makes Disable prompt even at low rates. mu_ is released meanwhile.
    tick.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
  }
}

// Picks the pictures under the lock, draws without it, then takes it again to queue the result, so
// Send and GetFrame aren't held up by scaling.
void Layer::Compose(uint64_t count) {
  struct Part {
    cv::Rect rect;
    std::shared_ptr<HeldPicture> pic;
  };
  std::vector<Part> parts;
  std::vector<std::shared_ptr<HeldPicture>> replaced;
  AX_VO_VIDEO_LAYER_ATTR_T a;
  AX_POOL pool;
  {
    std::lock_guard lock(mu_);
    a = attr_;
    pool = pool_;
    const cv::Rect image(0, 0, static_cast<int>(a.stImageSize.u32Width), static_cast<int>(a.stImageSize.u32Height));
    // Parts are collected and drawn in channel order, so where rectangles overlap the higher
    // channel covers the lower.
    for (VO_CHN i = 0; i < static_cast<VO_CHN>(a.u32ChnNr) && i < AX_VO_MAX_CHN_NUM; ++i) {
      Chn& c = chn_[i];
      if (!c.enabled) continue;
      // Bit i belongs to channel i: a bitmap of 5 keeps channels 0 and 2. A kept picture is drawn
      // again until a newer one replaces it; without the bit the channel falls back to the
      // background after one composition.
      const bool keep = (a.u64KeepChnPrevFrameBitmap >> i) & 1;
      if (!c.fifo.empty()) {
        if (c.shown) replaced.push_back(std::move(c.shown));
        // Takes the newest picture and discards the older ones, so a fast sender doesn't build up
        // delay.
        c.shown = std::move(c.fifo.back());
        c.fifo.pop_back();
        for (auto& older : c.fifo) replaced.push_back(std::move(older));
        c.fifo.clear();
      }
      if (!c.shown) continue;
      // Clips to the image: at width 1920, a rectangle at x 1800 that is 400 wide keeps 120
      // columns. One wholly outside becomes empty and is skipped below.
      const cv::Rect r = cv::Rect(static_cast<int>(c.attr.stRect.u32X), static_cast<int>(c.attr.stRect.u32Y),
                                  static_cast<int>(c.attr.stRect.u32Width), static_cast<int>(c.attr.stRect.u32Height)) &
                         image;
      if (r.width >= 2 && r.height >= 2) parts.push_back({r, c.shown});
      if (!keep) replaced.push_back(std::move(c.shown));  // shown once
    }
  }
  // Lets go of the replaced pictures outside the lock; those about to be drawn live on through
  // parts.
  replaced.clear();
  if (pool == AX_INVALID_POOLID) return;
  const uint32_t w = a.stImageSize.u32Width, h = a.stImageSize.u32Height, stride = StrideOf(w);
  const uint64_t bytes = ImageBytes(AX_FORMAT_YUV420_SEMIPLANAR, stride, h);
  const AX_BLK blk = Memory::Get().GetBlock(pool, bytes);
  if (blk == AX_INVALID_BLOCKID) {
    CountDrop();
    return Fail("no free block for the composed picture");
  }
  const std::optional<MemSpan> b = Memory::Get().Block(blk);
  const Picture dst =
      LayOut(AX_FORMAT_YUV420_SEMIPLANAR, static_cast<int>(w), static_cast<int>(h), static_cast<int>(stride), b->data);
  scratch_.Rewind();
  // Blocks are reused, so the whole picture is painted first; otherwise areas no channel covers
  // would show old pixels.
  Fill(dst, YuvOfRgb(a.u32BkClr));
  for (const Part& p : parts) {
    ResizeInto(p.pic->Pic(), Crop(dst, p.rect.x, p.rect.y, p.rect.width, p.rect.height), false, 0, 0, Yuv{}, scratch_);
  }
  const Settings& settings = GetSettings();
  // With voDumpEvery at 30, counts 0, 30, 60 and so on are written. This comes before the picture
  // is queued, while no consumer can have it.
  if (!settings.voDumpDir.empty() && count % settings.voDumpEvery == 0) DumpPng(dst, id_, count);

  AX_VIDEO_FRAME_T f{};
  f.u32Width = w;
  f.u32Height = h;
  f.enImgFormat = AX_FORMAT_YUV420_SEMIPLANAR;
  f.u32PicStride[0] = stride;
  f.u64PhyAddr[0] = b->phys;
  f.u64VirAddr[0] = reinterpret_cast<uintptr_t>(b->data);
  f.u32BlkId[0] = blk;
  f.u32FrameSize = static_cast<AX_U32>(bytes);
  // The time of composition in microseconds on the steady clock, not a timestamp from an input
  // picture.
  f.u64PTS = static_cast<AX_U64>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  f.u64SeqNum = count;
  std::vector<AX_VIDEO_FRAME_T> dropped;
  {
    std::lock_guard lock(mu_);
    if (!Receiving()) {
      dropped.push_back(f);
    } else {
      // If nobody collects, the oldest composed pictures make way, so the compositor doesn't wait
      // for a slow reader. Their blocks are dropped below, after the lock.
      while (output_.size() >= Depth(a.u32FifoDepth)) {
        dropped.push_back(output_.front());
        output_.pop_front();
      }
      output_.push_back(f);
    }
  }
  outCv.notify_all();
  for (const auto& d : dropped) Memory::Get().Drop(d);
}

}  // namespace mediasdk::vo
