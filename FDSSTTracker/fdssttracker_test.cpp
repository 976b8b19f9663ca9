#include "FDSSTTracker/fdssttracker.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

#include "FDSSTTracker/testing/scenes.h"
#include "FDSSTTracker/testing/tracker_probe.h"

namespace {

using namespace fdsst::testing;

// OpenCV's own thread pool is not built for ThreadSanitizer and would report races of its own: its
// functions run on the calling thread here.
const bool kOpenCvSerial = (cv::setNumThreads(0), true);

std::vector<float> Row(const cv::Mat& m) {
  cv::Mat f;
  m.convertTo(f, CV_32F);
  return std::vector<float>(f.begin<float>(), f.end<float>());
}

}  // namespace

TEST(Shift, RotatesRowsWithAWrapAroundBorder) {
  const cv::Mat exps = rangeToColVector<float>(-4, 4, 9);
  cv::Mat out;
  shift(exps, out, cv::Point_<float>(-4, 0), cv::BORDER_WRAP);
  EXPECT_EQ((std::vector<float>{0, 1, 2, 3, 4, -4, -3, -2, -1}), Row(out));
  shift(exps, out, cv::Point_<float>(2, 0), cv::BORDER_WRAP);
  EXPECT_EQ((std::vector<float>{3, 4, -4, -3, -2, -1, 0, 1, 2}), Row(out));
}

TEST(Shift, MovesByFractionsWithBilinearWeights) {
  const cv::Mat src = (cv::Mat_<float>(1, 4) << 10, 20, 30, 40);
  cv::Mat out;
  shift(src, out, cv::Point_<float>(0.25f, 0), cv::BORDER_CONSTANT, cv::Scalar(0));
  const std::vector<float> got = Row(out);
  const std::vector<float> want = {7.5f, 17.5f, 27.5f, 37.5f};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(want[i], got[i]) << i;

  // Whole shift down one row with a constant border: the top row is the fill value.
  const cv::Mat grid = (cv::Mat_<double>(3, 2) << 1, 2, 3, 4, 5, 6);
  shift(grid, out, cv::Point_<float>(0, 1), cv::BORDER_CONSTANT, cv::Scalar(-1));
  EXPECT_EQ((std::vector<float>{-1, -1, 1, 2, 3, 4}), Row(out));
  shift(grid, out, cv::Point_<float>(0, 0.5f), cv::BORDER_REPLICATE);
  EXPECT_EQ(CV_64F, out.depth());
  EXPECT_EQ((std::vector<float>{1, 2, 2, 3, 4, 5}), Row(out));

  // Integer input is filtered in float.
  const cv::Mat bytes = (cv::Mat_<uchar>(1, 3) << 10, 20, 30);
  shift(bytes, out, cv::Point_<float>(-0.5f, 0), cv::BORDER_REPLICATE);
  EXPECT_EQ(CV_32F, out.depth());
  // The filter's own border is constant: the last value meets a 0.
  EXPECT_EQ((std::vector<float>{15, 25, 15}), Row(out));
}

TEST(Shift, RefusesAShiftAsWideAsTheMatrix) {
  const cv::Mat src = rangeToColVector<float>(0, 8, 9);
  cv::Mat out;
  try {
    shift(src, out, cv::Point_<float>(9, 0), cv::BORDER_WRAP);
    FAIL() << "no exception";
  } catch (const cv::Exception& e) {
    EXPECT_EQ(cv::Error::StsAssert, e.code);
    EXPECT_EQ("fabs(delta.x) < src.cols && fabs(delta.y) < src.rows", e.err);
    EXPECT_EQ("shift", e.func);
  }
  EXPECT_THROW(shift(src, out, cv::Point_<float>(0, -1), cv::BORDER_WRAP), cv::Exception);
}

TEST(RangeToColVector, CountsFromFirstToLast) {
  EXPECT_EQ((std::vector<float>{-16, -15, -14}), Row(rangeToColVector<float>(-16, -14, 3)));
  const cv::Mat r = rangeToColVector<float>(-16, 16, 33);
  EXPECT_EQ(1, r.rows);
  EXPECT_EQ(33, r.cols);
  EXPECT_EQ(16.0f, r.at<float>(0, 32));
  EXPECT_THROW(rangeToColVector<float>(0, 4, 9), cv::Exception);  // n must match the range
}

