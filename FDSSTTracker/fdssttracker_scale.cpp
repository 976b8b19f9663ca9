// Scale filter of the fDSST tracker: 9 resampled sizes of the target around the current one, a
// one-dimensional correlation filter across them, its response read at 33 interpolated scales.
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "FDSSTTracker/fdssttracker.hpp"
#include "FDSSTTracker/ffttools.hpp"
#include "FDSSTTracker/fhog.hpp"
#include "FDSSTTracker/recttools.hpp"

namespace {

// Divisor of the minimum- and maximum-scale exponents. It is not ln(1.02): the bounds it gives are
// far wider than the sizes a frame can show, which the box bounds below make up for.
constexpr double kScaleBoundDivisor = 0.0086;
// Sizes past this are no frame's; keeps the int conversions below defined.
constexpr float kLargestPatchPx = 1e8f;

// The w x h patch centred on (cx, cy), cut as RectTools::extractImage cuts it but with the part past
// the frame's edge replicated instead of left out, so every sample shows the target at its own size.
// Empty when the patch is under one pixel wide or high.
cv::Mat scalePatch(const cv::Mat& image, float cx, float cy, float w, float h) {
  const float left = std::floor(cx) - std::floor(w / 2);
  const float right = std::floor(cx + w - 1) - std::floor(w / 2);
  const float top = std::floor(cy) - std::floor(h / 2);
  const float bottom = std::floor(cy + h - 1) - std::floor(h / 2);
  for (float v : {left, right, top, bottom})
    if (!(std::fabs(v) < kLargestPatchPx)) return cv::Mat();
  if (!(right - left >= 1) || !(bottom - top >= 1)) return cv::Mat();
  const cv::Rect window(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                        static_cast<int>(bottom - top));
  if (window.x < image.cols && window.y < image.rows && window.x + window.width > 0 && window.y + window.height > 0)
    return RectTools::subwindow(image, window, cv::BORDER_REPLICATE);
  // Wholly past an edge (a box hanging off the frame): every pixel is the nearest one of the frame.
  cv::Mat patch(window.size(), image.type());
  for (int v = 0; v < window.height; ++v) {
    const uchar* src = image.ptr<uchar>(std::clamp(window.y + v, 0, image.rows - 1));
    uchar* dst = patch.ptr<uchar>(v);
    for (int u = 0; u < window.width; ++u) dst[u] = src[std::clamp(window.x + u, 0, image.cols - 1)];
  }
  return patch;
}

// The exponents row rotated left by places (a wrap-around shift).
cv::Mat rotateLeft(const cv::Mat& row, int places) {
  cv::Mat out;
  shift(row, out, cv::Point_<float>(static_cast<float>(-places), 0), cv::BORDER_WRAP);
  return out.clone();
}

std::vector<float> toList(const cv::Mat& row) {
  cv::Mat r = row.isContinuous() ? row : row.clone();
  return std::vector<float>(r.begin<float>(), r.end<float>());
}

}  // namespace

bool FDSSTTracker::dsstInit(const cv::Rect& roi, const cv::Mat& image) {
  base_size = roi.size();
  const int n = scale_count;
  const int half = (n - 1) / 2;
  const float step = static_cast<float>(interp_scale_count) / static_cast<float>(scale_count);
  const cv::Mat exponents = rangeToColVector<float>(-half, half, n) * step;
  const cv::Mat shifted = rotateLeft(exponents, half);

  const float sigma = scale_sigma_ratio * interp_scale_count;
  const float sigma2 = sigma * sigma;
  cv::Mat_<float> response(1, n);
  for (int i = 0; i < n; ++i) {
    const float e = shifted.at<float>(0, i);
    response(0, i) = std::exp(-0.5f * e * e / sigma2);
  }
  scale_target_spectrum = FFTTools::fftd(response);
  scale_taper = createHanningMatsForScale();
  sample_scale_factors = toList(pow<float, float>(scale_base, exponents));

  const int m = interp_scale_count;
  const int interp_half = (m - 1) / 2;
  interp_scale_factors = toList(
      pow<float, float>(scale_base, rotateLeft(rangeToColVector<float>(-interp_half, interp_half, m), interp_half)));

  const float width = static_cast<float>(base_size.width);
  const float height = static_cast<float>(base_size.height);
  float resize = 1.0f;
  if (width * height > static_cast<float>(scale_area_limit))
    resize = std::sqrt(static_cast<float>(scale_area_limit) / (width * height));
  scale_sample_size = cv::Size(static_cast<int>(width * resize), static_cast<int>(height * resize));
  // fHOG needs two cells each way for its block normalisers.
  if (scale_sample_size.width < 2 * hog_cell || scale_sample_size.height < 2 * hog_cell) return false;

  const float smallest = std::log(std::max(5.0f / width, 5.0f / height) * (1 + scale_pad));
  min_scale = static_cast<float>(std::pow(static_cast<double>(scale_base), std::ceil(smallest / kScaleBoundDivisor)));
  const float largest =
      std::log(std::min(static_cast<float>(image.rows) / height, static_cast<float>(image.cols) / width));
  max_scale = static_cast<float>(std::pow(static_cast<double>(scale_base), std::floor(largest / kScaleBoundDivisor)));
  // The start box has a sample of two cells or more, so it is at least that large itself, and it is
  // no larger than the frame: 1 lies between the two.
  min_box_scale = std::max(2.0f * hog_cell / width, 2.0f * hog_cell / height);
  max_box_scale = std::min(static_cast<float>(image.cols) / width, static_cast<float>(image.rows) / height);

  return train_scale(image, true);
}

