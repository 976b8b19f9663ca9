#include "visiond/ax/ivps/filter_keywords.h"

#include <array>
#include <cmath>
#include <cstring>

#include "common/align.h"

namespace ivps {
namespace {

using Args = std::vector<FilterArg>;
using Apply = bool (*)(AX_IVPS_FILTER_T&, const Args&);  // false: wrong arguments

struct Keyword {
  const char* name;
  Apply apply;
};

constexpr double kMatrixScale = 1e6;
constexpr double kZoomCentreDefault = 0.5;

uint32_t StrideOf(int width) {
  const uint32_t w = static_cast<uint32_t>(width);
  return common::LineStride(w);
}

int RoundUpEven(int v) { return v + (v & 1); }

// n ints given one by one, or as one list of n.
bool IntsOf(const Args& a, size_t n, int* out) {
  if (a.size() == 1) {
    const auto* list = std::get_if<std::vector<int>>(&a[0]);
    if (list == nullptr || list->size() != n) return false;
    std::copy(list->begin(), list->end(), out);
    return true;
  }
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    const int* v = std::get_if<int>(&a[i]);
    if (v == nullptr) return false;
    out[i] = *v;
  }
  return true;
}

bool BoolOf(const Args& a, bool* out) {
  if (a.size() != 1 || !std::holds_alternative<bool>(a[0])) return false;
  *out = std::get<bool>(a[0]);
  return true;
}

bool IntOf(const Args& a, int* out) {
  if (a.size() != 1 || !std::holds_alternative<int>(a[0])) return false;
  *out = std::get<int>(a[0]);
  return true;
}

bool DoublesOf(const Args& a, size_t n, double* out) {
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    const double* v = std::get_if<double>(&a[i]);
    if (v == nullptr || !std::isfinite(*v)) return false;
    out[i] = *v;
  }
  return true;
}

bool SizeOf(const Args& a, int* w, int* h) {
  int v[2];
  if (a.size() != 2 || !IntsOf(a, 2, v) || v[0] <= 0 || v[1] <= 0) return false;
  *w = v[0];
  *h = v[1];
  return true;
}

void SetRect(AX_IVPS_RECT_T& r, const int* v) {
  r.nX = static_cast<AX_S16>(v[0]);
  r.nY = static_cast<AX_S16>(v[1]);
  r.nW = static_cast<AX_U16>(v[2]);
  r.nH = static_cast<AX_U16>(v[3]);
}

// Crop on with a rectangle, or on or off keeping the rectangle.
bool Crop(AX_BOOL& on, AX_IVPS_RECT_T& rect, const Args& a) {
  bool b;
  if (BoolOf(a, &b)) {
    on = b ? AX_TRUE : AX_FALSE;
    return true;
  }
  int v[4];
  if (!IntsOf(a, 4, v)) return false;
  on = AX_TRUE;
  SetRect(rect, v);
  return true;
}

bool SetBool(AX_BOOL& field, const Args& a) {
  bool b;
  if (!BoolOf(a, &b)) return false;
  field = b ? AX_TRUE : AX_FALSE;
  return true;
}

