// The display group of a region update: what the overlay nodes' region lists become.
#include <algorithm>
#include <cstring>

#include "visiond/ax/ivps/ivps.h"

namespace ivps {
namespace {

// Canvas alpha and region alpha are written on different scales, 1024 for the whole canvas and 255
// for a single region, so the two constants are not interchangeable.
constexpr AX_U16 kCanvasAlphaOpaque = 1024;
constexpr AX_U8 kRegionAlphaOpaque = 255;
constexpr AX_U32 kNoColorKey = 0xFFFFFFFF;

void FillRect(AX_IVPS_RGN_RECT_T& r, const ax::RGN& rgn) {
  r.nX = static_cast<AX_S16>(rgn.X);
  r.nY = static_cast<AX_S16>(rgn.Y);
  r.nW = static_cast<AX_U16>(rgn.W);
  r.nH = static_cast<AX_U16>(rgn.H);
  r.nLineWidth = static_cast<AX_U32>(rgn.LineWidth);
  r.nColor = static_cast<AX_U32>(rgn.Color);
  r.nAlpha = kRegionAlphaOpaque;
  r.bSolid = AX_FALSE;
  r.bCornerRect = rgn.CornerRect ? AX_TRUE : AX_FALSE;
}

// The SDK record receives a pointer, not a copy: it points into the region's own image or into a
// buffer added to `packed`. Both must therefore outlive the use of the display group. Growing
// `packed` moves the inner vectors but not their heap storage, so pointers taken for earlier
// regions stay valid.
void FillBitmap(AX_IVPS_RGN_OSD_T& b, const ax::RGN& rgn, std::vector<std::vector<uint8_t>>& packed) {
  const ax::RgbaImage& img = *rgn.Img;
  const size_t row = static_cast<size_t>(img.Width) * 4;
  const uint8_t* pixels = img.Pix.data();
  // The last row needs only its visible bytes, not a full stride. A 10 x 3 image with stride 48
  // has 40-byte rows and needs 48 * 2 + 40 = 136 bytes.
  if (img.Width <= 0 || img.Height <= 0 || img.Stride < static_cast<int>(row) ||
      img.Pix.size() < static_cast<size_t>(img.Stride) * (img.Height - 1) + row) {
    return;  // not a picture: shown as nothing
  }
  if (static_cast<size_t>(img.Stride) != row) {
    // The SDK reads the bitmap without padding between rows.
    std::vector<uint8_t>& p = packed.emplace_back(row * img.Height);
    for (int y = 0; y < img.Height; ++y) std::memcpy(p.data() + y * row, pixels + y * img.Stride, row);
    pixels = p.data();
  }
  b.u16Alpha = kRegionAlphaOpaque;
  b.nIndex = static_cast<AX_U32>(rgn.Index);
  b.enRgbFormat = AX_FORMAT_RGBA8888;
  b.bColorKey = AX_FALSE;
  b.u32ColorKeyLow = kNoColorKey;
  b.u32ColorKeyHigh = kNoColorKey;
  b.pBitmap = pixels;
  b.u64PhyAddr = 0;
  b.u32BmpWidth = static_cast<AX_U32>(img.Width);
  b.u32BmpHeight = static_cast<AX_U32>(img.Height);
  b.nX = rgn.X;
  b.nY = rgn.Y;
}

}  // namespace

AX_IVPS_RGN_DISP_GROUP_T DisplayGroupOf(const std::vector<ax::RGN>& regions, int zIndex,
                                        std::vector<std::vector<uint8_t>>& packed) {
  // Zeroed first, so a bitmap region without a usable image keeps a null pointer and zero size.
  AX_IVPS_RGN_DISP_GROUP_T g{};
  // Regions past the SDK's limit are dropped from the end of the list.
  g.nNum = static_cast<AX_U32>(std::min<size_t>(regions.size(), AX_IVPS_REGION_MAX_DISP_NUM));
  g.tChnAttr.nZindex = zIndex;
  g.tChnAttr.bSingleCanvas = AX_FALSE;
  g.tChnAttr.nAlpha = kCanvasAlphaOpaque;
  g.tChnAttr.eFormat = AX_FORMAT_RGBA8888;
  for (AX_U32 i = 0; i < g.nNum; ++i) {
    const ax::RGN& rgn = regions[i];
    AX_IVPS_RGN_DISP_T& d = g.arrDisp[i];
    d.bShow = AX_TRUE;
    d.eType = static_cast<AX_IVPS_RGN_TYPE_E>(rgn.Type);
    if (rgn.Type == ax::AX_IVPS_RGN_TYPE_RECT) {
      FillRect(d.uDisp.tRect, rgn);
    } else if (rgn.Type == ax::AX_IVPS_RGN_TYPE_BITMAP && rgn.Img) {
      FillBitmap(d.uDisp.tOSD, rgn, packed);
    }
  }
  return g;
}

}  // namespace ivps
