// The gradient kernels in the vector form against the scalar form, on random planes of random sizes
// at every alignment: the same bits. Uses nothing of OpenCV beyond what fhog_gradient.cpp needs, so
// it also builds for another processor against testing/fhog_gradient_needs.cpp (scripts/check-fhog-arm).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "FDSSTTracker/fhog.hpp"
#include "FDSSTTracker/sse.hpp"

namespace {

// The form is one setting for the whole process, so each test that switches it holds a guard. The
// destructor also runs when an ASSERT leaves the test early, which keeps later tests on the form
// they expect.
struct FormGuard {
  sse::Form saved = sse::form();
  ~FormGuard() { sse::setForm(saved); }
};

constexpr sse::Form kForms[2] = {sse::Form::kVector, sse::Form::kScalar};

// count floats starting `offset` floats past a 16-byte boundary, filled with NaN so a value the
// kernel fails to write shows up.
struct Plane {
  // The vector's storage need not begin on a 16-byte boundary, so up to 3 floats are skipped
  // before offset is added. Storage one float past a boundary with offset 2 gives a skip of 3 and
  // data at block + 5. The 4 spare floats leave at least one guard float after the plane. block
  // has to stay declared before data, which is computed from it.
  Plane(size_t count, int offset)
      : block(count + offset + 4, std::numeric_limits<float>::quiet_NaN()),
        data(block.data() + (4 - reinterpret_cast<uintptr_t>(block.data()) / sizeof(float) % 4) % 4 + offset) {}
  // data points into this object's own block, so a copy would keep pointing at the source's
  // storage.
  Plane(const Plane&) = delete;
  // True when nothing was written before data or after its first n floats.
  bool UntouchedOutside(size_t n) const {
    const float* end = data + n;
    for (const float* p = block.data(); p < block.data() + block.size(); ++p)
      if ((p < data || p >= end) && !std::isnan(*p)) return false;
    return true;
  }
  Plane& operator=(const Plane&) = delete;
  std::vector<float> block;
  float* data;
};

// Bytes rather than ==, because a NaN never equals itself and 0.0f equals -0.0f. Zero bytes
// succeed before memcmp, as an empty vector's data() may be null.
bool SameBits(const void* a, const void* b, size_t bytes) { return bytes == 0 || std::memcmp(a, b, bytes) == 0; }

// Pixel values of the kinds the trackers pass (v / 255 and raw bytes), smooth or noisy, or wide
// random values, with a few non-finite ones.
std::vector<float> RandomPixels(std::mt19937& rng, size_t n, int kind) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> wide(-1e3f, 1e3f);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0:
        v[i] = static_cast<float>(byte(rng) / 255.0);
        break;
      case 1:
        // Every seventh value spans the whole byte range; the others lie in 100 to 131, since 255
        // / 8 is 31.
        v[i] = static_cast<float>(i % 7 == 0 ? byte(rng) : byte(rng) / 8 + 100);
        break;
      default:
        v[i] = wide(rng);
    }
  }
  // More than 8 values keep the two positions apart: n = 9 puts infinity at 3 and NaN at 4.
  if (kind == 2 && n > 8) {
    v[n / 3] = std::numeric_limits<float>::infinity();
    v[n / 2] = std::numeric_limits<float>::quiet_NaN();
  }
  return v;
}

}  // namespace

TEST(FhogKernelForms, GradMagGivesTheSameBitsInBothForms) {
  if (!sse::vectorAvailable()) GTEST_SKIP() << "no vector unit compiled in";
  FormGuard guard;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> rows(2, 70), cols(2, 40), depth(1, 3), offset(0, 3), kind(0, 2);
  for (int k = 0; k < 150; ++k) {
    const int h = rows(rng), w = cols(rng), d = depth(rng), in = offset(rng), out = offset(rng), what = kind(rng);
    const bool full = k % 5 != 4;
    SCOPED_TRACE(testing::Message() << h << "x" << w << "x" << d << " offsets " << in << "," << out << " kind " << what
                                    << (full ? " full" : " half"));
    const size_t n = static_cast<size_t>(h) * w;
    const std::vector<float> pixels = RandomPixels(rng, n * d, what);
    Plane I(n * d, in);
    std::copy(pixels.begin(), pixels.end(), I.data);
    // M and O get different alignments, as out never equals 3 - out; out = 1 places O at offset 2.
    Plane M[2] = {Plane(n, out), Plane(n, out)}, O[2] = {Plane(n, 3 - out), Plane(n, 3 - out)};
    for (int f = 0; f < 2; ++f) {
      sse::setForm(kForms[f]);
      gradMag(I.data, M[f].data, O[f].data, h, w, d, full);
    }
    ASSERT_TRUE(SameBits(M[0].data, M[1].data, n * sizeof(float)));
    ASSERT_TRUE(SameBits(O[0].data, O[1].data, n * sizeof(float)));
    for (const Plane* p : {&M[0], &M[1], &O[0], &O[1]}) ASSERT_TRUE(p->UntouchedOutside(n));
  }
}

