// Gradients, orientation bins and cell histograms: the per-pixel part of fHOG, written once over the
// lane form of sse.hpp and run in the form selected at run time.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "FDSSTTracker/fhog.hpp"
#include "FDSSTTracker/sse.hpp"

namespace {

constexpr float kPiF = 3.14159274f;
constexpr float kTwoPiF = 6.2831855f;
// Smallest reciprocal gradient magnitude: keeps M at 1e-10 or more where the gradient vanishes.
constexpr float kMaxRsqrt = 1e10f;
constexpr float kAcosScale = 10000.0f;

// Runs a kernel in the form selected for the process.
template <template <class> class Kernel, class... Args>
void dispatch(Args&&... args) {
  if (sse::vectorAvailable() && sse::form() == sse::Form::kVector) {
    Kernel<sse::Vector>::run(std::forward<Args>(args)...);
    return;
  }
  Kernel<sse::Scalar>::run(std::forward<Args>(args)...);
}

// Gradient column buffers: padded to whole groups of four rows, with four guard floats on each side
// so the neighbour loads of the first and last group stay inside.
constexpr int kGuard = 4;

template <class V>
struct GradMag {
  using F = typename V::F;

  static void run(const float* I, float* M, float* O, int h, int w, int d, bool full) {
    const int h4 = (h + 3) & ~3;
    const size_t stride = static_cast<size_t>(h4) + 2 * kGuard;
    float* const left = fhogScratch(FhogScratch::kGradColumns, stride * 9) + kGuard;
    float* const centre = left + stride;
    float* const right = centre + stride;
    float* const gyc = right + stride;
    float* const gx = gyc + stride;
    float* const gy = gx + stride;
    float* const q = gy + stride;
    float* const mc = q + stride;
    float* const oc = mc + stride;
    const float* const table = acosTable();
    const size_t plane = static_cast<size_t>(h) * w;
    const size_t colBytes = sizeof(float) * h;

    const F half = V::set(0.5f);
    const F one = V::set(1.0f);
    const F two = V::set(2.0f);
    const F three = V::set(3.0f);
    const F maxRsqrt = V::set(kMaxRsqrt);
    const F zero = V::set(0.0f);
    const F acosScale = V::set(kAcosScale);
    const F signBit = V::set(-0.0f);
    const F lowest = V::set(static_cast<float>(kAcosTableFirst));
    const F highest = V::set(static_cast<float>(kAcosTableLast));
    const F pi = V::set(full ? kPiF : 0.0f);

    for (int x = 0; x < w; ++x) {
      const int xl = x > 0 ? x - 1 : x;
      const int xr = x < w - 1 ? x + 1 : x;
      // One-sided differences at the first and last column are not halved.
      const F xScale = V::set(x == 0 || x == w - 1 ? 1.0f : 0.5f);
      for (int c = 0; c < d; ++c) {
        const float* src = I + c * plane;
        std::memcpy(left, src + static_cast<size_t>(xl) * h, colBytes);
        std::memcpy(centre, src + static_cast<size_t>(x) * h, colBytes);
        std::memcpy(right, src + static_cast<size_t>(xr) * h, colBytes);
        for (int y = 0; y < h4; y += 4)
          V::store(gyc + y, V::mul(V::sub(V::loadu(centre + y + 1), V::loadu(centre + y - 1)), half));
        gyc[0] = centre[1] - centre[0];
        gyc[h - 1] = centre[h - 1] - centre[h - 2];
        for (int y = 0; y < h4; y += 4) {
          const F gxv = V::mul(V::sub(V::load(right + y), V::load(left + y)), xScale);
          const F gyv = V::load(gyc + y);
          const F qv = V::add(V::mul(gxv, gxv), V::mul(gyv, gyv));
          if (c == 0) {
            V::store(gx + y, gxv);
            V::store(gy + y, gyv);
            V::store(q + y, qv);
          } else {
            // A later channel wins only with strictly more energy.
            const F wins = V::cmpgt(qv, V::load(q + y));
            V::store(gx + y, sse::select<V>(wins, gxv, V::load(gx + y)));
            V::store(gy + y, sse::select<V>(wins, gyv, V::load(gy + y)));
            V::store(q + y, sse::select<V>(wins, qv, V::load(q + y)));
          }
        }
      }
      for (int y = 0; y < h4; y += 4) {
        const F gxv = V::load(gx + y);
        const F gyv = V::load(gy + y);
        const F qv = V::load(q + y);
        // Zero energy (uniform areas, replicated borders) is taken out before the reciprocal square
        // root, whose infinity would turn the Newton step's 0 x infinity into NaN.
        const F some = V::cmpgt(qv, zero);
        const F qs = sse::select<V>(some, qv, one);
        F r = V::rsqrt(qs);
        r = V::mul(V::mul(r, V::sub(three, V::mul(qs, V::mul(r, r)))), half);
        const F s = sse::select<V>(some, V::min(r, maxRsqrt), maxRsqrt);
        F m = V::rcp(s);
        m = V::mul(m, V::sub(two, V::mul(s, m)));
        // Cosine x 10000 as a table index; below the x axis the angle is pi + acos(-cos).
        const F below = V::cmplt(gyv, zero);
        F u = V::mul(V::mul(gxv, s), acosScale);
        u = V::bitXor(u, V::bitAnd(below, signBit));
        // max then min: a NaN becomes the lowest index, so no lane ever leaves the table.
        u = V::min(V::max(u, lowest), highest);
        F o = V::lookup(table, V::cvtt(u));
        o = V::add(o, V::bitAnd(below, pi));
        V::store(mc + y, m);
        V::store(oc + y, o);
      }
      std::memcpy(M + static_cast<size_t>(x) * h, mc, colBytes);
      std::memcpy(O + static_cast<size_t>(x) * h, oc, colBytes);
    }
  }
};

template <class V>
struct GradQuantize {
  using F = typename V::F;
  using I = typename V::I;

