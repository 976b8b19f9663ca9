// The matrix-product DFT of real planes against cv::dft of each plane (the reference twin), on
// random sizes (primes, odd and even sides, single rows and columns), both plane layouts, random data.
#include "FDSSTTracker/real_dft.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Largest difference relative to the largest magnitude of want.
double RelativeError(const cv::Mat& want, const cv::Mat& got) {
  EXPECT_EQ(want.type(), got.type());
  EXPECT_EQ(want.size(), got.size());
  if (want.type() != got.type() || want.size() != got.size()) return 1e9;
  double scale = 1;
  cv::minMaxLoc(cv::Mat(cv::abs(want)).reshape(1), nullptr, &scale);
  return cv::norm(want, got, cv::NORM_INF) / std::max(scale, 1.0);
}

}  // namespace

TEST(RealDft2, SpectraMatchCvDftOnRandomSizesAndBothLayouts) {
  cv::RNG rng(20261217);
  std::vector<cv::Size> sizes = {{1, 1}, {2, 1}, {1, 2}, {7, 1}, {1, 9}, {41, 34}, {44, 31}, {26, 14}, {37, 37}};
  for (int i = 0; i < 30; ++i) sizes.push_back(cv::Size(rng.uniform(1, 64), rng.uniform(1, 64)));
  RealDft2 dft;  // one object for every size, as a tracker keeps one from start to start
  std::vector<cv::Mat> spectra;
  for (const cv::Size size : sizes) {
    SCOPED_TRACE(testing::Message() << size);
    const int count = rng.uniform(1, 30);
    dft.plan(size.height, size.width);
    ASSERT_EQ(size.height, dft.rows());
    ASSERT_EQ(size.width, dft.cols());
    // Interleaved: cell after cell, the planes of a cell together.
    cv::Mat interleaved(size, CV_32FC(std::min(count, CV_CN_MAX)));
    const int planes = interleaved.channels();
    rng.fill(interleaved, cv::RNG::UNIFORM, -1.0, 1.0);
    dft.forward(interleaved.ptr<float>(), planes, 1, planes, spectra);
    ASSERT_EQ(static_cast<size_t>(planes), spectra.size());
    std::vector<cv::Mat> split;
    cv::split(interleaved, split);
    for (int p = 0; p < planes; ++p) {
      cv::Mat want;
      cv::dft(split[p], want, cv::DFT_COMPLEX_OUTPUT);
      EXPECT_LT(RelativeError(want, spectra[p]), 2e-5) << "interleaved plane " << p;
    }
    // One plane after another: one row per plane.
    cv::Mat stacked(planes, size.area(), CV_32F);
    rng.fill(stacked, cv::RNG::UNIFORM, -100.0, 100.0);
    dft.forward(stacked.ptr<float>(), planes, size.area(), 1, spectra);
    for (int p = 0; p < planes; ++p) {
      cv::Mat want;
      cv::dft(stacked.row(p).reshape(1, size.height), want, cv::DFT_COMPLEX_OUTPUT);
      EXPECT_LT(RelativeError(want, spectra[p]), 2e-5) << "stacked plane " << p;
    }
  }
}

TEST(RealDft2, ImpulsesGiveTheirPhaseRamps) {
  // A unit impulse at (r0, c0) has the spectrum exp(-2 pi i (k r0 / rows + l c0 / cols)).
  RealDft2 dft;
  dft.plan(5, 6);
  cv::Mat plane = cv::Mat::zeros(5, 6, CV_32F);
  plane.at<float>(2, 3) = 1.0f;
  std::vector<cv::Mat> spectra;
  dft.forward(plane.ptr<float>(), 1, 0, 1, spectra);
  for (int k = 0; k < 5; ++k)
    for (int l = 0; l < 6; ++l) {
      const double a = -2 * CV_PI * (k * 2 / 5.0 + l * 3 / 6.0);
      EXPECT_NEAR(std::cos(a), spectra[0].at<cv::Vec2f>(k, l)[0], 1e-6) << k << "," << l;
      EXPECT_NEAR(std::sin(a), spectra[0].at<cv::Vec2f>(k, l)[1], 1e-6) << k << "," << l;
    }
}

TEST(RealDft2, RefusesUseBeforeAPlan) {
  RealDft2 dft;
  std::vector<cv::Mat> spectra;
  const float value = 1.0f;
  EXPECT_THROW(dft.forward(&value, 1, 1, 1, spectra), cv::Exception);
  EXPECT_THROW(dft.plan(0, 3), cv::Exception);
}

TEST(RealRowDft, RowSpectraMatchCvDftOnRandomShapes) {
  cv::RNG rng(17);
  std::vector<cv::Size> shapes = {{1, 1}, {9, 768}, {33, 744}, {2, 3}, {8, 5}};
  for (int i = 0; i < 30; ++i) shapes.push_back(cv::Size(rng.uniform(1, 70), rng.uniform(1, 300)));
  RealRowDft dft;
  cv::Mat got;
  for (const cv::Size shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape);
    cv::Mat in(shape, CV_32F);
    rng.fill(in, cv::RNG::UNIFORM, -10.0, 10.0);
    dft.plan(shape.width);
    ASSERT_EQ(shape.width, dft.length());
    dft.forward(in, got);
    cv::Mat want;
    cv::dft(in, want, cv::DFT_ROWS | cv::DFT_COMPLEX_OUTPUT);
    EXPECT_LT(RelativeError(want, got), 2e-5);
  }
  dft.plan(5);
  EXPECT_THROW(dft.forward(cv::Mat::zeros(3, 4, CV_32F), got), cv::Exception) << "rows of another length";
}
