#include "FDSSTTracker/fdssttracker.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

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
