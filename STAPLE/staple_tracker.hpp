// The Staple tracker of libblendtrack: a template correlation filter on 28-channel fHOG-plus-grey
// features merged with a colour-histogram likelihood, and a one-dimensional correlation filter over
// 33 scales for size changes.
//
// Three coordinate frames: image pixels of the frame passed in; normalised pixels, image pixels
// times resize_factor, which brings the background region to about normalised_area pixels whatever
// the target's size; cells of cell_size x cell_size normalised pixels, the grid of the template
// features and response.
//
// Images are 8-bit with three channels (blue, green, red) or one (grey). Sizes are width, height.
// A complex matrix has two float channels (real, imaginary). Failed checks throw cv::Exception; the
// function interface (exportc.cpp) keeps every failure inside the library.
//
// One tracker is used by one thread at a time; different trackers may run on different threads.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "FDSSTTracker/real_dft.hpp"

struct staple_cfg {
  bool grey_input = false;      // the start image had one channel: the colour model reads channel 0 only
  int cell_size = 4;            // fHOG cell side in normalised pixels (template and scale features)
  int normalised_area = 22500;  // area, in normalised pixels, of the background region
  int histogram_bins = 32;      // per colour channel
  double colour_learning_rate = 0.04;
  std::string feature_type = "fhog";      // the only kind accepted
  double foreground_shrink = 0.2;         // of the mean target side, taken off the target for the foreground
  double target_sigma_factor = 1.0 / 16;  // desired template response spread / normalised target side
  double regularisation = 1e-3;           // added to the template and scale denominators
  double template_learning_rate = 0.01;
  double merge_weight = 0.3;  // of the colour response in the merged response
  std::string merge_mode = "const_factor";
  bool per_channel_denominator = false;  // each template channel over its own denominator
  bool scale_search = true;
  int scale_cell_size = 4;  // kept for the record; the scale features use cell_size
  double scale_learning_rate = 0.025;
  double scale_spread_factor = 0.25;  // desired scale response spread / sqrt(scale_count)
  int scale_count = 33;
  double scale_sample_factor = 1.0;  // shrink of the scale sample window; only falls, start by start
  double scale_step = 1.02;
  double scale_sample_max_area = 512;  // normalised pixels
  cv::Point2f start_centre{0, 0};
  cv::Size start_size{0, 0};  // rounded start box size, image pixels
};

// The configuration as given.
staple_cfg default_parameters_staple(staple_cfg cfg);

// What a start on a start_size box in an image of image_size pixels derives, and whether the tracker
// can work with it. Pure: computed from cfg (with the scale sample factor earlier starts left).
struct StapleStartGeometry {
  cv::Size background_size, foreground_size;  // image pixels
  double resize_factor = 0;
  cv::Size norm_background_size, cell_grid_size, norm_target_size, norm_search_size, norm_colour_window_size;
  int search_radius = 0;           // r: the merged response is 2r + 1 normalised pixels square
  double scale_sample_factor = 0;  // the configuration's factor after this start
  cv::Size scale_sample_size;      // normalised pixels
  cv::Size crop_size;              // cells of the template response kept by the crop
};
StapleStartGeometry staple_start_geometry(const staple_cfg& cfg, cv::Size image_size, cv::Size start_size);

// Null when a start with this geometry can run; otherwise why not (a background under 3 x 3 pixels,
// an empty foreground, a scale sample under two cells, a normalised target or cell grid too small,
// a crop wider than the cell grid).
const char* staple_geometry_refusal(const staple_cfg& cfg, const StapleStartGeometry& g);

class STAPLE_TRACKER {
 public:
  STAPLE_TRACKER();

  // Start: prepares the model for tracker_staple_train(image, true), which the caller runs next.
  // box is x, y, width, height in image pixels.
  void tracker_staple_initialize(const cv::Mat& image, const cv::Rect_<float>& box);

  // Finds the target in a new frame; returns the box (image pixels) at the new centre with the size
  // from before this update's scale step. Only after a training.
  cv::Rect tracker_staple_update(const cv::Mat& image);

  // Blends the frame at the current centre into the filters and histograms; first right after a
  // start. Writes the background patch to "im_patch_bg.jpg" in the working directory. After an
  // update, training on the same frame buffer reuses the fHOG maps of the update's scale windows
  // whose sizes come up again (all of them when the scale stayed): pass the update's frame
  // unchanged.
  void tracker_staple_train(const cv::Mat& image, bool first);

  // ---- Steps, public for the tests ----

  void initializeAllAreas(const cv::Mat& image);

  // The window_size window (image pixels) around centre, edge pixels repeated outside the image,
  // resized to model_size.
  void getSubwindow(const cv::Mat& image, cv::Point2f centre, cv::Size model_size, cv::Size window_size,
                    cv::Mat& out) const;
  // The same window cut to the image (no border filling), resized to model_size.
  void getSubwindowFloor(const cv::Mat& image, cv::Point2f centre, cv::Size model_size, cv::Size window_size,
                         cv::Mat& out) const;

  // fresh: the histograms of the background ring and the foreground region of patch (at
  // norm_background_size) replace the model; otherwise they are blended in at rate.
  void updateHistModel(bool fresh, const cv::Mat& patch, double rate);

  // Pixel counts per colour bin (histogram_bins per channel over [0, 256), channels 0, 1, 2; channel
  // 0 alone with grey input) of the patch's pixels under each non-zero mask; masks of patch's size.
  void colourHistograms(const cv::Mat& patch, const cv::Mat& background_mask, const cv::Mat& foreground_mask,
                        cv::Mat& background, cv::Mat& foreground) const;