cv::Mat FDSSTTracker::createHanningMatsForScale() {
  cv::Mat_<float> taper(1, scale_count);
  for (int i = 0; i < scale_count; ++i)
    taper(0, i) = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * CV_PI * i / (scale_count - 1))));
  return taper;
}

cv::Mat FDSSTTracker::get_scale_sample(const cv::Mat& image, const ScaleMaps* reuse, ScaleMaps* keep) {
  const float cx = _roi.x + 0.5f * _roi.width;
  const float cy = _roi.y + 0.5f * _roi.height;
  if (reuse != nullptr && !reuse->cutFrom(image, cx, cy, scale_sample_size)) reuse = nullptr;
  if (keep != nullptr) *keep = ScaleMaps{image.data, image.size(), image.step, cx, cy, scale_sample_size, {}, {}};
  cv::Mat samples;
  for (int i = 0; i < scale_count; ++i) {
    const float w = base_size.width * sample_scale_factors[i] * scale_factor;
    const float h = base_size.height * sample_scale_factors[i] * scale_factor;
    cv::Mat hog;
    if (reuse != nullptr) {
      const auto found = std::find(reuse->sizes.begin(), reuse->sizes.end(), cv::Size2f(w, h));
      if (found != reuse->sizes.end()) hog = reuse->maps[found - reuse->sizes.begin()];
    }
    if (hog.empty()) {
      const cv::Mat patch = scalePatch(image, cx, cy, w, h);
      if (patch.empty()) return cv::Mat();
      cv::Mat resized;
      cv::resize(patch, resized, scale_sample_size, 0, 0, cv::INTER_LINEAR);
      hog = fhog(resized, hog_cell, kHogOrients, kHogClip, false);
    }
    if (keep != nullptr) {
      keep->sizes.push_back(cv::Size2f(w, h));
      keep->maps.push_back(hog);
    }
    // Cells in row-major order, the channels of a cell together.
    const cv::Mat column = hog.reshape(1, static_cast<int>(hog.total()) * hog.channels());
    if (samples.empty()) samples.create(column.rows, scale_count, CV_32F);
    cv::Mat dst = samples.col(i);
    column.convertTo(dst, CV_32F, scale_taper.at<float>(0, i));
  }
  // Real rows: one product with the DFT matrix of the scale count does every row.
  scale_dft_.plan(samples.cols);
  cv::Mat spectrum;
  scale_dft_.forward(samples, spectrum);
  return spectrum;
}

bool FDSSTTracker::train_scale(const cv::Mat& image, bool ini) {
  // After a detection on this frame at this centre, the samples of unchanged size are its own.
  const cv::Mat xs = get_scale_sample(image, ini ? nullptr : &detect_maps_, nullptr);
  detect_maps_ = ScaleMaps{};
  if (!xs.empty()) {
    if (ini) scale_target_spectrum = cv::repeat(scale_target_spectrum, xs.rows, 1);
    const cv::Mat numerator = FFTTools::complexMultiplication(scale_target_spectrum, xs, true);
    cv::Mat denominator;
    cv::reduce(FFTTools::real(FFTTools::complexMultiplication(xs, xs, true)), denominator, 0, cv::REDUCE_SUM);
    if (ini) {
      scale_numerator = numerator;
      scale_denominator = denominator;
    } else {
      scale_numerator = (1 - scale_learn_rate) * scale_numerator + scale_learn_rate * numerator;
      scale_denominator = (1 - scale_learn_rate) * scale_denominator + scale_learn_rate * denominator;
    }
  }
  update_roi();
  return !xs.empty();
}

cv::Point FDSSTTracker::detect_scale(const cv::Mat& image) {
  const cv::Mat xs = get_scale_sample(image, nullptr, &detect_maps_);
  if (xs.empty()) return cv::Point(0, 0);
  cv::Mat sums;
  cv::reduce(FFTTools::complexMultiplication(scale_numerator, xs), sums, 0, cv::REDUCE_SUM);
  const cv::Mat regularised = scale_denominator + scale_reg;
  const cv::Mat widened = resizeDFT(FFTTools::complexDivisionReal(sums, regularised), interp_scale_count);
  cv::Mat spectrum;
  cv::dft(widened, spectrum, cv::DFT_INVERSE);
  const cv::Mat response = FFTTools::real(spectrum);
  cv::Point best(0, 0);
  for (int i = 1; i < response.cols; ++i)
    if (response.at<float>(0, i) > response.at<float>(0, best.x)) best.x = i;
  return best;
}

cv::Mat FDSSTTracker::resizeDFT(const cv::Mat& A, int n) {
  const int len = A.cols;
  cv::Mat widened = cv::Mat::zeros(1, n, CV_32FC2);
  const cv::Mat scaled = A * (static_cast<float>(n) / static_cast<float>(len));
  const int low = len / 2;
  const int high = (len - 1) / 2;
  scaled.colRange(0, low).copyTo(widened.colRange(0, low));
  scaled.colRange(len - high, len).copyTo(widened.colRange(n - high, n));
  return widened;
}

void FDSSTTracker::update_roi() {
  const float cx = _roi.x + _roi.width / 2.0f;
  const float cy = _roi.y + _roi.height / 2.0f;
  _roi.width = base_size.width * scale_factor;
  _roi.height = base_size.height * scale_factor;
  _roi.x = cx - _roi.width / 2.0f;
  _roi.y = cy - _roi.height / 2.0f;
}

void FDSSTTracker::limitScale() {
  if (scale_factor < min_scale)
    scale_factor = min_scale;
  else if (scale_factor > max_scale)
    scale_factor = max_scale;
  if (scale_factor > max_box_scale) scale_factor = max_box_scale;
  if (scale_factor < min_box_scale) scale_factor = min_box_scale;
}
