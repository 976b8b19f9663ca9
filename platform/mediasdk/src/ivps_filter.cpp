/*
 * Carries out one IVPS filter on a picture. OpsOf first reduces the engine-specific settings to
 * one common form, which OutputOf, IsIdentity and Apply share so that they agree on what the
 * filter does. Apply then works in a fixed order: crop, rotate, warp or resize, mirror and flip,
 * convert. Intermediate pictures come from the caller's Scratch, and the lens maps stay in the
 * caller's DewarpCache from one call to the next.
 */
#include "ivps_filter.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "common/align.h"

namespace mediasdk::ivps {
namespace {

constexpr double kMatrixScale = 1e6;

// The defaults change nothing, so a filter on an engine other than TDP or GDC can only resize,
// with a stretch, and convert.
struct Ops {
  bool crop = false;
  AX_IVPS_RECT_T rect{};
  AX_IVPS_ROTATION_E rotation = AX_IVPS_ROTATION_0;
  bool mirror = false;
  bool flip = false;
  bool letterbox = false;
  int hAlign = 0, vAlign = 0;
  uint32_t background = 0;
  bool perspective = false;
  bool dewarp = false;
};

// -1 is start, 1 is end, and any other value centres as 0.
int AlignOf(AX_IVPS_ASPECT_RATIO_ALIGN_E a) {
  return a == AX_IVPS_ASPECT_RATIO_ALIGN_START ? -1 : (a == AX_IVPS_ASPECT_RATIO_ALIGN_END ? 1 : 0);
}

bool DewarpParamsSet(const AX_IVPS_GDC_CFG_T& g) {
  return std::any_of(std::begin(g.nDewarpParam), std::end(g.nDewarpParam), [](AX_S16 v) { return v != 0; });
}

Ops OpsOf(const AX_IVPS_FILTER_T& f) {
  Ops o;
  if (f.eEngine == AX_IVPS_ENGINE_TDP) {
    const AX_IVPS_TDP_CFG_T& t = f.tTdpCfg;
    o.crop = t.bCrop != AX_FALSE;
    o.rect = t.tCropRect;
    o.rotation = t.eRotation < AX_IVPS_ROTATION_BUTT ? t.eRotation : AX_IVPS_ROTATION_0;
    o.mirror = t.bMirror != AX_FALSE;
    o.flip = t.bFlip != AX_FALSE;
    o.letterbox = t.tAspectRatio.eMode == AX_IVPS_ASPECT_RATIO_AUTO;
    o.hAlign = AlignOf(t.tAspectRatio.eAligns[0]);
    o.vAlign = AlignOf(t.tAspectRatio.eAligns[1]);
    o.background = t.tAspectRatio.nBgColor;
  } else if (f.eEngine == AX_IVPS_ENGINE_GDC) {
    const AX_IVPS_GDC_CFG_T& g = f.tGdcCfg;
    o.crop = g.bCrop != AX_FALSE;
    o.rect = g.tCropRect;
    o.rotation = g.eRotation < AX_IVPS_ROTATION_BUTT ? g.eRotation : AX_IVPS_ROTATION_0;
    o.mirror = g.bMirror != AX_FALSE;
    o.flip = g.bFlip != AX_FALSE;
    if (g.bGeoTransform) {
      o.perspective = g.eGdcType == AX_IVPS_GDC_TYPE_PERSPECTIVE;
      // With all parameters zero the dewarp is dropped, and Apply takes the plain resize path
      // instead.
      o.dewarp = g.eGdcType == AX_IVPS_GDC_TYPE_DEWARP && DewarpParamsSet(g);
    }
  }
  return o;
}

// The entries are fixed-point millionths, row by row: 1000000 is 1.0.
cv::Matx33d MatrixOf(const AX_IVPS_GDC_CFG_T& g) {
  cv::Matx33d m;
  for (int i = 0; i < 9; ++i) m.val[i] = static_cast<double>(g.nPerspectiveMatrix[i]) / kMatrixScale;
  return m;
}

bool IsIdentityMatrix(const cv::Matx33d& m) { return cv::norm(m - cv::Matx33d::eye()) < 1e-9; }

bool Turned(AX_IVPS_ROTATION_E r) { return r == AX_IVPS_ROTATION_90 || r == AX_IVPS_ROTATION_270; }

// Radial model: each output pixel at distance r from the centre reads the input at
// centre + d * (1 + k1 r^2 + k2 r^4) / zoom, r normalised by the half diagonal.
void BuildDewarpMaps(const AX_IVPS_GDC_CFG_T& g, int W, int H, int sw, int sh, DewarpCache& c) {
  std::array<int, 10> key{g.nDewarpParam[0],
                          g.nDewarpParam[1],
                          g.nDewarpParam[2],
                          g.nDewarpParam[3],
                          g.nDewarpParam[4],
                          g.nDewarpParam[5],
                          W,
                          H,
                          sw,
                          sh};
  // Maps are costly to build and are reused while parameters and sizes stay the same. The test for
  // empty maps forces a build on a fresh cache, whatever its key holds.
  if (key == c.key && !c.lumaX.empty()) return;
  const double k1 = g.nDewarpParam[0] / 1000.0, k2 = g.nDewarpParam[1] / 1000.0;
  const double cx = W / 2.0 + g.nDewarpParam[2], cy = H / 2.0 + g.nDewarpParam[3];
  // A parameter of 20 zooms by 1.2. The floor of 0.1 keeps -100 and below from dividing by zero or
  // turning the picture over.
  const double zoom = std::max(0.1, 1.0 + g.nDewarpParam[4] / 100.0);
  const double norm = std::hypot(W / 2.0, H / 2.0);
  const double sx = static_cast<double>(sw) / W, sy = static_cast<double>(sh) / H;
  c.lumaX.create(H, W, CV_32FC1);
  c.lumaY.create(H, W, CV_32FC1);
  for (int y = 0; y < H; ++y) {
    float* mx = c.lumaX.ptr<float>(y);
    float* my = c.lumaY.ptr<float>(y);
    for (int x = 0; x < W; ++x) {
      const double dx = x - cx, dy = y - cy;
      const double r2 = (dx * dx + dy * dy) / (norm * norm);
      // For example, k1 = -0.1 with k2 = 0 and zoom 1 gives 0.9 at a corner, where r2 is 1 for an
      // unshifted centre. The position is worked out in output pixels and scaled to the source by
      // sx and sy afterwards.
      const double f = (1 + k1 * r2 + k2 * r2 * r2) / zoom;
      mx[x] = static_cast<float>((cx + dx * f) * sx);
      my[x] = static_cast<float>((cy + dy * f) * sy);
    }
  }
  c.chromaX.create(H / 2, W / 2, CV_32FC1);
  c.chromaY.create(H / 2, W / 2, CV_32FC1);
  for (int y = 0; y < H / 2; ++y) {
    for (int x = 0; x < W / 2; ++x) {
      // Chroma has half the resolution both ways, so it takes every second luma entry and halves
      // the coordinates: a luma lookup at (200, 100) becomes (100, 50).
      c.chromaX.at<float>(y, x) = c.lumaX.at<float>(2 * y, 2 * x) / 2;
      c.chromaY.at<float>(y, x) = c.lumaY.at<float>(2 * y, 2 * x) / 2;
    }
  }
  c.key = key;
}

void Dewarp(const Picture& src, const Picture& dst, const DewarpCache& c) {
  cv::Mat y = dst.Plane(0);
  // Output pixels that read outside the source turn black: luma 16 with chroma 128 for semi-planar
  // pictures, zero in other formats.
  cv::remap(src.Plane(0), y, c.lumaX, c.lumaY, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
            src.SemiPlanar() ? cv::Scalar(16) : cv::Scalar());
  if (src.SemiPlanar()) {
    cv::Mat uv = dst.Plane(1);
    cv::remap(src.Plane(1), uv, c.chromaX, c.chromaY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(128, 128));
  }
}

}  // namespace

// Works out size and format without touching pixels. Crop comes before the turn, and explicit
// output settings override both: 1920x1080 turned by 90 degrees gives 1080x1920 unless a
// destination size is set. An empty crop rectangle is ignored, as in Apply.
Geometry OutputOf(const AX_IVPS_FILTER_T& f, const Geometry& in) {
  const Ops o = OpsOf(f);
  int w = in.width, h = in.height;
  if (o.crop && o.rect.nW > 0 && o.rect.nH > 0) {
    w = std::min<int>(o.rect.nW, in.width);
    h = std::min<int>(o.rect.nH, in.height);
  }
  if (Turned(o.rotation)) std::swap(w, h);
  Geometry g;
  g.width = f.nDstPicWidth != 0 ? static_cast<int>(f.nDstPicWidth) : w;
  g.height = f.nDstPicHeight != 0 ? static_cast<int>(f.nDstPicHeight) : h;
  g.format = f.eDstPicFormat != AX_FORMAT_INVALID ? f.eDstPicFormat : in.format;
  return g;
}

// True when the filter would leave size, format and pixels unchanged. A crop that covers the whole
// picture and an identity perspective matrix both count as no change.
bool IsIdentity(const AX_IVPS_FILTER_T& f, const Geometry& in) {
  if (!(OutputOf(f, in) == in)) return false;
  const Ops o = OpsOf(f);
  const bool wholeCrop =
      !o.crop || (o.rect.nX <= 0 && o.rect.nY <= 0 && o.rect.nW >= in.width && o.rect.nH >= in.height);
  const bool identityWarp = !o.perspective || IsIdentityMatrix(MatrixOf(f.tGdcCfg));
  return wholeCrop && o.rotation == AX_IVPS_ROTATION_0 && !o.mirror && !o.flip && identityWarp && !o.dewarp;
}

uint32_t StrideOf(const AX_IVPS_FILTER_T& f, int width) {
  const uint32_t w = static_cast<uint32_t>(width);
  // A stride shorter than the line, 0 included, is ignored in favour of the aligned default.
  if (f.nDstPicStride >= w) return f.nDstPicStride;
  return common::LineStride(w);
}

void Apply(const AX_IVPS_FILTER_T& f, const Picture& in, const Picture& out, Scratch& scratch, DewarpCache& cache) {
  const Ops o = OpsOf(f);
  Picture src = in;
  // Packed YUYV interleaves luma and chroma; geometry runs on its semi-planar form.
  if (src.format == AX_FORMAT_YUV422_INTERLEAVED_YUYV && !IsIdentity(f, {src.format, src.width, src.height})) {
    // 4:2:0 chroma covers 2x2 pixels, so odd sizes lose their last column or row: 1279 becomes
    // 1278.
    Picture sp = scratch.Make(AX_FORMAT_YUV420_SEMIPLANAR, src.width & ~1, src.height & ~1);
    Convert(Crop(src, 0, 0, sp.width, sp.height), sp, scratch);
    src = sp;
  }
  if (o.crop && o.rect.nW > 0 && o.rect.nH > 0) src = Crop(src, o.rect.nX, o.rect.nY, o.rect.nW, o.rect.nH);
  if (o.rotation != AX_IVPS_ROTATION_0) {
    const bool turned = Turned(o.rotation);
    // A quarter turn swaps width and height, so the result needs a picture of its own shape.
    Picture r = scratch.Make(src.format, turned ? src.height : src.width, turned ? src.width : src.height);
    Rotate(src, r, o.rotation);
    src = r;
  }

  const bool turnAfter = o.mirror || o.flip;
  bool inOut = false;  // src already is `out`
  auto stageTarget = [&](bool last) {
    // The last geometric stage writes straight into the output when nothing follows it.
    if (last && src.format == out.format) {
      inOut = true;
      return out;
    }
    return scratch.Make(src.format, out.width, out.height);
  };

  if (o.perspective || o.dewarp) {
    Picture w = stageTarget(!turnAfter);
    if (o.perspective) {
      // The filter's matrix acts first, in output coordinates, and this scale then takes the
      // result to the source size: a source 1920 wide and an output 960 wide give a factor of 2 in
      // x.
      const cv::Matx33d toSource(static_cast<double>(src.width) / out.width, 0, 0,  //
                                 0, static_cast<double>(src.height) / out.height, 0, 0, 0, 1);
      Warp(src, w, toSource * MatrixOf(f.tGdcCfg));
    } else {
      BuildDewarpMaps(f.tGdcCfg, out.width, out.height, src.width, src.height, cache);
      Dewarp(src, w, cache);
    }
    src = w;
  } else if (src.width != out.width || src.height != out.height) {
    const Yuv fill = YuvOfRgb(o.background);
    if (!turnAfter) {
      ResizeInto(src, out, o.letterbox, o.hAlign, o.vAlign, fill, scratch);
      return;  // ResizeInto also converted to the output format
    }
    // A mirror or flip still follows, so the resized picture stays in scratch and keeps the source
    // format; the final conversion comes last.
    Picture s = scratch.Make(src.format, out.width, out.height);
    ResizeInto(src, s, o.letterbox, o.hAlign, o.vAlign, fill, scratch);
    src = s;
  }
  if (turnAfter) {
    Picture m = stageTarget(true);
    MirrorFlip(src, m, o.mirror, o.flip);
    src = m;
  }
  // Runs when the last stage could not write to `out`, usually because the formats differ. With no
  // geometry at all, it is the one step that fills the output.
  if (!inOut) Convert(src, out, scratch);
}

}  // namespace mediasdk::ivps