TEST(Pow, RaisesTheBaseToEveryExponentInSinglePrecision) {
  const cv::Mat e = (cv::Mat_<float>(1, 4) << -4, 0, 1, 16);
  const cv::Mat p = pow<float, float>(1.02f, e);
  ASSERT_EQ(CV_32F, p.type());
  EXPECT_EQ(std::pow(1.02f, -4.0f), p.at<float>(0, 0));
  EXPECT_EQ(1.0f, p.at<float>(0, 1));
  EXPECT_EQ(1.02f, p.at<float>(0, 2));
  EXPECT_EQ(std::pow(1.02f, 16.0f), p.at<float>(0, 3));
  EXPECT_THROW((pow<float, float>(2.0f, cv::Mat(1, 2, CV_64F))), cv::Exception);
}

// ---- The tracker ----------------------------------------------------------------------------------

namespace {

const cv::Size kHd(1280, 720);

// A textured scene larger than any frame cut from it.
const cv::Mat& Scene() {
  static const cv::Mat scene = GreyTexture(cv::Size(1600, 1000), 7, 16);
  return scene;
}

// A frame of the scene whose content sits shifted by (dx, dy) from the frame at (0, 0).
cv::Mat Shifted(int dx, int dy, cv::Size size = kHd) {
  return Scene()(cv::Rect(100 - dx, 100 - dy, size.width, size.height));
}

cv::Point2f Centre(const cv::Rect& r) { return cv::Point2f(r.x + r.width / 2.0f, r.y + r.height / 2.0f); }

}  // namespace

TEST(RoundHalfEven, RoundsTiesToTheEvenNeighbour) {
  const struct {
    float in;
    int out;
  } cases[] = {{2.5f, 2},    {3.5f, 4}, {-0.5f, 0}, {-1.5f, -2},      {0.49f, 0},
               {-2.51f, -3}, {7.0f, 7}, {NAN, 0},   {1e10f, INT_MAX}, {-1e10f, INT_MIN}};
  for (const auto& c : cases) EXPECT_EQ(c.out, roundHalfEven(c.in)) << c.in;
  EXPECT_EQ(cv::Rect(2, 4, 0, 100), roundRect(cv::Rect_<float>(2.5f, 3.5f, -0.5f, 100.4f)));
}

TEST(FdsstTracker, SizesItsWindowsFromTheStartBox) {
  FdsstProbe t;
  t.init(cv::Rect(500, 300, 100, 50), Shifted(0, 0));
  ASSERT_TRUE(t.started());
  // Padded window 250 x 125, resampled so its longer side is 96, then rounded up to pairs of cells.
  EXPECT_FLOAT_EQ(250.0f / 96, t.window_scale);
  EXPECT_EQ(cv::Size(104, 56), t.template_px);
  EXPECT_EQ(cv::Vec3i(14, 26, 13), t.feature_grid);
  EXPECT_EQ(cv::Size(270, 145), t.searchWindow().size());
  EXPECT_EQ(cv::Point(550 - 135, 325 - 72), t.searchWindow().tl());

  // The window behind every projected channel is zero on the grid's outer rows and columns.
  ASSERT_EQ(cv::Size(14 * 26, 13), t.feature_window.size());
  for (int ch = 0; ch < 13; ++ch) {
    const cv::Mat w = t.feature_window.row(ch).reshape(1, 14);
    for (int c = 0; c < 26; ++c) EXPECT_EQ(0.0f, w.at<float>(0, c) + w.at<float>(13, c));
    for (int r = 0; r < 14; ++r) EXPECT_EQ(0.0f, w.at<float>(r, 0) + w.at<float>(r, 25));
    EXPECT_GT(w.at<float>(7, 13), 0.9f);
  }
}

