// The picture behind an SDK video frame record, as the KCF and CMT stand-ins read it.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>

#include "ax_global_type.h"

namespace trackers {

// A view of plane 0 of `frame` as B,G,R (format 65) or grey (formats 1, 2, 84), without copying;
// empty when the record is null, has no memory, or is smaller than width x height.
inline cv::Mat PlaneView(const AX_VIDEO_FRAME_T* frame, int width, int height) {
  if (frame == nullptr || frame->u64VirAddr[0] == 0 || width <= 0 || height <= 0) return {};
  if (static_cast<uint32_t>(width) > frame->u32Width || static_cast<uint32_t>(height) > frame->u32Height) return {};
  const uint32_t stride = frame->u32PicStride[0] != 0 ? frame->u32PicStride[0] : frame->u32Width;
  if (stride < static_cast<uint32_t>(width)) return {};
  void* pixels = reinterpret_cast<void*>(static_cast<uintptr_t>(frame->u64VirAddr[0]));
  switch (frame->enImgFormat) {
    case AX_FORMAT_BGR888:
      return cv::Mat(height, width, CV_8UC3, pixels, static_cast<size_t>(stride) * 3);
    case AX_FORMAT_YUV420_SEMIPLANAR:
    case AX_FORMAT_YUV420_SEMIPLANAR_VU:
    case AX_FORMAT_YUV400:
      return cv::Mat(height, width, CV_8UC1, pixels, stride);
    default:
      return {};
  }
}

// The box cut to the frame; empty when nothing is left.
inline cv::Rect CutToFrame(int x, int y, int w, int h, cv::Size frame) {
  if (w <= 0 || h <= 0) return {};
  const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t{x} + w, frame.width),
                y1 = std::min<int64_t>(int64_t{y} + h, frame.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0));
}

}  // namespace trackers
