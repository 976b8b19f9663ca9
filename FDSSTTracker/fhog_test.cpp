/*
 * Checks the fHOG pipeline in three ways: against a plain double-precision model, against
 * properties the result must have (mirroring, half turns, clipping, cropping), and bit for bit
 * between the vector and scalar forms. Images go from RandomGrey through Planes into column-major
 * float planes, which feed gradMag and then gradHist or gradQuantize, or the whole of fhog. The
 * model follows the same path through RefGrad and RefFhog and shares the arc-cosine table with the
 * code under test. Tests that switch the form change process-wide state and hold a FormGuard.
 */
#include "FDSSTTracker/fhog.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "FDSSTTracker/sse.hpp"

namespace {

// Has to be the same float the gradient kernel adds below the x axis, because orientations are
// compared exactly with a table entry plus this value.
constexpr float kPiF = 3.14159274f;
constexpr double kTolerance = 1e-4;

// Restores the process's lane form when a test ends.
struct FormGuard {
  sse::Form saved = sse::form();
  ~FormGuard() { sse::setForm(saved); }
};

cv::Mat RandomGrey(int rows, int cols, uint32_t seed) {
  cv::Mat m(rows, cols, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

// Column-major float planes of an 8-bit image: v / 255 for grey, raw bytes red first for colour
// (as libblendtrack lays them out).
std::vector<float> Planes(const cv::Mat& img, bool scale) {
  const int h = img.rows, w = img.cols, d = img.channels();
  std::vector<float> p(static_cast<size_t>(h) * w * d);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < d; ++c) {
        const uchar v = img.ptr<uchar>(y)[x * d + c];
        // Channels are stored in reverse, so channel 2 of a BGR pixel lands in plane 0. For h = 2,
        // w = 3 and d = 3, that channel at y = 1, x = 2 goes to 0 * 6 + 2 * 2 + 1 = 5.
        p[(d - 1 - c) * h * w + x * h + y] = scale ? static_cast<float>(v / 255.0) : v;
      }
  return p;
}

// ---- Plain scalar reference, in double precision, on the same arc-cosine table -------------------

struct RefGradient {
  std::vector<double> M;
  std::vector<int> index;   // table index of each pixel
  std::vector<bool> below;  // Gy < 0: pi added
  std::vector<int> bin;     // of 2 x 9 orientations
  bool ambiguous = false;   // an orientation so close to a table step that float rounding may move its bin
};

int RefBin(int idx, bool below) {
  // Kept in float with the kernel's constants, since some angles fall right on a bin edge. Index 0
  // gives pi / 2, which scales to 4.5 and with the added half becomes bin 5; with pi added it is
  // 13.5 and bin 14. A result of 18 is the full turn and returns to bin 0.
  const float o = acosTable()[idx] + (below ? kPiF : 0.0f);
  int b = static_cast<int>(o * (18.0f / 6.2831855f) + 0.5f);
  return b >= 18 ? 0 : b;
}

RefGradient RefGrad(const std::vector<float>& I, int h, int w, int d) {
  RefGradient g;
  const size_t n = static_cast<size_t>(h) * w;
  g.M.resize(n);
  g.index.resize(n);
  g.below.resize(n);
  g.bin.resize(n);
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      // Starting at -1 lets the first channel win even with zero energy; after that the strict >
      // keeps the earlier channel on a tie, as the kernel does.
      double bx = 0, by = 0, bq = -1;
      for (int c = 0; c < d; ++c) {
        const auto at = [&](int yy, int xx) { return static_cast<double>(I[c * n + xx * h + yy]); };
        const double gx = x == 0       ? at(y, 1) - at(y, 0)
                          : x == w - 1 ? at(y, w - 1) - at(y, w - 2)
                                       : (at(y, x + 1) - at(y, x - 1)) * 0.5;
        const double gy = y == 0       ? at(1, x) - at(0, x)
                          : y == h - 1 ? at(h - 1, x) - at(h - 2, x)
                                       : (at(y + 1, x) - at(y - 1, x)) * 0.5;
        const double q = gx * gx + gy * gy;
        if (q > bq) bx = gx, by = gy, bq = q;
      }
      const size_t i = static_cast<size_t>(x) * h + y;
      g.M[i] = std::max(std::sqrt(bq), 1e-10);
      double u = bq > 0 ? bx / std::sqrt(bq) * 10000.0 : 0.0;
      g.below[i] = by < 0;
      // The table covers only 0 to pi, so a gradient pointing below the axis looks up the negated
      // cosine and adds pi. For (0.6, -0.8) u goes from 6000 to -6000, giving 2.214 + 3.142 =
      // 5.356, the same as 2 pi - acos(0.6).
      if (g.below[i]) u = -u;
      g.index[i] = static_cast<int>(u);
      g.bin[i] = RefBin(g.index[i], g.below[i]);
      // Moves u by 0.05 of a table step each way and asks for the bin again. If either differs,
      // float and double may choose different bins and the image is unfit for comparison. The
      // limits keep the lookups inside -10000 to 10000.
      const int lo = static_cast<int>(std::max(u - 0.05, -10000.0));
      const int hi = static_cast<int>(std::min(u + 0.05, 10000.0));
      if (RefBin(lo, g.below[i]) != g.bin[i] || RefBin(hi, g.below[i]) != g.bin[i]) g.ambiguous = true;
    }
  return g;
}

// Planar result: 32 planes of hb x wb cells.
std::vector<double> RefFhog(const RefGradient& g, int h, int w, int b, double clip) {
  // Whole cells only: 37 rows with b = 4 make 9 cell rows, and row 36 is left out. norm below
  // needs hb and wb of at least 2, or its clamp range is empty.
  const int hb = h / b, wb = w / b, nb = hb * wb;
  std::vector<double> R1(18 * nb, 0.0);
  for (int x = 0; x < wb * b; ++x) {
    // Position of the pixel centre in cells, 0 being the centre of the first cell. With b = 4, x =
    // 0 gives -0.375, so x0 = -1, xd = 0.625 and cell 0 receives 0.625; x = 5 gives 0.875, split
    // 0.125 and 0.875 between cells 0 and 1.
    const double xb = (x + 0.5) / b - 0.5;
    const int x0 = xb >= 0 ? std::min(static_cast<int>(std::floor(xb)), wb - 1) : -1;
    const double xd = xb - x0;
    for (int y = 0; y < hb * b; ++y) {
      const double yb = (y + 0.5) / b - 0.5;
      const int y0 = y < b / 2 ? -1 : std::min(static_cast<int>(std::floor(yb)), hb - 1);
      const double yd = yb - y0;
      const size_t i = static_cast<size_t>(x) * h + y;
      const double m = g.M[i] / (b * b);
      const int o = g.bin[i];
      const auto add = [&](int cx, int cy, double weight) {
        // Shares that fall outside the grid are dropped; the 8 / 7 factors below make up for them.
        if (cx >= 0 && cx < wb && cy >= 0 && cy < hb) R1[o * nb + cx * hb + cy] += weight * m;
      };
      add(x0, y0, (1 - xd) * (1 - yd));
      add(x0, y0 + 1, (1 - xd) * yd);
      add(x0 + 1, y0, xd * (1 - yd));
      add(x0 + 1, y0 + 1, xd * yd);
    }
  }
  for (int o = 0; o < 18; ++o)
    for (int cx = 0; cx < wb; ++cx)
      for (int cy = 0; cy < hb; ++cy) {
        double& v = R1[o * nb + cx * hb + cy];
        // With b = 4 a border cell collects weights of 3.5 along one axis where an inner cell
        // collects 4, and 3.5 * 8 / 7 = 4. Corner cells take both factors.
        if (cx == 0 || cx == wb - 1) v *= 8.0 / 7.0;
        if (cy == 0 || cy == hb - 1) v *= 8.0 / 7.0;
      }
  std::vector<double> R2(9 * nb), energy(nb, 0.0);
  for (int o = 0; o < 9; ++o)
    for (int i = 0; i < nb; ++i) {
      R2[o * nb + i] = R1[o * nb + i] + R1[(o + 9) * nb + i];
      energy[i] += R2[o * nb + i] * R2[o * nb + i];
    }
  // Keeps the normaliser finite for blocks without energy: with b = 4 it is about 9.8e-8, so norm
  // returns at most 3200.
  const double eps = 2.5e-5 / std::pow(b, 4);
  // Normaliser of the block whose top-left cell is (bx, by), the outside blocks clamped inward.
  const auto norm = [&](int bx, int by) {
    bx = std::clamp(bx, 0, wb - 2);
    by = std::clamp(by, 0, hb - 2);
    const auto e = [&](int cx, int cy) { return energy[cx * hb + cy]; };
    return 1.0 / std::sqrt(e(bx, by) + e(bx + 1, by) + e(bx, by + 1) + e(bx + 1, by + 1) + eps);
  };
  std::vector<double> F(32 * nb, 0.0);
  for (int cx = 0; cx < wb; ++cx)
    for (int cy = 0; cy < hb; ++cy) {
      const int cell = cx * hb + cy;
      // This order fixes which texture channel belongs to which block: j = 0 starts at the cell, 1
      // one row up, 2 one column left, 3 both. The mirror and half-turn tests permute channels 27
      // to 30 accordingly.
      const double n[4] = {norm(cx, cy), norm(cx, cy - 1), norm(cx - 1, cy), norm(cx - 1, cy - 1)};
      const auto t = [&](double r, int j) { return std::min(clip, r * n[j]); };
      for (int o = 0; o < 18; ++o)
        for (int j = 0; j < 4; ++j) F[o * nb + cell] += 0.5 * t(R1[o * nb + cell], j);
      for (int o = 0; o < 9; ++o)
        for (int j = 0; j < 4; ++j) F[(18 + o) * nb + cell] += 0.5 * t(R2[o * nb + cell], j);
      for (int j = 0; j < 4; ++j) {
        double sum = 0;
        for (int o = 0; o < 18; ++o) sum += t(R1[o * nb + cell], j);
        F[(27 + j) * nb + cell] = 0.2357 * sum;
      }
    }
  return F;
}

// Planar fHOG of our code, owned.
std::vector<float> OurPlanar(const std::vector<float>& I, int h, int w, int d, int b, int* hb = nullptr,
                             int* wb = nullptr, bool crop = false) {
  int rows = 0, cols = 0, depth = 0;
  // FhogPlanes owns the block fhog returns; the vector made below copies it before H releases it.
  FhogPlanes H(fhog(I.data(), h, w, d, &rows, &cols, &depth, b, 9, 0.2f, crop));
  EXPECT_EQ(32, depth);
  if (hb) *hb = rows;
  if (wb) *wb = cols;
  return std::vector<float>(H.get(), H.get() + static_cast<size_t>(rows) * cols * depth);
}

// Value of channel k of cell (cx, cy) in a matrix-form result.
float At(const cv::Mat& f, int cy, int cx, int k) { return f.ptr<float>(cy)[cx * f.channels() + k]; }

}  // namespace