  static void run(const float* O, const float* M, int* O0, int* O1, float* M0, float* M1, int nb, int n, float norm,
                  int nOrients, bool full, bool interpolate) {
    const float oMult = static_cast<float>(nOrients) / (full ? kTwoPiF : kPiF);
    const Consts k{V::set(oMult), V::set(norm), V::set(0.5f), V::set(-0.5f), V::set(static_cast<float>(nOrients)),
                   V::seti(nb),   V::seti(1)};
    int i = 0;
    for (; i + 4 <= n; i += 4) quad(k, interpolate, V::loadu(O + i), V::loadu(M + i), O0 + i, O1 + i, M0 + i, M1 + i);
    if (i < n) {
      // The last few pixels go through a padded group, so they get the same arithmetic.
      float o[4] = {}, m[4] = {}, m0[4], m1[4];
      int32_t o0[4], o1[4];
      const int rest = n - i;
      std::copy(O + i, O + n, o);
      std::copy(M + i, M + n, m);
      quad(k, interpolate, V::loadu(o), V::loadu(m), o0, o1, m0, m1);
      std::copy(o0, o0 + rest, O0 + i);
      std::copy(o1, o1 + rest, O1 + i);
      std::copy(m0, m0 + rest, M0 + i);
      std::copy(m1, m1 + rest, M1 + i);
    }
  }

 private:
  struct Consts {
    F mult, norm, half, minusHalf, count;
    I nb, one;
  };

  // Bins outside [0, nOrients) (the wrap of a full turn, and anything a NaN gives) become bin 0.
  static I wrapBin(const Consts& k, I bin) {
    const F b = V::cvt(bin);
    const F inside = V::bitAnd(V::cmpgt(b, k.minusHalf), V::cmplt(b, k.count));
    return V::asInt(V::bitAnd(inside, V::asFloat(bin)));
  }

