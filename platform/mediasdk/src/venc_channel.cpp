/*
 * Carries pictures through an encoder channel: callers or bindings queue them, one worker thread
 * encodes them in order, and callers collect the resulting packets. Send and Offer fill the input
 * FIFO after StartRecv has opened the channel; Run takes one picture at a time with a snapshot of
 * the settings, and Encode turns it into a packet for Take. The FIFOs and settings are shared
 * under mu_, while the encoder and its bookkeeping belong to the worker alone. Setters never touch
 * the encoder: they raise generation_, and the worker rebuilds its parameters when it next sees a
 * new value.
 */
#include "venc_channel.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "nal.h"

namespace mediasdk::venc {
namespace {

constexpr size_t kDefaultFifoDepth = 4;
constexpr uint32_t kMaxSidePixels = 16384;
constexpr int kDefaultGop = 60;
constexpr int kDefaultFps = 30;
constexpr int kMaxFps = 240;
constexpr int kDefaultKbps = 2048;
constexpr int kMaxQp = 51;

AX_S32 Status(AX_ERR_CODE_E code) { return Err(AX_ID_VENC, code); }

// A depth of 0 in the attribute means 4, so a FIFO has room for at least one entry.
size_t Depth(AX_U8 d) { return d == 0 ? kDefaultFifoDepth : d; }

bool Video(AX_PAYLOAD_TYPE_E t) { return t == PT_H264 || t == PT_H265; }

ModChn InputOf(VENC_CHN id, AX_MOD_ID_E mod) { return ModChn{.mod = mod, .grp = id, .chn = 0}; }

// The encoded rectangle: the crop when one is set, else the whole source picture.
void EncodedSize(const AX_VENC_ATTR_T& a, uint32_t* w, uint32_t* h) {
  // CheckAttr refuses a crop with just one side set, so testing both sides here agrees with it.
  const bool crop = a.u32CropWidth != 0 && a.u32CropHeight != 0;
  *w = crop ? a.u32CropWidth : a.u32PicWidthSrc;
  *h = crop ? a.u32CropHeight : a.u32PicHeightSrc;
}

// Zero and negative values count as not given and take the fallback; others are forced into the
// range. For the frame rate, 0 gives 30 and 500 gives 240.
int Clamp(int64_t v, int lo, int hi, int fallback) {
  return v <= 0 ? fallback : static_cast<int>(std::clamp<int64_t>(v, lo, hi));
}

}  // namespace

AX_S32 CheckAttr(const AX_VENC_ATTR_T& a) {
  if (a.enType != PT_H264 && a.enType != PT_H265 && a.enType != PT_JPEG && a.enType != PT_MJPEG) {
    return Status(AX_ERR_NOT_SUPPORT);
  }
  if (a.u32MaxPicWidth == 0 || a.u32MaxPicHeight == 0 || a.u32MaxPicWidth > kMaxSidePixels ||
      a.u32MaxPicHeight > kMaxSidePixels) {
    return Status(AX_ERR_ILLEGAL_PARAM);
  }
  const uint32_t w = a.u32PicWidthSrc, h = a.u32PicHeightSrc;
  // Sides must be even because 4:2:0 chroma has one sample for every 2x2 luma pixels. Zero is even
  // as well, hence the separate lower bound.
  if (w < 2 || h < 2 || w > a.u32MaxPicWidth || h > a.u32MaxPicHeight || w % 2 != 0 || h % 2 != 0) {
    return Status(AX_ERR_ILLEGAL_PARAM);
  }
  // One nonzero side is enough to have the crop checked, so 640x0 is refused rather than taken as
  // no crop.
  if (a.u32CropWidth != 0 || a.u32CropHeight != 0) {
    // The sum is made in 64 bits because it could wrap in 32: offset 4294967294 plus width 4 would
    // become 2 and pass the bounds test.
    const uint64_t right = uint64_t{a.u32CropOffsetX} + a.u32CropWidth;
    const uint64_t bottom = uint64_t{a.u32CropOffsetY} + a.u32CropHeight;
    if (a.u32CropWidth < 2 || a.u32CropHeight < 2 || right > w || bottom > h || a.u32CropWidth % 2 != 0 ||
        a.u32CropHeight % 2 != 0 || a.u32CropOffsetX % 2 != 0 || a.u32CropOffsetY % 2 != 0) {
      return Status(AX_ERR_ILLEGAL_PARAM);
    }
  }
  if (a.u8InFifoDepth > AX_VENC_MAX_FIFO_DEPTH || a.u8OutFifoDepth > AX_VENC_MAX_FIFO_DEPTH) {
    return Status(AX_ERR_ILLEGAL_PARAM);
  }
  return AX_SUCCESS;
}

AX_S32 CheckRcMode(AX_PAYLOAD_TYPE_E type, AX_VENC_RC_MODE_E mode) {
  switch (type) {
    case PT_H264:
      return mode == AX_VENC_RC_MODE_H264CBR || mode == AX_VENC_RC_MODE_H264VBR ? AX_SUCCESS
                                                                                : Status(AX_ERR_ILLEGAL_PARAM);
    case PT_H265:
      return mode == AX_VENC_RC_MODE_H265CBR || mode == AX_VENC_RC_MODE_H265VBR ? AX_SUCCESS
                                                                                : Status(AX_ERR_ILLEGAL_PARAM);
    case PT_MJPEG:
      return mode == AX_VENC_RC_MODE_MJPEGCBR || mode == AX_VENC_RC_MODE_MJPEGVBR ? AX_SUCCESS
                                                                                  : Status(AX_ERR_ILLEGAL_PARAM);
    default:
      return AX_SUCCESS;  // JPEG pictures are not rate-controlled: any mode is kept as it is
  }
}

// Run CheckRcMode first: the mode selects which member of the union is read, and a mode outside
// the switch passes unchecked. Only the rates are judged here; GOP and quantiser values are
// brought into range later by ParamsOf.
AX_S32 CheckRates(AX_PAYLOAD_TYPE_E type, AX_VENC_RC_MODE_E mode, const AX_VENC_RC_BLOCK_U& b) {
  if (type == PT_JPEG) return AX_SUCCESS;  // pictures, not rate-controlled
  // The words are unsigned on the device too: a negative value arrives as a huge one.
  auto positive = [](AX_U32 v) { return v > 0 && v <= static_cast<AX_U32>(INT32_MAX); };
  bool fine = true;
  switch (mode) {
    case AX_VENC_RC_MODE_H264CBR:
    case AX_VENC_RC_MODE_H265CBR:
      fine = positive(b.stCbr.u32BitRate) && positive(b.stCbr.fr32DstFrameRate);
      break;
    case AX_VENC_RC_MODE_H264VBR:
    case AX_VENC_RC_MODE_H265VBR:
      fine = positive(b.stVbr.u32MaxBitRate) && positive(b.stVbr.fr32DstFrameRate);
      break;
    case AX_VENC_RC_MODE_MJPEGCBR:
    case AX_VENC_RC_MODE_MJPEGVBR:
      fine = positive(b.stMjpeg.u32BitRate) && positive(b.stMjpeg.fr32DstFrameRate);
      break;
  }
  return fine ? AX_SUCCESS : Status(AX_ERR_ILLEGAL_PARAM);
}

// Both results stay 0 for a mode outside the switch, which PassRate takes as no frame dropping. An
// unsigned rate too large for int turns negative and has the same effect there.
void FrameRates(AX_VENC_RC_MODE_E mode, const AX_VENC_RC_BLOCK_U& b, int* src, int* dst) {
  *src = *dst = 0;
  switch (mode) {
    case AX_VENC_RC_MODE_H264CBR:
    case AX_VENC_RC_MODE_H265CBR:
      *src = static_cast<int>(b.stCbr.u32SrcFrameRate);
      *dst = static_cast<int>(b.stCbr.fr32DstFrameRate);
      break;
    case AX_VENC_RC_MODE_H264VBR:
    case AX_VENC_RC_MODE_H265VBR:
      *src = static_cast<int>(b.stVbr.u32SrcFrameRate);
      *dst = static_cast<int>(b.stVbr.fr32DstFrameRate);
      break;
    case AX_VENC_RC_MODE_MJPEGCBR:
    case AX_VENC_RC_MODE_MJPEGVBR:
      *src = static_cast<int>(b.stMjpeg.u32SrcFrameRate);
      *dst = static_cast<int>(b.stMjpeg.fr32DstFrameRate);
      break;
  }
}

// Brings unusable settings into range instead of failing, since it has no way to report an error.
// Encode compares the result with the parameters in use, so whatever is put in here decides which
// setting changes reopen the encoder. The source frame rate is left out, so changing it alone
// keeps the encoder.
CodecParams ParamsOf(const AX_VENC_ATTR_T& a, const AX_VENC_RC_PARAM_T& rc) {
  CodecParams p;
  p.type = a.enType;
  uint32_t w = 0, h = 0;
  EncodedSize(a, &w, &h);
  p.width = static_cast<int>(w);
  p.height = static_cast<int>(h);
  p.profile = a.enProfile;
  p.level = static_cast<int>(a.enLevel);
  const AX_VENC_RC_BLOCK_U& b = rc.uBlock;
  int fps = 0;
  switch (rc.enRcMode) {
    case AX_VENC_RC_MODE_H264CBR:
    case AX_VENC_RC_MODE_H265CBR:
      p.cbr = true;
      p.gop = static_cast<int>(b.stCbr.u32Gop);
      fps = static_cast<int>(b.stCbr.fr32DstFrameRate);
      p.kbps = static_cast<int>(b.stCbr.u32BitRate);
      p.minQp = static_cast<int>(b.stCbr.u32MinQp);
      p.maxQp = static_cast<int>(b.stCbr.u32MaxQp);
      break;
    case AX_VENC_RC_MODE_H264VBR:
    case AX_VENC_RC_MODE_H265VBR:
      p.cbr = false;
      p.gop = static_cast<int>(b.stVbr.u32Gop);
      fps = static_cast<int>(b.stVbr.fr32DstFrameRate);
      // For VBR the figure is a ceiling, not a target; the encoder tells the two apart by p.cbr.
      p.kbps = static_cast<int>(b.stVbr.u32MaxBitRate);
      p.minQp = static_cast<int>(b.stVbr.u32MinQp);
      p.maxQp = static_cast<int>(b.stVbr.u32MaxQp);
      break;
    case AX_VENC_RC_MODE_MJPEGCBR:
    case AX_VENC_RC_MODE_MJPEGVBR:
      p.cbr = rc.enRcMode == AX_VENC_RC_MODE_MJPEGCBR;
      fps = static_cast<int>(b.stMjpeg.fr32DstFrameRate);
      p.kbps = static_cast<int>(b.stMjpeg.u32BitRate);
      p.minQp = static_cast<int>(b.stMjpeg.u32MinQp);
      p.maxQp = static_cast<int>(b.stMjpeg.u32MaxQp);
      break;
  }
  // The casts above turn unsigned values beyond INT32_MAX negative, so they end up at the fallback
  // just like 0.
  p.gop = Clamp(p.gop, 1, 100000, kDefaultGop);
  p.fps = Clamp(fps, 1, kMaxFps, kDefaultFps);
  p.kbps = Clamp(p.kbps, 1, 1000000, kDefaultKbps);
  p.minQp = std::clamp(p.minQp, 0, kMaxQp);
  // The lower bound wins when the two cross: 30 and 20 become 30 and 30. A maximum of 0 can remain
  // only if the minimum is 0 too, and the next line then opens the full range, 0 to 51.
  p.maxQp = std::clamp(p.maxQp, p.minQp, kMaxQp);
  if (p.maxQp == 0) p.maxQp = kMaxQp;
  if (!Video(p.type)) p.gop = 1;
  // Photos ignore rate control, so all of it returns to the defaults. Two JPEG sets of the same
  // size then compare equal, and a rate-control change does not reopen the encoder.
  if (p.type == PT_JPEG) p = CodecParams{.type = PT_JPEG, .width = p.width, .height = p.height, .gop = 1};
  return p;
}

Channel::Channel(VENC_CHN id, const AX_VENC_CHN_ATTR_T& attr) : Worker(AX_ID_VENC, "VENC channel", id), attr_(attr) {
  rc_.s32FirstFrameStartQp = attr.stRcAttr.s32FirstFrameStartQp;
  rc_.enRcMode = attr.stRcAttr.enRcMode;
  rc_.uBlock = attr.stRcAttr.uBlock;
  {
    std::lock_guard lock(mu_);
    Start([this](std::stop_token stop) { Run(stop); });
  }
  // Registering comes last because Offer may be called from another thread from here on, and it
  // needs the attributes in place. Both module ids lead to the same channel, so a binding may name
  // either one.
  Router::Get().AddSink(InputOf(id_, AX_ID_VENC), this);
  Router::Get().AddSink(InputOf(id_, AX_ID_JENC), this);
}

// The worker has to stop here: members of Channel are destroyed before the Worker base, and Run
// would otherwise still be using them.
Channel::~Channel() { Shutdown(); }

// Bindings are cut off first so that they add no more pictures while the worker is halted and the
// FIFOs are emptied.
void Channel::Shutdown() {
  Router::Get().RemoveSink(InputOf(id_, AX_ID_VENC));
  Router::Get().RemoveSink(InputOf(id_, AX_ID_JENC));
  Halt(true);
  // Declared outside the locked block so that the queued pictures and packets are destroyed after
  // mu_ is released.
  std::deque<HeldPicture> input;
  std::deque<Packet> output;
  {
    std::lock_guard lock(mu_);
    input.swap(input_);
    output.swap(output_);
  }
}

// Accepts -1 for no limit or a positive number of pictures. A further call replaces what was left
// of the earlier count instead of adding to it.
AX_S32 Channel::StartRecv(AX_S32 count) {
  if (count == 0 || count < -1) return Status(AX_ERR_ILLEGAL_PARAM);
  std::lock_guard lock(mu_);
  if (Dead()) return Status(AX_ERR_UNEXIST);
  SetReceiving(true);
  recvLeft_ = count;
  return AX_SUCCESS;
}

// The lock is released before the picture is held, so the state checked here may have changed by
// the time the caller queues it. Offer therefore tests again, and Encode compares the size once
// more.
AX_S32 Channel::Admit(const AX_VIDEO_FRAME_T& frame, HeldPicture* held) {
  {
    std::lock_guard lock(mu_);
    if (Dead()) return Status(AX_ERR_UNEXIST);
    if (!Receiving()) return Status(AX_ERR_NOT_PERM);
    if (frame.u32Width != attr_.stVencAttr.u32PicWidthSrc || frame.u32Height != attr_.stVencAttr.u32PicHeightSrc) {
      return Status(AX_ERR_ILLEGAL_PARAM);
    }
  }
  return HeldPicture::Take(frame, AX_ID_VENC, held);
}

AX_S32 Channel::Send(const AX_VIDEO_FRAME_T& frame, AX_S32 timeoutMs) {
  HeldPicture held;
  if (AX_S32 s = Admit(frame, &held)) return s;
  std::unique_lock lock(mu_);
  const size_t depth = Depth(attr_.stVencAttr.u8InFifoDepth);
  if (AX_S32 s = WaitForRoom(lock, timeoutMs, [&] { return input_.size() < depth; })) return s;
  input_.push_back(std::move(held));
  // Only queued pictures count. With a count of 2, the second one brings recvLeft_ to 0 and closes
  // the channel to input, while pictures already queued are still encoded; -1 is never
  // decremented.
  if (recvLeft_ > 0 && --recvLeft_ == 0) SetReceiving(false);
  lock.unlock();
  inCv.notify_all();
  return AX_SUCCESS;
}

// Unlike Send, it does not wait for room: a picture that finds the FIFO full is counted as
// dropped, so a slow encoder does not hold up the binding's source.
void Channel::Offer(const AX_VIDEO_FRAME_T& frame) {
  auto full = [&] { return input_.size() >= Depth(attr_.stVencAttr.u8InFifoDepth); };
  {
    std::lock_guard lock(mu_);
    // An early test that saves holding a picture which would be dropped anyway.
    if (full()) {
      CountDrop();
      return;
    }
  }
  HeldPicture held;
  if (Admit(frame, &held) != AX_SUCCESS) {
    CountDrop();
    return;
  }
  {
    std::lock_guard lock(mu_);
    // The lock was free during Admit, so another sender may have taken the last place or used up
    // the receive count.
    if (full() || !Receiving()) {
      CountDrop();
      return;
    }
    input_.push_back(std::move(held));
    if (recvLeft_ > 0 && --recvLeft_ == 0) SetReceiving(false);
  }
  inCv.notify_all();
}

AX_S32 Channel::Take(Packet* out, AX_S32 timeoutMs) {
  std::unique_lock lock(mu_);
  if (AX_S32 s = WaitForOutput(lock, timeoutMs, [&] { return !output_.empty(); })) return s;
  *out = std::move(output_.front());
  output_.pop_front();
  lock.unlock();
  outCv.notify_all();  // room for the worker
  return AX_SUCCESS;
}

AX_S32 Channel::GetAttr(AX_VENC_CHN_ATTR_T* attr) {
  std::lock_guard lock(mu_);
  if (Dead()) return Status(AX_ERR_UNEXIST);
  *attr = attr_;
  // The rate control comes from rc_, which is the copy the worker encodes with.
  attr->stRcAttr.enRcMode = rc_.enRcMode;
  attr->stRcAttr.s32FirstFrameStartQp = rc_.s32FirstFrameStartQp;
  attr->stRcAttr.uBlock = rc_.uBlock;
  return AX_SUCCESS;
}

AX_S32 Channel::SetAttr(const AX_VENC_CHN_ATTR_T& attr) {
  if (AX_S32 s = CheckAttr(attr.stVencAttr)) return s;
  if (AX_S32 s = CheckRcMode(attr.stVencAttr.enType, attr.stRcAttr.enRcMode)) return s;
  {
    std::lock_guard lock(mu_);
    if (Dead()) return Status(AX_ERR_UNEXIST);
    const AX_VENC_ATTR_T& old = attr_.stVencAttr;
    // The comparison is with the current attribute, and since a change is refused, the maximum
    // stays what it was at construction.
    if (attr.stVencAttr.u32MaxPicWidth != old.u32MaxPicWidth ||
        attr.stVencAttr.u32MaxPicHeight != old.u32MaxPicHeight) {
      return Status(AX_ERR_NOT_PERM);  // the channel's buffers were sized at creation
    }
    // New rates are checked; the ones the channel already runs with are kept as they are.
    const bool newRates = attr.stRcAttr.enRcMode != rc_.enRcMode ||
                          std::memcmp(&attr.stRcAttr.uBlock, &rc_.uBlock, sizeof rc_.uBlock) != 0;
    if (newRates) {
      if (AX_S32 s = CheckRates(attr.stVencAttr.enType, attr.stRcAttr.enRcMode, attr.stRcAttr.uBlock)) return s;
    }
    attr_ = attr;
    rc_.enRcMode = attr.stRcAttr.enRcMode;
    rc_.s32FirstFrameStartQp = attr.stRcAttr.s32FirstFrameStartQp;
    rc_.uBlock = attr.stRcAttr.uBlock;
    // Raised under the same lock as the settings, so a snapshot cannot pair new settings with an
    // old number.
    ++generation_;
  }
  inCv.notify_all();
  return AX_SUCCESS;
}

AX_S32 Channel::GetRc(AX_VENC_RC_PARAM_T* rc) {
  std::lock_guard lock(mu_);
  if (Dead()) return Status(AX_ERR_UNEXIST);
  *rc = rc_;
  return AX_SUCCESS;
}

AX_S32 Channel::SetRc(const AX_VENC_RC_PARAM_T& rc) {
  std::lock_guard lock(mu_);
  if (Dead()) return Status(AX_ERR_UNEXIST);
  if (AX_S32 s = CheckRcMode(attr_.stVencAttr.enType, rc.enRcMode)) return s;
  if (AX_S32 s = CheckRates(attr_.stVencAttr.enType, rc.enRcMode, rc.uBlock)) return s;
  // Replaces the whole of rc_, whereas SetAttr changes only the three fields that both structures
  // share. Those three are copied into attr_ as well to keep the two in agreement.
  rc_ = rc;
  attr_.stRcAttr.enRcMode = rc.enRcMode;
  attr_.stRcAttr.s32FirstFrameStartQp = rc.s32FirstFrameStartQp;
  attr_.stRcAttr.uBlock = rc.uBlock;
  ++generation_;
  return AX_SUCCESS;
}

// Requests made before the worker takes its next picture merge into one.
void Channel::RequestIdr() {
  std::lock_guard lock(mu_);
  idrRequested_ = true;
}

void Channel::Run(std::stop_token stop) {
  for (;;) {
    HeldPicture in;
    Snapshot s;
    {
      std::unique_lock lock(mu_);
      // The wait gives false only when a stop is requested and the FIFO is empty. If pictures are
      // still queued it gives true, so one more goes to Encode before the stop test at the end of
      // the loop.
      if (!inCv.wait(lock, stop, [&] { return !input_.empty(); })) return;
      in = std::move(input_.front());
      input_.pop_front();
      // Copied under the lock that removed the picture, so Encode can run unlocked with settings
      // that belong together even if a setter runs meanwhile.
      s.attr = attr_.stVencAttr;
      s.rc = rc_;
      s.generation = generation_;
      s.idr = std::exchange(idrRequested_, false);
    }
    inCv.notify_all();  // room for a waiting sender
    Pass("encoding failed", [&] { Encode(in, s, stop); });
    if (stop.stop_requested()) return;
  }
}

bool Channel::PassRate(const Snapshot& s) {
  if (s.attr.enType == PT_JPEG) return true;  // photos: every picture asked for is encoded
  int src = 0, dst = 0;
  FrameRates(s.rc.enRcMode, s.rc.uBlock, &src, &dst);
  if (src <= 0 || dst <= 0 || dst >= src) return true;
  // Pass dst of every src pictures, evenly spread.
  rateCredit_ += dst;
  // With 30 in and 10 out, the credit runs 10, 20, 30 and every third picture passes. With 30 in
  // and 25 out, the first is skipped (25), then five pass as the credit falls from 50 to 30, and
  // the pattern repeats.
  if (rateCredit_ < src) return false;
  rateCredit_ -= src;
  return true;
}

void Channel::Encode(const HeldPicture& in, const Snapshot& s, std::stop_token& stop) {
  bool idr = s.idr;
  // seenGeneration_ starts at the largest value and generation_ at 0, so the first picture also
  // comes through here and sets params_ before an encoder is opened.
  if (s.generation != seenGeneration_) {
    seenGeneration_ = s.generation;
    rateCredit_ = 0;
    const CodecParams p = ParamsOf(s.attr, s.rc);
    if (!paramsSet_ || !(p == params_)) {
      params_ = p;
      paramsSet_ = true;
      encoder_.reset();  // a new encoder begins with an IDR picture and its parameter sets
    }
  }
  if (!PassRate(s)) return;
  const Picture& pic = in.Pic();
  // Admit checked the size when the picture was queued, but SetAttr may have changed it since. A
  // 1920x1080 picture can still be waiting when the attribute becomes 1280x720, and the new crop
  // need not suit it.
  if (static_cast<uint32_t>(pic.width) != s.attr.u32PicWidthSrc ||
      static_cast<uint32_t>(pic.height) != s.attr.u32PicHeightSrc) {
    return Fail("picture of the size before the last change");
  }
  Picture src = pic;
  if (s.attr.u32CropWidth != 0 && s.attr.u32CropHeight != 0) {
    src = Crop(pic, static_cast<int>(s.attr.u32CropOffsetX), static_cast<int>(s.attr.u32CropOffsetY),
               static_cast<int>(s.attr.u32CropWidth), static_cast<int>(s.attr.u32CropHeight));
  }
  scratch_.Rewind();
  // The encoders take NV12 only. Converting after the crop limits the work to the pixels that are
  // encoded.
  if (src.format != AX_FORMAT_YUV420_SEMIPLANAR) {
    Picture nv12 = scratch_.Make(AX_FORMAT_YUV420_SEMIPLANAR, src.width, src.height);
    Convert(src, nv12, scratch_);
    src = nv12;
  }
  std::string err;
  // Opened on the worker at the first picture that needs it. After a failure encoder_ stays null,
  // so the next picture tries again.
  if (!encoder_) {
    encoder_ = OpenEncoder(params_, &err);
    if (!encoder_) return Fail("encoder did not open", err);
    idr = true;
  }
  EncodedPicture out;
  if (!encoder_->Encode(src, idr, &out, &err)) return Fail("picture not encoded", err);
  if (out.bytes.empty()) return;
  const uint32_t bufSize = s.attr.u32BufSize;
  // A buffer size of 0 sets no limit.
  if (bufSize != 0 && out.bytes.size() > bufSize) {
    CountDrop();
    return Fail("packet longer than the stream buffer, dropped");
  }

  Packet pkt;
  // The vector lives on the heap so that the address of the bytes stays the same while the Packet
  // is moved into the FIFO and out through Take.
  pkt.bytes = std::make_unique<std::vector<uint8_t>>(std::move(out.bytes));
  AX_VENC_PACK_T& pack = pkt.pack;
  pack.u32Len = static_cast<AX_U32>(pkt.bytes->size());
  pack.u64PTS = in.pts;
  // Counted only once a packet is built, so pictures skipped for the frame rate or dropped for
  // their length leave no gap in the numbers.
  pack.u64SeqNum = seq_++;
  pack.u64UserData = in.userData;
  pack.enType = s.attr.enType;
  pack.enCodingType = out.key ? AX_VENC_INTRA_FRAME : AX_VENC_PREDICTED_FRAME;
  if (Video(s.attr.enType)) {
    const auto units = ScanNalUnits(pkt.bytes->data(), pkt.bytes->size(),
                                    s.attr.enType == PT_H264 ? common::Codec::kH264 : common::Codec::kH265);
    // The table has a fixed size. Units beyond it are not listed, but their bytes are still in the
    // packet.
    pack.u32NaluNum = static_cast<AX_U32>(std::min<size_t>(units.size(), AX_VENC_MAX_NALU_NUM));
    for (AX_U32 i = 0; i < pack.u32NaluNum; ++i) {
      pack.stNaluInfo[i] = AX_VENC_NALU_INFO_T{units[i].type, static_cast<AX_U32>(units[i].offset),
                                               static_cast<AX_U32>(units[i].length)};
    }
  }

  std::unique_lock lock(mu_);
  const size_t depth = Depth(s.attr.u8OutFifoDepth);
  // A full output FIFO holds the worker here, the input FIFO then fills, and in turn Send waits
  // and Offer drops. If a stop is requested while it is still full, or the channel is dead, the
  // packet is discarded.
  if (!outCv.wait(lock, stop, [&] { return Dead() || output_.size() < depth; }) || Dead()) return;
  output_.push_back(std::move(pkt));
  lock.unlock();
  outCv.notify_all();
}

}  // namespace mediasdk::venc
