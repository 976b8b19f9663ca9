/*
 * Checks the rectangle helpers against small tables of worked cases and a 100 x 100 image whose
 * pixel values encode their own positions. The view tests compare data pointers as well as
 * rectangles, so a helper that began to copy pixels would fail even with the right contents.
 */
#include "FDSSTTracker/recttools.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

// Row 12, column 34 holds 12034, so with fewer than 1000 columns a value names one pixel. The
// values used here stay far below 2^24 and are exact in a float.
cv::Mat Numbered(int rows, int cols) {
  cv::Mat m(rows, cols, CV_32FC1);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) m.at<float>(y, x) = float(y * 1000 + x);
  return m;
}

// Position of a view inside the matrix it looks at.
cv::Rect ViewRect(const cv::Mat& view) {
  cv::Size whole;
  cv::Point at;
  view.locateROI(whole, at);
  return cv::Rect(at, view.size());
}

}  // namespace

TEST(Limit, ClipsToTheBoundsAndNeverGoesNegative) {
  // In the last case the right and bottom edges are cut first (width 40, height 25), then the left
  // and top ones (30 and 5). The case at x = 120 ends with width 0 but keeps its x.
  const struct {
    cv::Rect in, bounds, out;
  } cases[] = {
      {{10, 10, 20, 20}, {0, 0, 100, 100}, {10, 10, 20, 20}},  {{-3, -2, 10, 10}, {0, 0, 100, 100}, {0, 0, 7, 8}},
      {{95, 90, 10, 20}, {0, 0, 100, 100}, {95, 90, 5, 10}},   {{-5, 5, 200, 5}, {0, 0, 100, 100}, {0, 5, 100, 5}},
      {{120, 10, 10, 10}, {0, 0, 100, 100}, {120, 10, 0, 10}}, {{-30, -30, 10, 10}, {0, 0, 100, 100}, {0, 0, 0, 0}},
      {{0, 0, 50, 50}, {10, 20, 30, 5}, {10, 20, 30, 5}},
  };
  for (const auto& c : cases) {
    cv::Rect r = c.in;
    RectTools::limit(r, c.bounds);
    EXPECT_EQ(c.out, r) << c.in;
    cv::Rect s = c.in;
    RectTools::limit(s, c.bounds.width, c.bounds.height, c.bounds.x, c.bounds.y);
    EXPECT_EQ(c.out, s);
  }
  EXPECT_EQ(30, RectTools::x2(cv::Rect(10, 20, 20, 5)));
  EXPECT_EQ(25, RectTools::y2(cv::Rect(10, 20, 20, 5)));
  // Right border: 12 - 8 = 4; bottom border: 8 - 7 = 1.
  EXPECT_EQ(cv::Rect(3, 2, 4, 1), RectTools::getBorder(cv::Rect(-3, -2, 15, 10), cv::Rect(0, 0, 8, 7)));
}

TEST(Subwindow, ExtendsPastTheImageWithTheBorderAndViewsInside) {
  const cv::Mat img = Numbered(100, 100);
  const cv::Mat inside = RectTools::subwindow(img, cv::Rect(10, 20, 30, 40), cv::BORDER_REPLICATE);
  EXPECT_EQ(cv::Rect(10, 20, 30, 40), ViewRect(inside));
  EXPECT_EQ(img.ptr<float>(20) + 10, inside.ptr<float>(0));

  const cv::Mat corner = RectTools::subwindow(img, cv::Rect(-3, -2, 10, 10), cv::BORDER_REPLICATE);
  ASSERT_EQ(cv::Size(10, 10), corner.size());
  // Output (y, x) is image (y - 2, x - 3); the max calls repeat the first row and column.
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x)
      EXPECT_EQ(img.at<float>(std::max(y - 2, 0), std::max(x - 3, 0)), corner.at<float>(y, x)) << y << "," << x;

  // Only 5 columns and 3 rows overlap, so the last image pixel lands at row 2, column 4, and its
  // neighbours are fill.
  const cv::Mat filled = RectTools::subwindow(img, cv::Rect(95, 97, 10, 10));
  ASSERT_EQ(cv::Size(10, 10), filled.size());
  EXPECT_EQ(img.at<float>(99, 99), filled.at<float>(2, 4));
  EXPECT_EQ(0.0f, filled.at<float>(3, 4));
  EXPECT_EQ(0.0f, filled.at<float>(2, 5));

  EXPECT_THROW(RectTools::subwindow(img, cv::Rect(100, 0, 10, 10)), cv::Exception);
  EXPECT_THROW(RectTools::subwindow(img, cv::Rect(-20, -20, 10, 10)), cv::Exception);
}

TEST(CutOutsize, ClampsIntoTheIndexRange) {
  const struct {
    float in;
    int limit;
    float out;
  } cases[] = {{-0.5f, 100, 0},
               {120, 100, 99},
               {99.5f, 100, 99},
               {42.25f, 100, 42.25f},
               {0, 100, 0},
               {99, 100, 99},
               {std::numeric_limits<float>::quiet_NaN(), 100, 0}};
  for (const auto& c : cases) {
    float v = c.in;
    RectTools::cutOutsize(v, c.limit);
    EXPECT_EQ(c.out, v) << c.in;
  }
}

TEST(ExtractImage, ViewsTheCentredPatchClampedToTheImage) {
  const cv::Mat img = Numbered(100, 100);
  // For centre 97 and width 10 the end columns are 92 and 106 - 5 = 101, clamped to 99, hence
  // width 7. A 1 x 1 patch has equal ends and comes out empty.
  const struct {
    float cx, cy, w, h;
    cv::Rect view;
  } cases[] = {
      {50, 50, 10, 10, {45, 45, 9, 9}}, {2, 2, 10, 10, {0, 0, 6, 6}},   {50.7f, 20.2f, 7.5f, 3, {47, 19, 7, 2}},
      {97, 98, 10, 10, {92, 93, 7, 6}}, {50, 50, 1, 1, {50, 50, 0, 0}},
  };
  for (const auto& c : cases) {
    const cv::Mat v = RectTools::extractImage(img, c.cx, c.cy, c.w, c.h);
    if (c.view.area() == 0) {
      EXPECT_TRUE(v.empty());
      continue;
    }
    EXPECT_EQ(c.view, ViewRect(v)) << c.cx << "," << c.cy;
    EXPECT_EQ(img.ptr<float>(c.view.y) + c.view.x, v.ptr<float>(0));  // a view, not a copy
  }
}
