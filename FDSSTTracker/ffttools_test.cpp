/*
 * Checks the spectrum helpers against independent references: a direct double-precision DFT,
 * std::complex arithmetic, cv::mulSpectrums and small cases worked by hand. Random matrices come
 * from fixed seeds, so a failure repeats on the next run. The anonymous-namespace helpers generate
 * input, read elements as complex doubles and compare whole spectra. The tests then cover the
 * transform, the arithmetic, the argument checks and the quadrant swap.
 */
#include "FDSSTTracker/ffttools.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <vector>

namespace {

using Complex = std::complex<double>;

// The generator is local and seeded by the argument, so equal arguments give equal matrices,
// whatever order the tests run in.
cv::Mat RandomFloats(int rows, int cols, int channels, uint64_t seed) {
  cv::Mat m(rows, cols, CV_32FC(channels));
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, -1.0, 1.0);
  return m;
}

// Reads one-channel input as complex with a zero imaginary part, so the reference DFT needs no
// separate path for real matrices.
Complex At(const cv::Mat& m, int r, int c) {
  if (m.channels() == 1) return {m.at<float>(r, c), 0.0};
  const cv::Vec2f v = m.at<cv::Vec2f>(r, c);
  return {v[0], v[1]};
}

// Textbook DFT in double precision, over the whole matrix or row by row.
std::vector<Complex> PlainDft(const cv::Mat& x, bool byRow) {
  // The result is row-major: frequency (k, l) is at k * N + l, the layout ExpectSpectrum indexes
  // by.
  const int M = x.rows, N = x.cols;
  std::vector<Complex> out(M * N);
  for (int k = 0; k < M; ++k)
    for (int l = 0; l < N; ++l) {
      Complex sum = 0;
      for (int m = 0; m < M; ++m) {
        // By row, output row k sums over input row k alone; with the vertical phase term also
        // dropped below, that leaves a one-dimensional DFT of that row.
        if (byRow && m != k) continue;
        for (int n = 0; n < N; ++n) {
          // The negative sign makes this the forward transform. With N = 4, l = 1, n = 1 and no
          // vertical part, the phase is -pi / 2 and the factor -i.
          const double phase = -2 * CV_PI * ((byRow ? 0.0 : double(k) * m / M) + double(l) * n / N);
          sum += At(x, m, n) * Complex(std::cos(phase), std::sin(phase));
        }
      }
      out[k * N + l] = sum;
    }
  return out;
}

// The type and element count are asserted first, because the loop below reads got as two-channel
// float and indexes ref by got's shape.
void ExpectSpectrum(const std::vector<Complex>& ref, const cv::Mat& got) {
  ASSERT_EQ(CV_32FC2, got.type());
  ASSERT_EQ(ref.size(), got.total());
  double scale = 1;
  // Float error grows with the size of the sums, so the tolerance follows the largest reference
  // magnitude: a peak of 200 allows 2e-3. Starting from 1 keeps it from falling below 1e-5 for
  // small spectra.
  for (const Complex& v : ref) scale = std::max(scale, std::abs(v));
  for (int r = 0; r < got.rows; ++r)
    for (int c = 0; c < got.cols; ++c) {
      const Complex want = ref[r * got.cols + c];
      ASSERT_NEAR(want.real(), At(got, r, c).real(), 1e-5 * scale) << r << "," << c;
      ASSERT_NEAR(want.imag(), At(got, r, c).imag(), 1e-5 * scale) << r << "," << c;
    }
}

}  // namespace

TEST(Fftd, MatchesAPlainDftForRealAndComplexInput) {
  // cv::Size takes width before height, so {9, 1} is one row of nine values. The list mixes odd
  // and even lengths.
  const cv::Size sizes[] = {{9, 1}, {33, 1}, {26, 14}, {31, 44}};
  for (const cv::Size s : sizes) {
    SCOPED_TRACE(testing::Message() << s.height << "x" << s.width);
    for (int channels : {1, 2}) {
      const cv::Mat x = RandomFloats(s.height, s.width, channels, s.area() + channels);
      // A deep copy is needed, as a plain assignment would share x's data and the comparison would
      // hold whatever fftd did. Two-channel float input matters most here, since fftd passes it to
      // cv::dft without converting it.
      const cv::Mat before = x.clone();
      ExpectSpectrum(PlainDft(x, false), FFTTools::fftd(x));
      EXPECT_EQ(0, cv::norm(x, before, cv::NORM_INF));  // the argument is left alone
    }
  }
}

