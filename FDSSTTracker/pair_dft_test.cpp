// The two-planes-per-transform spectra against cv::dft of each real plane alone (the scalar twin),
// on random sizes (primes, odd and even sides, single rows and columns) and random data.
#include "FDSSTTracker/pair_dft.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

// Uniform values of both signs in a fixed range, so one error bound suits every size.
cv::Mat RandomPlane(cv::Size size, cv::RNG& rng) {
  cv::Mat m(size, CV_32F);
  rng.fill(m, cv::RNG::UNIFORM, -1.0, 1.0);
  return m;
}

// DFT_COMPLEX_OUTPUT makes cv::dft write the full complex spectrum of a real plane instead of its
// packed half, so it compares entry by entry with split's output.
cv::Mat Reference(const cv::Mat& plane, bool byRows) {
  cv::Mat out;
  cv::dft(plane, out, cv::DFT_COMPLEX_OUTPUT | (byRows ? cv::DFT_ROWS : 0));
  return out;
}

// Largest difference relative to the largest magnitude of want.
double RelativeError(const cv::Mat& want, const cv::Mat& got) {
  EXPECT_EQ(want.type(), got.type());
  EXPECT_EQ(want.size(), got.size());
  // cv::norm throws on mismatched matrices; this huge value fails the caller's bound instead.
  if (want.type() != got.type() || want.size() != got.size()) return 1e9;
  double scale = 1;
  // minMaxLoc takes one channel, so real and imaginary parts are laid out as plain floats. The
  // floor of 1 keeps a near-zero spectrum from inflating the ratio.
  cv::minMaxLoc(cv::Mat(cv::abs(want)).reshape(1), nullptr, &scale);
  return cv::norm(want, got, cv::NORM_INF) / std::max(scale, 1.0);
}

struct Case {
  cv::Size size;
  bool byRows;
};

}  // namespace

TEST(PairDft, SpectraMatchOneTransformPerPlaneOnRandomSizes) {
  cv::RNG rng(20261217);
  // Sizes are width by height: {33, 744} by rows is 744 separate transforms of length 33. In {1,
  // 1} the only frequency is its own mirror.
  std::vector<Case> cases = {{{1, 1}, false},   {{2, 1}, false},   {{1, 7}, false}, {{41, 34}, false},
                             {{44, 31}, false}, {{26, 14}, false}, {{9, 1}, true},  {{33, 744}, true},
                             {{33, 1}, true},   {{1, 5}, true}};
  // The upper bound of uniform is exclusive, so sides run from 1 to 59.
  for (int i = 0; i < 40; ++i)
    cases.push_back({cv::Size(rng.uniform(1, 60), rng.uniform(1, 60)), rng.uniform(0, 2) == 1});
  cv::Mat work, fa, fb;  // reused across sizes, as the trackers reuse them
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << (c.byRows ? " by rows" : " 2-D"));
    const cv::Mat a = RandomPlane(c.size, rng);
    const cv::Mat b = RandomPlane(c.size, rng);
    PairDft::spectra(a, b, work, &fa, &fb, c.byRows);
    EXPECT_LT(RelativeError(Reference(a, c.byRows), fa), 1e-5);
    EXPECT_LT(RelativeError(Reference(b, c.byRows), fb), 1e-5);
  }
}

TEST(PairDft, ALonePlaneAndEitherOutputAlone) {
  cv::RNG rng(7);
  const cv::Mat a = RandomPlane({13, 8}, rng);
  const cv::Mat b = RandomPlane({13, 8}, rng);
  cv::Mat work, fa, fb;
  PairDft::spectra(a, cv::Mat(), work, &fa, &fb);
  EXPECT_LT(RelativeError(Reference(a, false), fa), 1e-5);
  // Only rounding is left in fb, so it is measured against the largest entry of fa.
  EXPECT_LT(cv::norm(fb, cv::NORM_INF), 1e-5 * cv::norm(fa, cv::NORM_INF)) << "an empty second plane is zeros";

  // With a null first output, split still has to compute b correctly while a's rows go to scratch.
  cv::Mat only_b;
  PairDft::spectra(a, b, work, nullptr, &only_b);
  EXPECT_LT(RelativeError(Reference(b, false), only_b), 1e-5);
  cv::Mat only_a;
  PairDft::spectra(a, b, work, &only_a, nullptr);
  EXPECT_LT(RelativeError(Reference(a, false), only_a), 1e-5);
}

TEST(PairDft, MirrorFrequenciesOfARealPlaneAreConjugates) {
  // The DC term and, for even sides, the Nyquist terms of a real plane are real.
  cv::RNG rng(3);
  const cv::Mat a = RandomPlane({16, 10}, rng);
  const cv::Mat b = RandomPlane({16, 10}, rng);
  cv::Mat work, fa, fb;
  // The checks below are exact, without a tolerance, because split forms mirrored entries from the
  // same two values: the real parts add them in either order and the imaginary parts subtract them
  // in opposite order. At a self-mirrored point the imaginary part is a number minus itself.
  PairDft::spectra(a, b, work, &fa, &fb);
  for (const cv::Mat* f : {&fa, &fb})
    for (const cv::Point p : {cv::Point(0, 0), cv::Point(8, 0), cv::Point(0, 5), cv::Point(8, 5)})
      EXPECT_EQ(0.0f, f->at<cv::Vec2f>(p)[1]) << p;
  for (int r = 0; r < fa.rows; ++r)
    for (int c = 0; c < fa.cols; ++c) {
      const cv::Vec2f v = fa.at<cv::Vec2f>(r, c);
      const cv::Vec2f m = fa.at<cv::Vec2f>((fa.rows - r) % fa.rows, (fa.cols - c) % fa.cols);
      EXPECT_EQ(v[0], m[0]);
      EXPECT_EQ(v[1], -m[1]);
    }
}

TEST(PairDft, RefusesMismatchedPlanes) {
  cv::Mat work, fa;
  EXPECT_THROW(PairDft::spectra(cv::Mat::zeros(4, 4, CV_32F), cv::Mat::zeros(4, 5, CV_32F), work, &fa, nullptr),
               cv::Exception);
  // The empty second plane is allowed, so the throw comes from the 8-bit type of the first.
  EXPECT_THROW(PairDft::spectra(cv::Mat::zeros(4, 4, CV_8U), cv::Mat(), work, &fa, nullptr), cv::Exception);
}