// ---- Table and blocks -------------------------------------------------------------------------

TEST(AcosTable, HoldsPiBelowTheRangeArcCosinesInsideAndZeroAbove) {
  const float* t = acosTable();
  // Just below pi, so that adding kPiF still gives less than 2 * kPiF: 6.2831845 against
  // 6.2831855. The range check on O in the gradient tests relies on it.
  const float highest = 3.1415918f;
  for (int i = kAcosTableFirst; i <= -10000; ++i) EXPECT_EQ(highest, t[i]) << i;
  EXPECT_EQ(std::acos(-9999 / 10000.0f), t[-9999]);
  EXPECT_EQ(std::acos(0.0f), t[0]);
  EXPECT_EQ(std::acos(0.5f), t[5000]);
  EXPECT_EQ(std::acos(9999 / 10000.0f), t[9999]);
  EXPECT_NEAR(0.01414, t[9999], 1e-5);
  for (int i = 10000; i <= kAcosTableLast; ++i) EXPECT_EQ(0.0f, t[i]) << i;
  for (int i = kAcosTableFirst + 1; i <= kAcosTableLast; ++i) ASSERT_LE(t[i], t[i - 1]) << i;
}

TEST(AcosTable, IsBuiltOnceWhenManyThreadsAskFirst) {
  std::vector<const float*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = acosTable(); });
  for (auto& t : threads) t.join();
  for (const float* p : seen) {
    EXPECT_EQ(seen[0], p);
    EXPECT_EQ(std::acos(0.25f), p[2500]);
  }
}

