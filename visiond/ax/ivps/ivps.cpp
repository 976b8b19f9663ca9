/*
 * Turns calls on groups, frames and regions into AX_IVPS calls and their status codes into
 * ax::Error. Filter settings are changed by reading the group's whole pipeline attribute, editing
 * one filter in it and writing it back. Frames enter through SendFrame and leave through
 * GetChnFrameTimeout, after which the caller owes a ReleaseChnFrame. The frame calls work on
 * output channel 0.
 */
#include "visiond/ax/ivps/ivps.h"

#include "ax_sys_api.h"
#include "common/align.h"
#include "visiond/ax/sys/views.h"

namespace ivps {
namespace {

constexpr AX_S32 kWaitForever = -1;
constexpr AX_U64 kCopyUnitBytes = 0x8000;
constexpr IVPS_CHN kChn0 = 0;

// A default-constructed ax::Error means success and tests as false, which the "if (ax::Error err =
// ...) return err" lines below rely on.
ax::Error Sdk(AX_S32 status) { return status == AX_SUCCESS ? ax::Error() : ax::Error::Sdk("IVPS", status); }

}  // namespace

ax::Error Init() { return Sdk(AX_IVPS_Init()); }

ax::Error CreateGroup(int grp) {
  const AX_IVPS_GRP_ATTR_T attr{};
  return Sdk(AX_IVPS_CreateGrp(grp, &attr));
}

ax::Error DestoryGroup(int grp) { return Sdk(AX_IVPS_DestoryGrp(grp)); }

ax::Error SetPipelineAttrDefault(int grp, int fifoDepth, int poolId) {
  AX_IVPS_PIPELINE_ATTR_T attr{};
  attr.tFbInfo.PoolId = static_cast<AX_POOL>(poolId);
  attr.nOutChnNum = 1;
  // The field holds eight bits, so depths must lie in 0 to 255; 256 would arrive as 0.
  attr.nOutFifoDepth[0] = static_cast<AX_U8>(fifoDepth);
  return Sdk(AX_IVPS_SetPipelineAttr(grp, &attr));
}

// The order limits what a failure leaves behind: a bad index is refused before the SDK is called,
// and a bad argument before anything is written. After the write nothing is rolled back, so a
// failing restart leaves the new attribute in place.
ax::Error ConfigFilter(int grp, int filter, const std::string& keyword, const std::vector<FilterArg>& args) {
  if (filter < 0 || filter >= kFilterCount) return ax::Errorf("ConfigFilter: no filter %d", filter);
  AX_IVPS_PIPELINE_ATTR_T attr{};
  if (ax::Error err = Sdk(AX_IVPS_GetPipelineAttr(grp, &attr))) return err;
  // Filter 3, for example, is tFilter[1][1], the second filter of output channel 0.
  if (ax::Error err = ApplyKeyword(attr.tFilter[filter / 2][filter % 2], keyword, args)) return err;
  if (ax::Error err = Sdk(AX_IVPS_SetPipelineAttr(grp, &attr))) return err;
  if (ax::Error err = Sdk(AX_IVPS_DisableChn(grp, kChn0))) return err;
  // This enables the channel even if it was disabled before the call.
  return Sdk(AX_IVPS_EnableChn(grp, kChn0));
}

ax::Error EnableChn(int grp, int chn) { return Sdk(AX_IVPS_EnableChn(grp, chn)); }
ax::Error DisableChn(int grp, int chn) { return Sdk(AX_IVPS_DisableChn(grp, chn)); }
ax::Error StartGroup(int grp) { return Sdk(AX_IVPS_StartGrp(grp)); }
ax::Error StopGroup(int grp) { return Sdk(AX_IVPS_StopGrp(grp)); }

ax::Result<ChnFrame> GetChnFrameTimeout(int grp, int timeoutMs) {
  ChnFrame c;
  AX_VIDEO_FRAME_T& f = c.Frame;
  if (ax::Error err = Sdk(AX_IVPS_GetChnFrame(grp, kChn0, &f, timeoutMs))) return err;
  // f refers to c.Frame, so these changes reach the caller. Only plane 0 gets its addresses here.
  f.u64VirAddr[0] = reinterpret_cast<uintptr_t>(AX_POOL_GetBlockVirAddr(f.u32BlkId[0]));
  f.u64PhyAddr[0] = AX_POOL_Handle2PhysAddr(f.u32BlkId[0]);
  // Strides count pixels, so packed formats take three bytes per stride unit: 640 x 640 gives
  // 1,228,800. NV12 takes one and a half, and multiplying by 3 before halving keeps the integer
  // division from losing the half. AX_FORMAT_INVALID is sized like NV12.
  switch (f.enImgFormat) {
    case AX_FORMAT_INVALID:
    case AX_FORMAT_YUV420_SEMIPLANAR:
      f.u32FrameSize = f.u32PicStride[0] * f.u32Height * 3 / 2;
      break;
    case AX_FORMAT_BGR888:
    case AX_FORMAT_RGB888:
      f.u32FrameSize = f.u32PicStride[0] * f.u32Height * 3;
      break;
    default:
      break;  // the SDK's size
  }
  c.Width = static_cast<int>(f.u32Width);
  c.Height = static_cast<int>(f.u32Height);
  c.Size = static_cast<int>(f.u32FrameSize);
  c.Format = static_cast<ax::AX_IMG_FORMAT_E>(f.enImgFormat);
  return c;
}

ax::Error ReleaseChnFrame(int grp, const AX_VIDEO_FRAME_T& frame) {
  return Sdk(AX_IVPS_ReleaseChnFrame(grp, kChn0, &frame));
}

ax::Error SendFrame(int grp, const ax::NodeFrame& frame) {
  if (frame.Type == ax::NodeFrameNpuImage) {
    const AX_NPU_CV_Image* image = sys::NpuImageOf(frame);
    if (image == nullptr) return ax::Errorf("ivps SendFrame: empty frame");
    // The view is a local, so its address is valid only until this function returns.
    const AX_VIDEO_FRAME_T view = sys::VideoFrameView(*image);
    return Sdk(AX_IVPS_SendFrame(grp, &view, kWaitForever));
  }
  const AX_VIDEO_FRAME_T* f = sys::VideoFrameOf(frame);  // kinds 0 and 2
  if (f == nullptr) return ax::Errorf("ivps SendFrame: frame kind %d not accepted", static_cast<int>(frame.Type));
  return Sdk(AX_IVPS_SendFrame(grp, f, kWaitForever));
}

ax::Error CmmCopy(const ax::NodeFrame& src, const ax::NodeFrame& dst) {
  // VideoFrameOf also answers for capture frames, so the kind is tested first to keep them out.
  const AX_VIDEO_FRAME_T* s = src.Type == ax::NodeFrameVideo ? sys::VideoFrameOf(src) : nullptr;
  if (s == nullptr) return ax::Errorf("CmmCopy: source kind %d not accepted", static_cast<int>(src.Type));
  AX_U64 to = 0;
  if (const AX_VIDEO_FRAME_T* d = dst.Type == ax::NodeFrameVideo ? sys::VideoFrameOf(dst) : nullptr) {
    to = d->u64PhyAddr[0];
  } else if (const AX_NPU_CV_Image* image = sys::NpuImageOf(dst)) {
    to = image->pPhy;
  } else {
    return ax::Errorf("CmmCopy: destination kind %d not accepted", static_cast<int>(dst.Type));
  }
  // A 320 x 240 NV12 frame of 115,200 bytes becomes four units, 131,072 bytes. Widening to 64 bits
  // first keeps the rounding from wrapping for sizes near the 32-bit limit.
  const AX_U64 size = common::AlignUp(AX_U64{s->u32FrameSize}, kCopyUnitBytes);
  return Sdk(AX_IVPS_CmmCopy(s->u64PhyAddr[0], to, size));
}

ax::Result<int> RGNCreate() {
  // The SDK answers a handle here and not a status, so the error has no code to report.
  const IVPS_RGN_HANDLE h = AX_IVPS_RGN_Create();
  if (h == AX_IVPS_INVALID_REGION_HANDLE) return ax::Error("AX_IVPS_RGN_Create failed");
  return static_cast<int>(h);
}

ax::Error RGNDestroy(int handle) { return Sdk(AX_IVPS_RGN_Destroy(handle)); }

ax::Error RGNAttachToFilter(int handle, int grp, int filter) {
  // This takes a filter id, not ConfigFilter's index: index 3 there is 0x11 here.
  return Sdk(AX_IVPS_RGN_AttachToFilter(handle, grp, static_cast<IVPS_FILTER>(filter)));
}

ax::Error RGNDetachFromFilter(int handle, int grp, int filter) {
  return Sdk(AX_IVPS_RGN_DetachFromFilter(handle, grp, static_cast<IVPS_FILTER>(filter)));
}

ax::Error RGNUpdate(int handle, const std::vector<ax::RGN>& regions, int zIndex) {
  // Bitmap pointers in the group may point into this buffer, so it has to live until the update
  // has returned.
  std::vector<std::vector<uint8_t>> packed;
  const AX_IVPS_RGN_DISP_GROUP_T group = DisplayGroupOf(regions, zIndex, packed);
  return Sdk(AX_IVPS_RGN_Update(handle, &group));
}

}  // namespace ivps
