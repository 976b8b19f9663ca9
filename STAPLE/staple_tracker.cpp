// Staple: configuration, region geometry, windows, colour model and the start step.
#include "STAPLE/staple_tracker.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "STAPLE/staple_rounding.hpp"

using staple::roundAway;
using staple::truncToInt;

namespace {

// Hann window of n points, single precision.
cv::Mat hann(int n) {
  // n must be above 1, because n - 1 divides. Both ends are 0: n = 5 gives 0, 0.5, 1, 0.5, 0.
  cv::Mat_<float> h(1, n);
  for (int i = 0; i < n; ++i) h(0, i) = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * CV_PI * i / (n - 1))));
  return h;
}

// The rectangle of inner centred in outer: margins of half the difference (at least 1 pixel).
cv::Rect centredRect(cv::Size outer, cv::Size inner) {
  // The margin of at least 1 keeps a ring of outer uncovered even when inner is as large. With an
  // odd difference the result is one pixel larger than inner: 11 around 6 gives margin 2 and width
  // 7.
  const int px = std::max(1, (outer.width - inner.width) / 2);
  const int py = std::max(1, (outer.height - inner.height) / 2);
  return cv::Rect(px, py, outer.width - 2 * px, outer.height - 2 * py);
}

}  // namespace

staple_cfg default_parameters_staple(staple_cfg cfg) { return cfg; }

STAPLE_TRACKER::STAPLE_TRACKER() : cfg(default_parameters_staple(staple_cfg{})) {}

// Works from image pixels to normalised pixels to cells, each step using the rounded sizes of the
// one before. A 40 x 60 target in a large image gives a = 50, background 90 x 110, foreground 30 x
// 50, factor about 1.508, normalised background 136 x 166 and a grid of 34 x 41 cells.
StapleStartGeometry staple_start_geometry(const staple_cfg& cfg, cv::Size image_size, cv::Size start_size) {
  StapleStartGeometry g;
  const int tw = start_size.width;
  const int th = start_size.height;
  const double a = (tw + th) / 2.0;
  cv::Size bg(roundAway(tw + a), roundAway(th + a));
  cv::Size fg(roundAway(tw - a * cfg.foreground_shrink), roundAway(th - a * cfg.foreground_shrink));
  bg.width = std::min(image_size.width - 1, bg.width);
  bg.height = std::min(image_size.height - 1, bg.height);
  // Even differences keep the regions centred on one another (C++ % keeps the dividend's sign).
  bg.width -= (bg.width - tw) % 2;
  bg.height -= (bg.height - th) % 2;
  // The background is settled first because the foreground is adjusted to it. A negative remainder
  // makes the background grow: a 41-pixel target in a 41-pixel image is first cut to 40, then 40 -
  // 41 leaves -1 and the width becomes 41.
  fg.width += (bg.width - fg.width) % 2;
  fg.height += (bg.height - fg.height) % 2;
  g.background_size = bg;
  g.foreground_size = fg;

  g.resize_factor = std::sqrt(static_cast<double>(cfg.normalised_area) / (static_cast<double>(bg.width) * bg.height));
  const int nbw = roundAway(bg.width * g.resize_factor);
  const int nbh = roundAway(bg.height * g.resize_factor);
  g.norm_background_size = cv::Size(nbw, nbh);
  g.cell_grid_size = cv::Size(nbw / cfg.cell_size, nbh / cfg.cell_size);
  // About the target times the factor.
  const int ntw = roundAway(0.75 * nbw - 0.25 * nbh);
  // Undoes the padding: with background sides 1.5 tw + 0.5 th and 0.5 tw + 1.5 th, these weights
  // give back tw and th. It is inexact once the image has limited the background or a size was
  // rounded. 136 x 166 gives 60.5 and 90.5, rounded to 61 x 91.
  const int nth = roundAway(0.75 * nbh - 0.25 * nbw);
  g.norm_target_size = cv::Size(ntw, nth);
  // Before rounding both differences equal a quarter of nbw + nbh; the minimum settles what
  // rounding splits. Here both are 75, so r = 37 and the search square is 75 pixels wide.
  const int r = std::min((nbw - ntw) / 2, (nbh - nth) / 2);  // both differences are positive
  g.search_radius = r;
  g.norm_search_size = cv::Size(2 * r + 1, 2 * r + 1);
  g.norm_colour_window_size = cv::Size(ntw + 2 * r, nth + 2 * r);

  // An odd side gives the crop a middle cell for the zero shift: 75 / 4 = 18 becomes 17.
  int c = g.norm_search_size.width / cfg.cell_size;
  if (c % 2 == 0) --c;
  g.crop_size = cv::Size(c, c);

  const double area = static_cast<double>(ntw) * nth;
  g.scale_sample_factor = cfg.scale_sample_factor;
  // The factor is lowered only when the sample would exceed the area limit. 61 x 91 = 5551 pixels
  // against 512 gives about 0.304, and a sample of 18 x 27.
  if (cfg.scale_sample_max_area < g.scale_sample_factor * g.scale_sample_factor * area)
    g.scale_sample_factor = std::sqrt(cfg.scale_sample_max_area / area);
  g.scale_sample_size = cv::Size(static_cast<int>(std::floor(ntw * g.scale_sample_factor)),
                                 static_cast<int>(std::floor(nth * g.scale_sample_factor)));
  return g;
}

