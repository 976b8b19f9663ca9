#include "STAPLE/feature_maps.hpp"

#include <cstring>

#include "FDSSTTracker/fhog.hpp"

namespace {

struct Planes {
  const float* data = nullptr;  // the calling thread's fHOG buffer: valid until its next fHOG
  int hb = 0, wb = 0, d = 0;
};

// The fHOG planes of a patch: its bytes as column-major float planes, red first (the byte order
// reversed), then gradients and fHOG.
Planes fhogPlanes(const cv::Mat& patch, int cell, int nOrients, float clip, bool crop) {
  CV_Assert(patch.type() == CV_8UC3 || patch.type() == CV_8UC1);
  const int h = patch.rows;
  const int w = patch.cols;
  const int channels = patch.channels();
  const size_t plane = static_cast<size_t>(h) * w;
  CV_Assert(plane > 0 && plane <= SIZE_MAX / channels);
  float* image = fhogScratch(FhogScratch::kImage, plane * channels);
  for (int y = 0; y < h; ++y) {
    const uchar* row = patch.ptr<uchar>(y);
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c)
        image[(channels - 1 - c) * plane + static_cast<size_t>(x) * h + y] = row[x * channels + c];
  }
  Planes p;
  p.data = fhogThreadPlanes(image, h, w, channels, &p.hb, &p.wb, &p.d, cell, nOrients, clip, crop);
  return p;
}

// out(y, x)[lead + k] = plane k at cell (x, y) for k < count; channels before lead are 0.
void interleave(cv::Mat& out, const Planes& p, int lead, int count) {
  const int channels = lead + count;
  CV_Assert(channels <= CV_CN_MAX);
  cv::Mat map(p.hb, p.wb, CV_MAKETYPE(CV_32F, channels));
  const size_t nb = static_cast<size_t>(p.hb) * p.wb;
  for (int y = 0; y < p.hb; ++y) {
    float* row = map.ptr<float>(y);
    for (int x = 0; x < p.wb; ++x) {
      float* cellOut = row + static_cast<size_t>(x) * channels;
      const float* cellIn = p.data + static_cast<size_t>(x) * p.hb + y;
      for (int k = 0; k < lead; ++k) cellOut[k] = 0.0f;
      for (int k = 0; k < count; ++k) cellOut[lead + k] = cellIn[k * nb];
    }
  }
  out = map;
}

template <int CHANNELS>
void checkDepth(int d) {
  CV_Assert(d >= CHANNELS);
}

}  // namespace

void fhog(cv::Mat& out, const cv::Mat& patch, int cell, int nOrients, float clip, bool crop) {
  const Planes p = fhogPlanes(patch, cell, nOrients, clip, crop);
  interleave(out, p, 0, p.d);
}

void fhog28(cv::Mat& out, const cv::Mat& patch, int cell, int nOrients, float clip, bool crop) {
  const Planes p = fhogPlanes(patch, cell, nOrients, clip, crop);
  checkDepth<28>(p.d);
  interleave(out, p, 1, 27);
}

void fhog31(cv::Mat& out, const cv::Mat& patch, int cell, int nOrients, float clip, bool crop) {
  const Planes p = fhogPlanes(patch, cell, nOrients, clip, crop);
  checkDepth<31>(p.d);
  interleave(out, p, 0, 31);
}
