/*
 * Wraps the SDK's decoder in two ways of working. For streams, a group is created and started,
 * then fed with SendStream while GetFrame takes pictures out, each to be given back with
 * ReleaseFrame. DecodeOneJpegFrame needs no group: it decodes one picture straight into memory the
 * caller supplies. Each nonzero SDK status becomes an error tagged "VDEC".
 */
#include "visiond/ax/vdec/vdec.h"

#include <optional>

#include "common/codec.h"

namespace vdec {
namespace {

constexpr AX_S32 kWaitForever = -1;
constexpr AX_U32 kFrameBufCnt = 10;

ax::Error Sdk(AX_S32 status) { return status == AX_SUCCESS ? ax::Error() : ax::Error::Sdk("VDEC", status); }

}  // namespace

// The text is matched as written: "h264" is known and "H264" is refused. Both JPEG codecs leave
// the switch by break and share the return below it.
ax::Result<AX_PAYLOAD_TYPE_E> PayloadOf(const std::string& type) {
  const std::optional<common::Codec> codec = common::CodecFromNameOrAlias(type);
  if (!codec) return ax::Error("not support type");
  switch (*codec) {
    case common::Codec::kH264:
      return PT_H264;
    case common::Codec::kH265:
      return PT_H265;
    case common::Codec::kJpeg:
    case common::Codec::kMjpeg:
      break;
  }
  return PT_JPEG;  // the decoder takes motion JPEG picture by picture
}

ax::Error Init() { return Sdk(AX_VDEC_Init()); }

ax::Error CreateChn(int grp, const std::string& type, int width, int height) {
  const ax::Result<AX_PAYLOAD_TYPE_E> payload = PayloadOf(type);
  if (!payload.ok()) return payload.error();
  AX_VDEC_GRP_ATTR_T attr{};
  attr.enType = payload.value();
  attr.enMode = VIDEO_MODE_STREAM;
  attr.enLinkMode = 1;
  attr.u32PicWidth = static_cast<AX_U32>(width);
  attr.u32PicHeight = static_cast<AX_U32>(height);
  // The size depends on the payload type as well as the picture, so enType must be set before this
  // line.
  attr.u32StreamBufSize = AX_VDEC_GetPicBufferSize(attr.u32PicWidth, attr.u32PicHeight, attr.enType);
  attr.u32FrameBufCnt = kFrameBufCnt;
  return Sdk(AX_VDEC_CreateGrp(grp, &attr));
}

ax::Error SetSize(int grp, int width, int height) {
  AX_VDEC_GRP_ATTR_T attr{};
  // Reads the group's attributes and changes just the two sizes, so that the rest is written back
  // as it was. If the read fails nothing is written. The stream buffer size stays the one chosen
  // in CreateChn.
  if (ax::Error err = Sdk(AX_VDEC_GetGrpAttr(grp, &attr))) return err;
  attr.u32PicWidth = static_cast<AX_U32>(width);
  attr.u32PicHeight = static_cast<AX_U32>(height);
  return Sdk(AX_VDEC_SetGrpAttr(grp, &attr));
}

ax::Error DestroyChn(int grp) { return Sdk(AX_VDEC_DestroyGrp(grp)); }
ax::Error StartRecvStream(int grp) { return Sdk(AX_VDEC_StartRecvStream(grp)); }
ax::Error StopRecvStream(int grp) { return Sdk(AX_VDEC_StopRecvStream(grp)); }

ax::Error SendStream(int grp, const ax::NodeFrame& frame) {
  // Only the length and address are filled in; the end-of-stream flag stays zero, so each call
  // sends plain data.
  AX_VDEC_STREAM_T stream{};
  stream.u32Len = static_cast<AX_U32>(frame.Size);
  stream.pu8Addr = static_cast<AX_U8*>(frame.Frame);
  return Sdk(AX_VDEC_SendStream(grp, &stream, kWaitForever));
}

ax::Result<AX_VIDEO_FRAME_INFO_T> GetFrame(int grp) {
  AX_VIDEO_FRAME_INFO_T info{};
  if (ax::Error err = Sdk(AX_VDEC_GetFrame(grp, &info, kWaitForever))) return err;
  return info;
}

ax::Error ReleaseFrame(int grp, const AX_VIDEO_FRAME_INFO_T& info) { return Sdk(AX_VDEC_ReleaseFrame(grp, &info)); }

ax::Error DecodeOneJpegFrame(const ax::NodeFrame& src, ax::NodeFrame& dst) {
  if (src.Type != ax::NodeFrameCmm || src.Frame == nullptr) {
    return ax::Errorf("DecodeOneJpegFrame: source kind %d not accepted", static_cast<int>(src.Type));
  }
  const auto& in = *static_cast<const ax::Cmm*>(src.Frame);
  AX_VDEC_DEC_ONE_FRM_T p{};
  p.u64StreamPhyAddr = in.PhyAddr;
  p.pu8StreamVirAddr = static_cast<AX_U8*>(in.VirAddr);
  // The JPEG's length is the frame's Size, which can be smaller than the buffer that holds it.
  p.u32StreamLen = static_cast<AX_U32>(src.Size);
  AX_U64 phys = 0, virt = 0;
  AX_U32 luma = 0;
  if (dst.Type == ax::NodeFrameVideo && dst.Frame != nullptr) {
    const auto& f = *static_cast<const AX_VIDEO_FRAME_T*>(dst.Frame);
    phys = f.u64PhyAddr[0];
    virt = f.u64VirAddr[0];
    // Luma bytes include the padding of each row: a stride of 704 and a height of 360 give 253440.
    luma = f.u32PicStride[0] * f.u32Height;
  } else if (dst.Type == ax::NodeFrameCmm && dst.Frame != nullptr) {
    const auto& out = *static_cast<const ax::Cmm*>(dst.Frame);
    phys = out.PhyAddr;
    virt = reinterpret_cast<uintptr_t>(out.VirAddr);
    // A plain buffer has no stride of its own, so FrameWidth stands for it, and both sizes must be
    // set by the caller. 320 x 256 gives 81920.
    luma = static_cast<AX_U32>(dst.FrameWidth) * static_cast<AX_U32>(dst.FrameHeight);
  } else {
    return ax::Errorf("DecodeOneJpegFrame: destination kind %d not accepted", static_cast<int>(dst.Type));
  }
  p.u64PhyAddr[0] = phys;
  p.u64VirAddr[0] = virt;
  p.u32Len[0] = luma;
  // NV12 chroma follows the luma directly and is half as large: with 81920 bytes of luma it starts
  // at offset 81920 and takes 40960, so the destination needs 122880 in all.
  p.u64PhyAddr[1] = phys + luma;
  p.u64VirAddr[1] = virt + luma;
  p.u32Len[1] = luma / 2;
  if (ax::Error err = Sdk(AX_VDEC_JpegDecodeOneFrame(&p))) return err;
  // The decoder reports format and stride in the same record it was given. They are copied after
  // success, so a failed decode leaves the destination's fields as they were.
  dst.Format = static_cast<ax::AX_IMG_FORMAT_E>(p.enImgFormat);
  dst.Stride = static_cast<int>(p.u32PicStride[0]);
  return {};
}

}  // namespace vdec
