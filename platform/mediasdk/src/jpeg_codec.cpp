/*
 * Turns NV12 pictures into 4:2:0 JPEG and JPEG back into NV12, with separate YCbCr planes in
 * planes_ as the halfway form. Encode splits the interleaved chroma with swscale, widens the range
 * in place and then compresses; Decode runs the steps the other way round, narrowing the range
 * before it packs the planes. The compressor handle, the swscale context and the plane buffer stay
 * with the object, so pictures of equal size reuse them. Failures return false with a text in err.
 */
#include "jpeg_codec.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace mediasdk {
namespace {

// Range conversion by table: swscale's unscaled YUV-to-YUV paths leave the range as it is.
// Luma 0-255 against 16-235, chroma 0-255 against 16-240 around 128 (BT.601).
struct RangeTables {
  uint8_t lumaToLimited[256], chromaToLimited[256], lumaToFull[256], chromaToFull[256];
  RangeTables() {
    // The clamp matters for the tables to full range: luma 255 gives 278.3 and luma 0 gives -18.6,
    // which would wrap to wrong bytes in the cast.
    auto clip = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
    for (int i = 0; i < 256; ++i) {
      // Full-range 0 becomes 16 and 255 becomes 16 + 219 = 235.
      lumaToLimited[i] = clip(16 + i * 219.0 / 255.0);
      // Chroma scales around 128, so neutral grey stays 128 while 255 becomes 239.6, rounded to
      // 240.
      chromaToLimited[i] = clip(128 + (i - 128) * 224.0 / 255.0);
      lumaToFull[i] = clip((i - 16) * 255.0 / 219.0);
      chromaToFull[i] = clip(128 + (i - 128) * 255.0 / 224.0);
    }
  }
};
const RangeTables& Tables() {
  // Built once, on first use, which C++ makes thread-safe; afterwards the tables are only read, so
  // codecs on different threads can share them.
  static const RangeTables t;
  return t;
}

void Map(uint8_t* p, size_t n, const uint8_t* table) {
  for (size_t i = 0; i < n; ++i) p[i] = table[p[i]];
}

// Decode uses this to describe the planes to swscale; Header refuses a picture whose subsampling
// gives AV_PIX_FMT_NONE, so Decode never meets that value.
AVPixelFormat FormatOfSubsamp(int subsamp) {
  switch (subsamp) {
    case TJSAMP_444:
      return AV_PIX_FMT_YUV444P;
    case TJSAMP_422:
      return AV_PIX_FMT_YUV422P;
    case TJSAMP_420:
      return AV_PIX_FMT_YUV420P;
    case TJSAMP_GRAY:
      return AV_PIX_FMT_GRAY8;
    case TJSAMP_440:
      return AV_PIX_FMT_YUV440P;
    case TJSAMP_411:
      return AV_PIX_FMT_YUV411P;
    default:
      return AV_PIX_FMT_NONE;
  }
}

}  // namespace

// A failed tjInitCompress leaves tj_ null; Encode reports it, as a constructor has no result to
// return.
JpegEncoder::JpegEncoder() : tj_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (tj_ != nullptr) tjDestroy(tj_);
  sws_freeContext(sws_);
}

