/*
 * Checks the tracker's start geometry, scale ladder, windows, patch cutting, colour histograms and
 * matrix helpers against small numbers that can be worked out by hand. The geometry tests start a
 * tracker on a textured frame and read its fields afterwards; a table drives the common case, and
 * separate tests cover refused shapes, a second start and rounding. The window tests call helpers
 * on a tracker that was not started, and the patch tests use frames whose pixels hold their own
 * coordinates, so a wrong offset shows directly. Spectra are transformed back before comparison,
 * because the expected curves are known there.
 */
#include "STAPLE/staple_tracker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "STAPLE/testing/textured_frames.hpp"

namespace {

using staple::testing::TexturedFrame;

// Expected values worked out by hand from the region rules.
struct GeometryCase {
  const char* name;
  cv::Size image;
  cv::Rect box;
  // Both regions end with the parity of the box. For 100 x 50 the margin is (100 + 50) / 2 = 75,
  // so the background of 175 x 125 drops to 174 x 124, and the foreground of 85 x 35 grows to 86 x
  // 36.
  cv::Size background, foreground;
  // Its square times the background area gives the same normalised area in each row: 1.875 x 1.875
  // x 80 x 80 = 22500.
  double resize_factor;
  cv::Size norm_background, cell_grid, norm_target;
  // Half the room between normalised background and normalised target, rounded down: (150 - 75) /
  // 2 = 37 for Box40x40.
  int search_radius;
  // The normalised target plus the search radius on both sides. For Box40x40 that is 75 + 2 x 37 =
  // 149, one less than the background's 150, because the radius was rounded down.
  cv::Size norm_colour_window;
  double sigma;
  double scale_sample_factor;
  cv::Size scale_sample;
  // The upper bound is the last step at which the box still fits the image: for Box100x50, 1280 /
  // 100 = 12.8 lies between 1.02^128 (about 12.6) and 1.02^129 (about 12.9).
  int min_scale_exponent, max_scale_exponent;  // of the scale step 1.02
};

const GeometryCase kGeometry[] = {
    {"Box100x50",
     {1280, 720},
     {500, 300, 100, 50},
     {174, 124},
     {86, 36},
     1.021188,
     {178, 127},
     {44, 31},
     {102, 51},
     38,
     {178, 127},
     1.126951,
     0.313725,
     {32, 16},
     -162,
     128},
    {"Box40x40",
     {1280, 720},
     {600, 340, 40, 40},
     {80, 80},
     {32, 32},
     1.875,
     {150, 150},
     {37, 37},
     {75, 75},
     37,
     {149, 149},
     1.171875,
     0.301699,
     {22, 22},
     -140,
     145},
    // The background (255 x 165) is cut to 199 x 99 before the parity step.
    {"BackgroundCutToTheImage",
     {200, 100},
     {25, 20, 150, 60},
     {198, 98},
     {130, 40},
     1.076826,
     {213, 106},
     {53, 26},
     {133, 26},
     40,
     {213, 106},
     0.918824,
     0.384789,
     {51, 10},
     -150,
     14},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GeometryCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

class StartGeometry : public testing::TestWithParam<GeometryCase> {};

TEST_P(StartGeometry, DerivesRegionsWindowsAndScaleBoundsFromTheBox) {
  const GeometryCase& c = GetParam();
  testkit::WorkDir cwd;
  const cv::Mat frame = TexturedFrame(c.image, 1);
  STAPLE_TRACKER t;
  t.tracker_staple_initialize(frame, cv::Rect_<float>(c.box));

  EXPECT_EQ(c.box.size(), t.target_size);
  EXPECT_EQ(cv::Point2f(c.box.x + c.box.width / 2.0f, c.box.y + c.box.height / 2.0f), t.centre);
  EXPECT_EQ(c.background, t.background_size);
  EXPECT_EQ(c.foreground, t.foreground_size);
  EXPECT_NEAR(c.resize_factor, t.resize_factor, 1e-6);
  EXPECT_EQ(c.norm_background, t.norm_background_size);
  EXPECT_EQ(c.cell_grid, t.cell_grid_size);
  EXPECT_EQ(c.norm_target, t.norm_target_size);
  // An odd side leaves one middle pixel for the zero shift: radius 38 gives 77, with the middle at
  // index 38.
  const int side = 2 * c.search_radius + 1;
  EXPECT_EQ(cv::Size(side, side), t.norm_search_size);
  EXPECT_EQ(c.norm_colour_window, t.norm_colour_window_size);
  EXPECT_NEAR(c.scale_sample_factor, t.cfg.scale_sample_factor, 1e-6);
  EXPECT_EQ(c.scale_sample, t.scale_sample_size);
  EXPECT_FLOAT_EQ(static_cast<float>(std::pow(1.02, c.min_scale_exponent)), t.min_scale);
  EXPECT_FLOAT_EQ(static_cast<float>(std::pow(1.02, c.max_scale_exponent)), t.max_scale);

  // The desired template response is the Gaussian of that sigma, its peak in the last cell.
  cv::Mat y;
  // Without DFT_REAL_OUTPUT the inverse stays complex, so the checks read element [0], the real
  // part.
  cv::dft(t.target_spectrum, y, cv::DFT_INVERSE | cv::DFT_SCALE);
  const cv::Size grid = t.cell_grid_size;
  EXPECT_NEAR(1.0, y.at<cv::Vec2f>(grid.height - 1, grid.width - 1)[0], 1e-5);
  // Column 0 follows the last column circularly, so this cell is one step from the peak. For sigma
  // 1.126951 the expected value is about 0.675.
  EXPECT_NEAR(std::exp(-1.0 / (2 * c.sigma * c.sigma)), y.at<cv::Vec2f>(grid.height - 1, 0)[0], 1e-5);

  // The same derivation is what the interface checks before a start.
  const StapleStartGeometry g = staple_start_geometry(STAPLE_TRACKER().cfg, c.image, c.box.size());
  // g comes from the cfg of a fresh tracker, because a start stores its own scale_sample_factor in
  // t.cfg.
  EXPECT_EQ(c.background, g.background_size);
  EXPECT_EQ(c.scale_sample, g.scale_sample_size);
  EXPECT_EQ(nullptr, staple_geometry_refusal(t.cfg, g));
}

// The case name becomes the last part of the test name, so names in the table must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Boxes, StartGeometry, testing::ValuesIn(kGeometry),
                         [](const testing::TestParamInfo<GeometryCase>& info) { return std::string(info.param.name); });

TEST(StartGeometry, RefusesBoxesWhoseScaleSampleIsUnderTwoCells) {
  const staple_cfg cfg = STAPLE_TRACKER().cfg;
  // 7:1 still gives a sample of 60 x 8 normalised pixels; 8:1 gives 64 x 7.
  const StapleStartGeometry seven = staple_start_geometry(cfg, {1280, 720}, {140, 20});
  EXPECT_EQ(cv::Size(60, 8), seven.scale_sample_size);
  EXPECT_EQ(nullptr, staple_geometry_refusal(cfg, seven));
  const StapleStartGeometry eight = staple_start_geometry(cfg, {1280, 720}, {160, 20});
  EXPECT_EQ(cv::Size(64, 7), eight.scale_sample_size);
  EXPECT_STREQ("scale sample under two cells", staple_geometry_refusal(cfg, eight));
  // The same box turned upright must be refused too, so the limit holds for width as well as
  // height.
  EXPECT_STREQ("scale sample under two cells",
               staple_geometry_refusal(cfg, staple_start_geometry(cfg, {1280, 720}, {20, 160})));
  // A frame three pixels wide leaves a background far taller than wide.
  EXPECT_NE(nullptr, staple_geometry_refusal(cfg, staple_start_geometry(cfg, {3, 720}, {3, 300})));
}

TEST(StartGeometry, ASecondStartKeepsTheLowerScaleSampleFactorOfTheFirst) {
  testkit::WorkDir cwd;
  const cv::Mat frame = TexturedFrame({1280, 720}, 2);
  STAPLE_TRACKER t;
  t.tracker_staple_initialize(frame, cv::Rect_<float>(600, 340, 40, 40));
  EXPECT_NEAR(0.301699, t.cfg.scale_sample_factor, 1e-6);
  // On its own a 100 x 50 box would get 0.313725 and a 32 x 16 sample.
  t.tracker_staple_initialize(frame, cv::Rect_<float>(500, 300, 100, 50));
  EXPECT_NEAR(0.301699, t.cfg.scale_sample_factor, 1e-6);
  // The kept factor applies to the new normalised target of 102 x 51: 102 x 0.301699 = 30.8 and 51
  // x 0.301699 = 15.4, both cut down to whole pixels.
  EXPECT_EQ(cv::Size(30, 15), t.scale_sample_size);
}

// 40.5 becomes 41, where rounding halves to even would give 40. The centre comes from the
// unrounded size: 100.25 + 40.5 / 2 = 120.5, not the 120.75 that a width of 41 would give.
TEST(StartGeometry, RoundsTheStartSizeHalvesAwayFromZero) {
  testkit::WorkDir cwd;
  const cv::Mat frame = TexturedFrame({320, 240}, 3);
  STAPLE_TRACKER t;
  t.tracker_staple_initialize(frame, cv::Rect_<float>(100.25f, 80, 40.5f, 31.49f));
  EXPECT_EQ(cv::Size(41, 31), t.cfg.start_size);
  EXPECT_EQ(cv::Point2f(120.5f, 95.745f), t.cfg.start_centre);
}

// Entry i of the ladder is 1.02^(16 - i), so the largest window comes first and index 16 means no
// size change. The window and the desired response both peak at that same index.
TEST(ScaleSetUp, LaddersWindowAndDesiredResponseOver33Scales) {
  testkit::WorkDir cwd;
  const cv::Mat frame = TexturedFrame({1280, 720}, 4);
  STAPLE_TRACKER t;
  t.tracker_staple_initialize(frame, cv::Rect_<float>(500, 300, 100, 50));
  ASSERT_EQ(33, t.scale_ladder.cols);
  EXPECT_FLOAT_EQ(static_cast<float>(std::pow(1.02, 16)), t.scale_ladder.at<float>(0, 0));
  EXPECT_EQ(1.0f, t.scale_ladder.at<float>(0, 16));
  EXPECT_FLOAT_EQ(static_cast<float>(std::pow(1.02, -16)), t.scale_ladder.at<float>(0, 32));
  EXPECT_EQ(0.0f, t.scale_hann_window.at<float>(0, 0));
  EXPECT_FLOAT_EQ(1.0f, t.scale_hann_window.at<float>(0, 16));
  // The last entry is compared with a tolerance because the cosine of a full turn need not come
  // out as exactly 1 in floating point.
  EXPECT_NEAR(0.0f, t.scale_hann_window.at<float>(0, 32), 1e-7);
  EXPECT_EQ(1.0f, t.current_scale);
  EXPECT_EQ(t.target_size, t.base_target_size);

  cv::Mat ys;
  cv::dft(t.scale_target_spectrum, ys, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_ROWS);
  // s squared is 33 / 16 = 2.0625, so the neighbours of the peak are exp(-0.5 / 2.0625), about
  // 0.785. Unlike the template response, this peak sits in the middle and not in the last cell.
  const double s = std::sqrt(33.0) * 0.25;
  for (int i = 0; i < 33; ++i)
    EXPECT_NEAR(std::exp(-0.5 * (i - 16) * (i - 16) / (s * s)), ys.at<cv::Vec2f>(0, i)[0], 1e-5);
}

TEST(Windows, HannIsTheOuterProductOfTwoCosineWindows) {
  STAPLE_TRACKER t;
  cv::Mat h;
  t.CalculateHann(cv::Size(5, 3), h);
  ASSERT_EQ(CV_32F, h.type());
  ASSERT_EQ(cv::Size(5, 3), h.size());
  const float across[] = {0, 0.5f, 1, 0.5f, 0};
  const float down[] = {0, 1, 0};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 5; ++c) EXPECT_NEAR(down[r] * across[c], h.at<float>(r, c), 1e-7) << r << "," << c;
}

