// fDSST tracker of libscaletrack: a kernelised correlation filter on fHOG features, compressed from
// 32 channels to 13 by a projection learnt from the model, finds the target's new position; a
// one-dimensional filter across 9 resampled sizes of the target then finds its new size.
//
// One tracker object is used by one thread at a time. Helpers and the tracker signal failed checks
// with cv::Exception; the function interface (exportc.h) catches everything.
#pragma once

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "FDSSTTracker/real_dft.hpp"

// Moves the content of src by delta (whole pixels through the border, fractions by bilinear
// filtering) into dst, a view of src's size. Needs |delta.x| < src.cols and |delta.y| < src.rows.
// With cv::BORDER_WRAP and a whole negative delta.x each row rotates left by -delta.x places.
void shift(const cv::Mat& src, cv::Mat& dst, cv::Point_<float> delta, int fill = cv::BORDER_CONSTANT,
           cv::Scalar value = cv::Scalar::all(0));

// A 1 x n row holding begin, begin + 1, .., end; n must be end - begin + 1.
template <typename T>
cv::Mat rangeToColVector(int begin, int end, int n) {
  CV_Assert(n >= 0 && n == end - begin + 1);
  cv::Mat_<T> out(1, n);
  for (int i = 0; i < n; ++i) out(0, i) = static_cast<T>(begin + i);
  return out;
}

// base raised to each exponent, in the exponents' precision (single for float).
template <typename BASE_T, typename EXP_T>
cv::Mat pow(BASE_T base, const cv::Mat& exponents) {
  CV_Assert(exponents.type() == cv::traits::Type<EXP_T>::value);
  cv::Mat_<EXP_T> out(exponents.size());
  for (int r = 0; r < exponents.rows; ++r) {
    const EXP_T* e = exponents.ptr<EXP_T>(r);
    for (int c = 0; c < exponents.cols; ++c) out(r, c) = std::pow(static_cast<EXP_T>(base), e[c]);
  }
  return out;
}

// Nearest integer, ties to even (2.5 -> 2, 3.5 -> 4, -0.5 -> 0); NaN gives 0 and values beyond the
// int range the nearest end of it.
int roundHalfEven(float v);

// Each component of a floating-point box rounded with roundHalfEven.
cv::Rect roundRect(const cv::Rect_<float>& box);

// A tracker follows one box through frames of one size.
class Tracker {
 public:
  virtual ~Tracker() = default;
  // Starts a track on frame with box (top-left corner and size in pixels of the frame).
  virtual void init(const cv::Rect& roi, cv::Mat image) = 0;
  // Tracks one frame; returns the new box.
  virtual cv::Rect update(cv::Mat image) = 0;

 protected:
  cv::Rect_<float> _roi;  // current box, pixels of the frame
};

// The fDSST tracker on 8-bit grey frames. init refuses what the filters cannot work on and leaves
// the tracker idle (started() false): a box with no area, one that misses the frame, one whose scale
// sample would be under two cells, a frame under 2 x 2 or not 8-bit grey. update on an idle tracker,
// or with a frame of another size than at start, returns the zero box and changes nothing.
class FDSSTTracker : public Tracker {
 public:
  // Flags in this order: HOG features, fixed window, multi-scale, Lab. Only (true, false, true, true)
  // is built: fHOG features alone, a window sized from the box, the scale filter on.
  FDSSTTracker(bool hog = true, bool fixed_window = false, bool multiscale = true, bool lab = true);

  void init(const cv::Rect& roi, cv::Mat image) override;
  cv::Rect update(cv::Mat image) override;

  // True between an accepted init and the next refused one (or drop()).
  bool started() const { return started_; }
  // Forgets the model: the tracker becomes idle until the next init.
  void drop() { started_ = false; }

 protected:
  // Features of the search window around _roi's centre: 32 rows (fHOG channels), one column per
  // cell. With inithann set (start only) the window, template and cell grid are sized from _roi.
  cv::Mat getFeatures(const cv::Mat& image, bool inithann, float scale_adjust = 1.0f);
  // The frame area the features describe: the template's size in frame pixels at the current
  // scale, centred on _roi.
  cv::Rect searchWindow(float scale_adjust = 1.0f) const;
  // Displacement in cells of the response peak against the template; the peak value in peak_value.
  cv::Point_<float> detect(const cv::Mat& z, float& peak_value);
  // Blends features x into the template at rate, relearns the projection and the filter.
  void train(const cv::Mat& x, float train_interp_factor);
  // Gaussian kernel of two projected feature matrices, grid rows x grid columns.
  cv::Mat gaussianCorrelation(const cv::Mat& x1, const cv::Mat& x2);
  // DFT of the desired Gaussian response for a grid of sizey rows and sizex columns.
  cv::Mat createGaussianPeak(int sizey, int sizex);
  // pca_basis x features, windowed by feature_window.
  cv::Mat features_projection(const cv::Mat& features);
  void createHanningMats();
  // Offset of a parabola's vertex through (-1, left), (0, center), (1, right); 0 when flat.
  static float subPixelPeak(float left, float center, float right);

