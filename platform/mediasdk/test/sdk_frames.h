// Pictures in SDK memory for the codec and video-output tests: a moving synthetic scene in NV12
// on pool blocks. Header only; tests only.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ax_sys_api.h"

namespace sdk_frames {

// A textured scene that moves by `t` pixels: blurred noise (so the encoder has detail to spend
// bits on) under a few coloured shapes.
inline cv::Mat Scene(int w, int h, int t) {
  static cv::Mat texture;
  if (texture.cols < w + 512 || texture.rows < h + 512) {
    texture.create(h + 512, w + 512, CV_8UC3);
    cv::RNG rng(42);
    rng.fill(texture, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(texture, texture, {0, 0}, 2.0);
  }
  cv::Mat bgr = texture(cv::Rect(t % 512, (t / 2) % 512, w, h)).clone();
  const int s = std::max(2, std::min(w, h) / 8);
  cv::circle(bgr, {(w / 3 + 3 * t) % w, h / 3}, s, {20, 40, 220}, cv::FILLED);
  cv::rectangle(bgr, cv::Rect((w / 2 + 2 * t) % w, h / 2, 2 * s, s), {30, 200, 60}, cv::FILLED);
  return bgr;
}

// BGR to NV12 (OpenCV's planar 4:2:0, then U and V interleaved) with `stride` pixels a line.
inline void ToNv12(const cv::Mat& bgr, uint8_t* out, int stride) {
  const int w = bgr.cols, h = bgr.rows;
  cv::Mat i420;
  cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
  for (int y = 0; y < h; ++y) std::memcpy(out + static_cast<size_t>(y) * stride, i420.ptr(y), w);
  const uint8_t* u = i420.ptr(h);
  const uint8_t* v = u + (w / 2) * (h / 2);
  uint8_t* uv = out + static_cast<size_t>(stride) * h;
  for (int y = 0; y < h / 2; ++y) {
    for (int x = 0; x < w / 2; ++x) {
      uv[y * stride + 2 * x] = u[y * (w / 2) + x];
      uv[y * stride + 2 * x + 1] = v[y * (w / 2) + x];
    }
  }
}

inline cv::Mat FromNv12(const uint8_t* y0, const uint8_t* uv0, int w, int h, int stride) {
  cv::Mat y(h, w, CV_8UC1, const_cast<uint8_t*>(y0), stride);
  cv::Mat uv(h / 2, w / 2, CV_8UC2, const_cast<uint8_t*>(uv0), stride);
  cv::Mat bgr;
  cv::cvtColorTwoPlane(y, uv, bgr, cv::COLOR_YUV2BGR_NV12);
  return bgr;
}

// An NV12 frame of the scene at time t on a new block of `pool` (stride = width); u32BlkId[0]
// is AX_INVALID_BLOCKID when the pool had none.
inline AX_VIDEO_FRAME_T Frame(AX_POOL pool, int w, int h, int t) {
  AX_VIDEO_FRAME_T f{};
  f.u32Width = w;
  f.u32Height = h;
  f.enImgFormat = AX_FORMAT_YUV420_SEMIPLANAR;
  f.u32PicStride[0] = w;
  f.u32FrameSize = w * h * 3 / 2;
  f.u32BlkId[0] = AX_POOL_GetBlock(pool, f.u32FrameSize, nullptr);
  if (f.u32BlkId[0] == AX_INVALID_BLOCKID) return f;
  f.u64PhyAddr[0] = AX_POOL_Handle2PhysAddr(f.u32BlkId[0]);
  auto* data = static_cast<uint8_t*>(AX_POOL_GetBlockVirAddr(f.u32BlkId[0]));
  f.u64VirAddr[0] = reinterpret_cast<uintptr_t>(data);
  ToNv12(Scene(w, h, t), data, w);
  f.u64PTS = static_cast<AX_U64>(t) * 33333;
  return f;
}

inline AX_POOL Pool(AX_U64 blkSize, AX_U32 count) {
  AX_POOL_CONFIG_T c{};
  c.BlkSize = blkSize;
  c.BlkCnt = count;
  return AX_POOL_CreatePool(&c);
}

}  // namespace sdk_frames