TEST(Windows, GaussianResponsePutsTheZeroShiftInTheLastCellAndWritesEveryCellOnce) {
  STAPLE_TRACKER t;
  // The two sizes cover an even width with an odd height and the reverse, as the wrap point
  // differs between even and odd lengths.
  for (const cv::Size size : {cv::Size(44, 31), cv::Size(7, 6)}) {
    const double sigma = 1.5;
    cv::Mat g;
    t.gaussianResponse(size, sigma, g);
    ASSERT_EQ(CV_32FC2, g.type());
    for (int row = 0; row < size.height; ++row)
      for (int col = 0; col < size.width; ++col) {
        // Cell (col, row) holds the offset one cell further on, taken circularly into the range
        // -floor((n - 1) / 2) .. n - 1 - floor((n - 1) / 2).
        auto offset = [](int index, int n) {
          // For n = 6, half is 2 and the indices 0 to 5 give the offsets 1, 2, 3, -2, -1, 0; for n
          // = 7 they give 1, 2, 3, -3, -2, -1, 0.
          const int half = (n - 1) / 2;
          int d = (index + 1) % n;
          if (d > n - 1 - half) d -= n;
          return d;
        };
        const int dx = offset(col, size.width);
        const int dy = offset(row, size.height);
        const cv::Vec2f v = g.at<cv::Vec2f>(row, col);
        ASSERT_NEAR(std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma)), v[0], 1e-6) << row << "," << col;
        ASSERT_EQ(0.0f, v[1]);
      }
    EXPECT_EQ(1.0f, g.at<cv::Vec2f>(size.height - 1, size.width - 1)[0]);
  }
}

