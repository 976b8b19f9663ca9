// Synthetic tracking sequences for tracker benchmarks and tests: a textured target panning and
// zooming over a textured background that pans on its own (the camera moving), with the target's
// true box in every frame. Header-only, OpenCV core and imgproc; everything is seeded, so a sequence
// is the same on every run.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace trackseq {

// Smooth random texture, 8-bit with 1 or 3 channels: octaves of uniform noise from cells of
// coarsestPx pixels down to 2, each upsampled to the full size and weighted by its cell size, then
// stretched to the full 0..255 range per channel.
inline cv::Mat Texture(cv::Size size, uint64_t seed, int channels = 1, int coarsestPx = 64) {
  cv::RNG rng(seed);
  cv::Mat sum = cv::Mat::zeros(size, CV_32FC(channels));
  for (int cell = coarsestPx; cell >= 2; cell /= 2) {
    cv::Mat noise(std::max(size.height / cell, 1) + 2, std::max(size.width / cell, 1) + 2, CV_32FC(channels));
    rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::Mat up;
    cv::resize(noise, up, cv::Size(noise.cols * cell, noise.rows * cell), 0, 0, cv::INTER_CUBIC);
    sum += up(cv::Rect(cell, cell, size.width, size.height)) * static_cast<double>(cell);
  }
  std::vector<cv::Mat> planes;
  cv::split(sum, planes);
  for (cv::Mat& p : planes) cv::normalize(p, p, 0, 255, cv::NORM_MINMAX, CV_8U);
  cv::Mat out;
  cv::merge(planes, out);
  return out;
}

// Intersection over union of two boxes; 0 when either is empty.
inline double IoU(const cv::Rect2d& a, const cv::Rect2d& b) {
  const double inter = (a & b).area();
  const double uni = a.area() + b.area() - inter;
  return uni > 0 ? inter / uni : 0.0;
}

struct Spec {
  cv::Size frame{1280, 720};
  int frames = 60;
  cv::Size target{128, 96};                 // target size at zoom 1, pixels
  cv::Point2f centre{420, 330};             // target centre in frame 0, pixels
  cv::Point2f velocity{6.0f, 2.5f};         // target motion, pixels per frame
  cv::Point2f backgroundVelocity{-2, 1.5};  // background motion (the camera panning), pixels per frame
  double zoomPerFrame = 1.01;               // target size ratio per frame: grows for the first half, then shrinks
  uint64_t seed = 1;
};

struct Frame {
  cv::Mat bgr;     // packed B, G, R
  cv::Mat grey;    // the same picture as 8-bit grey (what a luma plane holds)
  cv::Rect2d box;  // the target's true box
};

class Sequence {
 public:
  explicit Sequence(const Spec& spec) : spec_(spec) {
    const cv::Point2f pan = spec.backgroundVelocity * static_cast<float>(spec.frames);
    margin_ =
        cv::Point(static_cast<int>(std::ceil(std::fabs(pan.x))) + 2, static_cast<int>(std::ceil(std::fabs(pan.y))) + 2);
    background_ = Texture(cv::Size(spec.frame.width + 2 * margin_.x, spec.frame.height + 2 * margin_.y), spec.seed, 3);
    // A finer, stronger texture with a dark rim and a warm cast, so the target stands apart in grey and
    // in colour.
    target_ = Texture(spec.target, spec.seed + 1, 3, 16);
    target_.convertTo(target_, -1, 1.2, -20);
    target_ += cv::Scalar(0, 20, 60);
    cv::rectangle(target_, cv::Rect(cv::Point(0, 0), spec.target), cv::Scalar::all(10), 3);
  }

  int size() const { return spec_.frames; }
  const Spec& spec() const { return spec_; }

  // Target size relative to spec.target in frame i.
  double zoom(int i) const {
    const int half = spec_.frames / 2;
    return std::pow(spec_.zoomPerFrame, i <= half ? i : 2 * half - i);
  }

  cv::Rect2d box(int i) const {
    const double z = zoom(i);
    const cv::Point2d c(spec_.centre.x + spec_.velocity.x * i, spec_.centre.y + spec_.velocity.y * i);
    const cv::Size2d s(spec_.target.width * z, spec_.target.height * z);
    return cv::Rect2d(c.x - s.width / 2, c.y - s.height / 2, s.width, s.height);
  }

  Frame frame(int i) const {
    Frame f;
    f.box = box(i);
    const cv::Point2d o(margin_.x - spec_.backgroundVelocity.x * i, margin_.y - spec_.backgroundVelocity.y * i);
    const cv::Mat pan = (cv::Mat_<double>(2, 3) << 1, 0, -o.x, 0, 1, -o.y);
    cv::warpAffine(background_, f.bgr, pan, spec_.frame, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    const double z = zoom(i);
    const cv::Mat place = (cv::Mat_<double>(2, 3) << z, 0, f.box.x, 0, z, f.box.y);
    cv::warpAffine(target_, f.bgr, place, spec_.frame, cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
    cv::cvtColor(f.bgr, f.grey, cv::COLOR_BGR2GRAY);
    return f;
  }

 private:
  Spec spec_;
  cv::Point margin_;
  cv::Mat background_;
  cv::Mat target_;
};

}  // namespace trackseq
