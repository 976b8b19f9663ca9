// JPEG pictures to and from the SDK's NV12, on libjpeg-turbo. JFIF keeps full-range YCbCr and
// the SDK's NV12 is limited range (as its colour conversions assume), so both directions convert
// the range (by table) besides packing the chroma (libswscale). Each object is used from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "picture.h"

struct SwsContext;

namespace mediasdk {

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // One 4:2:0 JFIF picture of `nv12` (even sizes) at `quality` (1 to 100) into `out`.
  bool Encode(const Picture& nv12, int quality, std::vector<uint8_t>* out, std::string* err);

 private:
  void* tj_ = nullptr;
  SwsContext* sws_ = nullptr;
  std::vector<uint8_t> planes_;  // full-range I420
};

struct JpegInfo {
  int width = 0;
  int height = 0;
  int subsamp = 0;  // libjpeg-turbo's TJSAMP_ value
};

class JpegDecoder {
 public:
  JpegDecoder();
  ~JpegDecoder();
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  bool Header(const uint8_t* data, size_t size, JpegInfo* info, std::string* err);
  // Decodes into `nv12`, whose size is the picture's rounded down to even (an odd last column
  // or line is left out).
  bool Decode(const uint8_t* data, size_t size, const Picture& nv12, std::string* err);

 private:
  void* tj_ = nullptr;
  SwsContext* sws_ = nullptr;
  std::vector<uint8_t> planes_;  // the picture's own YCbCr planes
};

// The NV12 size a JPEG of w x h decodes to.
inline int EvenDown(int v) { return v & ~1; }

}  // namespace mediasdk
