/*
 * Measures focus over a grid of zones on one luma plane. MeasureAf clips the grid to the picture,
 * lifts the 8-bit luma to 14 bits through the gamma table and shrinks it if asked. One raster pass
 * then runs three filters at once: H1 and H2 start afresh on each line, while V keeps its history
 * per column. What passes the coring threshold is added up per zone in Sums and rounded into the
 * output block at the end. Filter history lives in State, apart from the coefficients in Band, so
 * one Band serves all lines or columns.
 */
#include "isp_af.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace mediasdk::isp {
namespace {

constexpr int kLumaMax14 = (1 << 14) - 1;  // the statistics work on 14-bit samples
// The table spans 32 segments of 512, that is 0 to 16384, so the largest sample, 16383, still
// falls inside the last segment.
constexpr int kGammaStep = 512;            // input spacing of the gamma table's 33 points
constexpr double kCoefOne = 1 << 14;       // fixed-point one of the filter coefficients
constexpr int kMaxScaleFactor = 3;

struct Section {
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double dcGain = 0;  // output per unit of a constant input
};

struct State {
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

// Two sections in a row, or (without a reference) the difference of neighbours.
struct Band {
  bool iir = false;
  Section s[2];
};

// Each section takes five coefficients in the order b0, b1, b2, a1, a2, where 16384 stands for
// 1.0. A null reference leaves iir false, which selects the neighbour difference.
Band BandOf(const AF_IIR_REF_T* ref) {
  Band b;
  if (ref == nullptr) return b;
  b.iir = true;
  for (int k = 0; k < 2; ++k) {
    const AX_S32* c = &ref->IirCoefList[5 * k];
    Section& s = b.s[k];
    s.b0 = c[0] / kCoefOne;
    s.b1 = c[1] / kCoefOne;
    s.b2 = c[2] / kCoefOne;
    s.a1 = c[3] / kCoefOne;
    s.a2 = c[4] / kCoefOne;
    const double den = 1 - s.a1 - s.a2;
    // A constant input x settles where y = (b0 + b1 + b2) x + (a1 + a2) y. If a1 + a2 is
    // practically 1 there is no such finite value, and 0 avoids the division.
    s.dcGain = std::abs(den) < 1e-9 ? 0 : (s.b0 + s.b1 + s.b2) / den;
  }
  return b;
}

// The reference of `id` in a list of `num` entries, or none.
const AF_IIR_REF_T* RefOf(const AF_IIR_REF_T* refs, AX_U32 num, AX_U32 id) {
  if (refs == nullptr || id >= num || id >= AX_ISP_AF_IIR_REF_LIST_SIZE) return nullptr;
  return &refs[id];
}

// Sets the states as if the filter had long seen the constant x0, so a line's first sample
// gives no edge.
void Prime(const Band& b, State st[2], double x0) {
  if (!b.iir) {
    st[0].x1 = x0;
    return;
  }
  // The second section is fed by the first, so its past inputs are the first section's settled
  // output, not x0.
  const double y0 = b.s[0].dcGain * x0;
  const double y1 = b.s[1].dcGain * y0;
  st[0] = State{x0, x0, y0, y0};
  st[1] = State{y0, y0, y1, y1};
}

inline double Run(const Section& s, State& st, double x) {
  // The feedback terms are added, so a1 and a2 carry the opposite sign to the usual textbook
  // denominator.
  const double y = s.b0 * x + s.b1 * st.x1 + s.b2 * st.x2 + s.a1 * st.y1 + s.a2 * st.y2;
  st.x2 = st.x1;
  st.x1 = x;
  st.y2 = st.y1;
  st.y1 = y;
  return y;
}

inline double Step(const Band& b, State st[2], double x) {
  if (!b.iir) {
    const double d = x - st[0].x1;
    st[0].x1 = x;
    return d;
  }
  return Run(b.s[1], st[1], Run(b.s[0], st[0], x));
}

cv::Mat GammaLut(const AF_GAMMA_T& g) {
  cv::Mat lut(1, 256, CV_16UC1);
  for (int v = 0; v < 256; ++v) {
    const int in = v * kLumaMax14 / 255;
    int out = in;
    if (g.GammaEnable) {
      // Input 128 becomes 8223, which lies in segment 16 at offset 31. The bound on seg keeps seg
      // + 1 inside the table.
      const int seg = std::min(in / kGammaStep, AX_ISP_AF_GAMMA_LUT_NUM - 2);
      const int frac = in - seg * kGammaStep;
      out = g.GammaLut[seg] + (g.GammaLut[seg + 1] - g.GammaLut[seg]) * frac / kGammaStep;
    }
    lut.at<uint16_t>(v) = static_cast<uint16_t>(std::clamp(out, 0, kLumaMax14));
  }
  return lut;
}

struct Sums {
  double sharp[3] = {0, 0, 0};  // V, H1, H2
  uint64_t count = 0;
  uint64_t pix = 0;
};

}  // namespace

// The region fields hold the count less one, so 14 by 12 means 15 * 13 = 195 zones, and 0 still
// means one.
int AfZones(const AF_STAT_PARAM_T& p) { return (p.AfRoi.RoiRegionNumH + 1) * (p.AfRoi.RoiRegionNumV + 1); }

void MeasureAf(const cv::Mat& luma, const AF_STAT_PARAM_T& p, const AF_IIR_REF_LIST_T* list,
               AX_ISP_AF_STATS_BLOCK_T* out) {
  *out = AX_ISP_AF_STATS_BLOCK_T{};
  const AF_ROI_T& roi = p.AfRoi;
  const int cols = roi.RoiRegionNumH + 1, rows = roi.RoiRegionNumV + 1;
  // The block is marked valid and the grid described before the early returns below, so a disabled
  // or off-picture measurement reports zones that are all zero.
  out->nValid = 1;
  out->nZoneRowSize = static_cast<AX_U8>(std::min(cols, 255));
  out->nZoneColSize = static_cast<AX_U8>(std::min(rows, 255));
  out->nOffsetH = roi.RoiOffsetH;
  out->nOffsetV = roi.RoiOffsetV;
  out->nGridWidth = roi.RoiRegionW;
  out->nGridHeight = roi.RoiRegionH;
  if (!p.AfEnable || roi.RoiRegionW == 0 || roi.RoiRegionH == 0) return;

  // The grid clipped to the picture.
  const int x0 = std::min<int>(roi.RoiOffsetH, luma.cols), y0 = std::min<int>(roi.RoiOffsetV, luma.rows);
  const int x1 = std::min(roi.RoiOffsetH + cols * roi.RoiRegionW, luma.cols);
  const int y1 = std::min(roi.RoiOffsetV + rows * roi.RoiRegionH, luma.rows);
  if (x1 <= x0 || y1 <= y0) return;

  cv::Mat mapped;
  cv::LUT(luma(cv::Rect(x0, y0, x1 - x0, y1 - y0)), GammaLut(p.AfGamma), mapped);
  cv::Mat samples;
  mapped.convertTo(samples, CV_32F);
  const int factor = p.AfScaler.ScaleEnable ? std::min<int>(p.AfScaler.ScaleFactor, kMaxScaleFactor) : 0;
  if (factor > 0) {
    // Each factor step halves both sides, down to an eighth at 3; the floor of 1 keeps a very
    // small region from becoming an empty picture.
    const cv::Size small(std::max(1, samples.cols >> factor), std::max(1, samples.rows >> factor));
    cv::resize(samples, samples, small, 0, 0, cv::INTER_AREA);
  }
  const int step = 1 << factor;

  // Zone of each sample column and row; -1 past the grid.
  std::vector<int> zoneCol(samples.cols), zoneRow(samples.rows);
  for (int x = 0; x < samples.cols; ++x) {
    // Zones are laid out in unscaled pixels, so the sample index is scaled back first: with step 2
    // and zones 64 wide, sample 40 is pixel 80, in zone 1.
    const int z = (x0 + x * step - roi.RoiOffsetH) / roi.RoiRegionW;
    zoneCol[x] = z < cols ? z : -1;
  }
  for (int y = 0; y < samples.rows; ++y) {
    const int z = (y0 + y * step - roi.RoiOffsetV) / roi.RoiRegionH;
    zoneRow[y] = z < rows ? z : -1;
  }
  const int measured = std::min(cols * rows, AX_ISP_AF_ROI_NUM_MAX);
  std::vector<Sums> sums(measured);
  auto zoneAt = [&](int x, int y) -> Sums* {
    if (zoneCol[x] < 0 || zoneRow[y] < 0) return nullptr;
    const int z = zoneRow[y] * cols + zoneCol[x];
    return z < measured ? &sums[z] : nullptr;
  };

  const Band v = BandOf(list ? RefOf(list->VIirRefList, list->ViirRefNum, p.AfFilter.ViirRefId) : nullptr);
  const Band h1 = BandOf(list ? RefOf(list->H1IirRefList, list->H1IirRefNum, p.AfFilter.H1IirRefId) : nullptr);
  const Band h2 = BandOf(list ? RefOf(list->H2IirRefList, list->H2IirRefNum, p.AfFilter.H2IirRefId) : nullptr);
  const double thr = p.AfCoring.CoringThr;
  // Coring subtracts the threshold as well as gating on it: with a threshold of 5, -12 counts as 7
  // and 4 counts as 0.
  auto cored = [thr](double y) {
    const double m = std::abs(y);
    return m > thr ? m - thr : 0.0;
  };

  // Samples arrive line by line, so the vertical filter needs its two section states kept for
  // every column between lines.
  std::vector<State> vState(static_cast<size_t>(samples.cols) * 2);
  for (int x = 0; x < samples.cols; ++x) Prime(v, &vState[2 * x], samples.at<float>(0, x));
  for (int y = 0; y < samples.rows; ++y) {
    const float* row = samples.ptr<float>(y);
    State s1[2], s2[2];
    Prime(h1, s1, row[0]);
    Prime(h2, s2, row[0]);
    for (int x = 0; x < samples.cols; ++x) {
      const double in = row[x];
      const double outV = Step(v, &vState[2 * x], in);
      const double outH1 = Step(h1, s1, in);
      const double outH2 = Step(h2, s2, in);
      Sums* z = zoneAt(x, y);
      // The filters have already stepped, so their history stays unbroken across samples that
      // belong to no measured zone.
      if (z == nullptr) continue;
      z->sharp[0] += cored(outV);
      z->sharp[1] += cored(outH1);
      z->sharp[2] += cored(outH2);
      ++z->count;
      z->pix += static_cast<uint64_t>(in + 0.5);
    }
  }
  for (int i = 0; i < measured; ++i) {
    const Sums& s = sums[i];
    AX_ISP_AF_ZONE_T* zones[3] = {&out->tAfRoiV[i], &out->tAfRoiH1[i], &out->tAfRoiH2[i]};
    for (int k = 0; k < 3; ++k) {
      // Count and brightness sum are the same for the three filters; only the sharpness differs.
      zones[k]->nPixCount = static_cast<AX_U32>(s.count);
      zones[k]->nPixSum = s.pix;
      zones[k]->nSharpness = static_cast<AX_U64>(std::llround(s.sharp[k]));
    }
  }
}

}  // namespace mediasdk::isp