// Returns the reason of the first check that fails, as a string literal the caller must not free.
const char* staple_geometry_refusal(const staple_cfg& cfg, const StapleStartGeometry& g) {
  // The colour masks need a ring around the target and a foreground inside it.
  if (g.background_size.width < 3 || g.background_size.height < 3) return "background region under 3 x 3 pixels";
  if (g.foreground_size.width < 1 || g.foreground_size.height < 1) return "foreground region empty";
  // fHOG needs at least 2 x 2 cells; a box of zero area has no mean.
  if (g.cell_grid_size.width < 2 || g.cell_grid_size.height < 2) return "cell grid under 2 x 2 cells";
  if (g.norm_target_size.width < 1 || g.norm_target_size.height < 1) return "normalised target empty";
  // The crop reaches floor(c / 2) + 1 cells back from the zero-shift cell.
  const int reach = g.crop_size.width / 2 + 1;
  // A search side under 4 pixels with 4-pixel cells makes c = 0, then -1 after the odd step, which
  // the first test catches. For c = 17 the reach is 9 cells.
  if (g.crop_size.width < 1 || reach > g.cell_grid_size.width || reach > g.cell_grid_size.height)
    return "search area wider than the cell grid";
  if (cfg.scale_search &&
      (g.scale_sample_size.width < 2 * cfg.cell_size || g.scale_sample_size.height < 2 * cfg.cell_size))
    return "scale sample under two cells";
  return nullptr;
}

// Copies only the region sizes and the factor. The scale sample values are taken over separately
// at the start, and only when scale search is on.
void STAPLE_TRACKER::initializeAllAreas(const cv::Mat& image) {
  const StapleStartGeometry g = staple_start_geometry(cfg, image.size(), cfg.start_size);
  background_size = g.background_size;
  foreground_size = g.foreground_size;
  resize_factor = g.resize_factor;
  norm_background_size = g.norm_background_size;
  cell_grid_size = g.cell_grid_size;
  norm_target_size = g.norm_target_size;
  norm_search_size = g.norm_search_size;
  norm_colour_window_size = g.norm_colour_window_size;
}