TEST(AlignedBlocks, AreAlignedWritableAndFreedThroughTheirSlot) {
  for (int alignment : {1, 2, 4, 8, 16, 64, 4096}) {
    for (size_t size : {0, 1, 3, 100}) {
      void* p = alMalloc(size, alignment);
      ASSERT_NE(nullptr, p);
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % alignment);
      std::memset(p, 0xAB, size);
      alFree(p);
    }
  }
  alFree(nullptr);
  EXPECT_THROW(alMalloc(16, 3), cv::Exception);
  EXPECT_THROW(alMalloc(16, 0), cv::Exception);
  AlignedFloats f = alignedFloats(5);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(f.get()) % 16);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(0.0f, f[i]);  // padded to whole groups of four
}

TEST(ChangeFormat, TurnsInterleavedElementsIntoPlanesAndBack) {
  const int rows = 3, cols = 5, channels = 4;
  std::vector<float> interleaved(rows * cols * channels);
  for (size_t i = 0; i < interleaved.size(); ++i) interleaved[i] = static_cast<float>(i);
  std::vector<float> planes(interleaved.size()), back(interleaved.size());
  change_format(planes.data(), interleaved.data(), rows, cols, channels);
  EXPECT_EQ(interleaved[(1 * cols + 2) * channels + 3], planes[2 * rows + 1 + 3 * rows * cols]);
  // The same function inverts itself when rows and channels trade places: the planes read as 4
  // rows of 5 columns with 3 interleaved values.
  change_format(back.data(), planes.data(), channels, cols, rows);
  EXPECT_EQ(interleaved, back);
}

// ---- Gradients --------------------------------------------------------------------------------

TEST(GradMag, MatchesTheReferenceMagnitudeAndTableOrientation) {
  const struct { int h, w, d; } cases[] = {{23, 17, 1}, {8, 9, 3}, {2, 2, 1}, {41, 6, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h << "x" << c.w << "x" << c.d);
    const cv::Mat img = RandomGrey(c.h, c.w * c.d, 100 + c.h).reshape(c.d);
    const std::vector<float> I = Planes(img, c.d == 1);
    std::vector<float> M(c.h * c.w), O(c.h * c.w);
    gradMag(I.data(), M.data(), O.data(), c.h, c.w, c.d, true);
    const RefGradient g = RefGrad(I, c.h, c.w, c.d);
    for (size_t i = 0; i < M.size(); ++i) {
      ASSERT_NEAR(g.M[i], M[i], 1e-5 * g.M[i]) << i;
      // Float rounding may take the neighbouring table entry.
      bool found = false;
      for (int k = -1; k <= 1 && !found; ++k) {
        const int idx = std::clamp(g.index[i] + k, kAcosTableFirst, kAcosTableLast);
        // Exact equality: O must be one of three table entries, with pi added or not, and nothing
        // in between.
        found = O[i] == acosTable()[idx] + (g.below[i] ? kPiF : 0.0f);
      }
      ASSERT_TRUE(found) << "pixel " << i << " O " << O[i];
      ASSERT_GE(O[i], 0.0f);
      ASSERT_LT(O[i], 2 * kPiF);
    }
  }
}

