// Kind-0 frames over pictures a test made, as an IVPS channel hands them to a tracker: the SDK
// record's plane 0 points into the picture (kept alive by the frame). Tests only.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>

#include "ax_global_type.h"
#include "visiond/ax/sys/views.h"

namespace visiond::testing {

// `picture` is B,G,R (format 65) or grey (the luma plane of format 1, with a chroma plane of its
// own). `strideAlign` pads each row's pixels up to a multiple of it (1: no padding).
inline ax::NodeFrame PictureFrame(const cv::Mat& picture, int strideAlign = 1) {
  const bool bgr = picture.channels() == 3;
  const int stride = (picture.cols + strideAlign - 1) / strideAlign * strideAlign;
  const int rows = bgr ? picture.rows : picture.rows * 3 / 2;
  auto storage = std::make_shared<cv::Mat>(rows, stride, bgr ? CV_8UC3 : CV_8UC1, cv::Scalar::all(128));
  picture.copyTo((*storage)(cv::Rect(0, 0, picture.cols, picture.rows)));
  AX_VIDEO_FRAME_T v{};
  v.u32Width = static_cast<AX_U32>(picture.cols);
  v.u32Height = static_cast<AX_U32>(picture.rows);
  v.enImgFormat = bgr ? AX_FORMAT_BGR888 : AX_FORMAT_YUV420_SEMIPLANAR;
  v.u32PicStride[0] = static_cast<AX_U32>(stride);
  v.u64VirAddr[0] = reinterpret_cast<uintptr_t>(storage->data);
  ax::NodeFrame f = sys::VideoNodeFrame(v);
  f.Width = picture.cols;
  f.Height = picture.rows;
  f.Format = static_cast<ax::AX_IMG_FORMAT_E>(v.enImgFormat);
  f.Stride = stride;
  // The frame keeps the pixels: the record and the picture share the frame's lifetime.
  struct Kept {
    AX_VIDEO_FRAME_T record;
    std::shared_ptr<cv::Mat> pixels;
  };
  auto kept = std::make_shared<Kept>(Kept{v, storage});
  f.Frame = &kept->record;
  f.Shared = kept;
  return f;
}

}  // namespace visiond::testing