// The order matters: cfg.start_size must be set before the geometry is derived from it, and the
// regions, centre and target size before the patch is cut and its colour masks are built. The
// filters are left empty here; only the histograms, windows and desired responses are ready
// afterwards.
void STAPLE_TRACKER::tracker_staple_initialize(const cv::Mat& image, const cv::Rect_<float>& box) {
  if (image.channels() == 1) cfg.grey_input = true;
  cfg.start_centre =
      cv::Point2f(static_cast<float>(box.x + box.width / 2.0), static_cast<float>(box.y + box.height / 2.0));
  cfg.start_size = cv::Size(roundAway(box.width), roundAway(box.height));

  initializeAllAreas(image);
  centre = cfg.start_centre;
  target_size = cfg.start_size;

  cv::Mat patch;
  getSubwindow(image, centre, norm_background_size, background_size, patch);
  updateHistModel(true, patch, 0);

  CalculateHann(cell_grid_size, template_window);

  // The spread is in cells: a 61 x 91 normalised target has a mean side of about 74.5, which
  // divided by 16 and by 4 gives about 1.16.
  const double sigma = std::sqrt(static_cast<double>(norm_target_size.width) * norm_target_size.height) *
                       cfg.target_sigma_factor / cfg.cell_size;
  cv::Mat y;
  gaussianResponse(cell_grid_size, sigma, y);
  cv::dft(y, target_spectrum);

  // The filters and the kept scale windows belong to the previous target. They are dropped before
  // the early return, so this happens with scale search off too.
  filter_numerators.clear();
  filter_denominators.clear();
  update_windows_ = ScaleWindows{};
  if (!cfg.scale_search) return;

  const int n = cfg.scale_count;
  current_scale = 1;
  base_target_size = target_size;
  const float s = std::sqrt(static_cast<float>(n)) * static_cast<float>(cfg.scale_spread_factor);
  // For n = 33 the middle is 17, so d runs from -16 to 16 and the desired response peaks at index
  // 16, the unchanged scale.
  const int middle = (n + 1) / 2;  // ceil(n / 2)
  cv::Mat ys(1, n, CV_32FC2);
  for (int i = 0; i < n; ++i) {
    const double d = i + 1 - middle;
    ys.at<cv::Vec2f>(0, i) = cv::Vec2f(static_cast<float>(std::exp(-0.5 * d * d / (static_cast<double>(s) * s))), 0);
  }
  cv::dft(ys, scale_target_spectrum, cv::DFT_ROWS);

  scale_hann_window = hann(n);
  scale_ladder.create(1, n, CV_32F);
  // The ladder falls as i rises, with its 1 at the same index as the peak above: for 33 scales and
  // step 1.02 it runs from about 1.373 through 1 at i = 16 down to about 0.728.
  for (int i = 0; i < n; ++i)
    scale_ladder.at<float>(0, i) = static_cast<float>(std::pow(cfg.scale_step, middle - (i + 1)));

  const StapleStartGeometry g = staple_start_geometry(cfg, image.size(), cfg.start_size);
  // Written back to the configuration, so a later start of this tracker begins from the lowered
  // factor.
  cfg.scale_sample_factor = g.scale_sample_factor;
  scale_sample_size = g.scale_sample_size;

  const double log_step = std::log(cfg.scale_step);
  // The lower limit keeps both background sides at 5 pixels or more. Rounding the exponent up
  // stays on that side: for 90 x 110, 5 / 90 gives exponent -145.96, so -145 and a scale of about
  // 0.0566. This relies on a step above 1.
  const double smallest = std::max(5.0 / background_size.width, 5.0 / background_size.height);
  min_scale = static_cast<float>(std::pow(cfg.scale_step, std::ceil(std::log(smallest) / log_step)));
  // The scale at which the target first fills the image in one direction. The exponent is rounded
  // down so the limit is not passed: a 40 x 60 target in 640 x 480 allows 8, and 1.02 to the power
  // 105 is about 7.999.
  const float largest =
      std::min(static_cast<float>(image.cols) / target_size.width, static_cast<float>(image.rows) / target_size.height);
  max_scale = static_cast<float>(std::pow(cfg.scale_step, std::floor(std::log(largest) / log_step)));
  scale_numerator.release();
  scale_denominator.release();
}

// The method name has no effect; every call resizes bilinearly.
void STAPLE_TRACKER::mexResize(const cv::Mat& in, cv::Mat& out, cv::Size size, const char* /*method*/) {
  cv::resize(in, out, size, 0, 0, cv::INTER_LINEAR);
}

