// The ISP image-quality calls of package vin: exposure, fixed frame rate and autofocus.
#include <algorithm>
#include <memory>

#include "visiond/ax/vin/vin.h"

namespace vin {
namespace {

// Length of the per-zone arrays in a statistics block, and so the limit for the loops that read
// them.
constexpr int kAfZonesHeld = AX_ISP_AF_ROI_NUM_MAX;
// Zone width and height are rounded down to a multiple of this.
constexpr int kAfZoneAlign = 4;
constexpr int kAfIirRows = 10;
constexpr int kMaxAfZonesPerSide = 255;
constexpr int kMaxAfPixels = 0xFFFF;

// The AF statistics parameters that stay fixed (all but the window and the grid).
constexpr AX_U16 kGammaLut[AX_ISP_AF_GAMMA_LUT_NUM] = {0,     3390,  4646,  5586,  6366,  7046,  7655,  8211,  8724,
                                                       9204,  9656,  10083, 10490, 10879, 11251, 11610, 11956, 12290,
                                                       12613, 12927, 13232, 13529, 13818, 14100, 14375, 14644, 14908,
                                                       15166, 15419, 15667, 15910, 16149, 16383};
constexpr AX_U8 kCoringLut[AX_ISP_AF_CORING_LUT_NUM] = {1, 1, 1, 1, 1, 1, 1, 1, 2, 3, 4, 5, 7, 9, 13, 14};

// The reference band-pass filters: a low-pass section followed by a high-pass one (14-bit
// fixed point), frequencies in 2^-20 of the sampling rate.
constexpr AF_IIR_REF_T kIirRows[kAfIirRows] = {
    {104858, 314573, {2147, 4295, 2147, 12251, -4459, 13117, -26234, 13117, 25575, -10508}},
    {314573, 524288, {4798, 9597, 4798, 0, -2811, 8273, -16547, 8273, 12251, -4459}},
    {524288, 734003, {8273, 16547, 8273, -12251, -4459, 4798, -9597, 4798, 0, -2811}},
    {41943, 104858, {329, 658, 329, 25575, -10508, 14991, -29981, 14991, 29863, -13716}},
    {104858, 209715, {1105, 2210, 1105, 18726, -6763, 13117, -26234, 13117, 25575, -10508}},
    {209715, 314573, {2147, 4295, 2147, 12251, -4459, 10467, -20937, 10467, 18726, -6763}},
    {314573, 419430, {3384, 6768, 3384, 6053, -3207, 8273, -16547, 8273, 12251, -4459}},
    {419430, 524288, {4798, 9597, 4798, 0, -2811, 6411, -12823, 6411, 6053, -3207}},
    {524288, 629146, {6411, 12823, 6411, -6053, -3207, 4798, -9597, 4798, 0, -2811}},
    {41943, 209715, {1105, 2210, 1105, 18726, -6763, 14991, -29981, 14991, 29863, -13716}},
};

AX_U8 Byte(int v) { return static_cast<AX_U8>(v); }

// Sits in the unnamed namespace, like the one in vin.cpp, so the two definitions do not clash at
// link time.
ax::Error Vin(AX_S32 status) {
  if (status == AX_SUCCESS) return {};
  return ax::Error::Sdk("VIN", status);
}

// The caller owns the record. On failure it is freed here and only the error goes back.
ax::Result<std::unique_ptr<AX_ISP_AF_STATS_T>> ReadAf(int pipe) {
  auto stats = std::make_unique<AX_ISP_AF_STATS_T>();  // about 50 KB: not on the stack
  if (ax::Error err = Vin(AX_ISP_IQ_GetAFStatistics(Byte(pipe), stats.get()))) return err;
  return stats;
}

void PutLe64(std::string& out, uint64_t v) {
  // Shifting, rather than copying memory, puts the low byte first on any host: 0x0102 gives 02 01
  // and then six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

ax::Result<int> GetFixFramerateMode(int pipe) {
  AX_ISP_IQ_AE_PARAM_T p{};
  if (ax::Error err = Vin(AX_ISP_IQ_GetAeParam(Byte(pipe), &p))) return err;
  return static_cast<int>(p.tAeAlgAuto.tSlowShutterParam.nFrameRateMode);
}

ax::Error SetFixFramerateMode(int pipe, int mode) {
  AX_ISP_IQ_AE_PARAM_T p{};
  // The set call takes the whole AE record, so sending a fresh one would zero the other exposure
  // settings. A failed read returns here, before anything is written.
  if (ax::Error err = Vin(AX_ISP_IQ_GetAeParam(Byte(pipe), &p))) return err;
  p.tAeAlgAuto.tSlowShutterParam.nFrameRateMode = Byte(mode);
  return Vin(AX_ISP_IQ_SetAeParam(Byte(pipe), &p));
}

ax::Result<int> GetAELux(int pipe) {
  AX_ISP_IQ_AE_STATUS_T st{};
  if (ax::Error err = Vin(AX_ISP_IQ_GetAeStatus(Byte(pipe), &st))) return err;
  return static_cast<int>(st.tAlgStatus.nLux);
}

int AfZones(const AX_ISP_AF_STATS_T& stats) {
  const AX_ISP_AF_STATS_BLOCK_T& b = stats.tAfStats[0];
  // The two counts are multiplied as int, so a large grid does not wrap at eight bits: 19 x 11
  // gives 209, which is cut to 180, while 3 x 2 gives 6.
  return std::min(b.nZoneRowSize * b.nZoneColSize, kAfZonesHeld);
}

AfAverages AfAveragesOf(const AX_ISP_AF_STATS_T& stats) {
  const AX_ISP_AF_STATS_BLOCK_T& b = stats.tAfStats[0];
  const int n = AfZones(stats);
  AfAverages sum;
  // Also keeps the divisions below from dividing by zero.
  if (n == 0) return sum;  // no zone yet: the report goes on with zeros
  for (int i = 0; i < n; ++i) {
    sum.V += b.tAfRoiV[i].nSharpness;
    sum.H1 += b.tAfRoiH1[i].nSharpness;
    sum.H2 += b.tAfRoiH2[i].nSharpness;
  }
  const auto zones = static_cast<uint64_t>(n);
  // Integer division drops the fraction: six zones with sums 0 to 5 add up to 15 and give 2.
  return AfAverages{sum.V / zones, sum.H1 / zones, sum.H2 / zones};
}

std::string AfRawOf(const AX_ISP_AF_STATS_T& stats) {
  const AX_ISP_AF_STATS_BLOCK_T& b = stats.tAfStats[0];
  const int n = AfZones(stats);
  std::string out;
  // Three sums of 8 bytes a zone, so the full 180 zones take 4320 bytes in one allocation.
  out.reserve(static_cast<size_t>(n) * 24);
  for (int i = 0; i < n; ++i) {
    // The order is the layout readers rely on: zone i starts at byte 24 * i, with V at +0, H1 at
    // +8 and H2 at +16.
    PutLe64(out, b.tAfRoiV[i].nSharpness);
    PutLe64(out, b.tAfRoiH1[i].nSharpness);
    PutLe64(out, b.tAfRoiH2[i].nSharpness);
  }
  return out;
}

ax::Result<AfAverages> GetAF(int pipe) {
  auto stats = ReadAf(pipe);
  if (!stats.ok()) return stats.error();
  // The first star opens the Result, the second the unique_ptr. The averages are returned by
  // value, so the large record can be freed on return.
  return AfAveragesOf(**stats);
}

ax::Result<std::string> GetAFRaw(int pipe) {
  auto stats = ReadAf(pipe);
  if (!stats.ok()) return stats.error();
  return AfRawOf(**stats);
}

AF_IIR_REF_LIST_T AfIirRefList() {
  AF_IIR_REF_LIST_T list{};
  // The V, H1 and H2 lists all get the same ten rows, so a change to kIirRows reaches all three.
  list.ViirRefNum = list.H1IirRefNum = list.H2IirRefNum = kAfIirRows;
  for (int i = 0; i < kAfIirRows; ++i) {
    list.VIirRefList[i] = list.H1IirRefList[i] = list.H2IirRefList[i] = kIirRows[i];
  }
  return list;
}

// Divides by hN and vN without a check, so both must be above 0; run CheckAfStatParam first.
AF_STAT_PARAM_T AfStatParamOf(int x, int y, int w, int h, int hN, int vN) {
  AF_STAT_PARAM_T p{};
  p.AfEnable = 1;
  p.AfBayer2Y = AF_BAYER2Y_T{1, 1, 30, 2726, 1339};
  p.AfGamma.GammaEnable = 1;
  std::copy(std::begin(kGammaLut), std::end(kGammaLut), p.AfGamma.GammaLut);
  p.AfScaler.ScaleEnable = 1;
  p.AfScaler.ScaleFactor = 1;
  // Two weights are set; the rest stay zero from the initialiser.
  p.AfScaler.WeightLut[0] = 2048;
  p.AfScaler.WeightLut[1] = 2047;
  p.AfFilter = AF_FILTER_T{0, 0, 0, 0};
  p.AfCoring.CoringThr = 0;
  p.AfCoring.CoringGain = 2176;
  std::copy(std::begin(kCoringLut), std::end(kCoringLut), p.AfCoring.CoringLut);
  // Rounds the offset down to an even pixel: 101 becomes 100.
  p.AfRoi.RoiOffsetH = static_cast<AX_U16>(x / 2 * 2);
  p.AfRoi.RoiOffsetV = static_cast<AX_U16>(y / 2 * 2);
  // The record holds the count less one, so 10 zones are sent as 9 and a single zone as 0.
  p.AfRoi.RoiRegionNumH = static_cast<AX_U16>(hN - 1);
  p.AfRoi.RoiRegionNumV = static_cast<AX_U16>(vN - 1);
  // The order of the divisions matters: 1000 / 16 is 62, then 62 / 4 * 4 is 60. Sixteen zones then
  // cover 960 of the 1000 pixels, and the last 40 are not measured. A share below 4 pixels becomes
  // 0.
  p.AfRoi.RoiRegionW = static_cast<AX_U16>(w / hN / kAfZoneAlign * kAfZoneAlign);
  p.AfRoi.RoiRegionH = static_cast<AX_U16>(h / vN / kAfZoneAlign * kAfZoneAlign);
  return p;
}

// The SDK's answers of the two AF set-ups are returned: a set-up that did not take leaves the
// statistics without zones, and the report would read zeros without saying why.
ax::Error SetAFIirRefList(int pipe) {
  const AF_IIR_REF_LIST_T list = AfIirRefList();
  return Vin(AX_ISP_IQ_SetAFIirRefList(Byte(pipe), &list));
}

ax::Error CheckAfStatParam(int x, int y, int w, int h, int hN, int vN) {
  if (hN <= 0 || vN <= 0) return ax::Errorf("AF statistics grid %d x %d: both counts must be above 0", hN, vN);
  // The record holds 16-bit sizes and at most 255 zones a side.
  if (hN > kMaxAfZonesPerSide || vN > kMaxAfZonesPerSide) {
    return ax::Errorf("AF statistics grid %d x %d: at most %d zones a side", hN, vN, kMaxAfZonesPerSide);
  }
  // These bounds let the casts to AX_U16 in AfStatParamOf keep their values: offsets run from 0 to
  // 65535, sizes from 1 to 65535.
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x > kMaxAfPixels || y > kMaxAfPixels || w > kMaxAfPixels ||
      h > kMaxAfPixels) {
    return ax::Errorf("AF statistics window %d,%d %dx%d: out of range", x, y, w, h);
  }
  // Passing here does not mean the SDK will accept the window; it has its own limit on how small a
  // zone may be.
  return {};
}

ax::Error SetAfStatParam(int pipe, int x, int y, int w, int h, int hN, int vN) {
  // Must run before AfStatParamOf, which would divide by zero on an empty grid.
  if (ax::Error err = CheckAfStatParam(x, y, w, h, hN, vN)) return err;
  const AF_STAT_PARAM_T p = AfStatParamOf(x, y, w, h, hN, vN);
  return Vin(AX_ISP_IQ_SetAfStatParam(Byte(pipe), &p));
}

}  // namespace vin
