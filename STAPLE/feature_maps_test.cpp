/*
 * Checks the three interleaved maps against one another, against the planar fHOG of the same
 * bytes, and on a ramp whose strongest orientation is known. Random patches come from fixed seeds,
 * so a failure repeats. Maps are compared value for value, with no tolerance. The other cases pin
 * down sizes, the fresh output buffer and which patches are refused.
 */
#include "STAPLE/feature_maps.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FDSSTTracker/fhog.hpp"

namespace {

cv::Mat RandomColour(int rows, int cols, uint64_t seed) {
  cv::Mat m(rows, cols, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

float At(const cv::Mat& f, int y, int x, int k) { return f.ptr<float>(y)[x * f.channels() + k]; }

}  // namespace

TEST(StapleMaps, ATemplatePatchGivesOneCellPerFourPixels) {
  // 127 / 4 = 31 cells down with 3 rows left over, 178 / 4 = 44 across with 2 columns left over;
  // uncropped, the leftovers add no cell.
  const cv::Mat patch = RandomColour(127, 178, 1);
  cv::Mat all, f28, f31;
  fhog(all, patch, 4, 9, 0.2f, false);
  fhog28(f28, patch, 4, 9, 0.2f, false);
  fhog31(f31, patch, 4, 9, 0.2f, false);
  EXPECT_EQ(CV_32FC(32), all.type());
  EXPECT_EQ(CV_32FC(28), f28.type());
  EXPECT_EQ(CV_32FC(31), f31.type());
  for (const cv::Mat* m : {&all, &f28, &f31}) {
    EXPECT_EQ(31, m->rows);
    EXPECT_EQ(44, m->cols);
  }
  for (int y = 0; y < all.rows; ++y)
    for (int x = 0; x < all.cols; ++x) {
      ASSERT_EQ(0.0f, At(f28, y, x, 0));
      ASSERT_EQ(0.0f, At(all, y, x, 31));
      for (int k = 0; k < 27; ++k) ASSERT_EQ(At(all, y, x, k), At(f28, y, x, k + 1)) << k;
      for (int k = 0; k < 31; ++k) ASSERT_EQ(At(all, y, x, k), At(f31, y, x, k)) << k;
    }
}

TEST(StapleMaps, AreThePlanarFhogOfTheRawRedGreenBluePlanes) {
  for (const int type : {CV_8UC3, CV_8UC1}) {
    const cv::Mat colour = RandomColour(16, 32, 2);
    cv::Mat patch = colour;
    if (type == CV_8UC1) cv::extractChannel(colour, patch, 1);
    const int h = patch.rows, w = patch.cols, d = patch.channels();
    std::vector<float> planes(h * w * d);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < d; ++c) planes[(d - 1 - c) * h * w + x * h + y] = patch.ptr<uchar>(y)[x * d + c];
    int hb, wb, depth;
    FhogPlanes H(fhog(planes.data(), h, w, d, &hb, &wb, &depth, 4, 9, 0.2f, false));
    cv::Mat all;
    fhog(all, patch, 4, 9, 0.2f, false);
    ASSERT_EQ(hb, all.rows);
    ASSERT_EQ(wb, all.cols);
    for (int k = 0; k < depth; ++k)
      for (int x = 0; x < wb; ++x)
        for (int y = 0; y < hb; ++y) ASSERT_EQ(H[(k * wb + x) * hb + y], At(all, y, x, k));
  }
}

TEST(StapleMaps, RedWinsATieWithBlueBecauseItsPlaneComesFirst) {
  // Blue rises to the right, red falls as fast: equal energy, opposite orientations.
  cv::Mat patch(16, 16, CV_8UC3);
  // At x = 15 blue is 190 and red 50, so neither ramp wraps round in a byte.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) patch.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(40 + 10 * x), 128, uchar(200 - 10 * x));
  cv::Mat f;
  fhog(f, patch, 4, 9, 0.2f, false);
  for (int y = 0; y < f.rows; ++y)
    for (int x = 0; x < f.cols; ++x) {
      EXPECT_GT(At(f, y, x, 9), 0.3f);  // pointing along -x: the red gradient
      EXPECT_EQ(0.0f, At(f, y, x, 0));
    }
}

TEST(StapleMaps, ReplaceTheOutputWithAFreshMatrix) {
  const cv::Mat patch = RandomColour(32, 16, 3);
  // 32 / 4 = 8 rows, 16 / 4 = 4 columns and 31 channels are exactly the result's shape, so a
  // create() on out would keep this buffer and overwrite the 7s.
  cv::Mat shared(8, 4, CV_32FC(31));
  shared.reshape(1).setTo(7);
  cv::Mat out = shared;
  fhog31(out, patch, 4, 9, 0.2f, false);
  EXPECT_NE(shared.data, out.data);
  EXPECT_EQ(7.0f, shared.ptr<float>(0)[0]);
}

TEST(StapleMaps, CropDropsTheBorderCells) {
  cv::Mat f;
  // With 3 rows and 2 columns left over, only one row and one column of cells go: 31 x 44 becomes
  // 30 x 43.
  fhog31(f, RandomColour(127, 178, 4), 4, 9, 0.2f, true);
  EXPECT_EQ(30, f.rows);
  EXPECT_EQ(43, f.cols);
  fhog31(f, RandomColour(33, 41, 4), 4, 9, 0.2f, true);  // 1 row and 1 column left over: the last cells go too
  EXPECT_EQ(6, f.rows);
  EXPECT_EQ(8, f.cols);
}

TEST(StapleMaps, RefuseTooFewChannelsAndUnusablePatches) {
  const cv::Mat patch = RandomColour(16, 16, 5);
  cv::Mat out;
  const auto message = [&](auto fn, int orients) {
    try {
      fn(out, patch, 4, orients, 0.2f, false);
    } catch (const cv::Exception& e) {
      return e.err;
    }
    return std::string("no exception");
  };
  // 3 x 7 + 5 = 26 planes fall short of 28, and 3 x 8 + 5 = 29 of 31. The error text is the failed
  // expression, so it tells which check threw.
  EXPECT_EQ("d >= CHANNELS", message(fhog28, 7));
  EXPECT_EQ("d >= CHANNELS", message(fhog31, 8));
  fhog28(out, patch, 4, 8, 0.2f, false);  // 29 planes are enough for 28 channels
  EXPECT_EQ(28, out.channels());
  fhog(out, patch, 4, 8, 0.2f, false);
  EXPECT_EQ(29, out.channels());
  EXPECT_THROW(fhog31(out, cv::Mat(16, 16, CV_32FC3), 4, 9, 0.2f, false), cv::Exception);
  // An empty matrix reports type CV_8UC1, so it passes the type check and fails the one on the
  // plane size.
  EXPECT_THROW(fhog31(out, cv::Mat(), 4, 9, 0.2f, false), cv::Exception);
  EXPECT_THROW(fhog31(out, RandomColour(7, 16, 1), 4, 9, 0.2f, false), cv::Exception);
}