TEST(FhogKernelForms, GradQuantizeGivesTheSameBitsInBothForms) {
  if (!sse::vectorAvailable()) GTEST_SKIP() << "no vector unit compiled in";
  FormGuard guard;
  std::mt19937 rng(6);
  // Counts from 0 to 45 reach the empty call and the padded tail of 1 to 3 pixels.
  std::uniform_int_distribution<int> count(0, 45), offset(0, 3), cells(1, 400);
  // Angles run below 0 and past a full turn to exercise the wrap to bin 0: with 18 bins per turn
  // and interpolation, -1.0 scales to -2.86, truncates to -2 and becomes 0.
  std::uniform_real_distribution<float> angle(-1.0f, 7.5f), magnitude(0.0f, 50.0f), norm(0.01f, 2.0f);
  for (int k = 0; k < 200; ++k) {
    const int n = count(rng), at = offset(rng), nb = cells(rng), nOrients = k % 2 ? 18 : 9;
    const bool full = k % 3 != 0, interpolate = k % 4 < 2;
    const float scale = norm(rng);
    SCOPED_TRACE(testing::Message() << n << " pixels, offset " << at << ", " << nOrients << " orientations"
                                    << (interpolate ? " interpolated" : ""));
    Plane O(n, at), M(n, 3 - at);
    for (int i = 0; i < n; ++i) {
      O.data[i] = i == 3 ? std::numeric_limits<float>::quiet_NaN() : angle(rng);
      M.data[i] = magnitude(rng);
    }
    std::vector<int> O0[2], O1[2];
    std::vector<float> M0[2], M1[2];
    for (int f = 0; f < 2; ++f) {
      sse::setForm(kForms[f]);
      // No bin offset is negative, so a -7 left by one form only fails the comparison.
      O0[f].assign(n, -7), O1[f].assign(n, -7), M0[f].assign(n, -7.0f), M1[f].assign(n, -7.0f);
      gradQuantize(O.data, M.data, O0[f].data(), O1[f].data(), M0[f].data(), M1[f].data(), nb, n, scale, nOrients, full,
                   interpolate);
    }
    EXPECT_EQ(O0[0], O0[1]);
    EXPECT_EQ(O1[0], O1[1]);
    EXPECT_TRUE(SameBits(M0[0].data(), M0[1].data(), n * sizeof(float)));
    EXPECT_TRUE(SameBits(M1[0].data(), M1[1].data(), n * sizeof(float)));
  }
}

TEST(FhogKernelForms, GradHistGivesTheSameBitsInBothForms) {
  if (!sse::vectorAvailable()) GTEST_SKIP() << "no vector unit compiled in";
  FormGuard guard;
  std::mt19937 rng(8);
  std::uniform_int_distribution<int> rows(1, 60), cols(1, 60), cell(1, 7), offset(0, 3);
  std::uniform_real_distribution<float> angle(0.0f, 6.2831f), magnitude(1e-10f, 3.0f);
  for (int k = 0; k < 150; ++k) {
    const int h = rows(rng), w = cols(rng), b = cell(rng), at = offset(rng), nOrients = k % 2 ? 18 : 9;
    SCOPED_TRACE(testing::Message() << h << "x" << w << " cell " << b << " offset " << at);
    const size_t n = static_cast<size_t>(h) * w;
    Plane M(n, at), O(n, 3 - at);
    for (size_t i = 0; i < n; ++i) M.data[i] = magnitude(rng), O.data[i] = angle(rng);
    // Exactly the planes, no spare floats after them.
    const size_t cells = static_cast<size_t>(h / b) * (w / b) * nOrients;
    std::vector<float> H[2];
    for (int f = 0; f < 2; ++f) {
      sse::setForm(kForms[f]);
      // gradHist adds to H, so each form starts from zeros. It also refuses a null H, hence one
      // float even when the image is smaller than a cell. With no spare floats, addPair must drop
      // to two single additions near the end: 36 floats and at = 34 leave no room for four lanes.
      H[f].assign(std::max<size_t>(cells, 1), 0.0f);
      gradHist(M.data, O.data, H[f].data(), h, w, b, nOrients, -1, true);
    }
    ASSERT_TRUE(SameBits(H[0].data(), H[1].data(), cells * sizeof(float)));
  }
}