  static void quad(const Consts& k, bool interpolate, F o, F m, int32_t* O0, int32_t* O1, float* M0, float* M1) {
    const F mag = V::mul(m, k.norm);
    if (!interpolate) {
      const I bin = wrapBin(k, V::cvtt(V::add(V::mul(o, k.mult), k.half)));
      V::storeui(O0, V::muli(bin, k.nb));
      V::storeu(M0, mag);
      V::storeui(O1, V::seti(0));
      V::storeu(M1, V::set(0.0f));
      return;
    }
    const F pos = V::mul(o, k.mult);
    const I raw = V::cvtt(pos);
    const F frac = V::sub(pos, V::cvt(raw));
    const I bin0 = wrapBin(k, raw);
    const I bin1 = wrapBin(k, V::addi(bin0, k.one));
    const F upper = V::mul(frac, mag);
    V::storeui(O0, V::muli(bin0, k.nb));
    V::storeui(O1, V::muli(bin1, k.nb));
    V::storeu(M0, V::sub(mag, upper));
    V::storeu(M1, upper);
  }
};

// Where a pixel's row lies among the cell rows.
enum class RowPhase : uint8_t { kFirst, kMiddle, kLast };
struct RowCell {
  RowPhase phase;
  int y0;
  float yd;
};

template <class V>
struct GradHist {
  static void run(const float* M, const float* O, float* H, int h, int w, int bin, int nOrients, bool full) {
    const int hb = h / bin;
    const int wb = w / bin;
    const int nb = hb * wb;
    if (nb == 0) return;
    const int rows = hb * bin;
    const int cols = wb * bin;
    const size_t total = static_cast<size_t>(nb) * nOrients;
    const float step = 1.0f / static_cast<float>(bin);
    const float start = 0.5f / static_cast<float>(bin) - 0.5f;
    const float norm = 1.0f / static_cast<float>(bin) / static_cast<float>(bin);

    // Cell coordinate of each counted row: the same for every column.
    static_assert(sizeof(RowCell) % sizeof(float) == 0 && alignof(RowCell) <= 16);
    RowCell* const rowCells = reinterpret_cast<RowCell*>(
        fhogScratch(FhogScratch::kHistRowCells, static_cast<size_t>(rows) * (sizeof(RowCell) / sizeof(float))));
    float yb = start;
    for (int y = 0; y < rows; ++y, yb += step) {
      RowCell& r = rowCells[y];
      if (y < bin / 2) {
        r = {RowPhase::kFirst, -1, yb + 1.0f};
        continue;
      }
      const int y0 = std::min(static_cast<int>(yb), hb - 1);
      r = {y0 >= hb - 1 ? RowPhase::kLast : RowPhase::kMiddle, y0, yb - static_cast<float>(y0)};
    }

    float* const mags = fhogScratch(FhogScratch::kHistMags, rows);
    float* const mags1 = fhogScratch(FhogScratch::kHistMags1, rows);
    static_assert(sizeof(int) == sizeof(float));
    int* const bins = reinterpret_cast<int*>(fhogScratch(FhogScratch::kHistBins, rows));
    int* const bins1 = reinterpret_cast<int*>(fhogScratch(FhogScratch::kHistBins1, rows));
    float xb = start;
    for (int x = 0; x < cols; ++x, xb += step) {
      const bool hasLeft = xb >= 0.0f;
      const int x0 = hasLeft ? std::min(static_cast<int>(xb), wb - 1) : -1;
      const bool hasRight = x0 < wb - 1;
      const float xd = xb - static_cast<float>(x0);
      GradQuantize<V>::run(O + static_cast<size_t>(x) * h, M + static_cast<size_t>(x) * h, bins, bins1, mags, mags1, nb,
                           rows, norm, nOrients, full, false);
      const size_t colLeft = static_cast<size_t>(x0) * hb;  // meaningful only with hasLeft
      const size_t colRight = static_cast<size_t>(x0 + 1) * hb;
      for (int y = 0; y < rows; ++y) {
        const RowCell& r = rowCells[y];
        const float m = mags[y];
        const size_t o = static_cast<size_t>(bins[y]);
        const float yd = r.yd;
        const float xyd = xd * yd;
        switch (r.phase) {
          case RowPhase::kFirst:  // only cell row 0 receives
            if (hasLeft) H[o + colLeft] += (yd - xyd) * m;
            if (hasRight) H[o + colRight] += xyd * m;
            break;
          case RowPhase::kLast:  // only cell row hb - 1 receives
            if (hasLeft) H[o + colLeft + hb - 1] += (1.0f - xd - yd + xyd) * m;
            if (hasRight) H[o + colRight + hb - 1] += (xd - xyd) * m;
            break;
          case RowPhase::kMiddle: {
            const float w00 = 1.0f - xd - yd + xyd;
            const float w01 = yd - xyd;
            const float w10 = xd - xyd;
            if (hasLeft) addPair(H, total, o + colLeft + r.y0, w00 * m, w01 * m);
            if (hasRight) addPair(H, total, o + colRight + r.y0, w10 * m, xyd * m);
            break;
          }
        }
      }
    }

    // The outer cells have fewer neighbours to receive from.
    const float edge = 8.0f / 7.0f;
    for (int k = 0; k < nOrients; ++k) {
      float* p = H + static_cast<size_t>(k) * nb;
      for (int cx = 0; cx < wb; ++cx) {
        p[static_cast<size_t>(cx) * hb] *= edge;
        p[static_cast<size_t>(cx) * hb + hb - 1] *= edge;
      }
      for (int cy = 0; cy < hb; ++cy) {
        p[cy] *= edge;
        p[static_cast<size_t>(wb - 1) * hb + cy] *= edge;
      }
    }
  }

