#include "FDSSTTracker/fdssttracker.hpp"

#include <math.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdint>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <opencv2/imgproc.hpp>

#include "FDSSTTracker/ffttools.hpp"
#include "FDSSTTracker/fhog.hpp"
#include "FDSSTTracker/recttools.hpp"

void shift(const cv::Mat& src, cv::Mat& dst, cv::Point_<float> delta, int fill, cv::Scalar value) {
  // The border may not be wider than the image (a wrap-around border repeats it only once).
  CV_Assert(fabs(delta.x) < src.cols && fabs(delta.y) < src.rows);
  const cv::Point whole(static_cast<int>(std::ceil(delta.x)), static_cast<int>(std::ceil(delta.y)));
  const cv::Point_<float> fraction(std::fabs(delta.x - whole.x), std::fabs(delta.y - whole.y));
  cv::Mat padded;
  cv::copyMakeBorder(src, padded, std::max(whole.y, 0), std::max(-whole.y, 0), std::max(whole.x, 0),
                     std::max(-whole.x, 0), fill, value);
  if (fraction.x > FLT_EPSILON || fraction.y > FLT_EPSILON) {
    if (padded.depth() != CV_32F && padded.depth() != CV_64F) padded.convertTo(padded, CV_32F);
    cv::Mat kernelX, kernelY;
    if (padded.depth() == CV_32F) {
      kernelX = (cv::Mat_<float>(1, 2) << 1.0f - fraction.x, fraction.x);
      kernelY = (cv::Mat_<float>(1, 2) << 1.0f - fraction.y, fraction.y);
    } else {
      kernelX = (cv::Mat_<double>(1, 2) << 1.0 - fraction.x, fraction.x);
      kernelY = (cv::Mat_<double>(1, 2) << 1.0 - fraction.y, fraction.y);
    }
    cv::Mat filtered;
    cv::sepFilter2D(padded, filtered, -1, kernelX, kernelY, cv::Point(0, 0), 0, cv::BORDER_CONSTANT);
    padded = filtered;
  }
  dst = padded(cv::Rect(std::max(-whole.x, 0), std::max(-whole.y, 0), src.cols, src.rows));
}

// ---- Rounding -----------------------------------------------------------------------------------

int roundHalfEven(float v) {
  if (std::isnan(v)) return 0;
  // Explicit rather than through the floating-point environment, which the caller owns.
  double r = std::floor(static_cast<double>(v));
  const double rest = static_cast<double>(v) - r;
  if (rest > 0.5 || (rest == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(r);
}

cv::Rect roundRect(const cv::Rect_<float>& box) {
  return cv::Rect(roundHalfEven(box.x), roundHalfEven(box.y), roundHalfEven(box.width), roundHalfEven(box.height));
}

// ---- Translation filter ---------------------------------------------------------------------------

namespace {

// The start box as the filters take it, or false when it has no area or misses the frame. A box
// longer than the frame in a direction is cut to the frame in that direction: its search window
// would otherwise take memory in proportion to its size, and the scale bounds shrink it to the
// frame at the first frame anyway.
bool startBox(const cv::Rect& roi, cv::Size frame, cv::Rect& box) {
  if (roi.width <= 0 || roi.height <= 0) return false;
  int64_t x0 = roi.x, x1 = static_cast<int64_t>(roi.x) + roi.width;
  int64_t y0 = roi.y, y1 = static_cast<int64_t>(roi.y) + roi.height;
  if (x1 <= 0 || y1 <= 0 || x0 >= frame.width || y0 >= frame.height) return false;
  if (x1 - x0 > frame.width) {
    x0 = std::max<int64_t>(x0, 0);
    x1 = std::min<int64_t>(x1, frame.width);
  }
  if (y1 - y0 > frame.height) {
    y0 = std::max<int64_t>(y0, 0);
    y1 = std::min<int64_t>(y1, frame.height);
  }
  box = cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0));
  return true;
}

bool finite(const cv::Rect_<float>& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

// Position of the largest entry of a float matrix, the first one in row-major order on ties.
cv::Point firstMax(const cv::Mat& m) {
  cv::Point at(0, 0);
  float best = m.at<float>(0, 0);
  for (int r = 0; r < m.rows; ++r) {
    const float* row = m.ptr<float>(r);
    for (int c = 0; c < m.cols; ++c)
      if (row[c] > best) {
        best = row[c];
        at = cv::Point(c, r);
      }
  }
  return at;
}

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// A continuous float matrix seen by Eigen, without a copy.
Eigen::Map<const RowMatrix> view(const cv::Mat& m) {
  CV_Assert(m.type() == CV_32F && m.isContinuous());
  return Eigen::Map<const RowMatrix>(m.ptr<float>(), m.rows, m.cols);
}
Eigen::Map<RowMatrix> view(cv::Mat& m) {
  CV_Assert(m.type() == CV_32F && m.isContinuous());
  return Eigen::Map<RowMatrix>(m.ptr<float>(), m.rows, m.cols);
}

// DFT of a unit impulse at the centre (rows / 2, cols / 2) of a grid of the given cell counts.
cv::Mat centredImpulse(int rows, int cols) {
  cv::Mat impulse = cv::Mat::zeros(rows, cols, CV_32F);
  impulse.at<float>(rows / 2, cols / 2) = 1.0f;
  return FFTTools::fftd(impulse);
}

// One row of 0.5 x (1 - cos(2 pi i / (n - 1))), i = 0 .. n-1; n >= 2.
cv::Mat hannRow(int n) {
  cv::Mat_<float> w(1, n);
  for (int i = 0; i < n; ++i) w(0, i) = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * CV_PI * i / (n - 1))));
  return w;
}

}  // namespace

