// A generated tracking sequence with known boxes: a textured target that pans and zooms over a
// textured background, rendered frame by frame in packed B,G,R (and grey on request). Header only,
// deterministic for a given seed, so tracker benchmarks and tests of either library can share it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace testkit::tracking {

struct Options {
  cv::Size frame{1280, 720};
  int frames = 100;
  cv::Size2d target{96, 64};   // size at scale 1, pixels
  cv::Point2d path{240, 120};  // half the sweep of the target centre across and down, pixels
  double zoom = 0.3;           // the scale runs 1 .. 1 + zoom and back
  double periods = 0.5;        // sweeps across and back over the sequence (down goes at 3/4 of it)
  uint64_t seed = 1;
};

// Smooth coloured texture: octaves of upscaled noise, each channel between lo and hi.
inline cv::Mat Texture(cv::Size size, cv::RNG& rng, cv::Scalar lo, cv::Scalar hi) {
  cv::Mat sum(size, CV_32FC3, cv::Scalar::all(0));
  double weight = 0.5;
  double total = 0;
  for (int cell = 64; cell >= 2; cell /= 2, weight *= 0.7) {
    cv::Mat coarse(std::max(2, size.height / cell), std::max(2, size.width / cell), CV_32FC3);
    rng.fill(coarse, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::Mat fine;
    cv::resize(coarse, fine, size, 0, 0, cv::INTER_CUBIC);
    sum += fine * weight;
    total += weight;
  }
  sum /= total;
  cv::Mat out(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y) {
    const cv::Vec3f* in = sum.ptr<cv::Vec3f>(y);
    cv::Vec3b* o = out.ptr<cv::Vec3b>(y);
    for (int x = 0; x < size.width; ++x)
      for (int c = 0; c < 3; ++c)
        o[x][c] = cv::saturate_cast<uchar>(lo[c] + (hi[c] - lo[c]) * std::clamp(in[x][c], 0.0f, 1.0f));
  }
  return out;
}

// Intersection over union of two boxes; 0 when either is empty.
inline double Iou(const cv::Rect2d& a, const cv::Rect2d& b) {
  const double inter = (a & b).area();
  const double uni = a.area() + b.area() - inter;
  return uni > 0 ? inter / uni : 0.0;
}

class Sequence {
 public:
  explicit Sequence(const Options& options = Options()) : o_(options) {
    cv::RNG rng(o_.seed);
    // Grey-green ground; the target warmer and brighter, with its own texture.
    background_ = Texture(o_.frame, rng, cv::Scalar(40, 70, 50), cv::Scalar(150, 190, 160));
    const cv::Size texture(static_cast<int>(std::ceil(o_.target.width * (1 + o_.zoom))) + 2,
                           static_cast<int>(std::ceil(o_.target.height * (1 + o_.zoom))) + 2);
    target_ = Texture(texture, rng, cv::Scalar(20, 60, 120), cv::Scalar(120, 200, 255));
    // A dark cross and a light frame give the template strong edges.
    const cv::Point mid(texture.width / 2, texture.height / 2);
    cv::line(target_, cv::Point(mid.x, 0), cv::Point(mid.x, texture.height), cv::Scalar(30, 20, 60), 3);
    cv::line(target_, cv::Point(0, mid.y), cv::Point(texture.width, mid.y), cv::Scalar(30, 20, 60), 3);
    cv::rectangle(target_, cv::Rect(cv::Point(0, 0), texture), cv::Scalar(220, 240, 250), 3);
  }

  int size() const { return o_.frames; }
  cv::Size frameSize() const { return o_.frame; }

  // The target's true box in frame i, pixels (top-left corner and size).
  cv::Rect2d box(int i) const {
    const double t = o_.frames > 1 ? static_cast<double>(i) / (o_.frames - 1) : 0.0;
    const double scale = 1 + o_.zoom * 0.5 * (1 - std::cos(2 * CV_PI * t));
    const cv::Point2d centre(o_.frame.width / 2.0 - o_.path.x * std::cos(2 * CV_PI * o_.periods * t),
                             o_.frame.height / 2.0 + o_.path.y * std::sin(2 * CV_PI * 0.75 * o_.periods * t));
    const cv::Size2d size(o_.target.width * scale, o_.target.height * scale);
    return cv::Rect2d(centre.x - size.width / 2, centre.y - size.height / 2, size.width, size.height);
  }

  // The box rounded to whole pixels, as a tracker is started.
  cv::Rect startBox(int i) const {
    const cv::Rect2d b = box(i);
    return cv::Rect(cvRound(b.x), cvRound(b.y), cvRound(b.width), cvRound(b.height));
  }

  // Frame i in packed B,G,R.
  void render(int i, cv::Mat& bgr) const {
    background_.copyTo(bgr);
    const cv::Rect2d b = box(i);
    // The target texture mapped onto the box exactly, drawn only inside the box's pixels.
    const cv::Rect roi =
        cv::Rect(cv::Point(static_cast<int>(std::floor(b.x)), static_cast<int>(std::floor(b.y))),
                 cv::Point(static_cast<int>(std::ceil(b.x + b.width)), static_cast<int>(std::ceil(b.y + b.height)))) &
        cv::Rect(cv::Point(0, 0), o_.frame);
    if (roi.empty()) return;
    const double sx = b.width / target_.cols;
    const double sy = b.height / target_.rows;
    // Pixel centres: texture point u maps to frame point b.x + (u + 0.5) sx - 0.5.
    const cv::Matx23d m(sx, 0, b.x + 0.5 * sx - 0.5 - roi.x, 0, sy, b.y + 0.5 * sy - 0.5 - roi.y);
    cv::Mat view = bgr(roi);
    cv::warpAffine(target_, view, m, roi.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
  }

  // Frame i in grey (8-bit, one channel), for trackers that read luma.
  void renderGrey(int i, cv::Mat& grey) const {
    cv::Mat bgr;
    render(i, bgr);
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  }

 private:
  Options o_;
  cv::Mat background_;
  cv::Mat target_;
};

}  // namespace testkit::tracking