 private:
  // Adds a and b to two neighbouring cells of one column. Four lanes at a time, adding 0 to the two
  // floats that follow, except at the very end of the planes, where those floats do not exist.
  static void addPair(float* H, size_t total, size_t at, float a, float b) {
    if (at + 4 <= total) {
      V::storeu(H + at, V::add(V::loadu(H + at), V::set(a, b, 0.0f, 0.0f)));
    } else {
      H[at] += a;
      H[at + 1] += b;
    }
  }
};

// Plane sizes must stay addressable with int cell offsets and size_t element counts.
void checkPlanes(int h, int w, int planes) {
  CV_Assert(h > 0 && w > 0 && planes > 0);
  CV_Assert(static_cast<double>(h) * w * planes < static_cast<double>(INT32_MAX));
}

}  // namespace

void gradMag(const float* I, float* M, float* O, int h, int w, int d, bool full) {
  CV_Assert(I != nullptr && M != nullptr && O != nullptr);
  CV_Assert(h >= 2 && w >= 2 && d >= 1);
  checkPlanes(h, w, d);
  dispatch<GradMag>(I, M, O, h, w, d, full);
}

void gradQuantize(const float* O, const float* M, int* O0, int* O1, float* M0, float* M1, int nb, int n, float norm,
                  int nOrients, bool full, bool interpolate) {
  CV_Assert(n >= 0 && nb >= 0 && nOrients >= 1);
  if (n == 0) return;
  CV_Assert(O != nullptr && M != nullptr && O0 != nullptr && O1 != nullptr && M0 != nullptr && M1 != nullptr);
  CV_Assert(static_cast<double>(nb) * nOrients < static_cast<double>(INT32_MAX));
  dispatch<GradQuantize>(O, M, O0, O1, M0, M1, nb, n, norm, nOrients, full, interpolate);
}

void gradHist(const float* M, const float* O, float* H, int h, int w, int bin, int nOrients, int softBin, bool full) {
  CV_Assert(M != nullptr && O != nullptr && H != nullptr);
  CV_Assert(bin >= 1 && nOrients >= 1);
  // Only hard orientation bins with spatial interpolation are built.
  CV_Assert(softBin == -1);
  checkPlanes(h, w, nOrients);
  dispatch<GradHist>(M, O, H, h, w, bin, nOrients, full);
}