// Keywords of every engine.
constexpr std::array kCommon = {
    Keyword{"enable",
            [](AX_IVPS_FILTER_T& f, const Args& a) {
              if (a.empty()) {
                f.bEnable = AX_TRUE;
                return true;
              }
              int w, h;
              if (!SizeOf(a, &w, &h)) return false;
              f.bEnable = AX_TRUE;
              f.tFRC.nSrcFrameRate = -1;
              f.tFRC.nDstFrameRate = -1;
              f.nDstPicOffsetX0 = 0;
              f.nDstPicOffsetY0 = 0;
              f.nDstPicWidth = static_cast<AX_U32>(w);
              f.nDstPicHeight = static_cast<AX_U32>(h);
              f.nDstPicStride = StrideOf(w);
              f.eDstPicFormat = AX_FORMAT_YUV420_SEMIPLANAR;
              f.eEngine = AX_IVPS_ENGINE_TDP;
              return true;
            }},
    Keyword{"disable",
            [](AX_IVPS_FILTER_T& f, const Args& a) {
              if (!a.empty()) return false;
              f.bEnable = AX_FALSE;
              return true;
            }},
    Keyword{"scale",
            [](AX_IVPS_FILTER_T& f, const Args& a) {
              int w, h;
              if (!SizeOf(a, &w, &h)) return false;
              f.nDstPicWidth = static_cast<AX_U32>(w);
              f.nDstPicHeight = static_cast<AX_U32>(h);
              f.nDstPicStride = StrideOf(w);
              return true;
            }},
    Keyword{"format",
            [](AX_IVPS_FILTER_T& f, const Args& a) {
              int v;
              if (!IntOf(a, &v)) return false;
              f.eDstPicFormat = static_cast<AX_IMG_FORMAT_E>(v);
              return true;
            }},
    Keyword{"engine",
            [](AX_IVPS_FILTER_T& f, const Args& a) {
              int v;
              if (!IntOf(a, &v)) return false;
              f.eEngine = static_cast<AX_IVPS_ENGINE_E>(v);
              return true;
            }},
};

// Engine 1: the two-dimensional processing engine.
constexpr std::array kTdp = {
    Keyword{"flip", [](AX_IVPS_FILTER_T& f, const Args& a) { return SetBool(f.tTdpCfg.bFlip, a); }},
    Keyword{"mirror", [](AX_IVPS_FILTER_T& f, const Args& a) { return SetBool(f.tTdpCfg.bMirror, a); }},
    Keyword{"crop", [](AX_IVPS_FILTER_T& f, const Args& a) { return Crop(f.tTdpCfg.bCrop, f.tTdpCfg.tCropRect, a); }},
    Keyword{"rotation",
            [](AX_IVPS_FILTER_T& f, const Args& a) {
              int v;
              if (!IntOf(a, &v)) return false;
              f.tTdpCfg.eRotation = static_cast<AX_IVPS_ROTATION_E>(v);
              return true;
            }},
    // The centred 1/z of the picture, scaled to the filter's output size.
    Keyword{"zoom",
            [](AX_IVPS_FILTER_T& f, const Args& a) {
              double z;
              if (!DoublesOf(a, 1, &z) || z <= 0) return false;
              const int W = static_cast<int>(f.nDstPicWidth), H = static_cast<int>(f.nDstPicHeight);
              const int cw = RoundUpEven(static_cast<int>(W / z));
              const int ch = RoundUpEven(static_cast<int>(H / z));
              const int v[4] = {RoundUpEven((W - cw) / 2), RoundUpEven((H - ch) / 2), cw, ch};
              f.tTdpCfg.bCrop = AX_TRUE;
              SetRect(f.tTdpCfg.tCropRect, v);
              return true;
            }},
    Keyword{"aspect",
            [](AX_IVPS_FILTER_T& f, const Args& a) {
              int v[2];
              if (a.size() != 2 || !IntsOf(a, 2, v)) return false;
              f.tTdpCfg.tAspectRatio.eMode = AX_IVPS_ASPECT_RATIO_AUTO;
              f.tTdpCfg.tAspectRatio.eAligns[0] = static_cast<AX_IVPS_ASPECT_RATIO_ALIGN_E>(v[0]);
              f.tTdpCfg.tAspectRatio.eAligns[1] = static_cast<AX_IVPS_ASPECT_RATIO_ALIGN_E>(v[1]);
              return true;
            }},
    Keyword{"dither", [](AX_IVPS_FILTER_T& f, const Args& a) { return SetBool(f.tTdpCfg.bDither, a); }},
    Keyword{"inplace", [](AX_IVPS_FILTER_T& f, const Args& a) { return SetBool(f.tTdpCfg.bInplace, a); }},
};

