// The SDK video frame a node frame carries for the encoder and the video output: a kind-0
// frame's own record, or the video-frame view of a kind-3 NPU image (formats from the colour
// kind: 4 gives 1, 6 gives 65, 7 gives 83, any other 0).
#pragma once

#include <cstdint>

#include "ax_global_type.h"
#include "ax_npu_cv_kit.h"
#include "visiond/ax/ax/types.h"

namespace venc {

// False for another kind or an empty frame.
inline bool VideoFrameOfNode(const ax::NodeFrame& frame, AX_VIDEO_FRAME_T* out) {
  if (frame.Frame == nullptr) return false;
  if (frame.Type == ax::NodeFrameVideo) {
    *out = *static_cast<const AX_VIDEO_FRAME_T*>(frame.Frame);
    return true;
  }
  if (frame.Type != ax::NodeFrameNpuImage) return false;
  const auto& image = *static_cast<const AX_NPU_CV_Image*>(frame.Frame);
  AX_VIDEO_FRAME_T f{};
  f.u32Width = image.nWidth;
  f.u32Height = image.nHeight;
  f.u32FrameSize = image.nSize;
  f.u64PhyAddr[0] = image.pPhy;
  f.u64VirAddr[0] = reinterpret_cast<uintptr_t>(image.pVir);
  f.u32PicStride[0] = image.tStride.nW;
  switch (image.eDtype) {
    case AX_NPU_CV_FDT_NV12:
      f.enImgFormat = AX_FORMAT_YUV420_SEMIPLANAR;
      break;
    case AX_NPU_CV_FDT_BGR:
      f.enImgFormat = AX_FORMAT_BGR888;
      break;
    case AX_NPU_CV_FDT_RGB:
      f.enImgFormat = AX_FORMAT_RGB888;
      break;
    default:
      f.enImgFormat = AX_FORMAT_INVALID;
  }
  *out = f;
  return true;
}

}  // namespace venc