TEST(FdsstTracker, SubPixelPeakIsTheVertexOfAParabola) {
  const struct {
    float l, c, r, out;
  } cases[] = {
      {1, 2, 1, 0},  // equal neighbours
      {1, 1, 1, 0},  // 2c - r - l = 0
      {0, 2, 4, 0},  // a straight line: 2c - r - l = 0 as well
      {1, 3, 2, 0.1666667f}, {2, 3, 1, -0.1666667f},
  };
  for (const auto& c : cases) EXPECT_NEAR(c.out, FdsstProbe::subPixelPeak(c.l, c.c, c.r), 1e-6) << c.l << c.c << c.r;
}

TEST(FdsstTracker, FollowsKnownShiftsWithinAPixel) {
  // A box whose search window is about the template's size: one cell is about 4 pixels.
  const cv::Rect start(620, 340, 40, 40);
  const cv::Point shifts[] = {{1, 0},  {0, 1},   {1, 1},   {3, -2},   {-5, 4},  {7, 7},     {-9, -6}, {12, -3},
                              {15, 0}, {0, -15}, {15, 15}, {-15, 10}, {4, -15}, {-15, -15}, {-11, 13}};
  for (const cv::Point& s : shifts) {
    FdsstProbe t;
    t.init(start, Shifted(0, 0));
    t.update(Shifted(s.x, s.y));
    const cv::Point2f moved = (t._roi.tl() + cv::Point2f(t._roi.width, t._roi.height) / 2) - Centre(start);
    EXPECT_NEAR(s.x, moved.x, 1.0) << s;
    EXPECT_NEAR(s.y, moved.y, 1.0) << s;
  }
}

TEST(FdsstTracker, StaysOnTheTargetThroughAWalkOfSuchShifts) {
  const cv::Rect start(620, 340, 40, 40);
  FDSSTTracker t;
  t.init(start, Shifted(0, 0));
  cv::Point at(0, 0);
  for (int i = 0; i < 30; ++i) {
    // Steps of up to 15 pixels each way, folded back before the scene's edge.
    cv::Point step((i * 7) % 31 - 15, (i * 11) % 31 - 15);
    if (std::abs(at.x + step.x) > 90) step.x = -step.x;
    if (std::abs(at.y + step.y) > 90) step.y = -step.y;
    at += step;
    const cv::Point2f moved = Centre(t.update(Shifted(at.x, at.y))) - Centre(start);
    ASSERT_NEAR(at.x, moved.x, 2.0) << "frame " << i;
    ASSERT_NEAR(at.y, moved.y, 2.0) << "frame " << i;
  }
}

TEST(FdsstTracker, RefusesWhatItCannotTrackAndThenStaysIdle) {
  const cv::Mat frame = Shifted(0, 0);
  const struct {
    const char* what;
    cv::Rect box;
    cv::Mat image;
  } cases[] = {
      {"zero width", {100, 100, 0, 40}, frame},
      {"negative height", {100, 100, 40, -5}, frame},
      {"left of the frame", {-60, 100, 60, 40}, frame},
      {"below the frame", {100, 720, 60, 40}, frame},
      {"far outside", {INT_MAX - 10, INT_MAX - 10, 100, 100}, frame},
      {"scale sample under two cells high", {100, 100, 400, 20}, frame},
      {"under two cells wide", {100, 100, 7, 40}, frame},
      {"a 1 x 1 frame", {0, 0, 1, 1}, cv::Mat(1, 1, CV_8UC1, cv::Scalar(9))},
      {"a colour frame", {100, 100, 40, 40}, cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(9))},
      {"no frame", {100, 100, 40, 40}, cv::Mat()},
  };
  for (const auto& c : cases) {
    FDSSTTracker t;
    t.init(cv::Rect(600, 300, 40, 40), frame);
    ASSERT_TRUE(t.started());
    // A refused start drops the old target as well.
    t.init(c.box, c.image);
    EXPECT_FALSE(t.started()) << c.what;
    EXPECT_EQ(cv::Rect(), t.update(frame)) << c.what;
  }
  FDSSTTracker never;
  EXPECT_EQ(cv::Rect(), never.update(frame));
}