TEST(GradMag, TheStrongestChannelSuppliesTheGradientAndTiesKeepTheFirst) {
  const int h = 12, w = 10;
  const cv::Mat img = RandomGrey(h, w, 5);
  std::vector<float> one = Planes(img, true);
  std::vector<float> M1(h * w), O1(h * w), M(h * w), O(h * w);
  gradMag(one.data(), M1.data(), O1.data(), h, w, 1, true);

  // Second plane negated: same energy, opposite orientation; the first plane keeps the pixel.
  std::vector<float> tie(one);
  for (float v : one) tie.push_back(-v);
  gradMag(tie.data(), M.data(), O.data(), h, w, 2, true);
  EXPECT_EQ(M1, M);
  EXPECT_EQ(O1, O);

  // Second plane negated and doubled: it wins everywhere, turning every orientation by pi.
  std::vector<float> strong(one);
  for (float v : one) strong.push_back(-2 * v);
  gradMag(strong.data(), M.data(), O.data(), h, w, 2, true);
  for (size_t i = 0; i < M.size(); ++i) {
    EXPECT_NEAR(2 * M1[i], M[i], 1e-5 * M[i]);
    // Both sides are folded into one turn before comparing. The slack covers the coarse table near
    // a cosine of 1 or -1, where one index step is about 0.014 rad.
    EXPECT_NEAR(std::fmod(O1[i] + kPiF, 2 * kPiF), std::fmod(O[i], 2 * kPiF), 0.02) << i;
  }
}

TEST(GradMag, AUniformImageHasTinyMagnitudeAndOrientationHalfPi) {
  const int h = 9, w = 7;
  // A uniform image has zero energy everywhere, so M falls back to 1e-10 and the cosine to 0. Half
  // pi scales to 4.5, and adding a half gives bin 5.
  std::vector<float> I(h * w, 0.4f), M(h * w), O(h * w);
  gradMag(I.data(), M.data(), O.data(), h, w, 1, true);
  std::vector<int> O0(h * w), O1(h * w);
  std::vector<float> M0(h * w), M1(h * w);
  gradQuantize(O.data(), M.data(), O0.data(), O1.data(), M0.data(), M1.data(), 1, h * w, 1.0f, 18, true, false);
  for (int i = 0; i < h * w; ++i) {
    EXPECT_FALSE(std::isnan(M[i]));
    EXPECT_NEAR(1e-10, M[i], 1e-15);
    EXPECT_EQ(std::acos(0.0f), O[i]);
    EXPECT_EQ(5, O0[i]);  // bin 5 of 18
  }
  const cv::Mat f = fhog(cv::Mat(16, 16, CV_8UC1, cv::Scalar(200)));
  double lo, hi;
  cv::minMaxLoc(f.reshape(1), &lo, &hi);
  EXPECT_GE(lo, 0.0);
  EXPECT_LT(hi, 1e-4);
}

TEST(GradMag, AVerticalEdgePointsAlongXAndItsMirrorAlongMinusX) {
  const int h = 8, w = 8;
  cv::Mat edge(h, w, CV_8UC1, cv::Scalar(20));
  edge.colRange(4, 8).setTo(220);
  cv::Mat mirrored;
  cv::flip(edge, mirrored, 1);
  for (const bool mirror : {false, true}) {
    SCOPED_TRACE(mirror ? "mirrored" : "edge");
    const std::vector<float> I = Planes(mirror ? mirrored : edge, true);
    std::vector<float> M(h * w), O(h * w);
    gradMag(I.data(), M.data(), O.data(), h, w, 1, true);
    std::vector<int> O0(h * w), O1(h * w);
    std::vector<float> M0(h * w), M1(h * w);
    gradQuantize(O.data(), M.data(), O0.data(), O1.data(), M0.data(), M1.data(), 1, h * w, 1.0f, 18, true, false);
    // The step lies between columns 3 and 4, and the central difference reaches one column each
    // way, so just these two columns see it.
    for (int x : {3, 4}) {
      for (int y = 0; y < h; ++y) {
        const int i = x * h + y;
        EXPECT_NEAR(mirror ? kPiF : 0.0f, O[i], 0.015f);
        EXPECT_EQ(mirror ? 9 : 0, O0[i]);
        EXPECT_EQ(0, O0[i] % 9);  // contrast-insensitive bin 0 either way
      }
    }
  }
}