  // 28 channels on cell_grid_size, Hann-weighted; channel 0 the grey level.
  void getFeatureMap(const cv::Mat& patch, const std::string& feature_type, cv::Mat& out) const;

  // One column per scale, one complex row per fHOG value of the scale sample.
  void getScaleSubwindow(const cv::Mat& image, cv::Point2f centre, cv::Mat& out) const;

  // Per pixel fg / (fg + bg) of its colour bin, 0 where both are empty.
  void getColourMap(const cv::Mat& patch, cv::Mat& out) const;

  // Template response on the search grid (norm_search_size), before the merge.
  cv::Mat templateResponse(const cv::Mat& image) const;

  // Desired responses and windows.
  void CalculateHann(cv::Size size, cv::Mat& out) const;
  void gaussianResponse(cv::Size rect_size, double sigma, cv::Mat& out) const;

  // Mean of probabilities over every m-sized box: (rows - m.height + 1) x (cols - m.width + 1).
  void getCenterLikelihood(const cv::Mat& probabilities, cv::Size m, cv::Mat& out) const;
  void mergeResponses(const cv::Mat& template_response, const cv::Mat& colour_response, cv::Mat& out) const;
  // The response_size (odd) block around the response's zero-shift cell, which lands in its middle.
  void cropFilterResponse(const cv::Mat& response, cv::Size response_size, cv::Mat& out) const;

  static void mexResize(const cv::Mat& in, cv::Mat& out, cv::Size size, const char* method = "auto");

  // ---- Configuration and model ----

  staple_cfg cfg;

  cv::Point2f centre;  // image pixels
  cv::Size target_size, background_size, foreground_size;
  double resize_factor = 0;
  cv::Size cell_grid_size;
  cv::Size norm_background_size, norm_target_size, norm_search_size, norm_colour_window_size;

  cv::Mat colour_patch;
  cv::Mat background_histogram, foreground_histogram;  // histogram_bins^3 (or ^1 with grey input)

  cv::Mat template_window;  // cell_grid_size
  cv::Mat target_spectrum;  // complex, cell_grid_size
  std::vector<cv::Mat> filter_denominators;
  std::vector<cv::Mat> filter_numerators;

  float current_scale = 0;
  cv::Mat scale_hann_window, scale_ladder;  // 1 x scale_count
  cv::Size scale_sample_size;
  float min_scale = 0, max_scale = 0;
  cv::Size base_target_size;
  cv::Mat scale_target_spectrum;  // 1 x scale_count complex
  cv::Mat scale_denominator;      // 1 x scale_count
  cv::Mat scale_numerator;        // complex, one row per feature value

 private:
  // The fHOG maps (unweighted) of the scale windows an update cut, by window size, with what they
  // were cut from: the frame buffer, the centre and the sample size. The training that follows
  // samples at the same centre, and every window of the same size is the same patch.
  struct ScaleWindows {
    const uchar* data = nullptr;
    cv::Size frame;
    size_t step = 0;
    cv::Point2f centre;
    cv::Size sample_size;
    std::vector<cv::Size> windows;
    std::vector<cv::Mat> features;
    bool cutFrom(const cv::Mat& image, cv::Point2f c, cv::Size sample) const {
      return !windows.empty() && data == image.data && frame == image.size() && step == image.step && centre == c &&
             sample_size == sample;
    }
  };
  // The colour masks at norm_background_size and their pixel counts, for the region sizes they were
  // made for.
  struct HistMasks {
    cv::Size background_size, target_size, foreground_size, norm_size;
    cv::Mat background, foreground;
    int background_count = 0, foreground_count = 0;
  };
  HistMasks hist_masks_;
  // Of the last update, for the training that follows it (and then dropped).
  ScaleWindows update_windows_;
  std::vector<uchar> debug_jpeg_;  // encoding buffer of the debug picture
  mutable RealDft2 template_dft_;  // of the cell grid: twiddles and buffers kept from frame to frame
  mutable RealRowDft scale_dft_;   // of the scale samples' rows

  // Spectra of the 28 channels of a background patch.
  void featureSpectra(const cv::Mat& patch, std::vector<cv::Mat>& spectra) const;
  // The scale samples at centre as real values: one row per fHOG value, one column per scale. A
  // window of a size found in reuse (cut from the same frame buffer and centre) takes its map;
  // keep, when given, receives every window's map.
  void getScaleSamples(const cv::Mat& image, cv::Point2f centre, cv::Mat& out, const ScaleWindows* reuse = nullptr,
                       ScaleWindows* keep = nullptr) const;
  // Row-wise DFT of the scale samples at centre (reuse and keep as above).
  cv::Mat scaleSpectrum(const cv::Mat& image, cv::Point2f centre, const ScaleWindows* reuse = nullptr,
                        ScaleWindows* keep = nullptr) const;
  // Scale step after an update: the new current_scale, target and regions.
  void updateScale(const cv::Mat& image);
};

// X repeats x_range (inclusive) once per y value, Y the column y_range once per x value (int32).
void meshgrid(const cv::Range& x_range, const cv::Range& y_range, cv::Mat& X, cv::Mat& Y);

// Appends the 28 channels of map as complex planes (imaginary 0); other channel counts throw.
void matsplit(const cv::Mat& map, std::vector<cv::Mat>& list);

// The real plane of a complex matrix.
cv::Mat ensure_real(const cv::Mat& m);
