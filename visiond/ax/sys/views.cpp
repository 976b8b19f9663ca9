/*
 * Converts between the SDK's video frames and NPU images and gives typed access to the records
 * behind a NodeFrame. The views copy sizes, addresses and stride of plane 0 into a new record and
 * leave the pixels where they are, so the memory must outlive the view. The accessors check the
 * frame's kind before casting its untyped pointer, and VideoFrameOrView combines both halves.
 */
#include "visiond/ax/sys/views.h"

#include <memory>

namespace sys {

AX_NPU_CV_FrameDataType DtypeOfFormat(AX_IMG_FORMAT_E format) {
  switch (format) {
    case AX_FORMAT_YUV420_SEMIPLANAR:
      return AX_NPU_CV_FDT_NV12;
    case AX_FORMAT_YUV422_INTERLEAVED_YUYV:
      return AX_NPU_CV_FDT_YUYV;
    case AX_FORMAT_BGR888:
      return AX_NPU_CV_FDT_BGR;
    case AX_FORMAT_RGB888:
      return AX_NPU_CV_FDT_RGB;
    default:
      return AX_NPU_CV_FDT_UNKNOWN;
  }
}

// YUYV has no case here although DtypeOfFormat maps it, so a YUYV frame turned into an image and
// back ends with an invalid format.
AX_IMG_FORMAT_E FormatOfDtype(AX_NPU_CV_FrameDataType dtype) {
  switch (dtype) {
    case AX_NPU_CV_FDT_NV12:
      return AX_FORMAT_YUV420_SEMIPLANAR;
    case AX_NPU_CV_FDT_BGR:
      return AX_FORMAT_BGR888;
    case AX_NPU_CV_FDT_RGB:
      return AX_FORMAT_RGB888;
    default:
      return AX_FORMAT_INVALID;
  }
}

AX_VIDEO_FRAME_T VideoFrameView(const AX_NPU_CV_Image& image) {
  // Zeroed first, so the other planes and the block ids read as 0.
  AX_VIDEO_FRAME_T f{};
  f.u32Width = image.nWidth;
  f.u32Height = image.nHeight;
  f.u32FrameSize = image.nSize;
  f.u64PhyAddr[0] = image.pPhy;
  f.u64VirAddr[0] = reinterpret_cast<uintptr_t>(image.pVir);
  f.u32PicStride[0] = image.tStride.nW;
  f.enImgFormat = FormatOfDtype(image.eDtype);
  return f;
}

AX_NPU_CV_Image NpuImageView(const AX_VIDEO_FRAME_T& frame) {
  AX_NPU_CV_Image image{};
  image.nWidth = frame.u32Width;
  image.nHeight = frame.u32Height;
  image.tStride.nW = frame.u32PicStride[0];
  image.nSize = frame.u32FrameSize;
  image.pPhy = frame.u64PhyAddr[0];
  // The frame holds 64-bit addresses; going through uintptr_t fits the value to the pointer width,
  // also in a 32-bit process.
  image.pVir = reinterpret_cast<void*>(static_cast<uintptr_t>(frame.u64VirAddr[0]));
  image.eDtype = DtypeOfFormat(frame.enImgFormat);
  return image;
}

ax::NodeFrame VideoNodeFrame(const AX_VIDEO_FRAME_T& frame) { return ax::OwningFrame(ax::NodeFrameVideo, frame); }
ax::NodeFrame NpuNodeFrame(const AX_NPU_CV_Image& image) { return ax::OwningFrame(ax::NodeFrameNpuImage, image); }
ax::NodeFrame CmmNodeFrame(const ax::Cmm& cmm) { return ax::OwningFrame(ax::NodeFrameCmm, cmm); }

AX_VIDEO_FRAME_T* VideoFrameOf(const ax::NodeFrame& frame) {
  // Needed before the capture case, which takes the address of a member through this pointer.
  if (frame.Frame == nullptr) return nullptr;
  if (frame.Type == ax::NodeFrameVideo) return static_cast<AX_VIDEO_FRAME_T*>(frame.Frame);
  if (frame.Type == ax::NodeFrameCapture) return &static_cast<AX_VIDEO_FRAME_INFO_T*>(frame.Frame)->stVFrame;
  return nullptr;
}

bool VideoFrameOrView(const ax::NodeFrame& frame, AX_VIDEO_FRAME_T* out) {
  // The kind is tested here as well because VideoFrameOf also answers for capture frames, which
  // must not pass.
  if (const AX_VIDEO_FRAME_T* f = frame.Type == ax::NodeFrameVideo ? VideoFrameOf(frame) : nullptr) {
    *out = *f;
    return true;
  }
  if (const AX_NPU_CV_Image* image = NpuImageOf(frame)) {
    *out = VideoFrameView(*image);
    return true;
  }
  return false;
}

AX_NPU_CV_Image* NpuImageOf(const ax::NodeFrame& frame) {
  // A null record needs no check of its own, since casting it gives null again.
  return frame.Type == ax::NodeFrameNpuImage ? static_cast<AX_NPU_CV_Image*>(frame.Frame) : nullptr;
}

ax::Cmm* CmmOf(const ax::NodeFrame& frame) {
  return frame.Type == ax::NodeFrameCmm ? static_cast<ax::Cmm*>(frame.Frame) : nullptr;
}

}  // namespace sys