// ---- Histograms, normalisers, channels --------------------------------------------------------

TEST(GradQuantize, InterpolatedBinsShareTheMagnitudeBetweenNeighbours) {
  const float O[] = {0.0f, 0.2f, 6.2f, 3.0f, 1.0f};
  const float M[] = {1.0f, 2.0f, 4.0f, 8.0f, 16.0f};
  int O0[5], O1[5];
  float M0[5], M1[5];
  // Angle 0.2 scales to 0.573: of the magnitude 2 * 0.5 = 1, bin 0 keeps 0.427 and bin 1 gets
  // 0.573, at offsets 0 and 10. Angle 6.2 scales to 17.76, between bin 17 and bin 18, which wraps
  // to 0.
  gradQuantize(O, M, O0, O1, M0, M1, 10, 5, 0.5f, 18, true, true);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(0.5f * M[i], M0[i] + M1[i], 1e-5f) << i;
    EXPECT_EQ((O0[i] / 10 + 1) % 18, O1[i] / 10) << i;
    const float pos = O[i] * 18 / 6.2831855f;
    EXPECT_NEAR(pos - std::floor(pos), M1[i] / (0.5f * M[i]), 1e-4f) << i;
  }
  EXPECT_EQ(17 * 10, O0[2]);
  EXPECT_EQ(0, O1[2]);  // wraps round the circle
  gradQuantize(O, M, O0, O1, M0, M1, 10, 5, 0.5f, 18, true, false);
  EXPECT_EQ(0, O0[2]);  // 6.2 rounds to bin 18, which is bin 0
  EXPECT_EQ(10, O0[1]);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0.0f, M1[i]);
}

TEST(HogNormMatrix, TwoByTwoCellsShareOneNormaliser) {
  const cv::Mat img = RandomGrey(8, 8, 3);
  const std::vector<float> I = Planes(img, true);
  std::vector<float> M(64), O(64), H(18 * 4, 0.0f);
  gradMag(I.data(), M.data(), O.data(), 8, 8, 1, true);
  gradHist(M.data(), O.data(), H.data(), 8, 8, 4, 18, -1, true);
  FhogPlanes N(hogNormMatrix(H.data(), 18, 2, 2, 4));
  // Two by two cells hold a single block, so every normaliser read here is that block's, repeated.
  for (int i = 1; i < 9; ++i) EXPECT_EQ(N[0], N[i]) << i;
  EXPECT_GT(N[0], 0.0f);
  const cv::Mat f = fhog(img);
  ASSERT_EQ(2, f.rows);
  ASSERT_EQ(2, f.cols);
}

TEST(Fhog, RowsAndColumnsPastTheLastCellCountOnlyThroughTheGradient) {
  const cv::Mat base = RandomGrey(10, 10, 9);
  const cv::Mat f = fhog(base);
  ASSERT_EQ(2, f.rows);
  ASSERT_EQ(2, f.cols);
  const auto changed = [&](bool column, int at) {
    cv::Mat img = base.clone();
    (column ? img.col(at) : img.row(at)).setTo(255);
    (column ? img.col(at) : img.row(at)).row(0).setTo(0);
    return cv::norm(fhog(img), f, cv::NORM_INF) > 0;
  };
  EXPECT_FALSE(changed(true, 9));
  EXPECT_FALSE(changed(false, 9));
  EXPECT_TRUE(changed(true, 8));  // enters the gradient of column 7
  EXPECT_TRUE(changed(false, 8));
}

TEST(Fhog, MatrixFormHasACellGridOf32ChannelsAndAZeroLastChannel) {
  const struct { int h, w, b; } cases[] = {{104, 104, 4}, {16, 32, 4}, {37, 51, 4}, {30, 45, 6}};
  for (const auto& c : cases) {
    const cv::Mat f = fhog(RandomGrey(c.h, c.w, c.h * c.w), c.b);
    EXPECT_EQ(CV_32FC(32), f.type());
    EXPECT_EQ(c.h / c.b, f.rows);
    EXPECT_EQ(c.w / c.b, f.cols);
    for (int cy = 0; cy < f.rows; ++cy)
      for (int cx = 0; cx < f.cols; ++cx) ASSERT_EQ(0.0f, At(f, cy, cx, 31));
  }
}

TEST(Fhog, AStrongSingleOrientationReachesFourHalvesOfTheClip) {
  cv::Mat ramp(32, 32, CV_8UC1);
  // The largest value is 217, so nothing saturates. Each pixel has a horizontal gradient of 7 grey
  // levels, inner columns by 14 / 2 and border columns by an unhalved 7, so one orientation holds
  // all the energy. It exceeds the clip of 0.2 in all four blocks: 4 * 0.5 * 0.2 = 0.4.
  for (int x = 0; x < 32; ++x) ramp.col(x).setTo(7 * x);
  const cv::Mat f = fhog(ramp);
  for (int cy = 0; cy < f.rows; ++cy)
    for (int cx = 0; cx < f.cols; ++cx) {
      EXPECT_FLOAT_EQ(0.4f, At(f, cy, cx, 0));   // sensitive bin 0
      EXPECT_FLOAT_EQ(0.4f, At(f, cy, cx, 18));  // insensitive bin 0
      for (int k = 1; k < 18; ++k) EXPECT_EQ(0.0f, At(f, cy, cx, k)) << k;
    }
}