void STAPLE_TRACKER::getSubwindow(const cv::Mat& image, cv::Point2f c, cv::Size model_size, cv::Size window_size,
                                  cv::Mat& out) const {
  const cv::Size s(std::max(2, window_size.width), std::max(2, window_size.height));
  const float cx1 = c.x + 1;
  const float cy1 = c.y + 1;
  // Half the width is an integer division and the sum is cut toward zero: centre 100 with width 90
  // gives 101 - 45 + 0.5 = 56.5, so columns 56 to 145.
  int left = truncToInt(cx1 - s.width / 2 + 0.5);
  int top = truncToInt(cy1 - s.height / 2 + 0.5);
  // Keeps at least one row and one column of the window on the image, however far off the centre
  // lies. Without it the cut below could be empty and there would be no edge pixel to repeat.
  left = std::min(image.cols - 1, std::max(1 - s.width, left));
  top = std::min(image.rows - 1, std::max(1 - s.height, top));
  const int right = left + s.width - 1;
  const int bottom = top + s.height - 1;

  const cv::Rect inside(cv::Point(std::max(left, 0), std::max(top, 0)),
                        cv::Point(std::min(right, image.cols - 1) + 1, std::min(bottom, image.rows - 1) + 1));
  if (inside.size() == s) {
    // Wholly inside the image: no border to add, so no copy either.
    mexResize(image(inside), out, model_size, "auto");
    return;
  }
  cv::Mat window;
  // Each border is the part of the window beyond that image edge, 0 on sides that lie inside: top
  // = -20 gives inside.y = 0 and 20 repeated rows. The filled window has size s again, so the
  // resize keeps its proportions.
  cv::copyMakeBorder(image(inside), window, inside.y - top, bottom - (inside.br().y - 1), inside.x - left,
                     right - (inside.br().x - 1), cv::BORDER_REPLICATE);
  mexResize(window, out, model_size, "auto");
}

// Pixels inside the target but outside the smaller foreground rectangle count for neither
// histogram, which keeps the uncertain rim of the target out of both.
void STAPLE_TRACKER::updateHistModel(bool fresh, const cv::Mat& patch, double rate) {
  // The masks depend on the region sizes alone, which change only with the scale.
  HistMasks& m = hist_masks_;
  if (m.background.empty() || m.background_size != background_size || m.target_size != target_size ||
      m.foreground_size != foreground_size || m.norm_size != norm_background_size) {
    // Fresh matrices: a copy of the tracker may share the old ones.
    cv::Mat background(background_size, CV_8U, cv::Scalar(1));
    background(centredRect(background_size, target_size)).setTo(0);
    cv::Mat foreground(background_size, CV_8U, cv::Scalar(0));
    foreground(centredRect(background_size, foreground_size)).setTo(1);
    m.background = cv::Mat();
    m.foreground = cv::Mat();
    // Resizing 0 and 1 bytes rounds back to 0 or 1, so the masks stay binary and countNonZero
    // gives their areas.
    mexResize(background, m.background, norm_background_size, "auto");
    mexResize(foreground, m.foreground, norm_background_size, "auto");
    m.background_count = cv::countNonZero(m.background);
    m.foreground_count = cv::countNonZero(m.foreground);
    m.background_size = background_size;
    m.target_size = target_size;
    m.foreground_size = foreground_size;
    m.norm_size = norm_background_size;
  }

  cv::Mat background, foreground;
  colourHistograms(patch, m.background, m.foreground, background, foreground);
  // Dividing by the mask's area turns counts into fractions that sum to about 1, so regions of
  // different size can be compared. An empty mask divides by 1 and leaves zeros.
  background.convertTo(background, CV_32F, 1.0 / std::max(m.background_count, 1));
  foreground.convertTo(foreground, CV_32F, 1.0 / std::max(m.foreground_count, 1));
  if (fresh) {
    background_histogram = background;
    foreground_histogram = foreground;
  } else {
    // At rate 0.04 the model keeps 0.96 of its old value. Both histograms must exist already, so
    // the first call has to be a fresh one.
    cv::addWeighted(background_histogram, 1 - rate, background, rate, 0, background_histogram);
    cv::addWeighted(foreground_histogram, 1 - rate, foreground, rate, 0, foreground_histogram);
  }
}

