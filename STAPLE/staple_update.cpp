// Staple: the per-frame update (template and colour responses, merge, peak, scale step) and the
// training of the template filter, the colour histograms and the scale filter.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "FDSSTTracker/real_dft.hpp"
#include "STAPLE/feature_maps.hpp"
#include "STAPLE/staple_rounding.hpp"
#include "STAPLE/staple_tracker.hpp"

using staple::roundAway;
using staple::roundEven;
using staple::truncToInt;

namespace {

constexpr int kOrientations = 9;
constexpr float kHogClip = 0.2f;
// getFeatureMap steps from cell to cell by this count, so it has to equal the channel count that
// fhog28 produces; featureSpectra asserts it.
constexpr int kTemplateChannels = 28;
constexpr int kScaleChannels = 31;
// A relative path, so the picture lands in the process's current directory.
constexpr const char* kDebugPatchPath = "im_patch_bg.jpg";

// Element count of a continuous complex matrix and its interleaved data.
size_t complexCount(const cv::Mat& m) {
  // Callers walk the data with a single pointer, real part at 2 * e and imaginary part at 2 * e +
  // 1, which a matrix with gaps between rows would break.
  CV_Assert(m.type() == CV_32FC2 && m.isContinuous());
  return m.total();
}

// dst = (1 - rate) dst + rate src, element by element in single precision.
void blend(cv::Mat& dst, const cv::Mat& src, double rate) {
  CV_Assert(dst.size == src.size && dst.type() == src.type());
  cv::addWeighted(dst, 1 - rate, src, rate, 0, dst);
}

// The debug picture, for inspection only: every failure is ignored. The file is rewritten in place
// and then cut to length instead of being truncated first: ext4 makes the close of a file
// truncated to zero wait for the new blocks, which cost more than the whole frame's work.
void writeDebugPatch(const cv::Mat& patch, std::vector<uchar>& jpeg) {
  try {
    if (!cv::imencode(".jpg", patch, jpeg)) return;
  } catch (const cv::Exception&) {
    return;
  }
  const int fd = ::open(kDebugPatchPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  size_t done = 0;
  // A write may take fewer bytes than asked for, so the loop continues from done. An interrupted
  // call is retried, while zero or another error ends the loop.
  while (done < jpeg.size()) {
    const ssize_t n = ::write(fd, jpeg.data() + done, jpeg.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // If the previous picture had 9000 bytes and this one has 7000, the last 2000 old bytes must go.
  // The cut is made only after a complete write.
  if (done == jpeg.size()) (void)::ftruncate(fd, static_cast<off_t>(done));
  ::close(fd);
}

}  // namespace

// Produces one windowed 28-channel vector per cell, stored interleaved. The training and the
// response both come through here by way of featureSpectra, so a change here alters what the
// stored filters mean.
void STAPLE_TRACKER::getFeatureMap(const cv::Mat& patch, const std::string& feature_type, cv::Mat& out) const {
  CV_Assert(feature_type == "fhog");
  fhog28(out, patch, cfg.cell_size, kOrientations, kHogClip, false);
  CV_Assert(out.size() == template_window.size());

  cv::Mat grey = patch;
  // Shrinks the patch to one pixel per cell, so that grey and the feature map can be walked with
  // the same x and y. With a cell size of 1 the patch already has that size.
  if (cfg.cell_size >= 2) mexResize(patch, grey, cell_grid_size, "auto");
  if (grey.channels() > 1) cv::cvtColor(grey, grey, cv::COLOR_BGR2GRAY);
  CV_Assert(grey.size() == out.size() && grey.type() == CV_8UC1);

  constexpr float kByte = 1.0f / 255;
  for (int y = 0; y < out.rows; ++y) {
    float* cell = out.ptr<float>(y);
    const float* window = template_window.ptr<float>(y);
    const uchar* g = grey.ptr<uchar>(y);
    for (int x = 0; x < out.cols; ++x, cell += kTemplateChannels) {
      const float h = window[x];
      for (int k = 0; k < kTemplateChannels; ++k) cell[k] *= h;
      // Replaces channel 0 with the brightness moved to the range -0.5 to 0.5 before windowing:
      // byte 0 gives -0.5 and 255 gives 0.5. It has to follow the loop above, which would
      // otherwise apply the window to it twice.
      cell[0] = (g[x] * kByte - 0.5f) * h;
    }
  }
}

void STAPLE_TRACKER::featureSpectra(const cv::Mat& patch, std::vector<cv::Mat>& spectra) const {
  cv::Mat map;
  getFeatureMap(patch, cfg.feature_type, map);
  CV_Assert(map.channels() == kTemplateChannels && map.depth() == CV_32F && map.isContinuous());
  template_dft_.plan(map.rows, map.cols);
  // Channel k starts k floats into the map and its next cell is 28 floats further on, so the
  // interleaved map is transformed without being split into planes first.
  template_dft_.forward(map.ptr<float>(), kTemplateChannels, 1, kTemplateChannels, spectra);
}

// Cuts the part of the window that lies inside the image and stretches it to model_size. No edge
// pixels are repeated, so a window across the border comes out enlarged.
void STAPLE_TRACKER::getSubwindowFloor(const cv::Mat& image, cv::Point2f c, cv::Size model_size, cv::Size window_size,
                                       cv::Mat& out) const {
  const cv::Size s(std::max(2, window_size.width), std::max(2, window_size.height));
  int left = truncToInt(c.x + 1.0f) - s.width / 2;
  int top = truncToInt(c.y + 1.0f) - s.height / 2;
  // Keeps at least one column inside the image: left ranges from 1 - width, where the window's
  // last column is image column 0, to cols - 1. The next line does the same for rows.
  left = std::min(image.cols - 1, std::max(1 - s.width, left));
  top = std::min(image.rows - 1, std::max(1 - s.height, top));
  // Must use left before it is clipped to 0. With left = -7 and width 20 the right edge is 12;
  // after clipping it would become 19 and the cut would cover pixels outside the window.
  const int right = std::min(image.cols - 1, std::max(0, left + s.width - 1));
  const int bottom = std::min(image.rows - 1, std::max(0, top + s.height - 1));
  left = std::max(left, 0);
  top = std::max(top, 0);
  mexResize(image(cv::Rect(cv::Point(left, top), cv::Point(right + 1, bottom + 1))), out, model_size, "auto");
}

// Fills out with one column per scale and one row per feature value. Features depend on the scale
// through the window size alone, so windows already cut from the same image, centre and sample
// size can be taken from reuse, and keep records this pass for a later one.
void STAPLE_TRACKER::getScaleSamples(const cv::Mat& image, cv::Point2f c, cv::Mat& out, const ScaleWindows* reuse,
                                     ScaleWindows* keep) const {
  const int n = cfg.scale_count;
  // Leaves out untouched when there are no scales. getScaleSubwindow then returns quietly, while
  // scaleSpectrum fails its assertion.
  if (n <= 0) return;
  if (reuse != nullptr && !reuse->cutFrom(image, c, scale_sample_size)) reuse = nullptr;
  // The record identifies the frame by its buffer, size and step, not by its pixel values, so the
  // pixels must stay unchanged between the update that fills it and the training that reads it.
  if (keep != nullptr) {
    *keep = ScaleWindows{image.data, image.size(), image.step, c, scale_sample_size, {}, {}};
    keep->windows.reserve(n);
    keep->features.reserve(n);
  }
  cv::Mat patch;
  for (int i = 0; i < n; ++i) {
    const float ladder = scale_ladder.at<float>(0, i);
    // Sizes start from the base size and not from the rounded target_size, so rounding does not
    // build up over frames. A 100 x 50 base at scale 1 and ladder 1.02^16 = 1.3728 gives 137 x 68.
    const cv::Size window(truncToInt(std::floor(base_target_size.width * current_scale * ladder)),
                          truncToInt(std::floor(base_target_size.height * current_scale * ladder)));
    // Declared inside the loop so that each scale starts with an empty header. The entries in keep
    // share their buffers, and one reused matrix could make them all point at the last scale.
    cv::Mat features;
    if (reuse != nullptr) {
      // After a scale change the new ladder is mostly the old one shifted by a few steps, so many
      // sizes turn up again. Equal sizes give equal features, so the first match will do.
      const auto found = std::find(reuse->windows.begin(), reuse->windows.end(), window);
      if (found != reuse->windows.end()) features = reuse->features[found - reuse->windows.begin()];
    }
    if (features.empty()) {
      getSubwindowFloor(image, c, scale_sample_size, window, patch);
      fhog31(features, patch, cfg.cell_size, kOrientations, kHogClip, false);
    }
    if (keep != nullptr) {
      keep->windows.push_back(window);
      keep->features.push_back(features);
    }
    const int values = features.rows * features.cols * kScaleChannels;
    if (i == 0) out.create(values, n, CV_32F);
    // The patches are resized to the one scale_sample_size, so the number of values must not vary
    // from scale to scale.
    CV_Assert(features.isContinuous() && out.isContinuous() && out.rows == values);
    const float h = scale_hann_window.at<float>(0, i);
    const float* f = features.ptr<float>();
    float* o = out.ptr<float>() + i;
    // The Hann weight goes into the copy and not into features, because that buffer may be shared
    // with the record and will be weighted again for another ladder position.
    for (int row = 0; row < values; ++row) o[static_cast<size_t>(row) * n] = f[row] * h;
  }
}

// Gives the same samples as complex numbers with a zero imaginary part.
void STAPLE_TRACKER::getScaleSubwindow(const cv::Mat& image, cv::Point2f c, cv::Mat& out) const {
  cv::Mat samples;
  getScaleSamples(image, c, samples);
  if (samples.empty()) return;
  const cv::Mat planes[] = {samples, cv::Mat::zeros(samples.size(), CV_32F)};
  cv::merge(planes, 2, out);
}

// Transforms each feature value along the scales, so column k of the result is scale frequency k.
// Both updateScale and the scale training take their spectra from here.
cv::Mat STAPLE_TRACKER::scaleSpectrum(const cv::Mat& image, cv::Point2f c, const ScaleWindows* reuse,
                                      ScaleWindows* keep) const {
  cv::Mat samples;
  getScaleSamples(image, c, samples, reuse, keep);
  CV_Assert(!samples.empty());
  // Real rows: one product with the DFT matrix of the scale count does every row.
  scale_dft_.plan(samples.cols);
  cv::Mat spectrum;
  scale_dft_.forward(samples, spectrum);
  return spectrum;
}

// Gives each pixel the share fg / (fg + bg) of its colour bin: 0.03 against 0.01 gives 0.75.
void STAPLE_TRACKER::getColourMap(const cv::Mat& patch, cv::Mat& out) const {
  const int bins = cfg.histogram_bins;
  // With 32 bins a bin spans 8 values and byte 255 lands in bin 31, the last one. The bin count
  // has to divide 256 for this to hold.
  const int width = 256 / bins;
  const int channels = patch.channels();
  CV_Assert(patch.depth() == CV_8U && (channels == 3 || (cfg.grey_input && channels == 1)));
  CV_Assert(background_histogram.isContinuous() && foreground_histogram.isContinuous());
  const size_t entries = cfg.grey_input ? bins : static_cast<size_t>(bins) * bins * bins;
  CV_Assert(background_histogram.total() == entries && foreground_histogram.total() == entries);
  const float* bg = background_histogram.ptr<float>();
  const float* fg = foreground_histogram.ptr<float>();

  // Bin of each byte value, without a division per pixel.
  int bin_of[256];
  for (int v = 0; v < 256; ++v) bin_of[v] = v / width;
  out.create(patch.size(), CV_32F);
  for (int y = 0; y < patch.rows; ++y) {
    const uchar* p = patch.ptr<uchar>(y);
    float* o = out.ptr<float>(y);
    for (int x = 0; x < patch.cols; ++x, p += channels) {
      // The first channel varies slowest: the pixel (20, 40, 220) has bins 2, 5 and 27, and its
      // index is (2 x 32 + 5) x 32 + 27 = 2235.
      const size_t index = cfg.grey_input
                               ? bin_of[p[0]]
                               : (static_cast<size_t>(bin_of[p[0]]) * bins + bin_of[p[1]]) * bins + bin_of[p[2]];
      const float value = fg[index] / (fg[index] + bg[index]);
      o[x] = std::isnan(value) ? 0.0f : value;  // both bins empty
    }
  }
}

// Averages the probabilities over every position of an m-sized box by means of an integral image,
// so the cost does not depend on the box size. A 178 x 127 map with a 102 x 51 target gives 77 x
// 77 positions, which is the size of the search area.
void STAPLE_TRACKER::getCenterLikelihood(const cv::Mat& probabilities, cv::Size m, cv::Mat& out) const {
  CV_Assert(probabilities.type() == CV_32F && m.width >= 1 && m.height >= 1);
  CV_Assert(probabilities.rows >= m.height && probabilities.cols >= m.width);
  cv::Mat sums;
  // The integral has an extra zero row and column, which makes the index i + m.height valid in the
  // last row. Doubles keep the differences of large sums accurate.
  cv::integral(probabilities, sums, CV_64F);
  const float scale = 1.0f / static_cast<float>(m.width * m.height);
  out.create(probabilities.rows - m.height + 1, probabilities.cols - m.width + 1, CV_32F);
  for (int i = 0; i < out.rows; ++i) {
    const double* top = sums.ptr<double>(i);
    const double* bottom = sums.ptr<double>(i + m.height);
    float* o = out.ptr<float>(i);
    for (int j = 0; j < out.cols; ++j)
      o[j] = static_cast<float>((bottom[j + m.width] + top[j] - top[j + m.width] - bottom[j]) * scale);
  }
}

void STAPLE_TRACKER::mergeResponses(const cv::Mat& template_response, const cv::Mat& colour_response,
                                    cv::Mat& out) const {
  // Both inputs must be in normalised pixels with the zero shift in the middle; templateResponse
  // enlarges its cell grid for this reason.
  CV_Assert(template_response.size() == colour_response.size());
  cv::addWeighted(template_response, 1 - cfg.merge_weight, colour_response, cfg.merge_weight, 0, out, CV_32F);
}

// Turns the circular response into a window with the zero shift in its middle. That shift lies in
// the last cell, because target_spectrum has its peak there, hence the - 1 in both index formulas.
// The odd size guarantees a middle cell.
void STAPLE_TRACKER::cropFilterResponse(const cv::Mat& response, cv::Size response_size, cv::Mat& out) const {
  CV_Assert(((response_size.width % 2) == 1) && ((response_size.height % 2) == 1));
  CV_Assert(response.type() == CV_32F);
  const int w = response.cols;
  const int h = response.rows;
  const int half_w = response_size.width / 2;
  const int half_h = response_size.height / 2;
  out.create(response_size, CV_32F);
  for (int ky = -half_h; ky < response_size.height - half_h; ++ky) {
    // The remainder of a negative number is negative in C++, so h is added before the second
    // remainder. For h = 31, ky = 0 gives row 30 and ky = -9 gives row 21.
    const int j_idx = ((ky - 1) % h + h) % h;
    CV_Assert(j_idx < h);
    const float* in = response.ptr<float>(j_idx);
    float* o = out.ptr<float>(ky + half_h);
    for (int kx = -half_w; kx < response_size.width - half_w; ++kx) {
      const int i_idx = ((kx - 1) % w + w) % w;
      CV_Assert(i_idx < w);
      o[kx + half_w] = in[i_idx];
    }
  }
}

// Correlates the patch at the current centre with the learned filter. Numerators hold conj(Y) x X
// from training, so they are conjugated again here before the product with the new spectrum.
cv::Mat STAPLE_TRACKER::templateResponse(const cv::Mat& image) const {
  cv::Mat patch;
  getSubwindow(image, centre, norm_background_size, background_size, patch);
  std::vector<cv::Mat> spectra;
  featureSpectra(patch, spectra);
  CV_Assert(spectra.size() == filter_numerators.size() && spectra.size() == filter_denominators.size());

  const size_t count = complexCount(spectra[0]);
  for (size_t k = 0; k < spectra.size(); ++k) {
    CV_Assert(complexCount(spectra[k]) == count && complexCount(filter_numerators[k]) == count);
    CV_Assert(filter_denominators[k].total() == count && filter_denominators[k].isContinuous());
  }
  cv::Mat sum = cv::Mat::zeros(spectra[0].size(), CV_32FC2);
  float* r = sum.ptr<float>();
  const float regularisation = static_cast<float>(cfg.regularisation);
  if (cfg.per_channel_denominator) {
    for (size_t k = 0; k < spectra.size(); ++k) {
      const float* x = spectra[k].ptr<float>();
      const float* num = filter_numerators[k].ptr<float>();
      const float* den = filter_denominators[k].ptr<float>();
      for (size_t e = 0; e < count; ++e) {
        // The regularisation keeps the division finite at frequencies where the training patches
        // had no energy.
        const float d = den[e] + regularisation;
        const float fr = num[2 * e] / d;
        const float fi = num[2 * e + 1] / d;
        const float xr = x[2 * e];
        const float xi = x[2 * e + 1];
        // conj(F) x X
        r[2 * e] += fr * xr + fi * xi;
        r[2 * e + 1] += fr * xi - fi * xr;
      }
    }
  } else {
    // One denominator for every channel: sum conj(numerator) x X over the channels, then divide once.
    std::vector<float> denominator(count, regularisation);
    for (size_t k = 0; k < spectra.size(); ++k) {
      const float* x = spectra[k].ptr<float>();
      const float* num = filter_numerators[k].ptr<float>();
      const float* den = filter_denominators[k].ptr<float>();
      for (size_t e = 0; e < count; ++e) {
        denominator[e] += den[e];
        const float nr = num[2 * e], ni = num[2 * e + 1];
        const float xr = x[2 * e], xi = x[2 * e + 1];
        r[2 * e] += nr * xr + ni * xi;
        r[2 * e + 1] += nr * xi - ni * xr;
      }
    }
    // The shared denominator is complete only after the last channel, so the division cannot move
    // into the loop above.
    for (size_t e = 0; e < count; ++e) {
      r[2 * e] /= denominator[e];
      r[2 * e + 1] /= denominator[e];
    }
  }
  cv::Mat response;
  cv::dft(sum, response, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
  if (response.channels() == 2) response = ensure_real(response);

  cv::Size crop(norm_search_size.width / cfg.cell_size, norm_search_size.height / cfg.cell_size);
  // With a cell size of 4, a search side of 77 gives 19 cells and stays, while 75 gives 18 and
  // drops to 17, as cropFilterResponse needs odd sizes.
  if (crop.width % 2 == 0) --crop.width;
  if (crop.height % 2 == 0) --crop.height;
  cv::Mat cropped;
  cropFilterResponse(response, crop, cropped);
  // Brings the response from cells back to normalised pixels, so that it matches the colour
  // response and the peak counts pixels.
  if (cfg.cell_size > 1) mexResize(cropped, cropped, norm_search_size, "auto");
  return cropped;
}

// Finds the new position first and the new size second. Both patches are cut around the old
// centre, so they must be taken before centre moves. Nothing is learned here; tracker_staple_train
// does that and expects the state this method leaves behind.
cv::Rect STAPLE_TRACKER::tracker_staple_update(const cv::Mat& image) {
  // Converts the colour window to image pixels: with a resize factor of 1.021188, 178 x 127
  // becomes 174 x 124.
  const cv::Size colour_window(roundAway(norm_colour_window_size.width / resize_factor),
                               roundAway(norm_colour_window_size.height / resize_factor));
  getSubwindow(image, centre, norm_colour_window_size, colour_window, colour_patch);

  const cv::Mat template_response = templateResponse(image);
  cv::Mat probabilities, colour_response, merged;
  getColourMap(colour_patch, probabilities);
  getCenterLikelihood(probabilities, norm_target_size, colour_response);
  mergeResponses(template_response, colour_response, merged);

  cv::Point peak;
  cv::minMaxLoc(merged, nullptr, nullptr, nullptr, &peak);
  // The index of the middle pixel, which stands for no movement: a width of 77 gives 38. A peak at
  // 40 then moves the centre 2 / 1.021188, about 1.96 image pixels, to the right.
  const int zero_x = (norm_search_size.width + 1) / 2 - 1;
  const int zero_y = (norm_search_size.height + 1) / 2 - 1;
  centre.x = static_cast<float>(centre.x + (peak.x - zero_x) / resize_factor);
  centre.y = static_cast<float>(centre.y + (peak.y - zero_y) / resize_factor);

  // Fixed before the scale step: a size change shows in the next frame's box.
  const cv::Rect box(roundEven(centre.x - target_size.width / 2.0), roundEven(centre.y - target_size.height / 2.0),
                     target_size.width, target_size.height);
  if (cfg.scale_search) updateScale(image);
  return box;
}

// Picks the best ladder step at the new centre and derives the region sizes from it again. The
// norm_ sizes stay as they are, so later patches still match the dimensions of the learned
// filters.
void STAPLE_TRACKER::updateScale(const cv::Mat& image) {
  const cv::Mat z = scaleSpectrum(image, centre, nullptr, &update_windows_);
  const int n = cfg.scale_count;
  CV_Assert(z.size() == scale_numerator.size() && z.type() == CV_32FC2 && scale_denominator.total() == size_t(n));
  // Row by row through both matrices, each scale summing its rows in order.
  std::vector<float> re(n, 0.0f), im(n, 0.0f);
  for (int row = 0; row < z.rows; ++row) {
    const cv::Vec2f* a = scale_numerator.ptr<cv::Vec2f>(row);
    const cv::Vec2f* b = z.ptr<cv::Vec2f>(row);
    for (int k = 0; k < n; ++k) {
      // A plain complex product, because the training already stored the numerator with Z
      // conjugated.
      re[k] += a[k][0] * b[k][0] - a[k][1] * b[k][1];
      im[k] += a[k][0] * b[k][1] + a[k][1] * b[k][0];
    }
  }
  cv::Mat s(1, n, CV_32FC2);
  for (int k = 0; k < n; ++k) {
    const float d = scale_denominator.at<float>(0, k) + static_cast<float>(cfg.regularisation);
    s.at<cv::Vec2f>(0, k) = cv::Vec2f(re[k] / d, im[k] / d);
  }
  cv::Mat response;
  cv::dft(s, response, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
  cv::Point best;
  cv::minMaxLoc(response, nullptr, nullptr, nullptr, &best);

  // The ladder is relative to the current scale: index 16 of 33 multiplies by 1, and index 14 by
  // 1.02^2 = 1.0404.
  current_scale *= scale_ladder.at<float>(0, best.x);
  if (current_scale < min_scale)
    current_scale = min_scale;
  else if (current_scale > max_scale)
    current_scale = max_scale;

  const int tw = roundAway(base_target_size.width * current_scale);
  const int th = roundAway(base_target_size.height * current_scale);
  target_size = cv::Size(tw, th);
  const float a = (tw + th) / 2.0f;
  cv::Size bg(roundAway(tw + a), roundAway(th + a));
  // Unlike the start, a width of exactly cols stays.
  if (bg.width > image.cols) bg.width = image.cols - 1;
  if (bg.height > image.rows) bg.height = image.rows - 1;
  // Gives the background the parity of the target so that the margin splits evenly: 175 - 100 = 75
  // is odd, so 175 becomes 174. The foreground is then matched to the background in the same way.
  bg.width -= (bg.width - tw) % 2;
  bg.height -= (bg.height - th) % 2;
  cv::Size fg(roundAway(tw - a * cfg.foreground_shrink), roundAway(th - a * cfg.foreground_shrink));
  fg.width += (bg.width - fg.width) % 2;
  fg.height += (bg.height - fg.height) % 2;
  background_size = bg;
  foreground_size = fg;
  // Chosen so that the background always covers about normalised_area after scaling; a larger
  // target therefore gets a smaller factor.
  resize_factor = std::sqrt(static_cast<float>(cfg.normalised_area) / static_cast<float>(bg.width * bg.height));
}

// Learns from the image at the current centre and scale, so after an update it must run with the
// same frame. The first call stores the models and later calls blend into them; a later call
// without a first one fails the size check on the filters.
void STAPLE_TRACKER::tracker_staple_train(const cv::Mat& image, bool first) {
  cv::Mat patch;
  getSubwindow(image, centre, norm_background_size, background_size, patch);
  writeDebugPatch(patch, debug_jpeg_);

  std::vector<cv::Mat> spectra;
  featureSpectra(patch, spectra);
  const size_t count = complexCount(target_spectrum);
  // Scales numerator and denominator alike, so it cancels in their quotient except against
  // cfg.regularisation, whose relative weight it sets.
  const float inv_cells = 1.0f / static_cast<float>(cell_grid_size.width * cell_grid_size.height);
  const float* y = target_spectrum.ptr<float>();
  if (first) {
    filter_numerators.assign(spectra.size(), cv::Mat());
    filter_denominators.assign(spectra.size(), cv::Mat());
  }
  CV_Assert(filter_numerators.size() == spectra.size() && filter_denominators.size() == spectra.size());
  cv::Mat num(target_spectrum.size(), CV_32FC2), den(target_spectrum.size(), CV_32F);
  for (size_t k = 0; k < spectra.size(); ++k) {
    CV_Assert(complexCount(spectra[k]) == count);
    const float* x = spectra[k].ptr<float>();
    float* nu = num.ptr<float>();
    float* de = den.ptr<float>();
    for (size_t e = 0; e < count; ++e) {
      const float xr = x[2 * e], xi = x[2 * e + 1];
      // conj(Y) x X
      nu[2 * e] = (y[2 * e] * xr + y[2 * e + 1] * xi) * inv_cells;
      nu[2 * e + 1] = (y[2 * e] * xi - y[2 * e + 1] * xr) * inv_cells;
      de[e] = (xr * xr + xi * xi) * inv_cells;
    }
    if (first) {
      // num and den are refilled for the next channel, so each channel needs its own copy.
      filter_numerators[k] = num.clone();
      filter_denominators[k] = den.clone();
    } else {
      blend(filter_numerators[k], num, cfg.template_learning_rate);
      blend(filter_denominators[k], den, cfg.template_learning_rate);
    }
  }
  if (!first) updateHistModel(false, patch, cfg.colour_learning_rate);

  if (!cfg.scale_search) {
    update_windows_ = ScaleWindows{};
    return;
  }
  // Uses the windows recorded by updateScale where sizes match. The record is dropped right after,
  // which frees its features and keeps them from serving another frame.
  const cv::Mat z = scaleSpectrum(image, centre, &update_windows_, nullptr);
  update_windows_ = ScaleWindows{};
  const int n = cfg.scale_count;
  cv::Mat scale_num(z.size(), CV_32FC2);
  cv::Mat scale_den = cv::Mat::zeros(1, n, CV_32F);
  const cv::Vec2f* ys = scale_target_spectrum.ptr<cv::Vec2f>();
  float* sd = scale_den.ptr<float>();
  // The numerator keeps a row per feature value, while the denominator adds up the energy of all
  // rows for each scale frequency.
  for (int row = 0; row < z.rows; ++row) {
    const cv::Vec2f* zr = z.ptr<cv::Vec2f>(row);
    cv::Vec2f* out = scale_num.ptr<cv::Vec2f>(row);
    for (int k = 0; k < n; ++k) {
      // ys x conj(Z)
      out[k] = cv::Vec2f(ys[k][0] * zr[k][0] + ys[k][1] * zr[k][1], ys[k][1] * zr[k][0] - ys[k][0] * zr[k][1]);
      sd[k] += zr[k][0] * zr[k][0] + zr[k][1] * zr[k][1];
    }
  }
  if (first) {
    // Sharing the buffers is enough here, since the local matrices are not written again.
    scale_numerator = scale_num;
    scale_denominator = scale_den;
  } else {
    blend(scale_numerator, scale_num, cfg.scale_learning_rate);
    blend(scale_denominator, scale_den, cfg.scale_learning_rate);
  }
}