// A frame whose pixel (x, y) holds B = x, G = y, R = 7.
cv::Mat CoordinateFrame(cv::Size size) {
  // The coordinates are stored in bytes, so a frame must not exceed 256 pixels on either side or
  // values would repeat.
  cv::Mat m(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b(x, y, 7);
  return m;
}

TEST(Windows, SubwindowCutsAroundTheCentreAndRepeatsEdgePixelsOutside) {
  const cv::Mat frame = CoordinateFrame({120, 90});
  STAPLE_TRACKER t;
  cv::Mat out;
  // Inside: left = trunc(51 - 10 + 0.5) = 41, top = trunc(41 - 5 + 0.5) = 36.
  t.getSubwindow(frame, cv::Point2f(50, 40), cv::Size(20, 10), cv::Size(20, 10), out);
  EXPECT_EQ(cv::Vec3b(41, 36, 7), out.at<cv::Vec3b>(0, 0));
  EXPECT_EQ(cv::Vec3b(60, 45, 7), out.at<cv::Vec3b>(9, 19));

  // At the top-left corner every pixel is the nearest one inside, never black.
  t.getSubwindow(frame, cv::Point2f(2, 1), cv::Size(30, 20), cv::Size(30, 20), out);
  const int left = static_cast<int>(3 - 15 + 0.5);  // -11 (toward zero)
  const int top = static_cast<int>(2 - 10 + 0.5);   // -7
  for (int y = 0; y < out.rows; ++y)
    for (int x = 0; x < out.cols; ++x)
      ASSERT_EQ(cv::Vec3b(std::max(0, left + x), std::max(0, top + y), 7), out.at<cv::Vec3b>(y, x)) << x << "," << y;

  // Far outside, the window is pulled back until one pixel column and row overlap the image.
  t.getSubwindow(frame, cv::Point2f(500, -300), cv::Size(8, 8), cv::Size(8, 8), out);
  EXPECT_EQ(cv::Vec3b(119, 0, 7), out.at<cv::Vec3b>(0, 0));
  EXPECT_EQ(cv::Vec3b(119, 0, 7), out.at<cv::Vec3b>(7, 7));
}

TEST(Windows, FloorSubwindowCoversOnlyThePartInsideTheImage) {
  const cv::Mat frame = CoordinateFrame({120, 90});
  STAPLE_TRACKER t;
  cv::Mat out;
  // left = trunc(3) - 10 = -7: columns 0 .. 12 and rows 0 .. 12, stretched to 20 x 20.
  t.getSubwindowFloor(frame, cv::Point2f(2, 2), cv::Size(20, 20), cv::Size(20, 20), out);
  ASSERT_EQ(cv::Size(20, 20), out.size());
  EXPECT_EQ(cv::Vec3b(0, 0, 7), out.at<cv::Vec3b>(0, 0));
  EXPECT_EQ(cv::Vec3b(12, 12, 7), out.at<cv::Vec3b>(19, 19));
  // Inside the image it is the plain window: left = trunc(51) - 10 = 41.
  t.getSubwindowFloor(frame, cv::Point2f(50.7f, 40.2f), cv::Size(20, 10), cv::Size(20, 10), out);
  // The fraction is dropped before half the size is subtracted. The rule of getSubwindow would
  // give trunc(51.7 - 10 + 0.5) = 42 for this centre.
  EXPECT_EQ(cv::Vec3b(41, 36, 7), out.at<cv::Vec3b>(0, 0));
  EXPECT_EQ(cv::Vec3b(60, 45, 7), out.at<cv::Vec3b>(9, 19));
}

TEST(ColourModel, HistogramsOfTheRingAndTheForegroundSumToOne) {
  testkit::WorkDir cwd;
  // A red target on a blue ground, the box exactly on the target.
  cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(200, 30, 20));
  const cv::Rect target(140, 100, 40, 40);
  frame(target).setTo(cv::Scalar(20, 40, 220));
  STAPLE_TRACKER t;
  t.tracker_staple_initialize(frame, cv::Rect_<float>(target));
  ASSERT_EQ(3, t.foreground_histogram.dims);
  ASSERT_EQ(32, t.foreground_histogram.size[0]);
  // Indices follow the channel order B, G, R, with 256 / 32 = 8 byte values per bin, so the
  // target's colour falls into bin (2, 5, 27).
  const int red[] = {20 / 8, 40 / 8, 220 / 8};
  const int blue[] = {200 / 8, 30 / 8, 20 / 8};
  EXPECT_NEAR(1.0, cv::sum(t.foreground_histogram)[0], 1e-5);
  EXPECT_NEAR(1.0, cv::sum(t.background_histogram)[0], 1e-5);
  EXPECT_NEAR(1.0, t.foreground_histogram.at<float>(red), 1e-5);
  // The ring's mask, resized to the normalised size, may blur onto the target's edge.
  EXPECT_GT(t.background_histogram.at<float>(blue), 0.95f);

  // Blending a patch of a new colour in at rate 0.04.
  const cv::Mat before = t.foreground_histogram.clone();
  cv::Mat patch(t.norm_background_size, CV_8UC3, cv::Scalar(100, 100, 100));
  t.updateHistModel(false, patch, 0.04);
  const int grey[] = {100 / 8, 100 / 8, 100 / 8};
  // The old bin keeps 0.96 of its weight and the grey bin gains 0.04, so the sum stays at one
  // without normalising again.
  EXPECT_NEAR(0.96 * before.at<float>(red), t.foreground_histogram.at<float>(red), 1e-5);
  EXPECT_NEAR(0.04, t.foreground_histogram.at<float>(grey), 1e-5);
  EXPECT_NEAR(1.0, cv::sum(t.foreground_histogram)[0], 1e-5);
}