bool JpegEncoder::Encode(const Picture& nv12, int quality, std::vector<uint8_t>* out, std::string* err) {
  if (tj_ == nullptr) return *err = "JPEG compressor unavailable", false;
  const int w = nv12.width, h = nv12.height;
  // The cached context is returned again while the parameters match, else it is freed and
  // replaced, so the result must go back into sws_. Sizes are equal on both sides: the call only
  // separates the chroma.
  sws_ =
      sws_getCachedContext(sws_, w, h, AV_PIX_FMT_NV12, w, h, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
  if (sws_ == nullptr) return *err = "no colour converter", false;
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  // Y, U and V lie one after another without padding. For 640 x 480 that is 307200 + 2 * 76800 =
  // 460800 bytes.
  planes_.resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
  uint8_t* dst[4] = {planes_.data(), planes_.data() + static_cast<size_t>(w) * h,
                     planes_.data() + static_cast<size_t>(w) * h + static_cast<size_t>(cw) * ch, nullptr};
  int dstStride[4] = {w, cw, cw, 0};
  const uint8_t* src[4] = {nv12.data[0], nv12.data[1], nullptr, nullptr};
  const int srcStride[4] = {static_cast<int>(nv12.step[0]), static_cast<int>(nv12.step[1]), 0, 0};
  sws_scale(sws_, src, srcStride, 0, h, dst, dstStride);
  Map(dst[0], static_cast<size_t>(w) * h, Tables().lumaToFull);
  // One pass covers U and V because V starts right where U ends.
  Map(dst[1], 2 * static_cast<size_t>(cw) * ch, Tables().chromaToFull);

  const unsigned long bound = tjBufSize(w, h, TJSAMP_420);
  // TJFLAG_NOREALLOC makes the compressor write into this vector's own storage, so it must first
  // have the worst-case size. The call then sets size to the bytes written, and the vector is cut
  // to that.
  out->resize(bound);
  unsigned char* buf = out->data();
  unsigned long size = bound;
  const unsigned char* planes[3] = {dst[0], dst[1], dst[2]};
  const int strides[3] = {w, cw, cw};
  if (tjCompressFromYUVPlanes(tj_, planes, w, strides, h, TJSAMP_420, &buf, &size, quality, TJFLAG_NOREALLOC) != 0) {
    *err = tjGetErrorStr2(tj_);
    return false;
  }
  out->resize(size);
  return true;
}

JpegDecoder::JpegDecoder() : tj_(tjInitDecompress()) {}

JpegDecoder::~JpegDecoder() {
  if (tj_ != nullptr) tjDestroy(tj_);
  sws_freeContext(sws_);
}

bool JpegDecoder::Header(const uint8_t* data, size_t size, JpegInfo* info, std::string* err) {
  if (tj_ == nullptr) return *err = "JPEG decompressor unavailable", false;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (data == nullptr || size == 0 ||
      tjDecompressHeader3(tj_, data, static_cast<unsigned long>(size), &w, &h, &subsamp, &colorspace) != 0) {
    *err = data == nullptr || size == 0 ? "no JPEG bytes" : tjGetErrorStr2(tj_);
    return false;
  }
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK || FormatOfSubsamp(subsamp) == AV_PIX_FMT_NONE) {
    *err = "JPEG colour layout not supported";
    return false;
  }
  // A side of 1 would round down to an NV12 side of 0.
  if (w < 2 || h < 2) return *err = "JPEG picture too small", false;
  *info = JpegInfo{w, h, subsamp};
  return true;
}

// The header is read again from the same bytes, so the target is checked against what will be
// decoded: a 641 x 481 JPEG needs a 640 x 480 target. Callers can size the target with Header and
// EvenDown.
bool JpegDecoder::Decode(const uint8_t* data, size_t size, const Picture& nv12, std::string* err) {
  JpegInfo info;
  if (!Header(data, size, &info, err)) return false;
  const int w = info.width, h = info.height;
  if (nv12.width != EvenDown(w) || nv12.height != EvenDown(h)) return *err = "JPEG picture size changed", false;
  const AVPixelFormat fmt = FormatOfSubsamp(info.subsamp);
  const bool grey = info.subsamp == TJSAMP_GRAY;
  const int cw = grey ? 0 : tjPlaneWidth(1, w, info.subsamp);
  const int ch = grey ? 0 : tjPlaneHeight(1, h, info.subsamp);
  planes_.resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
  unsigned char* planes[3] = {planes_.data(), planes_.data() + static_cast<size_t>(w) * h,
                              planes_.data() + static_cast<size_t>(w) * h + static_cast<size_t>(cw) * ch};
  int strides[3] = {w, cw, cw};
  if (grey) planes[1] = planes[2] = nullptr;
  if (tjDecompressToYUVPlanes(tj_, data, static_cast<unsigned long>(size), planes, w, strides, h, 0) != 0) {
    *err = tjGetErrorStr2(tj_);
    return false;
  }
  // The range is changed while the planes have no padding between rows; the NV12 target may have
  // some.
  Map(planes[0], static_cast<size_t>(w) * h, Tables().lumaToLimited);
  if (!grey) Map(planes[1], 2 * static_cast<size_t>(cw) * ch, Tables().chromaToLimited);
  // The source is read over the even part only: an odd last column or line is cut, not scaled.
  const int ew = nv12.width, eh = nv12.height;
  // Luma keeps its size, but 4:2:2 or 4:4:4 chroma has to shrink to 4:2:0, hence the bilinear
  // filter.
  sws_ = sws_getCachedContext(sws_, ew, eh, fmt, ew, eh, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (sws_ == nullptr) return *err = "no colour converter", false;
  const uint8_t* src[4] = {planes[0], planes[1], planes[2], nullptr};
  const int srcStride[4] = {strides[0], strides[1], strides[2], 0};
  uint8_t* dst[4] = {nv12.data[0], nv12.data[1], nullptr, nullptr};
  const int dstStride[4] = {static_cast<int>(nv12.step[0]), static_cast<int>(nv12.step[1]), 0, 0};
  sws_scale(sws_, src, srcStride, 0, eh, dst, dstStride);
  return true;
}

}  // namespace mediasdk