FDSSTTracker::FDSSTTracker([[maybe_unused]] bool hog, [[maybe_unused]] bool fixed_window,
                           [[maybe_unused]] bool multiscale, [[maybe_unused]] bool lab)
    : trans_learn_rate(0.005f),
      kernel_width(0.4f),
      trans_reg(0.0111f),
      hog_cell(4),
      search_pad(2.5f),
      target_sigma_ratio(0.1f),
      template_side(96),
      scale_area_limit(512),
      scale_pad(1.0f),
      scale_base(1.02f),
      scale_sigma_ratio(0.0625f),
      scale_count(9),
      interp_scale_count(33),
      pca_dims(13),
      scale_learn_rate(0.025f),
      scale_factor(1.0f),
      min_scale(1.0f),
      max_scale(1.0f),
      scale_reg(0.01f),
      feature_grid(0, 0, 0),
      window_scale(1.0f) {}

void FDSSTTracker::init(const cv::Rect& roi, cv::Mat image) {
  // A refused start never keeps the old target.
  started_ = false;
  if (image.empty() || image.type() != CV_8UC1 || image.cols < 2 || image.rows < 2) return;
  cv::Rect box;
  if (!startBox(roi, image.size(), box)) return;
  _roi = cv::Rect_<float>(box);
  scale_factor = 1.0f;
  feature_template = getFeatures(image, true);
  target_spectrum = createGaussianPeak(feature_grid[0], feature_grid[1]);
  filter_spectrum = cv::Mat::zeros(target_spectrum.size(), CV_32FC2);
  if (!dsstInit(box, image)) return;
  train(feature_template, 1.0f);
  frame_size = image.size();
  started_ = true;
}

cv::Rect FDSSTTracker::update(cv::Mat image) {
  if (!started_ || image.size() != frame_size || image.type() != CV_8UC1) return cv::Rect();
  const int cols = image.cols;
  const int rows = image.rows;
  // Keep at least one column and row of the box on the frame for the search.
  if (_roi.x + _roi.width <= 0) _roi.x = -_roi.width + 1;
  if (_roi.y + _roi.height <= 0) _roi.y = -_roi.height + 1;
  if (_roi.x >= cols - 1) _roi.x = cols - 2;
  if (_roi.y >= rows - 1) _roi.y = rows - 2;

  const float cx = _roi.x + _roi.width / 2.0f;
  const float cy = _roi.y + _roi.height / 2.0f;
  float peak_value = 0;
  const cv::Point_<float> moved = detect(getFeatures(image, false, 1.0f), peak_value);
  _roi.x = cx - _roi.width / 2.0f + moved.x * hog_cell * window_scale * scale_factor;
  _roi.y = cy - _roi.height / 2.0f + moved.y * hog_cell * window_scale * scale_factor;
  if (_roi.x >= cols - 1) _roi.x = cols - 1;
  if (_roi.y >= rows - 1) _roi.y = rows - 1;
  if (!(_roi.x > 1)) _roi.x = 1;
  if (!(_roi.y > 1)) _roi.y = 1;

  const cv::Point best = detect_scale(image);
  scale_factor *= interp_scale_factors[best.x];
  limitScale();
  train_scale(image, false);
  if (_roi.x >= cols - 1) _roi.x = cols - 1;
  if (_roi.y >= rows - 1) _roi.y = rows - 1;

  train(getFeatures(image, false, 1.0f), trans_learn_rate);
  if (!finite(_roi)) {
    // A model that produced no number is not worth following.
    started_ = false;
    return cv::Rect();
  }
  return roundRect(_roi);
}

