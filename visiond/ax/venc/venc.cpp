/*
 * Translates a stream configuration into the SDK encoder's channel attribute and rate-control
 * words, passes pictures in and copies packets out. A channel is created, told to receive, then
 * fed through SendFrame and drained through GetStream. Size and codec changes read the attribute
 * back, edit it and write it between a stop and a restart, while bit rate, frame rate and
 * rate-control mode are written without stopping. ModeBlock lays out the rate words by position,
 * and the single-word setters rely on the same positions.
 */
#include "visiond/ax/venc/venc.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "common/codec.h"
#include "visiond/ax/sys/views.h"

namespace venc {
namespace {

constexpr AX_S32 kWaitForever = -1;
constexpr AX_U32 kMaxWidth = 3840;
constexpr AX_U32 kMaxHeight = 2160;
// 12441600 bytes, one 4:2:0 picture of the largest size.
constexpr AX_U32 kStreamBufBytes = kMaxWidth * kMaxHeight * 3 / 2;
constexpr int kCreateSrcFps = 30;
constexpr size_t kMaxNalUnits = 5;

// Success becomes an empty error, which tests false, so callers can write `if (err = ...) return
// err`.
ax::Error Sdk(AX_S32 status) { return status == AX_SUCCESS ? ax::Error() : ax::Error::Sdk("VENC", status); }

// Other payloads keep the three fields they came with: zero from ChnAttrOf, the former codec's
// from SetType.
void SetProfile(AX_VENC_ATTR_T& a) {
  if (a.enType == PT_H264) {
    a.enProfile = AX_VENC_H264_HIGH_PROFILE;
    a.enLevel = 52;
    a.enTier = AX_VENC_TIER_MAIN;
  } else if (a.enType == PT_H265) {
    a.enProfile = AX_VENC_H265_MAIN_PROFILE;
    a.enLevel = 180;
    a.enTier = AX_VENC_TIER_MAIN;
  }
}

// Stops receiving, writes the attribute and starts receiving again. A refused attribute leaves
// the channel's own in place, so receiving starts again on it: a refused change costs the stream
// nothing.
ax::Error Rewrite(int chn, const AX_VENC_CHN_ATTR_T& attr) {
  if (ax::Error err = Sdk(AX_VENC_StopRecvFrame(chn))) return err;
  if (ax::Error err = Sdk(AX_VENC_SetChnAttr(chn, &attr))) {
    // The restart's own result is dropped so that the caller sees why the attribute was refused.
    StartRecvFrame(chn, -1);
    return err;
  }
  // The channel ends up receiving without a picture limit, whatever count it was started with.
  return StartRecvFrame(chn, -1);
}

// Writes `value` into the bit-rate or frame-rate word of the current mode block.
ax::Error SetRateWord(int chn, int value, bool bitrate) {
  // The mode comes from the channel, not from a configuration, so a "jpeg" channel, created in the
  // H.265 constant-rate mode, takes its bit rate in word 4. Reading the whole block first keeps
  // the other words: after SetFps, word 0 still holds twice the earlier frame rate.
  AX_VENC_RC_PARAM_T rc{};
  if (ax::Error err = Sdk(AX_VENC_GetRcParam(chn, &rc))) return err;
  const AX_S32 v = static_cast<AX_S32>(value);
  switch (rc.enRcMode) {
    case AX_VENC_RC_MODE_H264CBR:
    case AX_VENC_RC_MODE_H264VBR:
    case AX_VENC_RC_MODE_H265CBR:
    case AX_VENC_RC_MODE_H265VBR:
      // Positions follow ModeBlock: frame rate is word 3 and bit rate word 4 here, but 2 and 3 for
      // MJPEG, whose list has one word fewer in front.
      rc.uBlock.as32Words[bitrate ? 4 : 3] = v;
      break;
    case AX_VENC_RC_MODE_MJPEGCBR:
    case AX_VENC_RC_MODE_MJPEGVBR:
      rc.uBlock.as32Words[bitrate ? 3 : 2] = v;
      break;
    default:
      break;  // other modes are left as they are
  }
  return Sdk(AX_VENC_SetRcParam(chn, &rc));
}

uint64_t MonotonicMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

AX_PAYLOAD_TYPE_E PayloadOf(const std::string& type) {
  switch (common::CodecFromName(type).value_or(common::Codec::kH265)) {
    case common::Codec::kH264:
      return PT_H264;
    case common::Codec::kJpeg:
      return PT_JPEG;
    case common::Codec::kMjpeg:
      return PT_MJPEG;
    case common::Codec::kH265:
      break;
  }
  return PT_H265;
}

AX_VENC_RC_MODE_E RcModeOf(AX_PAYLOAD_TYPE_E payload, const std::string& rc) {
  const bool cbr = rc == "cbr";
  switch (payload) {
    case PT_H264:
      return cbr ? AX_VENC_RC_MODE_H264CBR : AX_VENC_RC_MODE_H264VBR;
    case PT_MJPEG:
      return cbr ? AX_VENC_RC_MODE_MJPEGCBR : AX_VENC_RC_MODE_MJPEGVBR;
    case PT_JPEG:
      return AX_VENC_RC_MODE_H265CBR;
    default:
      return cbr ? AX_VENC_RC_MODE_H265CBR : AX_VENC_RC_MODE_H265VBR;
  }
}

// Words past the list stay zero, and a mode without a case gives an all-zero block. H.265 VBR at
// 25 frames, 4000 kbps and source rate 30 gives 50, 0, 30, 25, 4000, 42, 10, 51, 24, -2; the
// leading 50 is a key-frame interval of two seconds.
AX_VENC_RC_BLOCK_U ModeBlock(AX_VENC_RC_MODE_E mode, int fps, int kbps, int srcFps) {
  AX_VENC_RC_BLOCK_U b{};
  auto put = [&b](std::initializer_list<AX_S32> words) { std::copy(words.begin(), words.end(), b.as32Words); };
  switch (mode) {
    case AX_VENC_RC_MODE_H264CBR:
    case AX_VENC_RC_MODE_H265CBR:
      put({2 * fps, 0, srcFps, fps, kbps, 51, 10, 51, 10, 0, 0, -2});
      break;
    case AX_VENC_RC_MODE_H264VBR:
    case AX_VENC_RC_MODE_H265VBR:
      put({2 * fps, 0, srcFps, fps, kbps, 42, 10, 51, 24, -2});
      break;
    case AX_VENC_RC_MODE_MJPEGCBR:
    case AX_VENC_RC_MODE_MJPEGVBR:
      put({1, srcFps, fps, kbps, 51, 22});
      break;
  }
  return b;
}

AX_VENC_CHN_ATTR_T ChnAttrOf(bool link, const ax::Config& cfg) {
  AX_VENC_CHN_ATTR_T attr{};
  AX_VENC_ATTR_T& a = attr.stVencAttr;
  a.enType = PayloadOf(cfg.Type);
  // The ceiling is fixed rather than taken from the configuration, so SetSize can later enlarge a
  // channel created small.
  a.u32MaxPicWidth = kMaxWidth;
  a.u32MaxPicHeight = kMaxHeight;
  a.enMemSource = AX_MEMORY_SOURCE_CMM;
  a.u32BufSize = kStreamBufBytes;
  SetProfile(a);
  a.u32PicWidthSrc = static_cast<AX_U32>(cfg.Width);
  a.u32PicHeightSrc = static_cast<AX_U32>(cfg.Height);
  a.u32CropWidth = static_cast<AX_U32>(cfg.Width);
  a.u32CropHeight = static_cast<AX_U32>(cfg.Height);
  a.enLinkMode = link ? AX_LINK_MODE : AX_UNLINK_MODE;
  a.u32VideoRange = 1;
  // With one place on each side, a sender soon blocks in SendFrame unless packets are being taken
  // out.
  a.u8InFifoDepth = 1;
  a.u8OutFifoDepth = 1;
  attr.stRcAttr.enRcMode = RcModeOf(a.enType, cfg.RcMode);
  attr.stRcAttr.s32FirstFrameStartQp = -1;
  // The source rate is 30 here whatever the configured rate: a frame rate of 15 then keeps every
  // second picture.
  attr.stRcAttr.uBlock = ModeBlock(attr.stRcAttr.enRcMode, cfg.Framerate, cfg.Bitrate, kCreateSrcFps);
  return attr;
}

ax::Error Init() {
  const AX_VENC_MOD_ATTR_T attr{AX_VENC_MULTI_ENCODER};
  return Sdk(AX_VENC_Init(&attr));
}

ax::Error CreateChn(int chn, bool link, const ax::Config& cfg) {
  const AX_VENC_CHN_ATTR_T attr = ChnAttrOf(link, cfg);
  return Sdk(AX_VENC_CreateChn(chn, &attr));
}

ax::Error DestroyChn(int chn) { return Sdk(AX_VENC_DestroyChn(chn)); }

ax::Error StartRecvFrame(int chn, int count) {
  const AX_VENC_RECV_PIC_PARAM_T recv{count};
  return Sdk(AX_VENC_StartRecvFrame(chn, &recv));
}

ax::Error StopRecvFrame(int chn) { return Sdk(AX_VENC_StopRecvFrame(chn)); }

ax::Error SendFrame(int chn, const ax::NodeFrame& frame) {
  AX_VIDEO_FRAME_INFO_T info{};
  if (!sys::VideoFrameOrView(frame, &info.stVFrame)) {
    return ax::Errorf("venc SendFrame: frame kind %d not accepted", static_cast<int>(frame.Type));
  }
  return Sdk(AX_VENC_SendFrame(chn, &info, kWaitForever));
}

ax::Result<Packet> GetStream(int chn, std::vector<uint8_t>& buf) {
  AX_VENC_STREAM_T stream{};
  if (ax::Error err = Sdk(AX_VENC_GetStream(chn, &stream, kWaitForever))) return err;
  const AX_VENC_PACK_T& pack = stream.stPack;
  // A longer buffer keeps its size and old tail, so only the first Len bytes belong to this
  // packet. Replacement invalidates pointers into the old buffer.
  if (buf.size() < pack.u32Len) buf = std::vector<uint8_t>(pack.u32Len);
  Packet p;
  p.Len = static_cast<int>(pack.u32Len);
  // Differences of this stamp are all anyone uses; the wall clock jumps when mountd sets it.
  p.PTS = MonotonicMicros();
  p.CapturePTS = pack.u64PTS;
  p.Keyframe = pack.enCodingType == AX_VENC_INTRA_FRAME;
  // Bounded by the reported count, the SDK array and the five-unit limit: a packet of seven units
  // lists five, while Len still covers all seven.
  const size_t units = std::min<size_t>({pack.u32NaluNum, AX_VENC_MAX_NALU_NUM, kMaxNalUnits});
  for (size_t i = 0; i < units; ++i) {
    p.Offsets.push_back(static_cast<int>(pack.stNaluInfo[i].u32NaluOffset));
    p.Lens.push_back(static_cast<int>(pack.stNaluInfo[i].u32NaluLength));
  }
  // The bytes belong to the encoder until ReleaseStream, so the copy must come first. An empty
  // packet skips memcpy, which must not be given null pointers even for zero bytes.
  if (pack.u32Len > 0) std::memcpy(buf.data(), pack.pu8Addr, pack.u32Len);
  AX_VENC_ReleaseStream(chn, &stream);
  return p;
}

ax::Error SetSize(int chn, int width, int height) {
  AX_VENC_CHN_ATTR_T attr{};
  if (ax::Error err = Sdk(AX_VENC_GetChnAttr(chn, &attr))) return err;
  AX_VENC_ATTR_T& a = attr.stVencAttr;
  const AX_U32 w = static_cast<AX_U32>(width), h = static_cast<AX_U32>(height);
  // An unchanged size returns before Rewrite, sparing the stream a stop and restart.
  if (a.u32PicWidthSrc == w && a.u32PicHeightSrc == h) return {};
  a.u32PicWidthSrc = a.u32CropWidth = w;
  a.u32PicHeightSrc = a.u32CropHeight = h;
  return Rewrite(chn, attr);
}

// The codec comes from `type`, not `cfg.Type`, and the picture size stays the channel's own. The
// rates are rebuilt from `cfg`, so values set earlier through SetBitrate or SetFps survive only if
// the caller has stored them there.
ax::Error SetType(int chn, const ax::Config& cfg, const std::string& type) {
  AX_VENC_CHN_ATTR_T attr{};
  if (ax::Error err = Sdk(AX_VENC_GetChnAttr(chn, &attr))) return err;
  attr.stVencAttr.enType = PayloadOf(type);
  SetProfile(attr.stVencAttr);
  attr.stRcAttr.enRcMode = RcModeOf(attr.stVencAttr.enType, cfg.RcMode);
  attr.stRcAttr.s32FirstFrameStartQp = -1;
  attr.stRcAttr.uBlock = ModeBlock(attr.stRcAttr.enRcMode, cfg.Framerate, cfg.Bitrate, cfg.Framerate);
  return Rewrite(chn, attr);
}

ax::Error SetBitrate(int chn, const ax::Config&, int bitrate) { return SetRateWord(chn, bitrate, true); }

ax::Error SetFps(int chn, const ax::Config&, int fps) { return SetRateWord(chn, fps, false); }

ax::Error SetRc(int chn, const ax::Config& cfg, const std::string& rc) {
  AX_VENC_RC_PARAM_T param{};
  if (ax::Error err = Sdk(AX_VENC_GetRcParam(chn, &param))) return err;
  // Photos ("jpeg") and unknown types get the H.265 constant-rate mode whatever `rc` says.
  const std::optional<common::Codec> codec = common::CodecFromName(cfg.Type);
  // PayloadOf turns an unknown name into H.265, which would let "vbr" through; checking the name
  // itself keeps "hevc" with "vbr" on constant rate.
  const bool known = codec && *codec != common::Codec::kJpeg;
  const AX_VENC_RC_MODE_E mode = known ? RcModeOf(PayloadOf(cfg.Type), rc) : AX_VENC_RC_MODE_H265CBR;
  param.enRcMode = mode;
  param.s32FirstFrameStartQp = -1;
  // Source and target rate are equal here, unlike at creation, so the pair no longer asks for
  // pictures to be dropped.
  param.uBlock = ModeBlock(mode, cfg.Framerate, cfg.Bitrate, cfg.Framerate);
  return Sdk(AX_VENC_SetRcParam(chn, &param));
}

void RequestIDR(int chn) { AX_VENC_RequestIDR(chn, AX_TRUE); }

}  // namespace venc