TEST(Fftd, ByRowsTransformsEveryRowAloneAndIgnoresTheInverseFlag) {
  for (const cv::Size s : {cv::Size(9, 1024), cv::Size(33, 5), cv::Size(9, 1)}) {
    const cv::Mat x = RandomFloats(s.height, s.width, 1, s.width);
    const std::vector<Complex> ref = PlainDft(x, true);
    ExpectSpectrum(ref, FFTTools::fftd(x, false, true));
    // The same reference serves both calls: an inverse transform would differ in sign and scale.
    ExpectSpectrum(ref, FFTTools::fftd(x, true, true));
  }
}

TEST(Fftd, InverseOfTheForwardGivesTheInputBack) {
  for (const cv::Size s : {cv::Size(26, 14), cv::Size(31, 44), cv::Size(9, 1)}) {
    const cv::Mat x = RandomFloats(s.height, s.width, 1, 3);
    // The forward result is already two-channel float and goes back in unconverted. The inverse
    // includes the scaling, so back should equal x without further division.
    const cv::Mat back = FFTTools::fftd(FFTTools::fftd(x), true);
    cv::Mat planes[2];
    cv::split(back, planes);
    EXPECT_LT(cv::norm(planes[0], x, cv::NORM_INF), 1e-5);
    // The input was real, so what remains in the imaginary plane is rounding error.
    EXPECT_LT(cv::norm(planes[1], cv::NORM_INF), 1e-5);
    EXPECT_EQ(0, cv::norm(FFTTools::real(back), planes[0], cv::NORM_INF));
  }
  const cv::Mat d = RandomFloats(4, 6, 1, 4);
  cv::Mat asDouble;
  d.convertTo(asDouble, CV_64F);
  EXPECT_EQ(CV_32FC2, FFTTools::fftd(asDouble).type());  // complex results are always float
}

TEST(ComplexHelpers, MultiplyLikeMulSpectrumsAndStdComplex) {
  const cv::Mat a = RandomFloats(7, 11, 2, 1), b = RandomFloats(7, 11, 2, 2);
  for (const bool conj : {false, true}) {
    const cv::Mat got = FFTTools::complexMultiplication(a, b, conj);
    cv::Mat ref;
    // Flags 0 treats both matrices as full complex arrays, and the last argument conjugates the
    // second one, matching the helper's conj.
    cv::mulSpectrums(a, b, ref, 0, conj);
    EXPECT_LT(cv::norm(got, ref, cv::NORM_INF), 1e-6);
    for (int r = 0; r < a.rows; ++r)
      for (int c = 0; c < a.cols; ++c) {
        const Complex want = At(a, r, c) * (conj ? std::conj(At(b, r, c)) : At(b, r, c));
        EXPECT_NEAR(want.real(), At(got, r, c).real(), 1e-6);
        EXPECT_NEAR(want.imag(), At(got, r, c).imag(), 1e-6);
      }
  }
}

TEST(ComplexHelpers, DivideLikeStdComplex) {
  const cv::Mat a = RandomFloats(5, 9, 2, 5), b = RandomFloats(5, 9, 2, 6);
  // Values from -1 to 1 shifted by 2 lie between 1 and 3, which keeps the real divisor away from
  // zero and lets the checks below use an absolute tolerance.
  cv::Mat real = RandomFloats(5, 9, 1, 7) + 2.0;
  const cv::Mat q = FFTTools::complexDivision(a, b);
  const cv::Mat qr = FFTTools::complexDivisionReal(a, real);
  for (int r = 0; r < a.rows; ++r)
    for (int c = 0; c < a.cols; ++c) {
      const Complex want = At(a, r, c) / At(b, r, c);
      // Elements of b may be small and make the quotient large, so the tolerance is relative to
      // the expected magnitude.
      EXPECT_NEAR(want.real(), At(q, r, c).real(), 1e-4 * std::abs(want));
      EXPECT_NEAR(want.imag(), At(q, r, c).imag(), 1e-4 * std::abs(want));
      const Complex wantReal = At(a, r, c) / double(real.at<float>(r, c));
      EXPECT_NEAR(wantReal.real(), At(qr, r, c).real(), 1e-6);
      EXPECT_NEAR(wantReal.imag(), At(qr, r, c).imag(), 1e-6);
    }
}