cv::Rect FDSSTTracker::searchWindow(float scale_adjust) const {
  const float cx = _roi.x + _roi.width / 2;
  const float cy = _roi.y + _roi.height / 2;
  cv::Rect window;
  window.width = static_cast<int>(window_scale * template_px.width * scale_factor * scale_adjust);
  window.height = static_cast<int>(window_scale * template_px.height * scale_factor * scale_adjust);
  window.x = static_cast<int>(cx - window.width / 2);
  window.y = static_cast<int>(cy - window.height / 2);
  return window;
}

cv::Mat FDSSTTracker::getFeatures(const cv::Mat& image, bool inithann, float scale_adjust) {
  if (inithann) {
    const int padded_w = static_cast<int>(_roi.width * search_pad);
    const int padded_h = static_cast<int>(_roi.height * search_pad);
    window_scale = static_cast<float>(std::max(padded_w, padded_h)) / template_side;
    template_px.width = static_cast<int>(padded_w / window_scale);
    template_px.height = static_cast<int>(padded_h / window_scale);
    // Whole pairs of cells plus one pair: the cell grid keeps an even count and a centre cell.
    const int pair = 2 * hog_cell;
    template_px.width = template_px.width / pair * pair + pair;
    template_px.height = template_px.height / pair * pair + pair;
  }

  cv::Mat z = RectTools::subwindow(image, searchWindow(scale_adjust), cv::BORDER_REPLICATE);
  if (z.size() != template_px) cv::resize(z, z, template_px, 0, 0, cv::INTER_LINEAR);
  const cv::Mat hog = fhog(z, hog_cell, kHogOrients, kHogClip, false);
  // Cells x channels, then one row per channel.
  const cv::Mat features = hog.reshape(1, hog.rows * hog.cols).t();
  if (inithann) {
    feature_grid = cv::Vec3i(hog.rows, hog.cols, pca_dims);
    createHanningMats();
  }
  return features;
}

void FDSSTTracker::createHanningMats() {
  const cv::Mat across = hannRow(feature_grid[1]);
  const cv::Mat down = hannRow(feature_grid[0]).t();
  const cv::Mat window = down * across;
  feature_window = cv::repeat(window.reshape(1, 1), pca_dims, 1);
}

cv::Mat FDSSTTracker::features_projection(const cv::Mat& features) {
  CV_Assert(pca_basis.cols == features.rows && feature_window.size() == cv::Size(features.cols, pca_basis.rows));
  cv::Mat projected(pca_basis.rows, features.cols, CV_32F);
  view(projected).noalias() = view(pca_basis) * view(features);
  view(projected).array() *= view(feature_window).array();
  return projected;
}

cv::Mat FDSSTTracker::createGaussianPeak(int sizey, int sizex) {
  cv::Mat_<float> peak(sizey, sizex);
  const int half_y = sizey / 2;
  const int half_x = sizex / 2;
  const float sigma = std::sqrt(static_cast<float>(sizex * sizey)) / search_pad * target_sigma_ratio;
  const float mult = -0.5f / (sigma * sigma);
  for (int i = 0; i < sizey; ++i)
    for (int j = 0; j < sizex; ++j) {
      const int di = i - half_y;
      const int dj = j - half_x;
      peak(i, j) = std::exp(mult * static_cast<float>(di * di + dj * dj));
    }
  return FFTTools::fftd(peak);
}