// Engine 2: the geometric-distortion engine.
constexpr std::array kGdc = {
    Keyword{"flip", [](AX_IVPS_FILTER_T& f, const Args& a) { return SetBool(f.tGdcCfg.bFlip, a); }},
    Keyword{"mirror", [](AX_IVPS_FILTER_T& f, const Args& a) { return SetBool(f.tGdcCfg.bMirror, a); }},
    Keyword{"crop", [](AX_IVPS_FILTER_T& f, const Args& a) { return Crop(f.tGdcCfg.bCrop, f.tGdcCfg.tCropRect, a); }},
    Keyword{"rotation",
            [](AX_IVPS_FILTER_T& f, const Args& a) {
              int v;
              if (!IntOf(a, &v)) return false;
              f.tGdcCfg.eRotation = static_cast<AX_IVPS_ROTATION_E>(v);
              return true;
            }},
    Keyword{"dewarp",
            [](AX_IVPS_FILTER_T& f, const Args& a) {
              AX_IVPS_GDC_CFG_T& g = f.tGdcCfg;
              bool on;
              int v[6];
              if (BoolOf(a, &on)) {
                g.bGeoTransform = on ? AX_TRUE : AX_FALSE;
              } else if (IntsOf(a, 6, v)) {
                g.bGeoTransform = AX_TRUE;
                for (int i = 0; i < 6; ++i) g.nDewarpParam[i] = static_cast<AX_S16>(v[i]);
              } else {
                return false;
              }
              g.eGdcType = AX_IVPS_GDC_TYPE_DEWARP;
              g.nDewarpSubType = 0;
              return true;
            }},
    // Shows the input window of W/z x H/z whose top-left corner lies at cx (1 - 1/z) W,
    // cy (1 - 1/z) H: the matrix maps output pixels to input pixels.
    Keyword{"zoom",
            [](AX_IVPS_FILTER_T& f, const Args& a) {
              double v[3] = {0, kZoomCentreDefault, kZoomCentreDefault};
              if (!DoublesOf(a, 1, v) && !DoublesOf(a, 3, v)) return false;
              if (v[0] <= 0) return false;
              const double u = 1.0 / v[0];
              const double W = f.nDstPicWidth, H = f.nDstPicHeight;
              const double m[9] = {u, 0, v[1] * (1 - u) * W, 0, u, v[2] * (1 - u) * H, 0, 0, 1};
              AX_IVPS_GDC_CFG_T& g = f.tGdcCfg;
              g.bGeoTransform = AX_TRUE;
              g.eGdcType = AX_IVPS_GDC_TYPE_PERSPECTIVE;
              for (int i = 0; i < 9; ++i) g.nPerspectiveMatrix[i] = static_cast<AX_S64>(m[i] * kMatrixScale);
              return true;
            }},
};

template <size_t N>
const Keyword* Find(const std::array<Keyword, N>& table, const std::string& name) {
  for (const Keyword& k : table) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

}  // namespace

ax::Error ApplyKeyword(AX_IVPS_FILTER_T& filter, const std::string& keyword, const std::vector<FilterArg>& args) {
  AX_IVPS_FILTER_T f = filter;  // nothing is written unless the arguments fit
  if (const Keyword* k = Find(kCommon, keyword); k != nullptr && !k->apply(f, args)) {
    return ax::Errorf("ConfigFilter %s: wrong arguments", keyword.c_str());
  }
  const Keyword* k = nullptr;
  if (f.eEngine == AX_IVPS_ENGINE_TDP) {
    k = Find(kTdp, keyword);
  } else if (f.eEngine == AX_IVPS_ENGINE_GDC) {
    f.tGdcCfg.nCfgValid = 1;
    k = Find(kGdc, keyword);
  }
  if (k != nullptr && !k->apply(f, args)) return ax::Errorf("ConfigFilter %s: wrong arguments", keyword.c_str());
  filter = f;
  return {};
}

}  // namespace ivps
