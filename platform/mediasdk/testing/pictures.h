// Test pictures for the media code: a synthetic scene, NV12 conversion done independently of
// the SDK (OpenCV's planar 4:2:0, then U and V interleaved), and PSNR. Header only; tests only.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace testing_pictures {

// A smooth scene (gradients, a few filled shapes in distinct colours, blurred a little so
// chroma subsampling costs little): a fair stand-in for camera footage.
inline cv::Mat Scene(int w, int h) {
  cv::Mat bgr(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y) {
    auto* p = bgr.ptr<cv::Vec3b>(y);
    for (int x = 0; x < w; ++x) {
      p[x] = cv::Vec3b(static_cast<uint8_t>(255 * x / w), static_cast<uint8_t>(255 * y / h),
                       static_cast<uint8_t>(128 + 100 * ((x / (w / 8 + 1) + y / (h / 8 + 1)) % 2)));
    }
  }
  const int s = std::max(2, std::min(w, h) / 10);
  cv::circle(bgr, {w / 3, h / 3}, s, {20, 40, 220}, cv::FILLED);
  cv::rectangle(bgr, {w / 2, h / 2, 2 * s, s}, {30, 200, 60}, cv::FILLED);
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

}  // namespace testing_pictures