TEST(Fhog, MatchesThePlainReference) {
  const struct {
    int h, w, d, b;
  } cases[] = {{24, 24, 1, 4}, {37, 29, 1, 4}, {40, 33, 3, 4}, {31, 26, 1, 3}, {19, 44, 3, 5}, {8, 8, 1, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h << "x" << c.w << "x" << c.d << " cell " << c.b);
    // Images with an orientation within rounding of a bin edge are redrawn: there float and double
    // may honestly disagree on the bin.
    std::vector<float> I;
    RefGradient g;
    uint32_t seed = 1000;
    // At most 100 images are drawn, seeds 1000 to 1099; the assertion after the loop fails rather
    // than comparing an ambiguous one.
    do {
      I = Planes(RandomGrey(c.h, c.w * c.d, seed++).reshape(c.d), c.d == 1);
      g = RefGrad(I, c.h, c.w, c.d);
    } while (g.ambiguous && seed < 1100);
    ASSERT_FALSE(g.ambiguous);
    const std::vector<double> ref = RefFhog(g, c.h, c.w, c.b, 0.2);
    const std::vector<float> ours = OurPlanar(I, c.h, c.w, c.d, c.b);
    ASSERT_EQ(ref.size(), ours.size());
    // The tolerance is relative, but values under 0.01 are held to 1e-6 absolute, so zeros can be
    // compared.
    for (size_t i = 0; i < ref.size(); ++i)
      ASSERT_NEAR(ref[i], ours[i], kTolerance * std::max(std::abs(ref[i]), 1e-2)) << "value " << i;
  }
}

TEST(Fhog, MirroringSwapsOrientationBinsAcrossTheVerticalAxis) {
  // 90 and 270 degrees lie on bin edges, which round the same way on both sides of the mirror; so
  // no pixel may have a zero horizontal gradient.
  cv::Mat img = RandomGrey(24, 32, 77);
  const int w = img.cols;
  for (int y = 0; y < img.rows; ++y) {
    uchar* v = img.ptr<uchar>(y);
    // The forbidden values are the neighbours in the horizontal difference: two columns back, or
    // one at the borders. Going left to right, v[x - 2] is already final. Adding 37 wraps modulo
    // 256 and, being odd, visits all 256 values, so the loop always finds one that is allowed.
    for (int x = 1; x < w; ++x)
      while ((x >= 2 && v[x] == v[x - 2]) || ((x == 1 || x == w - 1) && v[x] == v[x - 1])) v[x] += 37;
  }
  cv::Mat mirrored;
  cv::flip(img, mirrored, 1);
  const cv::Mat f = fhog(img), g = fhog(mirrored);
  // Texture values per block: B0 <-> B2, B1 <-> B3.
  const int texture[4] = {29, 30, 27, 28};
  for (int cy = 0; cy < f.rows; ++cy)
    for (int cx = 0; cx < f.cols; ++cx) {
      const int mx = f.cols - 1 - cx;
      // Mirroring turns angle a into pi - a, so bin o becomes 9 - o, written as 27 - o to stay
      // positive: bin 2 goes to 7 and bin 0 to 9.
      for (int o = 0; o < 18; ++o) ASSERT_NEAR(At(f, cy, cx, o), At(g, cy, mx, (27 - o) % 18), 1e-5) << o;
      for (int o = 0; o < 9; ++o) ASSERT_NEAR(At(f, cy, cx, 18 + o), At(g, cy, mx, 18 + (9 - o) % 9), 1e-5) << o;
      for (int j = 0; j < 4; ++j) ASSERT_NEAR(At(f, cy, cx, 27 + j), At(g, cy, mx, texture[j]), 1e-5) << j;
    }
}

TEST(Fhog, TurningHalfWayRoundShiftsSensitiveBinsByNine) {
  // Both sides are multiples of 4, so the cell grid maps onto itself. Unlike in the mirror test,
  // pixels without a horizontal gradient do no harm: 90 degrees gives bin 5 and 270 gives 14,
  // still 9 apart.
  const cv::Mat img = RandomGrey(28, 20, 78);
  cv::Mat turned;
  cv::flip(img, turned, -1);
  const cv::Mat f = fhog(img), g = fhog(turned);
  const int texture[4] = {30, 29, 28, 27};  // B0 <-> B3, B1 <-> B2
  for (int cy = 0; cy < f.rows; ++cy)
    for (int cx = 0; cx < f.cols; ++cx) {
      const int tx = f.cols - 1 - cx, ty = f.rows - 1 - cy;
      for (int o = 0; o < 18; ++o) ASSERT_NEAR(At(f, cy, cx, o), At(g, ty, tx, (o + 9) % 18), 1e-5) << o;
      for (int o = 18; o < 27; ++o) ASSERT_NEAR(At(f, cy, cx, o), At(g, ty, tx, o), 1e-5) << o;
      for (int j = 0; j < 4; ++j) ASSERT_NEAR(At(f, cy, cx, 27 + j), At(g, ty, tx, texture[j]), 1e-5) << j;
    }
}

