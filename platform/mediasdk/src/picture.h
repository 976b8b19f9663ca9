// Pictures in SDK memory and the pixel operations that IVPS, the NPU and later modules run on
// them: crop, copy, colour conversion, resize, letterbox fit, fill, mirror/flip, rotation and
// warps. Whole planes go through OpenCV; nothing here works pixel by pixel through a virtual
// call. Operations throw (cv::Exception, std::runtime_error) on misuse; entry points guard.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "ax_global_type.h"
#include "ax_ivps_api.h"

namespace mediasdk {

// Up to two planes. Semi-planar YUV 4:2:0: plane 0 luma (CV_8UC1, width x height), plane 1 the
// chroma pairs (CV_8UC2, width/2 x height/2). Packed formats: plane 0 only.
struct Picture {
  AX_IMG_FORMAT_E format = AX_FORMAT_INVALID;
  int width = 0;
  int height = 0;
  uint8_t* data[2] = {nullptr, nullptr};
  size_t step[2] = {0, 0};  // bytes per line

  bool SemiPlanar() const;
  cv::Mat Plane(int i) const;
};

// A format the pixel operations handle: 1, 2, 4, 65, 73, 83, 84.
bool IsPixelFormat(AX_IMG_FORMAT_E format);
bool IsSemiPlanar(AX_IMG_FORMAT_E format);
int PixelBytes(AX_IMG_FORMAT_E format);  // bytes per pixel of plane 0
// Bytes of a picture laid out as the SDK lays it (chroma following luma at stride x height).
uint64_t ImageBytes(AX_IMG_FORMAT_E format, uint32_t stride, uint32_t height);
// The picture over memory at `base` with that layout.
Picture LayOut(AX_IMG_FORMAT_E format, int width, int height, int stride, uint8_t* base);

// The picture a video frame describes, its memory checked against the registry: answers
// AX_ERR_NOT_SUPPORT for a format, AX_ERR_ILLEGAL_PARAM for sizes, AX_ERR_BAD_ADDR for memory
// that is unknown or too small (statuses of module `mod`).
AX_S32 PictureOfFrame(const AX_VIDEO_FRAME_T& frame, AX_MOD_ID_E mod, Picture* out);
// Resolves `bytes` bytes of SDK memory at a virtual (else physical) address; null when the
// memory is not registered or too small.
uint8_t* ResolveMemory(const void* virt, uint64_t phys, uint64_t bytes);

// A video frame record of a picture laid out on a whole block (plane 1 following plane 0),
// carrying the time stamp, sequence number and user data of `timing`.
AX_VIDEO_FRAME_T FrameOnBlock(AX_IMG_FORMAT_E format, int width, int height, uint32_t stride, AX_BLK blk, uint64_t phys,
                              const uint8_t* virt, const AX_VIDEO_FRAME_T& timing);

// Reusable buffers for intermediate pictures; one per worker, used from one thread.
class Scratch {
 public:
  Picture Make(AX_IMG_FORMAT_E format, int width, int height);
  void Rewind() { used_ = 0; }  // before each frame: buffers are handed out again

 private:
  std::vector<std::vector<uint8_t>> buffers_;
  size_t used_ = 0;
};

struct Yuv {
  uint8_t y = 16, u = 128, v = 128;
};
Yuv YuvOfRgb(uint32_t rgb);  // BT.601 limited range, as the conversions use

// The part (x, y, w, h) of a picture, clipped to it; semi-planar crops are even-aligned.
Picture Crop(const Picture& p, int x, int y, int w, int h);
void Copy(const Picture& src, const Picture& dst);                       // same format and size
void Convert(const Picture& src, const Picture& dst, Scratch& scratch);  // same size, any formats
void Resize(const Picture& src, const Picture& dst, Scratch& scratch);   // same format
void Fill(const Picture& dst, Yuv colour);
void FillRect(const Picture& dst, const cv::Rect& r, Yuv colour, uint8_t alpha);
void MirrorFlip(const Picture& src, const Picture& dst, bool mirror, bool flip);   // same format and size
void Rotate(const Picture& src, const Picture& dst, AX_IVPS_ROTATION_E rotation);  // dst turned size
// dst(x, y) = src(M * (x, y, 1)): M maps destination pixels to source pixels.
void Warp(const Picture& src, const Picture& dst, const cv::Matx33d& dstToSrc);

// Blends fg into dst with its top-left corner at `at` (clipped): dst = (fg a + dst (255 - a)) / 255
// per pixel, alpha one byte per pixel of fg. Channel i of dst takes channel order[i] of fg
// (null: the same channel); a fourth dst channel is left alone.
void BlendPlane(cv::Mat dst, const cv::Mat& fg, const cv::Mat& alpha, cv::Point at, const int* order = nullptr);

// The rectangle a w x h picture takes when fitted into W x H keeping its aspect ratio; align
// -1 start, 0 centre, 1 end. Even-aligned when `even`.
cv::Rect Fit(int w, int h, int W, int H, int hAlign, int vAlign, bool even);
// Resizes src (any format) into dst (any format): stretched, or fitted with borders of `fill`.
void ResizeInto(const Picture& src, const Picture& dst, bool keepAspect, int hAlign, int vAlign, Yuv fill,
                Scratch& scratch);

}  // namespace mediasdk
