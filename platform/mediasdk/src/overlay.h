// Overlay regions as IVPS draws them: rectangles (outline, corners only or solid) and bitmaps
// alpha-blended into the picture. A region's content is built once per AX_IVPS_RGN_Update
// (bitmaps copied and pre-converted for YUV pictures) and never changed after, so workers draw
// it without a lock, and a later update may share a bitmap's conversion when it is unchanged.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "ax_ivps_api.h"
#include "picture.h"

namespace mediasdk {

struct RectMark {
  cv::Rect box;
  int lineWidth = 1;
  uint32_t rgb = 0;
  uint8_t alpha = 255;
  bool solid = false;
  bool corners = false;
};

struct BitmapMark {
  cv::Point at;
  cv::Mat abgr;           // CV_8UC4: the bitmap as handed over, to know it again in the next update
  double alphaScale = 1;  // region alpha times the canvas alpha, as a fraction
  cv::Mat rgb;            // CV_8UC3 R,G,B
  cv::Mat alpha;          // CV_8UC1, the pixel's alpha times the region's and the canvas's
  // The same for semi-planar pictures: luma, chroma pairs (U,V) and alpha at half size.
  cv::Mat y, uv, alphaHalf;
};

struct Overlay {
  int zindex = 0;
  std::vector<std::variant<RectMark, BitmapMark>> marks;  // in display order
};

// The overlay a display group describes; entries beyond AX_IVPS_REGION_MAX_DISP_NUM, hidden
// ones and kinds other than rectangles and bitmaps are left out. Fails (AX_ERR_ILLEGAL_PARAM)
// on a bitmap larger than the SDK allows. A bitmap equal to one of `previous` (the layer this
// update replaces; may be null), byte for byte at the same place and alpha, takes its conversion
// instead of being converted again: overlays are redrawn several times a second, mostly unchanged.
AX_S32 OverlayOf(const AX_IVPS_RGN_DISP_GROUP_T& group, const Overlay* previous, Overlay* out);

// Draws onto a picture of any pixel format.
void Draw(const Picture& dst, const Overlay& overlay);

}  // namespace mediasdk