TEST(Fhog, CropDropsTheFirstCellsAndTheLastWhenLittleIsLeftOver) {
  // The first row and column of cells go in each case. The last goes when 0 or 1 pixels are left
  // over and stays with 2 or 3: 26 rows make 6 cells with 2 over, so 5 remain; 25 rows leave 1
  // over, so 4 remain.
  const struct { int h, w, rows, cols; } cases[] = {{24, 24, 4, 4}, {26, 27, 5, 5}, {25, 30, 4, 6}};
  for (const auto& c : cases) {
    const std::vector<float> I = Planes(RandomGrey(c.h, c.w, 4), true);
    int hb, wb, chb, cwb;
    const std::vector<float> full = OurPlanar(I, c.h, c.w, 1, 4, &hb, &wb);
    const std::vector<float> cropped = OurPlanar(I, c.h, c.w, 1, 4, &chb, &cwb, true);
    ASSERT_EQ(c.rows, chb) << c.h;
    ASSERT_EQ(c.cols, cwb) << c.w;
    // Cropped cell (y, x) must equal full cell (y + 1, x + 1) of the same plane exactly, so
    // cropping may not alter how the remaining cells are normalised.
    for (int k = 0; k < 32; ++k)
      for (int x = 0; x < cwb; ++x)
        for (int y = 0; y < chb; ++y) ASSERT_EQ(full[(k * wb + x + 1) * hb + y + 1], cropped[(k * cwb + x) * chb + y]);
  }
}

TEST(Fhog, RefusesInputsItCannotDescribe) {
  EXPECT_THROW(fhog(cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(0))), cv::Exception);
  EXPECT_THROW(fhog(cv::Mat(16, 16, CV_32FC1, cv::Scalar::all(0))), cv::Exception);
  EXPECT_THROW(fhog(cv::Mat()), cv::Exception);
  EXPECT_THROW(fhog(cv::Mat(7, 16, CV_8UC1, cv::Scalar::all(0))), cv::Exception);  // one cell row
  EXPECT_THROW(fhog(cv::Mat(16, 16, CV_8UC1, cv::Scalar::all(0)), 0), cv::Exception);
  float px[4] = {0, 1, 2, 3};
  float M[4], O[4];
  EXPECT_THROW(gradMag(px, M, O, 1, 4, 1, true), cv::Exception);
  EXPECT_THROW(gradHist(px, px, M, 2, 2, 1, 1, 0, true), cv::Exception);
}

// ---- Vector and scalar forms ------------------------------------------------------------------