TEST(FdsstTracker, IgnoresFramesOfAnotherSizeAndGoesOn) {
  FDSSTTracker t;
  t.init(cv::Rect(600, 300, 40, 40), Shifted(0, 0));
  EXPECT_EQ(cv::Rect(), t.update(Shifted(0, 0, cv::Size(640, 360))));
  EXPECT_TRUE(t.started());
  const cv::Point2f moved = Centre(t.update(Shifted(5, -3))) - Centre(cv::Rect(600, 300, 40, 40));
  EXPECT_NEAR(5, moved.x, 1.5);
  EXPECT_NEAR(-3, moved.y, 1.5);
}

TEST(FdsstTracker, CutsAStartBoxLongerThanTheFrameToTheFrame) {
  FdsstProbe t;
  const cv::Mat small = Shifted(0, 0, cv::Size(320, 240));
  t.init(cv::Rect(-1000000, 50, 2000000, 60), small);
  ASSERT_TRUE(t.started());
  EXPECT_EQ(cv::Rect_<float>(0, 50, 320, 60), t._roi);
  t.init(cv::Rect(10, INT_MIN / 2, 80, INT_MAX), small);
  ASSERT_TRUE(t.started());
  EXPECT_EQ(cv::Rect_<float>(10, 0, 80, 240), t._roi);
}

TEST(FdsstTracker, KeepsTheBoxOnTheFrameNearItsEdges) {
  const cv::Size size(320, 240);
  const cv::Mat frame = Shifted(0, 0, size);
  // A box moved beyond the right and bottom edges comes back to cols - 2, rows - 2 for the search
  // and leaves with its left and top edge no further than cols - 1, rows - 1.
  for (const cv::Point2f at :
       {cv::Point2f(400, 100), cv::Point2f(100, 300), cv::Point2f(319, 239), cv::Point2f(-500, -500)}) {
    FdsstProbe t;
    t.init(cv::Rect(140, 100, 40, 40), frame);
    t._roi.x = at.x;
    t._roi.y = at.y;
    for (int i = 0; i < 5; ++i) {
      const cv::Rect box = t.update(frame);
      ASSERT_TRUE(t.started()) << at;
      EXPECT_LE(box.x, size.width - 1) << at;
      EXPECT_LE(box.y, size.height - 1) << at;
      EXPECT_GT(box.x + box.width, 0) << at;
      EXPECT_GT(box.y + box.height, 0) << at;
    }
  }
}

TEST(FdsstTracker, StartsAgainFromTheNewBoxAlone) {
  FdsstProbe t;
  t.init(cv::Rect(600, 300, 100, 50), Shifted(0, 0));
  t.scale_factor = 1.3f;  // as after a track that grew the box
  t.update_roi();
  t.update(Shifted(2, 2));
  t.init(cv::Rect(200, 150, 60, 60), Shifted(0, 0));
  EXPECT_EQ(1.0f, t.scale_factor);
  EXPECT_EQ(cv::Size(60, 60), t.base_size);
  EXPECT_FLOAT_EQ(150.0f / 96, t.window_scale);
  EXPECT_EQ(cv::Size(104, 104), t.template_px);
  EXPECT_EQ(cv::Size(162, 162), t.searchWindow().size());
  // On the frame it started on, the box keeps its size.
  EXPECT_EQ(cv::Size(60, 60), t.update(Shifted(0, 0)).size());
}

TEST(FdsstTracker, StaysPutOnTheFrameItLearntEvenOnSmoothScenes) {
  // Smooth scenes give kernel spectra that fall to about the regularisation; regularised with the
  // wrong phase, the filter would jump tens of pixels here.
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    const cv::Mat smooth = GreyTexture(kHd, seed, 64);
    for (const cv::Rect start : {cv::Rect(560, 320, 100, 50), cv::Rect(500, 300, 160, 120)}) {
      FdsstProbe t;
      t.init(start, smooth);
      const cv::Rect box = t.update(smooth);
      EXPECT_NEAR(0, Centre(box).x - Centre(start).x, 1.0) << "seed " << seed << " " << start;
      EXPECT_NEAR(0, Centre(box).y - Centre(start).y, 1.0) << "seed " << seed << " " << start;
    }
  }
}