// A cv::Range normally excludes its end, but here the end counts: -1 to 2 gives four columns and 5
// to 6 gives two rows.
TEST(Helpers, MeshgridRepeatsTheRangesInclusive) {
  cv::Mat X, Y;
  meshgrid(cv::Range(-1, 2), cv::Range(5, 6), X, Y);
  ASSERT_EQ(cv::Size(4, 2), X.size());
  ASSERT_EQ(CV_32S, X.type());
  EXPECT_EQ(-1, X.at<int>(1, 0));
  EXPECT_EQ(2, X.at<int>(0, 3));
  EXPECT_EQ(5, Y.at<int>(0, 3));
  EXPECT_EQ(6, Y.at<int>(1, 0));
}

TEST(Helpers, MatsplitAppendsTwentyEightComplexPlanes) {
  cv::Mat map(3, 4, CV_32FC(28));
  cv::RNG(5).fill(map, cv::RNG::UNIFORM, -1, 1);
  std::vector<cv::Mat> list(2);
  matsplit(map, list);
  ASSERT_EQ(30u, list.size());  // not cleared first
  for (int k = 0; k < 28; ++k) {
    const cv::Mat& plane = list[2 + k];
    ASSERT_EQ(CV_32FC2, plane.type());
    // Channels are interleaved, so channel k of column 3 lies 3 x 28 + k floats into the row.
    EXPECT_EQ(map.ptr<float>(2)[3 * 28 + k], plane.at<cv::Vec2f>(2, 3)[0]);
    EXPECT_EQ(0.0f, plane.at<cv::Vec2f>(2, 3)[1]);
  }
  EXPECT_EQ(map.ptr<float>(1)[1 * 28 + 5], ensure_real(list[2 + 5]).at<float>(1, 1));

  try {
    matsplit(cv::Mat(3, 4, CV_32FC(31)), list);
    FAIL() << "no exception";
  } catch (const cv::Exception& e) {
    // The text is the asserted expression itself, so renaming the variable in matsplit would fail
    // this test. EXPECT_THROW alone would not check which condition fired.
    EXPECT_EQ("cn == 28", e.err);
  }
}

}  // namespace