TEST(ComplexHelpers, WorkedExamples) {
  // The inputs are a = 1 + 2i and b = 1 + i, small enough for each expected value to be checked by
  // hand, such as a / 4 = 0.25 + 0.5i.
  const cv::Mat a(1, 1, CV_32FC2, cv::Scalar(1, 2)), b(1, 1, CV_32FC2, cv::Scalar(1, 1));
  const struct {
    cv::Mat got;
    Complex want;
  } cases[] = {
      {FFTTools::complexDivision(a, b), {1.5, 0.5}},
      {FFTTools::complexMultiplication(a, b, true), {3, 1}},
      {FFTTools::complexMultiplication(a, b, false), {-1, 3}},
      {FFTTools::complexDivisionReal(a, cv::Mat(1, 1, CV_32FC1, cv::Scalar(4))), {0.25, 0.5}},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(c.want.real(), At(c.got, 0, 0).real());
    EXPECT_FLOAT_EQ(c.want.imag(), At(c.got, 0, 0).imag());
  }
}

TEST(ComplexHelpers, RefuseMismatchedArguments) {
  // The calls below reach different checks: small fails on size, r fails as a one-channel second
  // and then first operand, c fails as a real divisor, and the empty matrix is refused by fftd.
  const cv::Mat c = RandomFloats(3, 3, 2, 1), r = RandomFloats(3, 3, 1, 1), small = RandomFloats(2, 3, 2, 1);
  EXPECT_THROW(FFTTools::complexMultiplication(c, small), cv::Exception);
  EXPECT_THROW(FFTTools::complexMultiplication(c, r), cv::Exception);
  EXPECT_THROW(FFTTools::complexDivision(r, c), cv::Exception);
  EXPECT_THROW(FFTTools::complexDivisionReal(c, c), cv::Exception);
  EXPECT_THROW(FFTTools::fftd(cv::Mat()), cv::Exception);
}

TEST(Rearrange, SwapsDiagonalQuadrants) {
  const struct {
    int rows, cols;
    std::vector<float> in, out;
  } cases[] = {
      {4,
       4,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       {10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5}},
      // Odd sizes: the last column and row stay where they are.
      {3, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {4, 3, 2, 1, 0, 5, 6, 7, 8}},
      {2, 5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {7, 8, 5, 6, 4, 2, 3, 0, 1, 9}},
      {1, 4, {0, 1, 2, 3}, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    // Copies the vector, because rearrange writes in place and the case table is const; reshape
    // then turns the single column into c.rows rows.
    cv::Mat m = cv::Mat(c.in, true).reshape(1, c.rows);
    FFTTools::rearrange(m);
    EXPECT_EQ(c.out, std::vector<float>(m.begin<float>(), m.end<float>())) << c.rows << "x" << c.cols;
  }
  cv::Mat twoChannel(2, 2, CV_32FC2);
  // Each element holds (i, -i), so a swap that moved the channels separately would show. Element 3
  // at (1, 1) must land at (0, 0), and element 2 at (1, 0) must land at (0, 1).
  for (int i = 0; i < 4; ++i) twoChannel.at<cv::Vec2f>(i / 2, i % 2) = cv::Vec2f(float(i), float(-i));
  FFTTools::rearrange(twoChannel);
  EXPECT_EQ(cv::Vec2f(3, -3), twoChannel.at<cv::Vec2f>(0, 0));
  EXPECT_EQ(cv::Vec2f(2, -2), twoChannel.at<cv::Vec2f>(0, 1));
}
