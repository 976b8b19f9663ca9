// Test pictures for the media code: a synthetic scene, NV12 conversion done independently of
// the SDK (OpenCV's planar 4:2:0, then U and V interleaved), PSNR, and the scene as NV12 frames
// on SDK pool blocks. Header only; tests only.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ax_sys_api.h"

namespace testkit::pictures {

// A smooth scene (gradients, a few filled shapes in distinct colours, blurred a little so
// chroma subsampling costs little): a fair stand-in for camera footage. At time t (pictures)
// two of the shapes have moved t x 3 and t x 2 pixels to the right (wrapping round), so the
// pictures of a sequence differ.
inline cv::Mat Scene(int w, int h, int t = 0) {
  cv::Mat bgr(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y) {
    auto* p = bgr.ptr<cv::Vec3b>(y);
    for (int x = 0; x < w; ++x) {
      p[x] = cv::Vec3b(static_cast<uint8_t>(255 * x / w), static_cast<uint8_t>(255 * y / h),
                       static_cast<uint8_t>(128 + 100 * ((x / (w / 8 + 1) + y / (h / 8 + 1)) % 2)));
    }
  }
  const int s = std::max(2, std::min(w, h) / 10);
  cv::circle(bgr, {(w / 3 + 3 * t) % w, h / 3}, s, {20, 40, 220}, cv::FILLED);
  cv::rectangle(bgr, {(w / 2 + 2 * t) % w, h / 2, 2 * s, s}, {30, 200, 60}, cv::FILLED);
  cv::circle(bgr, {3 * w / 4, h / 4}, s / 2, {230, 230, 30}, cv::FILLED);
  cv::GaussianBlur(bgr, bgr, {0, 0}, std::max(1.0, std::min(w, h) / 400.0));
  return bgr;
}

// Packs BGR into NV12 with the given line stride (pixels), chroma following at stride x h.
inline std::vector<uint8_t> ToNv12(const cv::Mat& bgr, int stride) {
  const int w = bgr.cols, h = bgr.rows;
  cv::Mat i420;
  cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
  std::vector<uint8_t> out(static_cast<size_t>(stride) * h * 3 / 2);
  for (int y = 0; y < h; ++y) std::memcpy(&out[static_cast<size_t>(y) * stride], i420.ptr(y), w);
  const uint8_t* u = i420.ptr(h);
  const uint8_t* v = u + (w / 2) * (h / 2);
  uint8_t* uv = &out[static_cast<size_t>(stride) * h];
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      uv[y * stride + 2 * x] = u[y * (w / 2) + x];
      uv[y * stride + 2 * x + 1] = v[y * (w / 2) + x];
    }
  }
  return out;
}

// NV12 at `data` (stride pixels, chroma following at stride x h) to BGR.
inline cv::Mat FromNv12(const uint8_t* data, int w, int h, int stride) {
  cv::Mat y(h, w, CV_8UC1, const_cast<uint8_t*>(data), stride);
  cv::Mat uv(h / 2, w / 2, CV_8UC2, const_cast<uint8_t*>(data) + static_cast<size_t>(stride) * h, stride);
  cv::Mat bgr;
  cv::cvtColorTwoPlane(y, uv, bgr, cv::COLOR_YUV2BGR_NV12);
  return bgr;
}

inline double Psnr(const cv::Mat& a, const cv::Mat& b) { return cv::PSNR(a, b); }

inline AX_POOL Pool(AX_U64 blkSize, AX_U32 count) {
  AX_POOL_CONFIG_T c{};
  c.BlkSize = blkSize;
  c.BlkCnt = count;
  return AX_POOL_CreatePool(&c);
}

// An NV12 frame record (stride = width) on a new block of `pool`, its pixels as the block has
// them; the caller holds the block's reference. u32BlkId[0] is AX_INVALID_BLOCKID when the pool
// had no block free.
inline AX_VIDEO_FRAME_T BlockFrame(AX_POOL pool, int w, int h) {
  AX_VIDEO_FRAME_T f{};
  f.u32Width = w;
  f.u32Height = h;
  f.enImgFormat = AX_FORMAT_YUV420_SEMIPLANAR;
  f.u32PicStride[0] = w;
  f.u32FrameSize = w * h * 3 / 2;
  f.u32BlkId[0] = AX_POOL_GetBlock(pool, f.u32FrameSize, nullptr);
  if (f.u32BlkId[0] == AX_INVALID_BLOCKID) return f;
  f.u64PhyAddr[0] = AX_POOL_Handle2PhysAddr(f.u32BlkId[0]);
  f.u64VirAddr[0] = reinterpret_cast<uintptr_t>(AX_POOL_GetBlockVirAddr(f.u32BlkId[0]));
  return f;
}

// `bgr` as an NV12 frame on a new block of `pool` (as BlockFrame).
inline AX_VIDEO_FRAME_T Frame(AX_POOL pool, const cv::Mat& bgr) {
  AX_VIDEO_FRAME_T f = BlockFrame(pool, bgr.cols, bgr.rows);
  if (f.u32BlkId[0] == AX_INVALID_BLOCKID) return f;
  const std::vector<uint8_t> nv12 = ToNv12(bgr, bgr.cols);
  std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(f.u64VirAddr[0])), nv12.data(), nv12.size());
  return f;
}

// The scene at time t as an NV12 frame on a new block of `pool` (as BlockFrame), time-stamped as
// the t-th picture at 30 per second.
inline AX_VIDEO_FRAME_T Frame(AX_POOL pool, int w, int h, int t) {
  AX_VIDEO_FRAME_T f = Frame(pool, Scene(w, h, t));
  f.u64PTS = static_cast<AX_U64>(t) * 33333;
  return f;
}

// An NV12 frame whose chroma follows its luma at stride x height (as Frame makes them and the
// SDK hands them out), back in BGR.
inline cv::Mat FromFrame(const AX_VIDEO_FRAME_T& f) {
  return FromNv12(reinterpret_cast<const uint8_t*>(f.u64VirAddr[0]), static_cast<int>(f.u32Width),
                  static_cast<int>(f.u32Height), static_cast<int>(f.u32PicStride[0]));
}

}  // namespace testkit::pictures