  // Scale filter (fdssttracker_scale.cpp).
  // Scale set-up at start; false when the scale sample would be under two cells either way.
  bool dsstInit(const cv::Rect& roi, const cv::Mat& image);
  // Spectrum of the 9 scale samples around _roi, one column each; parts past the frame's edge are
  // replicated. Empty when a sample is degenerate (under one pixel wide or high).
  // The fHOG maps of the samples a detection cut, by sample size (w x h before rounding), with what
  // they were cut from: the frame buffer, the centre and the resampled size. The training that
  // follows samples at the same centre, and a sample of the same size is the same patch.
  struct ScaleMaps {
    const uchar* data = nullptr;
    cv::Size frame;
    size_t step = 0;
    float cx = 0, cy = 0;
    cv::Size sample_size;
    std::vector<cv::Size2f> sizes;
    std::vector<cv::Mat> maps;
    bool cutFrom(const cv::Mat& image, float x, float y, cv::Size sample) const {
      return !sizes.empty() && data == image.data && frame == image.size() && step == image.step && cx == x &&
             cy == y && sample_size == sample;
    }
  };
  // A sample whose size is in reuse (cut from the same frame buffer and centre) takes its map; keep,
  // when given, receives every sample's map.
  cv::Mat get_scale_sample(const cv::Mat& image, const ScaleMaps* reuse = nullptr, ScaleMaps* keep = nullptr);
  // Builds (ini) or blends the scale model from a new sample, then resizes _roi about its centre.
  // False when the sample is degenerate: the model stays as it was.
  bool train_scale(const cv::Mat& image, bool ini = false);
  // Index into interp_scale_factors of the strongest interpolated scale (in x); 0 (no change) when
  // the sample is degenerate.
  cv::Point detect_scale(const cv::Mat& image);
  // _roi's size from base_size and scale_factor, keeping its centre.
  void update_roi();
  // One complex row of scale_count entries widened to n in the Fourier domain.
  cv::Mat resizeDFT(const cv::Mat& A, int n);
  cv::Mat createHanningMatsForScale();
  // scale_factor held within the scale bounds.
  void limitScale();

  // fHOG settings of both filters.
  static constexpr int kHogOrients = 9;
  static constexpr float kHogClip = 0.2f;

  // Translation filter.
  float trans_learn_rate;    // learning rate of the translation model
  float kernel_width;        // bandwidth of the Gaussian kernel
  float trans_reg;           // regularisation added to the kernel spectrum
  int hog_cell;              // fHOG cell side, pixels
  float search_pad;          // side of the search window relative to the box
  float target_sigma_ratio;  // width factor of the desired response
  int template_side;         // longer side of the resampled search window before cell rounding, pixels

  // Scale filter.
  cv::Size base_size;                       // start box size, pixels
  int scale_area_limit;                     // largest scale sample area, pixels
  float scale_pad;                          // padding term of the minimum-scale formula
  float scale_base;                         // size ratio between neighbouring scales
  float scale_sigma_ratio;                  // width factor of the desired scale response
  int scale_count;                          // scale samples
  int interp_scale_count;                   // interpolated scales
  int pca_dims;                             // principal components kept of the 32 fHOG channels
  float scale_learn_rate;                   // learning rate of the scale model
  std::vector<float> sample_scale_factors;  // relative sizes of the scale samples, smallest first
  std::vector<float> interp_scale_factors;  // scale changes of the interpolated scales
  cv::Size scale_sample_size;               // every scale sample is resampled to this, pixels
  float scale_factor;                       // current box size relative to base_size
  float min_scale, max_scale;               // bounds of scale_factor from the start box
  float scale_reg;                          // regularisation of the scale filter

  // Models.
  cv::Mat filter_spectrum;        // dual coefficients, Fourier domain, grid rows x grid columns
  cv::Mat target_spectrum;        // DFT of the desired response
  cv::Mat feature_template;       // 32 x cells
  cv::Mat scale_denominator;      // 1 x scale_count
  cv::Mat scale_numerator;        // (32 x scale cells) x scale_count, complex
  cv::Mat pca_basis;              // pca_dims x 32
  cv::Vec3i feature_grid;         // cell rows, cell columns, projected channels
  cv::Mat feature_window;         // pca_dims x cells
  cv::Size template_px;           // resampled search window, pixels
  float window_scale;             // frame pixels per template pixel at scale_factor 1
  cv::Mat scale_taper;            // 1 x scale_count Hann window
  cv::Mat scale_target_spectrum;  // DFT of the desired scale response

  // Beyond min_scale and max_scale the box stays at least two cells wide and high and no larger
  // than the frame: without this a shrinking box degenerates to a pixel and a growing one outgrows
  // every sample.
  float min_box_scale = 1.0f, max_box_scale = 1.0f;
  cv::Size frame_size;        // frame size at start; other sizes are not tracked
  cv::Mat impulse_spectrum_;  // DFT of a unit impulse at the grid's centre, made once per grid size
  // Kernel correlation: the grid's DFT and the channel spectra, kept from call to call.
  RealDft2 dft_;
  std::vector<cv::Mat> spectra1_, spectra2_;
  RealRowDft scale_dft_;   // of the scale samples' rows
  ScaleMaps detect_maps_;  // of the last detect_scale, for the train_scale that follows it
  bool started_ = false;
};