cv::Mat FDSSTTracker::gaussianCorrelation(const cv::Mat& x1, const cv::Mat& x2) {
  const int rows = feature_grid[0];
  const int cols = feature_grid[1];
  CV_Assert(x1.type() == CV_32F && x2.type() == CV_32F && x1.size() == x2.size());
  CV_Assert(x1.cols == rows * cols);
  // The channels' spectra come from matrix products with the DFT matrices (real planes, small grids).
  // The inverse DFT is linear, so the channels' cross spectra are summed first and transformed back
  // once.
  const bool same = x1.data == x2.data && x1.step == x2.step;
  CV_Assert(x1.isContinuous() && x2.isContinuous());
  const size_t cells = static_cast<size_t>(rows) * cols;
  dft_.plan(rows, cols);
  dft_.forward(x1.ptr<float>(), x1.rows, cells, 1, spectra1_);
  if (!same) dft_.forward(x2.ptr<float>(), x2.rows, cells, 1, spectra2_);
  const std::vector<cv::Mat>& b = same ? spectra1_ : spectra2_;
  cv::Mat cross = cv::Mat::zeros(rows, cols, CV_32FC2);
  cv::Vec2f* pc = cross.ptr<cv::Vec2f>();
  for (int i = 0; i < x1.rows; ++i) {
    const cv::Vec2f* pa = spectra1_[i].ptr<cv::Vec2f>();
    const cv::Vec2f* pb = b[i].ptr<cv::Vec2f>();
    // a x conj(b)
    for (size_t k = 0; k < cells; ++k)
      pc[k] += cv::Vec2f(pa[k][0] * pb[k][0] + pa[k][1] * pb[k][1], pa[k][1] * pb[k][0] - pa[k][0] * pb[k][1]);
  }
  cv::Mat c = FFTTools::real(FFTTools::fftd(cross, true));
  FFTTools::rearrange(c);
  const double energy = cv::sum(x1.mul(x1))[0] + cv::sum(x2.mul(x2))[0];
  cv::Mat d = (energy - 2 * c) / (static_cast<double>(rows) * cols * feature_grid[2]);
  cv::max(d, 0, d);
  cv::Mat k;
  cv::exp(-d / (kernel_width * kernel_width), k);
  return k;
}

void FDSSTTracker::train(const cv::Mat& x, float train_interp_factor) {
  const float rate = train_interp_factor;
  feature_template = (1 - rate) * feature_template + rate * x;

  // The basis is the leading eigenvectors of the channels' 32 x 32 product matrix, which is
  // symmetric: its singular vectors are its eigenvectors (up to a sign, which the kernel does not
  // see), at a fraction of the cost of a general SVD. Largest eigenvalue first.
  const int channels = feature_template.rows;
  CV_Assert(pca_dims >= 1 && pca_dims <= channels);
  Eigen::MatrixXf product = Eigen::MatrixXf::Zero(channels, channels);
  product.selfadjointView<Eigen::Lower>().rankUpdate(view(feature_template));
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXf> eigen(product);
  CV_Assert(eigen.info() == Eigen::Success);
  pca_basis.create(pca_dims, channels, CV_32F);
  for (int i = 0; i < pca_dims; ++i) view(pca_basis).row(i) = eigen.eigenvectors().col(channels - 1 - i).transpose();

  const cv::Mat xp = features_projection(x);
  // The kernel has its zero shift at the grid's centre, so its spectrum carries that shift's phase;
  // the regularisation gets the same phase. Added to the real part alone it would alternate in sign
  // between neighbouring frequencies and, where the kernel spectrum is about trans_reg, divide by
  // almost nothing: on smooth scenes the filter then jumps even on the frame it learnt.
  if (impulse_spectrum_.size() != target_spectrum.size())
    impulse_spectrum_ = centredImpulse(feature_grid[0], feature_grid[1]);
  const cv::Mat kf = FFTTools::fftd(gaussianCorrelation(xp, xp)) + trans_reg * impulse_spectrum_;
  const cv::Mat alpha = FFTTools::complexDivision(target_spectrum, kf);
  filter_spectrum = (1 - rate) * filter_spectrum + rate * alpha;
}

cv::Point_<float> FDSSTTracker::detect(const cv::Mat& z, float& peak_value) {
  const cv::Mat k = gaussianCorrelation(features_projection(z), features_projection(feature_template));
  const cv::Mat response =
      FFTTools::real(FFTTools::fftd(FFTTools::complexMultiplication(filter_spectrum, FFTTools::fftd(k)), true));
  const cv::Point at = firstMax(response);
  peak_value = response.at<float>(at);
  cv::Point_<float> p(static_cast<float>(at.x), static_cast<float>(at.y));
  if (at.x > 0 && at.x < response.cols - 1)
    p.x += subPixelPeak(response.at<float>(at.y, at.x - 1), peak_value, response.at<float>(at.y, at.x + 1));
  if (at.y > 0 && at.y < response.rows - 1)
    p.y += subPixelPeak(response.at<float>(at.y - 1, at.x), peak_value, response.at<float>(at.y + 1, at.x));
  p.x -= response.cols / 2;
  p.y -= response.rows / 2;
  return p;
}

float FDSSTTracker::subPixelPeak(float left, float center, float right) {
  const double divisor = 2.0 * center - right - left;
  if (divisor == 0) return 0;
  return static_cast<float>(0.5 * (static_cast<double>(right) - left) / divisor);
}