TEST(FhogForms, VectorAndScalarGiveTheSameBitsOnOddSizesAndUnalignedPlanes) {
  if (!sse::vectorAvailable()) GTEST_SKIP() << "no vector unit compiled in";
  FormGuard guard;
  const struct {
    int h, w, d, b;
  } cases[] = {{37, 29, 1, 4}, {9, 13, 3, 4}, {33, 41, 3, 3}, {104, 104, 1, 4}, {18, 11, 1, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h << "x" << c.w << "x" << c.d);
    const std::vector<float> planes = Planes(RandomGrey(c.h, c.w * c.d, c.h + c.w).reshape(c.d), c.d == 1);
    const size_t n = static_cast<size_t>(c.h) * c.w;
    // One float in from an aligned block: nothing is 16-byte aligned.
    AlignedFloats block = alignedFloats(planes.size() + 1 + 6 * n + 6);
    float* I = block.get() + 1;
    std::copy(planes.begin(), planes.end(), I);
    float* M[2] = {I + planes.size() + 1, I + planes.size() + 1 + n + 1};
    float* O[2] = {M[1] + n + 1, M[1] + 2 * n + 2};
    std::vector<float> H[2], P[2];
    std::vector<int> Q0[2], Q1[2];
    std::vector<float> W0[2], W1[2];
    for (int f = 0; f < 2; ++f) {
      sse::setForm(f == 0 ? sse::Form::kVector : sse::Form::kScalar);
      gradMag(I, M[f], O[f], c.h, c.w, c.d, true);
      H[f].assign(18 * (c.h / c.b) * (c.w / c.b), 0.0f);
      gradHist(M[f], O[f], H[f].data(), c.h, c.w, c.b, 18, -1, true);
      Q0[f].resize(n), Q1[f].resize(n), W0[f].resize(n), W1[f].resize(n);
      // Starting one float in shifts the alignment once more and leaves n - 1 pixels; the last
      // element of each result stays at the zero from resize in both forms.
      gradQuantize(O[f] + 1, M[f] + 1, Q0[f].data(), Q1[f].data(), W0[f].data(), W1[f].data(), 7, n - 1, 0.3f, 18, true,
                   true);
      P[f] = OurPlanar(std::vector<float>(I, I + planes.size()), c.h, c.w, c.d, c.b);
    }
    EXPECT_EQ(0, std::memcmp(M[0], M[1], n * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(O[0], O[1], n * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(H[0].data(), H[1].data(), H[0].size() * sizeof(float)));
    EXPECT_EQ(Q0[0], Q0[1]);
    EXPECT_EQ(Q1[0], Q1[1]);
    EXPECT_EQ(0, std::memcmp(W0[0].data(), W0[1].data(), W0[0].size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(W1[0].data(), W1[1].data(), W1[0].size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(P[0].data(), P[1].data(), P[0].size() * sizeof(float)));
  }
}

TEST(FhogForms, NonFiniteInputStaysInsideTheTable) {
  FormGuard guard;
  const int h = 6, w = 5;
  std::vector<float> I(h * w, 0.5f);
  I[7] = std::numeric_limits<float>::quiet_NaN();
  I[12] = std::numeric_limits<float>::infinity();
  I[20] = -std::numeric_limits<float>::infinity();
  // No skip is needed without a vector unit, as the kernels then run the scalar form for either
  // setting.
  for (const sse::Form f : {sse::Form::kVector, sse::Form::kScalar}) {
    sse::setForm(f);
    std::vector<float> M(h * w), O(h * w), H(18, 0.0f);  // one cell, no spare floats
    gradMag(I.data(), M.data(), O.data(), h, w, 1, true);
    // The kernel takes max before min, which sends a NaN cosine to the lowest index. Either
    // comparison here is false for a NaN, so the check also proves that O is a number.
    for (float o : O) EXPECT_TRUE(o >= 0.0f && o < 2 * kPiF) << o;
    // H has exactly 18 floats for one 4x4 cell, so a bin outside 0 to 17 would write past it; the
    // values themselves are not checked.
    gradHist(M.data(), O.data(), H.data(), h, w, 4, 18, -1, true);
  }
}

// The planar result through the calling thread's buffers, copied out.
std::vector<float> ThreadPlanar(const float* I, int h, int w, int d, int b, bool crop) {
  int rows = 0, cols = 0, depth = 0;
  // Unlike fhog's result, this pointer is not owned here; the copy lets the caller make another
  // call on the same thread before comparing.
  const float* H = fhogThreadPlanes(I, h, w, d, &rows, &cols, &depth, b, 9, 0.2f, crop);
  return std::vector<float>(H, H + static_cast<size_t>(rows) * cols * depth);
}

TEST(FhogForms, RandomSizesAndAlignmentsGiveTheSameBitsInBothFormsAndThroughReusedBuffers) {
  FormGuard guard;
  std::mt19937 rng(41);
  std::uniform_int_distribution<int> side(8, 140), offset(0, 3), depth(0, 1), cell(3, 6);
  // Sizes up and down in turn, so every buffer of the thread is grown and then reused with what a
  // larger patch left in it.
  for (int k = 0; k < 40; ++k) {
    const int h = side(rng), w = side(rng), d = depth(rng) ? 3 : 1, b = cell(rng), at = offset(rng);
    // One cell row is refused by fhog, so grids under two cells either way are skipped.
    if (h / b < 2 || w / b < 2) continue;
    const bool crop = k % 4 == 3;
    SCOPED_TRACE(testing::Message() << h << "x" << w << "x" << d << " cell " << b << " offset " << at);
    const std::vector<float> planes = Planes(RandomGrey(h, w * d, 7 * k + 1).reshape(d), d == 1);
    AlignedFloats block = alignedFloats(planes.size() + at);
    float* I = block.get() + at;
    std::copy(planes.begin(), planes.end(), I);
    std::vector<float> byForm[2];
    for (int f = 0; f < 2; ++f) {
      if (f == 0 && !sse::vectorAvailable()) continue;
      sse::setForm(f == 0 ? sse::Form::kVector : sse::Form::kScalar);
      byForm[f] = ThreadPlanar(I, h, w, d, b, crop);
      // The allocating form gives the same values as the reused buffers.
      int rows = 0, cols = 0, channels = 0;
      FhogPlanes fresh(fhog(I, h, w, d, &rows, &cols, &channels, b, 9, 0.2f, crop));
      ASSERT_EQ(byForm[f].size(), static_cast<size_t>(rows) * cols * channels);
      EXPECT_EQ(0, std::memcmp(byForm[f].data(), fresh.get(), byForm[f].size() * sizeof(float)));
    }
    if (sse::vectorAvailable()) {
      ASSERT_EQ(byForm[0].size(), byForm[1].size());
      EXPECT_EQ(0, std::memcmp(byForm[0].data(), byForm[1].data(), byForm[0].size() * sizeof(float)));
    }
    // A thread with buffers of its own gives the same.
    std::vector<float> other;
    // The form left selected is the scalar one, so the result is compared with byForm[1]. Joining
    // at once keeps the captured locals alive for the thread.
    std::thread([&] { other = ThreadPlanar(I, h, w, d, b, crop); }).join();
    EXPECT_EQ(other, byForm[1]);
  }
}
