/*
 * Turns a display group into a list of marks and paints such a list onto pictures. OverlayOf
 * checks the entries and does the costly work up front: bitmaps are split, scaled by alpha and
 * converted to luma and half-size chroma. Draw then only picks the planes that fit the picture's
 * format and leaves clipping to FillRect and BlendPlane. Marks are painted in list order, so a
 * later one covers an earlier one.
 */
#include "overlay.h"

#include <algorithm>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "core.h"

namespace mediasdk {
namespace {

constexpr int kMaxBitmapSide = 8192;
constexpr int kCanvasOpaque = 1024;  // nAlpha of an opaque canvas

// Limited-range BT.601, as the colour conversions use.
const cv::Matx34f kRgbToYuv(0.257f, 0.504f, 0.098f, 16.f,     //
                            -0.148f, -0.291f, 0.439f, 128.f,  //
                            0.439f, -0.368f, -0.071f, 128.f);

void BuildYuvStamp(BitmapMark& m) {
  cv::Mat yuv;
  cv::transform(m.rgb, yuv, kRgbToYuv);
  cv::Mat planes[3];
  cv::split(yuv, planes);
  m.y = planes[0];
  // An odd start touches one more chroma column or row: 4 pixels at x = 3 cover 3 to 6, thus
  // chroma columns 1 to 3, and (4 + 1 + 1) / 2 = 3. At x = 2 the result is 5 / 2 = 2.
  const cv::Size half((m.rgb.cols + 1 + (m.at.x & 1)) / 2, (m.rgb.rows + 1 + (m.at.y & 1)) / 2);
  cv::Mat u, v;
  cv::resize(planes[1], u, half, 0, 0, cv::INTER_AREA);
  cv::resize(planes[2], v, half, 0, 0, cv::INTER_AREA);
  cv::merge(std::vector<cv::Mat>{u, v}, m.uv);
  cv::resize(m.alpha, m.alphaHalf, half, 0, 0, cv::INTER_AREA);
}

void DrawBitmap(const Picture& dst, const BitmapMark& m) {
  // Indexed by destination channel, these tables give the bitmap channel to read, so one stored
  // order serves both RGB and BGR, and both UV and VU.
  static constexpr int kSame[3] = {0, 1, 2};
  static constexpr int kSwap[3] = {2, 1, 0};
  static constexpr int kVu[3] = {1, 0, 2};
  switch (dst.format) {
    case AX_FORMAT_YUV420_SEMIPLANAR:
    case AX_FORMAT_YUV420_SEMIPLANAR_VU:
      BlendPlane(dst.Plane(0), m.y, m.alpha, m.at, kSame);
      // The shift rounds down for negative positions too: x = -3 gives -2, the chroma column of
      // pixels -4 and -3, where division would give -1.
      BlendPlane(dst.Plane(1), m.uv, m.alphaHalf, cv::Point(m.at.x >> 1, m.at.y >> 1),
                 dst.format == AX_FORMAT_YUV420_SEMIPLANAR_VU ? kVu : kSame);
      break;
    case AX_FORMAT_YUV400:
      BlendPlane(dst.Plane(0), m.y, m.alpha, m.at, kSame);
      break;
    case AX_FORMAT_RGB888:
    case AX_FORMAT_RGBA8888:
      BlendPlane(dst.Plane(0), m.rgb, m.alpha, m.at, kSame);
      break;
    case AX_FORMAT_BGR888:
      BlendPlane(dst.Plane(0), m.rgb, m.alpha, m.at, kSwap);
      break;
    default:
      break;  // packed YUYV: bitmaps are not drawn on it
  }
}

void DrawRect(const Picture& dst, const RectMark& m) {
  const Yuv c = YuvOfRgb(m.rgb);
  const cv::Rect& b = m.box;
  if (m.solid) return FillRect(dst, b, c, m.alpha);
  // The line is at least one pixel and no thicker than the box's shorter side, so the strips below
  // stay inside the box.
  const int t = std::max(1, std::min({m.lineWidth, b.width, b.height}));
  if (m.corners) {
    // Corner arms are a quarter of the shorter side, but not shorter than the line is thick: a 100
    // x 60 box gets arms of 15.
    const int len = std::max(t, std::min(b.width, b.height) / 4);
    const int right = b.x + b.width, bottom = b.y + b.height;
    for (const cv::Rect& r : {cv::Rect(b.x, b.y, len, t), cv::Rect(b.x, b.y, t, len),                  //
                              cv::Rect(right - len, b.y, len, t), cv::Rect(right - t, b.y, t, len),    //
                              cv::Rect(b.x, bottom - t, len, t), cv::Rect(b.x, bottom - len, t, len),  //
                              cv::Rect(right - len, bottom - t, len, t), cv::Rect(right - t, bottom - len, t, len)}) {
      FillRect(dst, r, c, m.alpha);
    }
    return;
  }
  for (const cv::Rect& r : {cv::Rect(b.x, b.y, b.width, t), cv::Rect(b.x, b.y + b.height - t, b.width, t),
                            cv::Rect(b.x, b.y, t, b.height), cv::Rect(b.x + b.width - t, b.y, t, b.height)}) {
    FillRect(dst, r, c, m.alpha);
  }
}

// The bitmap of `previous` with the same place, alpha and bytes as `src`; null when none.
const BitmapMark* SameBitmap(const Overlay* previous, cv::Point at, double alphaScale, const cv::Mat& src) {
  if (previous == nullptr) return nullptr;
  for (const auto& mark : previous->marks) {
    const auto* m = std::get_if<BitmapMark>(&mark);
    // Cheap fields go first so that pixels are compared only for likely matches. Exact comparison
    // of the doubles works because equal alphas go through the same formula in OverlayOf.
    if (m == nullptr || m->at != at || m->alphaScale != alphaScale || m->abgr.size() != src.size()) continue;
    const size_t rowBytes = static_cast<size_t>(src.cols) * src.elemSize();
    bool equal = true;
    for (int r = 0; equal && r < src.rows; ++r) equal = std::memcmp(m->abgr.ptr(r), src.ptr(r), rowBytes) == 0;
    if (equal) return m;
  }
  return nullptr;
}

}  // namespace

// *out is assigned only after the loop, so an error leaves the caller's overlay as it was.
AX_S32 OverlayOf(const AX_IVPS_RGN_DISP_GROUP_T& group, const Overlay* previous, Overlay* out) {
  Overlay o;
  o.zindex = group.tChnAttr.nZindex;
  const int canvas = std::min<int>(group.tChnAttr.nAlpha, kCanvasOpaque);
  const uint32_t n = std::min<uint32_t>(group.nNum, AX_IVPS_REGION_MAX_DISP_NUM);
  for (uint32_t i = 0; i < n; ++i) {
    const AX_IVPS_RGN_DISP_T& d = group.arrDisp[i];
    if (!d.bShow) continue;
    if (d.eType == AX_IVPS_RGN_TYPE_RECT) {
      const AX_IVPS_RGN_RECT_T& r = d.uDisp.tRect;
      if (r.nW == 0 || r.nH == 0) continue;
      // Region and canvas alpha are folded into one here: 200 on a canvas of 512 gives 200 * 512 /
      // 1024 = 100.
      o.marks.push_back(RectMark{.box = cv::Rect(r.nX, r.nY, r.nW, r.nH),
                                 .lineWidth = static_cast<int>(std::min<AX_U32>(r.nLineWidth, 0xFFFF)),
                                 .rgb = r.nColor & 0xFFFFFF,
                                 .alpha = static_cast<uint8_t>(r.nAlpha * canvas / kCanvasOpaque),
                                 .solid = r.bSolid != AX_FALSE,
                                 .corners = r.bCornerRect != AX_FALSE});
    } else if (d.eType == AX_IVPS_RGN_TYPE_BITMAP) {
      const AX_IVPS_RGN_OSD_T& b = d.uDisp.tOSD;
      if (b.pBitmap == nullptr || b.u32BmpWidth == 0 || b.u32BmpHeight == 0) continue;
      if (b.u32BmpWidth > kMaxBitmapSide || b.u32BmpHeight > kMaxBitmapSide)
        return Err(AX_ID_IVPS, AX_ERR_ILLEGAL_PARAM);
      if (b.enRgbFormat != AX_FORMAT_RGBA8888) return Err(AX_ID_IVPS, AX_ERR_NOT_SUPPORT);
      // Bytes A,B,G,R in memory (not premultiplied); copied now, the caller may free the bitmap.
      const cv::Mat src(static_cast<int>(b.u32BmpHeight), static_cast<int>(b.u32BmpWidth), CV_8UC4,
                        const_cast<void*>(b.pBitmap));
      const cv::Point at(b.nX, b.nY);
      // Region alpha 255 on an opaque canvas gives 1.0; with a canvas of 512 it gives 0.5, which
      // turns a pixel alpha of 200 into 100.
      const double scale = std::min<int>(b.u16Alpha, 255) / 255.0 * canvas / kCanvasOpaque;
      if (const BitmapMark* same = SameBitmap(previous, at, scale, src)) {
        o.marks.push_back(*same);  // shares the converted planes, which no one changes
        continue;
      }
      BitmapMark m;
      m.at = at;
      m.alphaScale = scale;
      // src only wraps the caller's memory; this clone is what SameBitmap compares against on the
      // next update.
      m.abgr = src.clone();
      cv::Mat planes[4];
      cv::split(m.abgr, planes);
      // The split planes follow memory order A, B, G, R, so indices 3, 2, 1 give R, G, B, and
      // plane 0 is the alpha.
      cv::merge(std::vector<cv::Mat>{planes[3], planes[2], planes[1]}, m.rgb);
      planes[0].convertTo(m.alpha, CV_8UC1, scale);
      BuildYuvStamp(m);
      o.marks.push_back(std::move(m));
    }
  }
  *out = std::move(o);
  return AX_SUCCESS;
}

void Draw(const Picture& dst, const Overlay& overlay) {
  for (const auto& mark : overlay.marks) {
    if (const auto* r = std::get_if<RectMark>(&mark)) {
      DrawRect(dst, *r);
    } else {
      DrawBitmap(dst, std::get<BitmapMark>(mark));
    }
  }
}

}  // namespace mediasdk