void STAPLE_TRACKER::colourHistograms(const cv::Mat& patch, const cv::Mat& background_mask,
                                      const cv::Mat& foreground_mask, cv::Mat& background, cv::Mat& foreground) const {
  const int bins = cfg.histogram_bins;
  const int dims = cfg.grey_input ? 1 : 3;
  const int channels = patch.channels();
  CV_Assert(patch.depth() == CV_8U && channels >= dims && bins >= 1 && bins <= 256);
  CV_Assert(background_mask.type() == CV_8U && background_mask.size() == patch.size());
  CV_Assert(foreground_mask.type() == CV_8U && foreground_mask.size() == patch.size());
  const int sizes[] = {bins, bins, bins};
  background = cv::Mat::zeros(dims, sizes, CV_32F);
  foreground = cv::Mat::zeros(dims, sizes, CV_32F);
  // Newly allocated matrices are continuous, so one flat index reaches every bin in either
  // dimensionality.
  float* bg = background.ptr<float>();
  float* fg = foreground.ptr<float>();
  // The bin of byte v among bins uniform bins over [0, 256).
  int bin_of[256];
  for (int v = 0; v < 256; ++v) bin_of[v] = std::min(bins - 1, v * bins / 256);
  for (int y = 0; y < patch.rows; ++y) {
    const uchar* p = patch.ptr<uchar>(y);
    const uchar* in_bg = background_mask.ptr<uchar>(y);
    const uchar* in_fg = foreground_mask.ptr<uchar>(y);
    for (int x = 0; x < patch.cols; ++x, p += channels) {
      if (!in_bg[x] && !in_fg[x]) continue;
      // Channel 0 varies slowest. With 32 bins, bytes 200, 100, 50 fall in bins 25, 12, 6, giving
      // index (25 x 32 + 12) x 32 + 6 = 25990.
      const int index = dims == 1 ? bin_of[p[0]] : (bin_of[p[0]] * bins + bin_of[p[1]]) * bins + bin_of[p[2]];
      if (in_bg[x]) bg[index] += 1.0f;
      if (in_fg[x]) fg[index] += 1.0f;
    }
  }
}

void STAPLE_TRACKER::CalculateHann(cv::Size size, cv::Mat& out) const {
  const cv::Mat across = hann(size.width);
  const cv::Mat down = hann(size.height);
  // A column times a row: each cell gets the product of its vertical and horizontal weight, so the
  // outermost cells are 0.
  out = down.t() * across;
}

void STAPLE_TRACKER::gaussianResponse(cv::Size rect_size, double sigma, cv::Mat& out) const {
  const int w = rect_size.width;
  const int h = rect_size.height;
  const int half_w = (w - 1) / 2;
  const int half_h = (h - 1) / 2;
  cv::Mat X, Y;
  meshgrid(cv::Range(-half_w, w - 1 - half_w), cv::Range(-half_h, h - 1 - half_h), X, Y);
  out.create(h, w, CV_32FC2);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const int dx = X.at<int>(j, i);
      const int dy = Y.at<int>(j, i);
      // The zero shift goes to the last row and column: the crop reads it back from there.
      const int i_idx = (dx + w - 1) % w;
      // Shifts wrap round the grid: with h = 34, dy = 0 goes to row 33, dy = 1 to row 0 and dy =
      // -16 to row 17. Each cell is written exactly once, so the matrix needs no clearing first.
      const int j_idx = (dy + h - 1) % h;
      CV_Assert(i_idx < rect_size.width);
      CV_Assert(j_idx < rect_size.height);
      const double value = std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
      out.at<cv::Vec2f>(j_idx, i_idx) = cv::Vec2f(static_cast<float>(value), 0);
    }
}

void meshgrid(const cv::Range& x_range, const cv::Range& y_range, cv::Mat& X, cv::Mat& Y) {
  // Unlike cv::Range's usual meaning, the end is included, hence the + 1: -16 to 17 gives 34
  // values.
  const int nx = x_range.end - x_range.start + 1;
  const int ny = y_range.end - y_range.start + 1;
  CV_Assert(nx >= 1 && ny >= 1);
  X.create(ny, nx, CV_32S);
  Y.create(ny, nx, CV_32S);
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      X.at<int>(j, i) = x_range.start + i;
      Y.at<int>(j, i) = y_range.start + j;
    }
}

void matsplit(const cv::Mat& map, std::vector<cv::Mat>& list) {
  const int cn = map.channels();
  CV_Assert(cn == 28);
  CV_Assert(map.depth() == CV_32F);
  std::vector<cv::Mat> planes;
  cv::split(map, planes);
  const cv::Mat zero = cv::Mat::zeros(map.size(), CV_32F);
  for (const cv::Mat& plane : planes) {
    // Declared inside the loop so that each list entry owns its buffer; one reused matrix would
    // leave all entries sharing the last plane.
    cv::Mat complex;
    cv::merge(std::vector<cv::Mat>{plane, zero}, complex);
    list.push_back(complex);
  }
}

cv::Mat ensure_real(const cv::Mat& m) {
  CV_Assert(m.channels() == 2);
  cv::Mat real;
  cv::extractChannel(m, real, 0);
  return real;
}
