/*
 * Carries out pixel work on Picture views, which describe planes in memory they do not own.
 * PictureOfFrame checks a hardware frame, resolves its address and lays a view over it; the other
 * operations take such views and wrap their planes as cv::Mat headers, so OpenCV writes directly
 * into the target memory. Temporaries come from a Scratch passed in by the caller. Colour
 * conversion prefers a direct route and falls back to NV12 as a middle step. Frame problems are
 * returned as AX error codes, while mismatched pictures in the pixel operations throw.
 */
#include "picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core.h"
#include "memory.h"

namespace mediasdk {
namespace {

// At this limit a four-byte format takes 16384 * 16384 * 4 = 2^30 bytes, so plane 0 of an accepted
// frame stays within 32 bits.
constexpr int kMaxSidePixels = 16384;

// OpenCV writes into a Mat header over our memory only while its size and type match; a
// mismatch would silently allocate elsewhere, so every output is checked.
void CheckInPlace(const cv::Mat& m, const uint8_t* expected) {
  if (m.data != expected) throw std::runtime_error("pixel operation did not write in place");
}

// Gives the type of plane 0 only, hence one channel for semi-planar formats; their chroma type is
// set in Picture::Plane.
int CvType(AX_IMG_FORMAT_E f) {
  switch (f) {
    case AX_FORMAT_YUV420_SEMIPLANAR:
    case AX_FORMAT_YUV420_SEMIPLANAR_VU:
    case AX_FORMAT_YUV400:
      return CV_8UC1;
    case AX_FORMAT_YUV422_INTERLEAVED_YUYV:
      return CV_8UC2;
    case AX_FORMAT_BGR888:
    case AX_FORMAT_RGB888:
      return CV_8UC3;
    case AX_FORMAT_RGBA8888:
      return CV_8UC4;
    default:
      throw std::runtime_error("unsupported pixel format");
  }
}

bool Packed3or4(AX_IMG_FORMAT_E f) { return f == AX_FORMAT_BGR888 || f == AX_FORMAT_RGB888 || f == AX_FORMAT_RGBA8888; }

// Area averaging suits shrinking, as it takes in the source pixels that linear sampling would
// skip. If even one side grows, linear is used for both.
int Interpolation(int sw, int sh, int dw, int dh) { return (dw <= sw && dh <= sh) ? cv::INTER_AREA : cv::INTER_LINEAR; }

// Limited-range luma to full-range grey, for Y8 shown as RGB.
const cv::Mat& LumaToGrey() {
  // Built once on first use, which C++ makes thread-safe for a local static, then shared
  // read-only. Level 16 maps to 0, 126 to 128 and 235 to 255; values outside 16 to 235 saturate.
  static const cv::Mat lut = [] {
    cv::Mat t(1, 256, CV_8UC1);
    for (int i = 0; i < 256; ++i) t.at<uint8_t>(i) = cv::saturate_cast<uint8_t>((i - 16) * 255.0 / 219.0);
    return t;
  }();
  return lut;
}

// The inverse table: 0 maps to 16, 128 to 126 and 255 to 235, so the result stays within limited
// range.
const cv::Mat& GreyToLuma() {
  static const cv::Mat lut = [] {
    cv::Mat t(1, 256, CV_8UC1);
    for (int i = 0; i < 256; ++i) t.at<uint8_t>(i) = cv::saturate_cast<uint8_t>(16 + i * 219.0 / 255.0);
    return t;
  }();
  return lut;
}

void SwapPairs(const cv::Mat& src, cv::Mat& dst) {
  for (int r = 0; r < src.rows; ++r) {
    const uint8_t* s = src.ptr<uint8_t>(r);
    uint8_t* d = dst.ptr<uint8_t>(r);
    // cols counts two-byte pairs, not bytes, hence the index 2 * c.
    for (int c = 0; c < src.cols; ++c) {
      const uint8_t a = s[2 * c], b = s[2 * c + 1];
      d[2 * c] = b;
      d[2 * c + 1] = a;
    }
  }
}

// Semi-planar to packed YUYV (chroma of each line pair shared).
void SemiPlanarToYuyv(const Picture& src, const Picture& dst) {
  const bool vu = src.format == AX_FORMAT_YUV420_SEMIPLANAR_VU;
  for (int r = 0; r < src.height; ++r) {
    const uint8_t* y = src.data[0] + r * src.step[0];
    // Integer halving hands the same chroma line to two picture lines: rows 6 and 7 both read
    // chroma row 3.
    const uint8_t* uv = src.data[1] + (r / 2) * src.step[1];
    uint8_t* d = dst.data[0] + r * dst.step[0];
    // One step covers two pixels. c also indexes chroma bytes, because two pixels share one U,V
    // pair: at c = 4, output bytes 8 to 11 take y[4], U, y[5], V with U and V from uv[4] and
    // uv[5].
    for (int c = 0; c + 1 < src.width; c += 2) {
      d[2 * c] = y[c];
      d[2 * c + 1] = uv[c + (vu ? 1 : 0)];
      d[2 * c + 2] = y[c + 1];
      d[2 * c + 3] = uv[c + (vu ? 0 : 1)];
    }
  }
}

void YuyvToSemiPlanar(const Picture& src, const Picture& dst) {
  const bool vu = dst.format == AX_FORMAT_YUV420_SEMIPLANAR_VU;
  for (int r = 0; r < src.height; ++r) {
    const uint8_t* s = src.data[0] + r * src.step[0];
    uint8_t* y = dst.data[0] + r * dst.step[0];
    for (int c = 0; c < src.width; ++c) y[c] = s[2 * c];
    // Luma is taken from each row, but 4:2:0 keeps one chroma row for two picture rows, so odd
    // rows stop here.
    if (r % 2 != 0) continue;
    const uint8_t* s2 = r + 1 < src.height ? s + src.step[0] : s;
    uint8_t* uv = dst.data[1] + (r / 2) * dst.step[1];
    for (int c = 0; c + 1 < src.width; c += 2) {
      // Averages the chroma of two rows, the + 1 rounding halves up: 100 and 103 give 204 / 2 =
      // 102.
      const uint8_t u = static_cast<uint8_t>((s[2 * c + 1] + s2[2 * c + 1] + 1) / 2);
      const uint8_t v = static_cast<uint8_t>((s[2 * c + 3] + s2[2 * c + 3] + 1) / 2);
      uv[c] = vu ? v : u;
      uv[c + 1] = vu ? u : v;
    }
  }
}

// Packed RGB kinds to semi-planar through OpenCV's planar 4:2:0.
void PackedToSemiPlanar(const Picture& src, const Picture& dst, Scratch& scratch) {
  int code = 0;
  switch (src.format) {
    case AX_FORMAT_BGR888:
      code = cv::COLOR_BGR2YUV_I420;
      break;
    case AX_FORMAT_RGB888:
      code = cv::COLOR_RGB2YUV_I420;
      break;
    case AX_FORMAT_RGBA8888:
      code = cv::COLOR_RGBA2YUV_I420;
      break;
    default:
      throw std::runtime_error("unsupported conversion");
  }
  // OpenCV's I420 output is one single-channel image of 3/2 the height: luma rows first, then all
  // of U, then all of V. A 4 x 6 picture needs 4 x 9 bytes, 24 of luma and 6 for each chroma
  // plane.
  Picture tmp = scratch.Make(AX_FORMAT_YUV400, src.width, src.height * 3 / 2);
  cv::Mat i420 = tmp.Plane(0);
  cv::cvtColor(src.Plane(0), i420, code);
  CheckInPlace(i420, tmp.data[0]);
  cv::Mat y = dst.Plane(0);
  i420.rowRange(0, src.height).copyTo(y);
  const int cw = src.width / 2, ch = src.height / 2;
  // The chroma planes are addressed as plain runs of bytes, which holds because Scratch pictures
  // have no padding between rows. In the 4 x 6 case U starts at 24 and V at 30, the middle of a
  // row, so row pointers of the Mat would not do.
  const uint8_t* u = tmp.data[0] + static_cast<size_t>(src.height) * tmp.step[0];
  const uint8_t* v = u + static_cast<size_t>(cw) * ch;
  const bool vu = dst.format == AX_FORMAT_YUV420_SEMIPLANAR_VU;
  for (int r = 0; r < ch; ++r) {
    uint8_t* d = dst.data[1] + r * dst.step[1];
    const uint8_t* ur = u + r * cw;
    const uint8_t* vr = v + r * cw;
    for (int c = 0; c < cw; ++c) {
      d[2 * c] = vu ? vr[c] : ur[c];
      d[2 * c + 1] = vu ? ur[c] : vr[c];
    }
  }
}

// Convert handles Y8 and YUYV targets before asking for a code, so -1 is not reached from there.
int SemiPlanarToPackedCode(AX_IMG_FORMAT_E s, AX_IMG_FORMAT_E d) {
  const bool nv21 = s == AX_FORMAT_YUV420_SEMIPLANAR_VU;
  switch (d) {
    case AX_FORMAT_BGR888:
      return nv21 ? cv::COLOR_YUV2BGR_NV21 : cv::COLOR_YUV2BGR_NV12;
    case AX_FORMAT_RGB888:
      return nv21 ? cv::COLOR_YUV2RGB_NV21 : cv::COLOR_YUV2RGB_NV12;
    case AX_FORMAT_RGBA8888:
      return nv21 ? cv::COLOR_YUV2RGBA_NV21 : cv::COLOR_YUV2RGBA_NV12;
    default:
      return -1;
  }
}

// Covers pairs with a packed RGB target. Convert has already dealt with equal formats and checks
// the target kind before calling, so the pair it asks for is listed.
int PackedCode(AX_IMG_FORMAT_E s, AX_IMG_FORMAT_E d) {
  if (s == AX_FORMAT_BGR888 && d == AX_FORMAT_RGB888) return cv::COLOR_BGR2RGB;
  if (s == AX_FORMAT_RGB888 && d == AX_FORMAT_BGR888) return cv::COLOR_RGB2BGR;
  if (s == AX_FORMAT_BGR888 && d == AX_FORMAT_RGBA8888) return cv::COLOR_BGR2RGBA;
  if (s == AX_FORMAT_RGB888 && d == AX_FORMAT_RGBA8888) return cv::COLOR_RGB2RGBA;
  if (s == AX_FORMAT_RGBA8888 && d == AX_FORMAT_BGR888) return cv::COLOR_RGBA2BGR;
  if (s == AX_FORMAT_RGBA8888 && d == AX_FORMAT_RGB888) return cv::COLOR_RGBA2RGB;
  if (s == AX_FORMAT_YUV422_INTERLEAVED_YUYV && d == AX_FORMAT_BGR888) return cv::COLOR_YUV2BGR_YUYV;
  if (s == AX_FORMAT_YUV422_INTERLEAVED_YUYV && d == AX_FORMAT_RGB888) return cv::COLOR_YUV2RGB_YUYV;
  if (s == AX_FORMAT_YUV422_INTERLEAVED_YUYV && d == AX_FORMAT_RGBA8888) return cv::COLOR_YUV2RGBA_YUYV;
  return -1;
}

void Cvt(const cv::Mat& src, const Picture& dst, int code) {
  cv::Mat d = dst.Plane(0);
  cv::cvtColor(src, d, code);
  CheckInPlace(d, dst.data[0]);
}

}  // namespace

bool Picture::SemiPlanar() const { return IsSemiPlanar(format); }

// The returned Mat is a header over the picture's memory, so writing through it changes the
// picture even though the method is const, and it must not outlive that memory.
cv::Mat Picture::Plane(int i) const {
  if (i == 1) {
    if (!SemiPlanar()) throw std::runtime_error("no plane 1");
    // One element is a whole U,V pair, so a 1920 x 1080 picture has a chroma plane of 540 rows by
    // 960 elements while its step stays in bytes.
    return cv::Mat(height / 2, width / 2, CV_8UC2, data[1], step[1]);
  }
  return cv::Mat(height, width, CvType(format), data[0], step[0]);
}

bool IsPixelFormat(AX_IMG_FORMAT_E f) {
  switch (f) {
    case AX_FORMAT_YUV420_SEMIPLANAR:
    case AX_FORMAT_YUV420_SEMIPLANAR_VU:
    case AX_FORMAT_YUV422_INTERLEAVED_YUYV:
    case AX_FORMAT_BGR888:
    case AX_FORMAT_RGBA8888:
    case AX_FORMAT_RGB888:
    case AX_FORMAT_YUV400:
      return true;
    default:
      return false;
  }
}

bool IsSemiPlanar(AX_IMG_FORMAT_E f) { return f == AX_FORMAT_YUV420_SEMIPLANAR || f == AX_FORMAT_YUV420_SEMIPLANAR_VU; }

// Bytes per pixel in plane 0. Semi-planar formats and Y8 fall to the default, since their luma
// takes one byte.
int PixelBytes(AX_IMG_FORMAT_E f) {
  switch (f) {
    case AX_FORMAT_YUV422_INTERLEAVED_YUYV:
      return 2;
    case AX_FORMAT_BGR888:
    case AX_FORMAT_RGB888:
      return 3;
    case AX_FORMAT_RGBA8888:
      return 4;
    default:
      return 1;
  }
}

// The stride is in pixels here, not bytes. For NV12 at 1920 x 1080 this is 2073600 of luma plus
// half as much chroma, 3110400. Widening the stride first keeps the product in 64 bits.
uint64_t ImageBytes(AX_IMG_FORMAT_E f, uint32_t stride, uint32_t height) {
  const uint64_t plane0 = uint64_t{stride} * height * PixelBytes(f);
  return IsSemiPlanar(f) ? plane0 + plane0 / 2 : plane0;
}

// Takes the stride in pixels and stores steps in bytes. For semi-planar formats the chroma plane
// is placed directly after stride * height bytes of luma, with the same step.
Picture LayOut(AX_IMG_FORMAT_E f, int width, int height, int stride, uint8_t* base) {
  Picture p;
  p.format = f;
  p.width = width;
  p.height = height;
  p.data[0] = base;
  p.step[0] = static_cast<size_t>(stride) * PixelBytes(f);
  if (IsSemiPlanar(f)) {
    p.data[1] = base + static_cast<size_t>(stride) * height;
    p.step[1] = static_cast<size_t>(stride);
  }
  return p;
}

// The physical address is consulted only when the virtual one is null; a virtual address that does
// not resolve fails without trying the other. A span shorter than the bytes needed counts as not
// found.
uint8_t* ResolveMemory(const void* virt, uint64_t phys, uint64_t bytes) {
  std::optional<MemSpan> span;
  if (virt != nullptr) {
    span = Memory::Get().ByVirt(virt);
  } else if (phys != 0) {
    span = Memory::Get().ByPhys(phys);
  }
  if (!span || span->avail < bytes) return nullptr;
  return span->data;
}

AX_S32 PictureOfFrame(const AX_VIDEO_FRAME_T& f, AX_MOD_ID_E mod, Picture* out) {
  if (!IsPixelFormat(f.enImgFormat)) return Err(mod, AX_ERR_NOT_SUPPORT);
  const int w = static_cast<int>(f.u32Width), h = static_cast<int>(f.u32Height);
  // The test reads the unsigned fields rather than w and h, because a huge value may turn negative
  // when cast to int.
  if (f.u32Width == 0 || f.u32Height == 0 || f.u32Width > kMaxSidePixels || f.u32Height > kMaxSidePixels) {
    return Err(mod, AX_ERR_ILLEGAL_PARAM);
  }
  const bool sp = IsSemiPlanar(f.enImgFormat);
  // Chroma is shared between neighbouring pixels, so the width must be even for both kinds; only
  // 4:2:0 also shares it between rows and needs an even height.
  if ((sp || f.enImgFormat == AX_FORMAT_YUV422_INTERLEAVED_YUYV) && (w % 2 != 0 || (sp && h % 2 != 0))) {
    return Err(mod, AX_ERR_ILLEGAL_PARAM);
  }
  // A zero stride means rows without padding. It counts pixels, and is multiplied by the pixel
  // size for the line length in bytes.
  const uint32_t stride = f.u32PicStride[0] == 0 ? f.u32Width : f.u32PicStride[0];
  if (stride < f.u32Width || stride > kMaxSidePixels) return Err(mod, AX_ERR_ILLEGAL_PARAM);
  const int bpp = PixelBytes(f.enImgFormat);
  const uint64_t line = uint64_t{stride} * bpp;
  // Either address marks plane 1 as separate memory, checked on its own further down. Otherwise
  // the chroma is taken to follow the luma and one range must hold both.
  const bool plane1Given = sp && (f.u64VirAddr[1] != 0 || f.u64PhyAddr[1] != 0);
  // Bytes the last line needs are its own pixels, not the whole stride.
  uint64_t bytes0 = line * (h - 1) + uint64_t(w) * bpp;
  // For 1920 x 1080 with stride 2048 this is 2048 * 1080 + 2048 * 539 + 1920 = 3317632 bytes, the
  // final chroma line counting without its padding.
  if (sp && !plane1Given) bytes0 = line * h + line * (h / 2 - 1) + w;

  const void* virt0 = reinterpret_cast<const void*>(static_cast<uintptr_t>(f.u64VirAddr[0]));
  uint8_t* base = ResolveMemory(virt0, f.u64PhyAddr[0], bytes0);
  // The block id is a last resort for frames with no address at all; an address that was given but
  // does not resolve stays an error.
  if (base == nullptr && virt0 == nullptr && f.u64PhyAddr[0] == 0 && f.u32BlkId[0] != 0) {
    auto span = Memory::Get().Block(f.u32BlkId[0]);
    if (span && span->avail >= bytes0) base = span->data;
  }
  if (base == nullptr) return Err(mod, AX_ERR_BAD_ADDR);

  Picture p = LayOut(f.enImgFormat, w, h, static_cast<int>(stride), base);
  if (plane1Given) {
    // Unlike the luma stride this one serves directly as a byte step, as a chroma line has one
    // byte per pixel of width. Zero takes over the stride of plane 0.
    const uint32_t stride1 = f.u32PicStride[1] == 0 ? stride : f.u32PicStride[1];
    if (stride1 < f.u32Width) return Err(mod, AX_ERR_ILLEGAL_PARAM);
    const uint64_t bytes1 = uint64_t{stride1} * (h / 2 - 1) + w;
    const void* virt1 = reinterpret_cast<const void*>(static_cast<uintptr_t>(f.u64VirAddr[1]));
    uint8_t* uv = ResolveMemory(virt1, f.u64PhyAddr[1], bytes1);
    if (uv == nullptr) return Err(mod, AX_ERR_BAD_ADDR);
    // Replaces the chroma position that LayOut derived from the luma plane.
    p.data[1] = uv;
    p.step[1] = stride1;
  }
  *out = p;
  return AX_SUCCESS;
}

// Only plane 0 gets addresses, so PictureOfFrame later finds the chroma of such a frame right
// behind its luma, the layout ImageBytes counts. From timing come just the time stamp, sequence
// number and user data.
AX_VIDEO_FRAME_T FrameOnBlock(AX_IMG_FORMAT_E format, int width, int height, uint32_t stride, AX_BLK blk, uint64_t phys,
                              const uint8_t* virt, const AX_VIDEO_FRAME_T& timing) {
  AX_VIDEO_FRAME_T f{};
  f.u32Width = static_cast<AX_U32>(width);
  f.u32Height = static_cast<AX_U32>(height);
  f.enImgFormat = format;
  f.u32PicStride[0] = stride;
  f.u64PhyAddr[0] = phys;
  f.u64VirAddr[0] = reinterpret_cast<uintptr_t>(virt);
  f.u32BlkId[0] = blk;
  f.u32FrameSize = static_cast<AX_U32>(ImageBytes(format, stride, static_cast<uint32_t>(height)));
  f.u64PTS = timing.u64PTS;
  f.u64SeqNum = timing.u64SeqNum;
  f.u64UserData = timing.u64UserData;
  return f;
}

// Each call takes the next buffer, so temporaries alive at the same time do not overlap. Buffers
// only grow here and keep old contents, so the caller must write the pixels before reading them.
Picture Scratch::Make(AX_IMG_FORMAT_E format, int width, int height) {
  if (used_ == buffers_.size()) buffers_.emplace_back();
  std::vector<uint8_t>& b = buffers_[used_++];
  const uint64_t bytes = ImageBytes(format, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  if (b.size() < bytes) b.resize(bytes);
  return LayOut(format, width, height, width, b.data());
}

// Expects 0xRRGGBB and uses the same coefficients as the overlay's bitmap matrix, so rectangles
// and bitmaps of one colour match. Pure red, 0xFF0000, gives Y 82, U 90, V 240.
Yuv YuvOfRgb(uint32_t rgb) {
  const double r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  Yuv c;
  c.y = cv::saturate_cast<uint8_t>(16 + 0.257 * r + 0.504 * g + 0.098 * b);
  c.u = cv::saturate_cast<uint8_t>(128 - 0.148 * r - 0.291 * g + 0.439 * b);
  c.v = cv::saturate_cast<uint8_t>(128 + 0.439 * r - 0.368 * g - 0.071 * b);
  return c;
}

namespace {

// Undoes the limited-range conversion: Y 235 with neutral chroma of 128 gives 1.164 * 219, rounded
// to 255 in all three channels.
cv::Vec3b RgbOfYuv(Yuv c) {
  const double y = 1.164 * (c.y - 16), u = c.u - 128, v = c.v - 128;
  return cv::Vec3b(cv::saturate_cast<uint8_t>(y + 1.596 * v), cv::saturate_cast<uint8_t>(y - 0.392 * u - 0.813 * v),
                   cv::saturate_cast<uint8_t>(y + 2.017 * u));  // R, G, B
}

cv::Scalar PackedColour(AX_IMG_FORMAT_E f, Yuv c) {
  const cv::Vec3b rgb = RgbOfYuv(c);
  switch (f) {
    case AX_FORMAT_BGR888:
      return cv::Scalar(rgb[2], rgb[1], rgb[0]);
    case AX_FORMAT_RGB888:
      return cv::Scalar(rgb[0], rgb[1], rgb[2]);
    case AX_FORMAT_RGBA8888:
      return cv::Scalar(rgb[0], rgb[1], rgb[2], 255);
    case AX_FORMAT_YUV422_INTERLEAVED_YUYV:
      return cv::Scalar(c.y, c.u);  // approximate: pairs Y,U
    default:
      return cv::Scalar(c.y);
  }
}

// The scalar follows memory order, so V comes first for the VU format.
cv::Scalar ChromaColour(AX_IMG_FORMAT_E f, Yuv c) {
  return f == AX_FORMAT_YUV420_SEMIPLANAR_VU ? cv::Scalar(c.v, c.u) : cv::Scalar(c.u, c.v);
}

}  // namespace

// Returns a view into the same memory, so drawing on the crop draws on p. The area is clamped to
// the picture first, position before size, because the size limit depends on the position.
Picture Crop(const Picture& p, int x, int y, int w, int h) {
  x = std::clamp(x, 0, p.width);
  y = std::clamp(y, 0, p.height);
  w = std::clamp(w, 0, p.width - x);
  h = std::clamp(h, 0, p.height - y);
  if (p.SemiPlanar() || p.format == AX_FORMAT_YUV422_INTERLEAVED_YUYV) {
    // Moving to even values keeps luma and chroma aligned: x = 5 with w = 7 becomes x = 4 with w =
    // 6. A width of 1 becomes 0 and ends in the exception below.
    x &= ~1;
    w &= ~1;
  }
  if (p.SemiPlanar()) {
    y &= ~1;
    h &= ~1;
  }
  if (w <= 0 || h <= 0) throw std::runtime_error("empty crop");
  Picture c = p;
  c.width = w;
  c.height = h;
  c.data[0] = p.data[0] + y * p.step[0] + static_cast<size_t>(x) * PixelBytes(p.format);
  // x is a byte offset as it stands: x / 2 pairs of two bytes each.
  if (p.SemiPlanar()) c.data[1] = p.data[1] + (y / 2) * p.step[1] + x;
  return c;
}

void Copy(const Picture& src, const Picture& dst) {
  if (src.format != dst.format || src.width != dst.width || src.height != dst.height) {
    throw std::runtime_error("copy between different pictures");
  }
  for (int i = 0; i < (src.SemiPlanar() ? 2 : 1); ++i) {
    cv::Mat d = dst.Plane(i);
    src.Plane(i).copyTo(d);
    CheckInPlace(d, dst.data[i]);
  }
}

// Tries the direct routes in turn, by source kind; a pair that none of them takes drops to the
// NV12 detour at the end.
void Convert(const Picture& src, const Picture& dst, Scratch& scratch) {
  if (src.width != dst.width || src.height != dst.height) throw std::runtime_error("convert between sizes");
  const AX_IMG_FORMAT_E s = src.format, d = dst.format;
  if (s == d) return Copy(src, dst);
  const bool spS = IsSemiPlanar(s), spD = IsSemiPlanar(d);

  if (spS && spD) {  // NV12 <-> NV21
    // Luma is identical in both formats, so only the order within the chroma pairs changes.
    cv::Mat y = dst.Plane(0);
    src.Plane(0).copyTo(y);
    cv::Mat uv = dst.Plane(1);
    SwapPairs(src.Plane(1), uv);
    return;
  }
  if (spS) {
    if (d == AX_FORMAT_YUV400) {
      cv::Mat y = dst.Plane(0);
      src.Plane(0).copyTo(y);
      return CheckInPlace(y, dst.data[0]);
    }
    if (d == AX_FORMAT_YUV422_INTERLEAVED_YUYV) return SemiPlanarToYuyv(src, dst);
    cv::Mat out = dst.Plane(0);
    cv::cvtColorTwoPlane(src.Plane(0), src.Plane(1), out, SemiPlanarToPackedCode(s, d));
    return CheckInPlace(out, dst.data[0]);
  }
  if (s == AX_FORMAT_YUV400) {
    if (spD) {
      cv::Mat y = dst.Plane(0);
      src.Plane(0).copyTo(y);
      // Chroma 128 means no colour, so the picture stays grey.
      dst.Plane(1).setTo(cv::Scalar(128, 128));
      return;
    }
    if (Packed3or4(d)) {
      // Y8 holds limited-range luma while RGB grey is full range, so levels are stretched before
      // the channel is repeated.
      Picture grey = scratch.Make(AX_FORMAT_YUV400, src.width, src.height);
      cv::Mat g = grey.Plane(0);
      cv::LUT(src.Plane(0), LumaToGrey(), g);
      CheckInPlace(g, grey.data[0]);
      // The BGR code serves RGB targets as well, since the three channels come out equal.
      const int code = d == AX_FORMAT_RGBA8888 ? cv::COLOR_GRAY2RGBA : cv::COLOR_GRAY2BGR;
      return Cvt(g, dst, code);
    }
  }
  if (s == AX_FORMAT_YUV422_INTERLEAVED_YUYV) {
    if (spD) return YuyvToSemiPlanar(src, dst);
    if (Packed3or4(d)) return Cvt(src.Plane(0), dst, PackedCode(s, d));
  }
  if (Packed3or4(s)) {
    if (spD) return PackedToSemiPlanar(src, dst, scratch);
    if (Packed3or4(d)) return Cvt(src.Plane(0), dst, PackedCode(s, d));
    if (d == AX_FORMAT_YUV400) {
      // OpenCV's grey is full range, so it goes to a temporary and is squeezed to limited range by
      // the table on its way to dst.
      Picture grey = scratch.Make(AX_FORMAT_YUV400, src.width, src.height);
      const int code = s == AX_FORMAT_BGR888   ? cv::COLOR_BGR2GRAY
                       : s == AX_FORMAT_RGB888 ? cv::COLOR_RGB2GRAY
                                               : cv::COLOR_RGBA2GRAY;
      cv::Mat g = grey.Plane(0);
      cv::cvtColor(src.Plane(0), g, code);
      CheckInPlace(g, grey.data[0]);
      cv::Mat y = dst.Plane(0);
      cv::LUT(g, GreyToLuma(), y);
      return CheckInPlace(y, dst.data[0]);
    }
  }
  // The rest (to YUYV from RGB kinds or grey, odd pairs) goes through NV12.
  if (src.width % 2 != 0 || src.height % 2 != 0) throw std::runtime_error("unsupported conversion");
  // The recursion goes one level deep: both calls have NV12 on one side, and the branches above
  // handle those pairs directly. For example, RGB to YUYV becomes RGB to NV12, then NV12 to YUYV.
  Picture mid = scratch.Make(AX_FORMAT_YUV420_SEMIPLANAR, src.width, src.height);
  Convert(src, mid, scratch);
  Convert(mid, dst, scratch);
}

void Resize(const Picture& src, const Picture& dst, Scratch& scratch) {
  if (src.format != dst.format) throw std::runtime_error("resize between formats");
  if (src.width == dst.width && src.height == dst.height) return Copy(src, dst);
  if (src.format == AX_FORMAT_YUV422_INTERLEAVED_YUYV) {
    // Luma and chroma interleave in one plane; resize them apart.
    Picture a = scratch.Make(AX_FORMAT_YUV420_SEMIPLANAR, src.width, src.height & ~1);
    // NV12 needs an even height, so the trip through it works on heights rounded down: a height of
    // 481 is handled as 480.
    Picture b = scratch.Make(AX_FORMAT_YUV420_SEMIPLANAR, dst.width, dst.height & ~1);
    Convert(Crop(src, 0, 0, src.width, src.height & ~1), a, scratch);
    Resize(a, b, scratch);
    return Convert(b, Crop(dst, 0, 0, dst.width, dst.height & ~1), scratch);
  }
  const int interp = Interpolation(src.width, src.height, dst.width, dst.height);
  // Both planes use the one interpolation chosen from the picture size. The chroma plane is
  // resized as two-channel elements, so U and V are not mixed.
  for (int i = 0; i < (src.SemiPlanar() ? 2 : 1); ++i) {
    cv::Mat d = dst.Plane(i);
    cv::resize(src.Plane(i), d, d.size(), 0, 0, interp);
    CheckInPlace(d, dst.data[i]);
  }
}

void Fill(const Picture& dst, Yuv c) {
  if (dst.SemiPlanar()) {
    dst.Plane(0).setTo(cv::Scalar(c.y));
    dst.Plane(1).setTo(ChromaColour(dst.format, c));
    return;
  }
  if (dst.format == AX_FORMAT_YUV422_INTERLEAVED_YUYV) {
    // A single OpenCV colour repeats per pixel and cannot alternate U and V, so the four-byte
    // groups are written by hand.
    for (int r = 0; r < dst.height; ++r) {
      uint8_t* d = dst.data[0] + r * dst.step[0];
      for (int x = 0; x + 1 < dst.width; x += 2) {
        d[2 * x] = c.y, d[2 * x + 1] = c.u, d[2 * x + 2] = c.y, d[2 * x + 3] = c.v;
      }
    }
    return;
  }
  dst.Plane(0).setTo(PackedColour(dst.format, c));
}

void FillRect(const Picture& dst, const cv::Rect& rect, Yuv c, uint8_t alpha) {
  // Clipping first lets callers pass boxes that lie partly or wholly outside the picture.
  const cv::Rect r = rect & cv::Rect(0, 0, dst.width, dst.height);
  if (r.empty() || alpha == 0) return;
  auto paint = [alpha](cv::Mat m, const cv::Scalar& colour) {
    if (alpha == 255) {
      m.setTo(colour);
    } else {
      cv::Mat solid(m.size(), m.type(), colour);
      // Weights follow alpha: at 51 the colour counts 0.2 and the picture 0.8, so 200 over 100
      // gives 120.
      cv::addWeighted(solid, alpha / 255.0, m, 1.0 - alpha / 255.0, 0, m);
    }
  };
  if (dst.SemiPlanar()) {
    paint(dst.Plane(0)(r), cv::Scalar(c.y));
    // The chroma area takes in cells the box only half covers: x = 3 with width 4 covers pixels 3
    // to 6, so x0 = 1 and x1 = 8 / 2 = 4, columns 1 to 3.
    const int x0 = r.x / 2, y0 = r.y / 2;
    const int x1 = (r.x + r.width + 1) / 2, y1 = (r.y + r.height + 1) / 2;
    const cv::Rect rc = cv::Rect(x0, y0, x1 - x0, y1 - y0) & cv::Rect(0, 0, dst.width / 2, dst.height / 2);
    if (!rc.empty()) paint(dst.Plane(1)(rc), ChromaColour(dst.format, c));
    return;
  }
  if (dst.format == AX_FORMAT_YUV422_INTERLEAVED_YUYV) {
    // Chroma is shared by pixel pairs here, so a one-pixel line is widened to 2; Crop would
    // otherwise round its width to 0.
    Fill(Crop(dst, r.x, r.y, std::max(2, r.width), r.height), c);
    return;
  }
  paint(dst.Plane(0)(r), PackedColour(dst.format, c));
}

void MirrorFlip(const Picture& src, const Picture& dst, bool mirror, bool flip) {
  if (!mirror && !flip) return Copy(src, dst);
  // These are the codes of cv::flip: 1 swaps left and right, 0 swaps top and bottom, -1 does both.
  const int code = mirror && flip ? -1 : (mirror ? 1 : 0);
  for (int i = 0; i < (src.SemiPlanar() ? 2 : 1); ++i) {
    cv::Mat d = dst.Plane(i);
    cv::flip(src.Plane(i), d, code);
    CheckInPlace(d, dst.data[i]);
  }
}

void Rotate(const Picture& src, const Picture& dst, AX_IVPS_ROTATION_E rotation) {
  if (rotation == AX_IVPS_ROTATION_0) return Copy(src, dst);
  // Values other than 0, 90 and 180 are turned as 270. For quarter turns dst must have the width
  // and height of src exchanged, or OpenCV allocates a new output and CheckInPlace throws.
  const int code = rotation == AX_IVPS_ROTATION_90    ? cv::ROTATE_90_CLOCKWISE
                   : rotation == AX_IVPS_ROTATION_180 ? cv::ROTATE_180
                                                      : cv::ROTATE_90_COUNTERCLOCKWISE;
  for (int i = 0; i < (src.SemiPlanar() ? 2 : 1); ++i) {
    cv::Mat d = dst.Plane(i);
    cv::rotate(src.Plane(i), d, code);
    CheckInPlace(d, dst.data[i]);
  }
}

// With WARP_INVERSE_MAP, m leads from a pixel of dst back to its place in src. Places outside src
// get the colour of a default Yuv. The sizes of src and dst may differ.
void Warp(const Picture& src, const Picture& dst, const cv::Matx33d& m) {
  const Yuv black;
  if (src.SemiPlanar()) {
    cv::Mat y = dst.Plane(0);
    cv::warpPerspective(src.Plane(0), y, cv::Mat(m), y.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                        cv::BORDER_CONSTANT, cv::Scalar(black.y));
    CheckInPlace(y, dst.data[0]);
    // The chroma plane has half the resolution: S * M * S^-1 with S = diag(1/2, 1/2, 1).
    const cv::Matx33d s(0.5, 0, 0, 0, 0.5, 0, 0, 0, 1), sInv(2, 0, 0, 0, 2, 0, 0, 0, 1);
    cv::Mat uv = dst.Plane(1);
    // Scaling by s and its inverse halves shifts but keeps the linear part: a shift of 10 luma
    // pixels becomes 5 chroma pixels, while a zoom of 2 stays 2. The border is neutral chroma.
    cv::warpPerspective(src.Plane(1), uv, cv::Mat(s * m * sInv), uv.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                        cv::BORDER_CONSTANT, cv::Scalar(128, 128));
    return CheckInPlace(uv, dst.data[1]);
  }
  cv::Mat d = dst.Plane(0);
  cv::warpPerspective(src.Plane(0), d, cv::Mat(m), d.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                      cv::BORDER_CONSTANT, PackedColour(src.format, black));
  CheckInPlace(d, dst.data[0]);
}

// dst is a header passed by value, so the pixels written are the caller's. at is the place of fg
// in dst and may be negative. order[i] names the fg channel that goes into channel i of dst; null
// keeps the order.
void BlendPlane(cv::Mat dst, const cv::Mat& fg, const cv::Mat& alpha, cv::Point at, const int* order) {
  static constexpr int kSame[4] = {0, 1, 2, 3};
  if (order == nullptr) order = kSame;
  if (fg.size() != alpha.size() || fg.depth() != CV_8U || alpha.type() != CV_8UC1) {
    throw std::runtime_error("blend of mismatched planes");
  }
  const cv::Rect area = cv::Rect(at.x, at.y, fg.cols, fg.rows) & cv::Rect(0, 0, dst.cols, dst.rows);
  if (area.empty()) return;
  const int ch = dst.channels(), fch = fg.channels();
  // At most three channels are blended, so the fourth byte of an RGBA picture keeps its value.
  const int n = std::min({ch, 3, fch});
  for (int r = area.y; r < area.y + area.height; ++r) {
    uint8_t* d = dst.ptr<uint8_t>(r);
    // Rows and columns run in dst coordinates; subtracting at gives the matching place in fg, also
    // when its left or top part is cut off.
    const uint8_t* f = fg.ptr<uint8_t>(r - at.y);
    const uint8_t* a = alpha.ptr<uint8_t>(r - at.y);
    const int end = area.x + area.width;
    for (int c = area.x; c < end; ++c) {
      // Overlay bitmaps are mostly transparent: step over clear runs eight pixels at a time.
      if (c + 8 <= end) {
        uint64_t eight;
        // memcpy reads the eight alpha bytes without requiring them to be aligned.
        std::memcpy(&eight, a + (c - at.x), sizeof eight);
        if (eight == 0) {
          // Seven here plus the loop's own step make eight.
          c += 7;
          continue;
        }
      }
      const int k = a[c - at.x];
      if (k == 0) continue;
      uint8_t* px = d + c * ch;
      const uint8_t* fp = f + (c - at.x) * fch;
      // Adding 127 rounds to the nearest value: 200 over 100 at k = 128 gives (25600 + 12700 +
      // 127) / 255 = 150. At k = 255 the result is exactly the foreground.
      for (int i = 0; i < n; ++i) px[i] = static_cast<uint8_t>((fp[order[i]] * k + px[i] * (255 - k) + 127) / 255);
    }
  }
}

// Finds the largest box of the same proportions inside W x H. A 1920 x 1080 picture in 640 x 640
// scales by 1/3 to 640 x 360 and, centred, starts at y = (640 - 360) / 2 = 140.
cv::Rect Fit(int w, int h, int W, int H, int hAlign, int vAlign, bool even) {
  const double scale = std::min(static_cast<double>(W) / w, static_cast<double>(H) / h);
  // Clamping keeps a very thin picture at one pixel or more and stops rounding from exceeding the
  // target.
  int fw = std::clamp(static_cast<int>(std::lround(w * scale)), 1, W);
  int fh = std::clamp(static_cast<int>(std::lround(h * scale)), 1, H);
  if (even) {
    fw = std::max(2, fw & ~1);
    fh = std::max(2, fh & ~1);
  }
  auto place = [even](int free, int align) {
    // A negative align puts the box at the start, zero in the middle and a positive one at the end
    // of the free space.
    int at = align < 0 ? 0 : (align > 0 ? free : free / 2);
    // An even offset keeps the later Crop from moving the box to align its chroma.
    return even ? (at & ~1) : at;
  };
  return cv::Rect(place(W - fw, hAlign), place(H - fh, vAlign), fw, fh);
}

void ResizeInto(const Picture& src, const Picture& dst, bool keepAspect, int hAlign, int vAlign, Yuv fill,
                Scratch& scratch) {
  Picture target = dst;
  if (keepAspect) {
    const bool even = dst.SemiPlanar() || dst.format == AX_FORMAT_YUV422_INTERLEAVED_YUYV;
    const cv::Rect r = Fit(src.width, src.height, dst.width, dst.height, hAlign, vAlign, even);
    if (r.size() != cv::Size(dst.width, dst.height)) {
      // The whole target is filled before the picture goes on top, so what remains visible forms
      // the bars. A box that fills the target skips this.
      Fill(dst, fill);
      target = Crop(dst, r.x, r.y, r.width, r.height);
    }
  }
  if (src.format == target.format) return Resize(src, target, scratch);
  // Scale in the source's format, then convert the smaller picture (cheaper when shrinking).
  const bool srcSp = src.SemiPlanar();
  // A semi-planar picture cannot have an odd side, so NV12 scaled to 641 x 480 goes through BGR.
  // There the conversion happens at full source size, before scaling.
  const AX_IMG_FORMAT_E via = (srcSp && (target.width % 2 || target.height % 2)) ? AX_FORMAT_BGR888 : src.format;
  Picture mid = scratch.Make(via, target.width, target.height);
  if (via == src.format) {
    Resize(src, mid, scratch);
  } else {
    Picture conv = scratch.Make(via, src.width, src.height);
    Convert(src, conv, scratch);
    Resize(conv, mid, scratch);
  }
  Convert(mid, target, scratch);
}

}  // namespace mediasdk
