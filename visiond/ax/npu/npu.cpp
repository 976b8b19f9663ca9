/*
 * Describes frames of several kinds as NPU images and runs the NPU's resize, colour conversion and
 * blending on them. The operations resolve their frames first, return at the first one refused,
 * and only then call the SDK, whose status becomes the error. The descriptors are views: they
 * carry the physical and virtual addresses of memory that stays with the frame's owner, and this
 * code copies no pixels. GenCvImage and GenCvMask allocate such memory, and FreeCvImage gives it
 * back using the addresses kept in the descriptor.
 */
#include "visiond/ax/npu/npu.h"

#include <cstring>

#include "visiond/ax/sys/sys.h"
#include "visiond/ax/sys/views.h"

namespace npu {
namespace {

constexpr AX_NPU_SDK_EX_MODEL_TYPE_T kModel = AX_NPU_MODEL_TYPE_CV;
constexpr AX_NPU_CV_Color kFill = {{0, 128, 0, 0}};

// Success becomes a default-constructed error, which tests as false, so callers can write if
// (err).
ax::Error Sdk(AX_S32 status) { return status == AX_SUCCESS ? ax::Error() : ax::Error::Sdk("NPU", status); }

AX_NPU_CV_ImageResizeAlignParam Align(bool keepAspect) {
  return keepAspect ? AX_NPU_CV_IMAGE_ALIGN_CENTER : AX_NPU_CV_IMAGE_NO_ALIGN;
}

// The operation's name leads the text, as in "GenLetterBox: frame kind 10 not accepted".
ax::Error NotAccepted(const char* op, const ax::NodeFrame& f) {
  return ax::Errorf("%s: frame kind %d not accepted", op, static_cast<int>(f.Type));
}

// Which frame kinds an operation takes as its source.
enum SourceKinds : unsigned { kVideo = 1, kCapture = 2, kNpu = 4, kCmm = 8 };

// The source frame as an NPU image; a Cmm buffer's size is its own or, for CSC, the frame's.
ax::Result<AX_NPU_CV_Image> SourceImage(const char* op, const ax::NodeFrame& f, unsigned kinds, bool frameSize) {
  // The kind must match the frame and also be allowed by the caller's mask. A kind that is not
  // allowed, or a view that comes back null, ends at NotAccepted below.
  if ((f.Type == ax::NodeFrameVideo && (kinds & kVideo)) || (f.Type == ax::NodeFrameCapture && (kinds & kCapture))) {
    if (const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(f)) return sys::NpuImageView(*v);
  } else if (f.Type == ax::NodeFrameNpuImage && (kinds & kNpu)) {
    if (const AX_NPU_CV_Image* image = sys::NpuImageOf(f)) return *image;
  } else if (f.Type == ax::NodeFrameCmm && (kinds & kCmm)) {
    if (const ax::Cmm* cmm = sys::CmmOf(f)) {
      AX_NPU_CV_Image image{};
      image.nWidth = static_cast<AX_U32>(f.Width);
      image.nHeight = static_cast<AX_U32>(f.Height);
      image.tStride.nW = static_cast<AX_U32>(f.FrameWidth);
      image.eDtype = sys::DtypeOfFormat(static_cast<AX_IMG_FORMAT_E>(f.Format));
      image.pPhy = cmm->PhyAddr;
      image.pVir = cmm->VirAddr;
      image.nSize = static_cast<AX_U32>(frameSize ? f.Size : cmm->Size);
      return image;
    }
  }
  return NotAccepted(op, f);
}

// Capture frames and bare Cmm buffers are left out of the mask, so they are refused as
// destinations. The size flag matters to Cmm buffers alone and has no effect here.
ax::Result<AX_NPU_CV_Image> DestinationImage(const char* op, const ax::NodeFrame& f) {
  return SourceImage(op, f, kVideo | kNpu, false);
}

// The new memory leaves with the returned frame and is not freed here; the caller has to pass the
// image to FreeCvImage.
ax::Result<ax::NodeFrame> NewImage(int width, int height, int bytes, AX_NPU_CV_FrameDataType dtype) {
  ax::Result<ax::Cmm> cmm = sys::MemAlloc(bytes);
  if (!cmm.ok()) return cmm.error();
  AX_NPU_CV_Image image{};
  image.pVir = cmm->VirAddr;
  image.pPhy = cmm->PhyAddr;
  image.nSize = static_cast<AX_U32>(cmm->Size);
  image.nWidth = static_cast<AX_U32>(width);
  image.nHeight = static_cast<AX_U32>(height);
  // The stride counts pixels, not bytes, so it equals the width also for formats of two or three
  // bytes per pixel. Lines have no padding.
  image.tStride.nW = static_cast<AX_U32>(width);
  image.eDtype = dtype;
  return sys::NpuNodeFrame(image);
}

// The interleaved chroma plane of a split picture: half the luma plane's width, height, stride
// and size, at the given offset from the luma plane's start.
AX_NPU_CV_Image ChromaOf(const AX_NPU_CV_Image& luma, AX_U64 offset) {
  // Width and stride count UV pairs of two bytes. For 1920 x 1080 luma this gives 960 pairs by 540
  // lines and 2,073,600 / 2 = 1,036,800 bytes, which is 960 * 2 * 540. The halving drops a
  // remainder, so luma sizes should be even.
  AX_NPU_CV_Image uv = luma;
  uv.nWidth = luma.nWidth / 2;
  uv.nHeight = luma.nHeight / 2;
  uv.tStride.nW = luma.tStride.nW / 2;
  uv.nSize = luma.nSize / 2;
  uv.eDtype = AX_NPU_CV_FDT_UV;
  uv.pPhy = luma.pPhy + offset;
  uv.pVir = static_cast<uint8_t*>(luma.pVir) + offset;
  return uv;
}

}  // namespace

ax::Error Init() {
  const AX_NPU_SDK_EX_ATTR_T attr{.eHardMode = AX_NPU_VIRTUAL_1_1};
  return Sdk(AX_NPU_SDK_EX_Init_with_attr(&attr));
}

AX_S32 gen_letter_box(const AX_NPU_CV_Image& src, AX_NPU_CV_Image& dst) {
  AX_NPU_CV_Image* outputs[1] = {&dst};
  return AX_NPU_CV_CropResizeImage(kModel, &src, 1, outputs, nullptr, AX_NPU_CV_IMAGE_ALIGN_CENTER,
                                   AX_NPU_CV_IMAGE_ALIGN_CENTER, kFill);
}

// The planes have descriptors of their own, so the chroma may start at any address; a single NV12
// descriptor has no place for a gap between the planes.
AX_S32 scale_split(const AX_NPU_CV_Image& srcY, const AX_NPU_CV_Image& srcUV, AX_NPU_CV_Image& dstY,
                   AX_NPU_CV_Image& dstUV, bool keepAspect) {
  AX_NPU_CV_Image* outY[1] = {&dstY};
  AX_NPU_CV_Image* outUV[1] = {&dstUV};
  return AX_NPU_CV_CropResizeImageForSplitYUV(kModel, &srcY, &srcUV, 1, outY, outUV, nullptr, Align(keepAspect),
                                              Align(keepAspect), kFill);
}

ax::Error GenLetterBox(const ax::NodeFrame& src, const ax::NodeFrame& dst) {
  ax::Result<AX_NPU_CV_Image> s = SourceImage("GenLetterBox", src, kVideo | kNpu, false);
  if (!s.ok()) return s.error();
  ax::Result<AX_NPU_CV_Image> d = DestinationImage("GenLetterBox", dst);
  if (!d.ok()) return d.error();
  // A resize does not convert colours, so unequal kinds are refused before the SDK is called; CSC
  // is the operation for changing them.
  if (s->eDtype != d->eDtype) return ax::Error("color space not match");
  return Sdk(gen_letter_box(*s, *d));
}

ax::Error Scale(const ax::NodeFrame& src, const ax::NodeFrame& dst, bool keepAspect, const ax::RGN* crop) {
  ax::Result<AX_NPU_CV_Image> s = SourceImage("Scale", src, kVideo | kCapture | kNpu | kCmm, false);
  if (!s.ok()) return s.error();
  ax::Result<AX_NPU_CV_Image> d = DestinationImage("Scale", dst);
  if (!d.ok()) return d.error();
  if (s->eDtype != d->eDtype) return ax::Error("color space not match");
  // Declared outside the if because boxes keeps its address until the SDK call below.
  AX_NPU_CV_Box box{};
  AX_NPU_CV_Box* boxes[1] = {nullptr};
  if (crop != nullptr) {
    box = AX_NPU_CV_Box{.fX = static_cast<AX_F32>(crop->X),
                        .fY = static_cast<AX_F32>(crop->Y),
                        .fW = static_cast<AX_F32>(crop->W),
                        .fH = static_cast<AX_F32>(crop->H)};
    boxes[0] = &box;
  }
  AX_NPU_CV_Image* outputs[1] = {&*d};
  // Without a crop the box list itself is null, not a list holding a null entry, and the whole
  // source is resized.
  return Sdk(AX_NPU_CV_CropResizeImage(kModel, &*s, 1, outputs, crop ? boxes : nullptr, Align(keepAspect),
                                       Align(keepAspect), kFill));
}

ax::Result<SplitPlanes> SplitSource(const ax::NodeFrame& src) {
  const ax::Cmm* cmm = sys::CmmOf(src);
  if (cmm == nullptr) return NotAccepted("ScaleSplit", src);
  SplitPlanes p;
  const AX_U32 stride = static_cast<AX_U32>(src.Stride);
  // An odd height is rounded up so that halving it for the chroma loses no line: 1081 becomes 1082
  // and gives 541 chroma lines, while 1080 stays as it is.
  const AX_U32 height = static_cast<AX_U32>(src.Height + (src.Height & 1));
  p.y.nWidth = stride;
  p.y.nHeight = height;
  p.y.eDtype = AX_NPU_CV_FDT_GRAY;
  p.y.tStride.nW = stride;
  p.y.nSize = stride * height;
  p.y.pPhy = cmm->PhyAddr;
  p.y.pVir = cmm->VirAddr;
  // The offset comes from the buffer's size, not the picture's. A 1920 x 1080 picture in a 1920 x
  // 1088 buffer has its chroma at 1920 * 1088 = 2,088,960, which is 15,360 bytes after the last
  // picture line. Both factors are widened first, so the product is formed in 64 bits.
  p.uv = ChromaOf(p.y, static_cast<AX_U64>(src.FrameWidth) * static_cast<AX_U64>(src.FrameHeight));
  return p;
}

ax::Result<SplitPlanes> SplitDestination(const ax::NodeFrame& dst) {
  const AX_VIDEO_FRAME_T* f = dst.Type == ax::NodeFrameVideo ? sys::VideoFrameOf(dst) : nullptr;
  if (f == nullptr) return NotAccepted("ScaleSplit", dst);
  SplitPlanes p;
  p.y.nWidth = f->u32Width;
  p.y.nHeight = f->u32Height;
  p.y.eDtype = AX_NPU_CV_FDT_GRAY;
  p.y.tStride.nW = f->u32PicStride[0];
  p.y.nSize = f->u32Height * f->u32PicStride[0];
  p.y.pPhy = f->u64PhyAddr[0];
  p.y.pVir = reinterpret_cast<void*>(static_cast<uintptr_t>(f->u64VirAddr[0]));
  // Only plane 0 of the frame is read, so the chroma has to follow the luma directly: at 960 x 540
  // with stride 960 it starts at byte 518,400.
  p.uv = ChromaOf(p.y, p.y.nSize);
  return p;
}

ax::Error ScaleSplit(const ax::NodeFrame& src, const ax::NodeFrame& dst, bool keepAspect) {
  ax::Result<SplitPlanes> s = SplitSource(src);
  if (!s.ok()) return s.error();
  ax::Result<SplitPlanes> d = SplitDestination(dst);
  if (!d.ok()) return d.error();
  return Sdk(scale_split(s->y, s->uv, d->y, d->uv, keepAspect));
}

ax::Error CSC(const ax::NodeFrame& src, const ax::NodeFrame& dst) {
  ax::Result<AX_NPU_CV_Image> s = SourceImage("CSC", src, kVideo | kNpu | kCmm, true);
  if (!s.ok()) return s.error();
  ax::Result<AX_NPU_CV_Image> d = DestinationImage("CSC", dst);
  if (!d.ok()) return d.error();
  // The colour kinds are not compared here, since the conversion exists for kinds that differ.
  return Sdk(AX_NPU_CV_CSC(kModel, &*s, &*d));
}

ax::Error Overlay2(const ax::NodeFrame& background, const AX_NPU_CV_Image& foreground, const AX_NPU_CV_Image& mask,
                   int x, int y) {
  AX_NPU_CV_Image bg{};
  if (const AX_VIDEO_FRAME_T* v = background.Type == ax::NodeFrameVideo ? sys::VideoFrameOf(background) : nullptr) {
    bg = sys::NpuImageView(*v);
    bg.eDtype = AX_NPU_CV_FDT_NV12;
  } else if (const AX_NPU_CV_Image* image = sys::NpuImageOf(background)) {
    bg = *image;
  } else {
    return NotAccepted("Overlay2", background);
  }
  // Starts as null so that the check after the call can tell whether the SDK created a context.
  AX_NPU_CV_AlphaBlendingContext context = nullptr;
  // The background is passed as input and as output, so the blend is written in place into its
  // memory. The status is kept while the context is destroyed and reported afterwards.
  const AX_S32 status = AX_NPU_CV_AlphaBlendingWithMask(&context, kModel, &bg, &foreground, &mask,
                                                        AX_NPU_CV_Point2i{.nX = x, .nY = y}, &bg);
  // The context goes also after a failed blend; it would otherwise leak on every failure.
  if (context != nullptr) AX_NPU_CV_DestroyAlphaBlendingContext(context);
  return Sdk(status);
}

ax::Result<ax::NodeFrame> GenCvImage(int width, int height, ax::AX_IMG_FORMAT_E format) {
  int bytes = 0;
  AX_NPU_CV_FrameDataType dtype = AX_NPU_CV_FDT_UNKNOWN;
  switch (format) {
    case ax::AX_FORMAT_YUV420_SEMIPLANAR:
      // A full luma plane and a chroma plane of half its size: 1920 x 1080 gives 2,073,600 * 3 / 2
      // = 3,110,400 bytes. The multiplication has to come first, as 3 / 2 alone is 1 in integers.
      bytes = width * height * 3 / 2, dtype = AX_NPU_CV_FDT_NV12;
      break;
    case ax::AX_FORMAT_YUV422_INTERLEAVED_YUYV:
      bytes = width * height * 2, dtype = AX_NPU_CV_FDT_YUYV;
      break;
    case ax::AX_FORMAT_BGR888:
      bytes = width * height * 3, dtype = AX_NPU_CV_FDT_BGR;
      break;
    case ax::AX_FORMAT_RGB888:
      bytes = width * height * 3, dtype = AX_NPU_CV_FDT_RGB;
      break;
    case ax::AX_FORMAT_YUV400:
      bytes = width * height, dtype = AX_NPU_CV_FDT_GRAY;
      break;
    default:
      break;
  }
  ax::Result<ax::NodeFrame> frame = NewImage(width, height, bytes, dtype);
  if (!frame.ok()) return frame.error();
  // NewImage puts the size into the image descriptor only; the frame's own fields are set here.
  frame->Width = width;
  frame->Height = height;
  return frame;
}

ax::Result<ax::NodeFrame> GenCvMask(int width, int height, uint8_t value) {
  ax::Result<ax::NodeFrame> frame = NewImage(width, height, width * height, AX_NPU_CV_FDT_GRAY);
  if (!frame.ok()) return frame.error();
  const AX_NPU_CV_Image* image = sys::NpuImageOf(*frame);
  std::memset(image->pVir, value, image->nSize);
  return frame;
}

ax::Error FreeCvImage(const AX_NPU_CV_Image& image) {
  // The allocation record is rebuilt from the descriptor, so it must still hold the addresses and
  // size that MemAlloc gave. A view moved to another plane, like the one ChromaOf makes, must not
  // be passed.
  return sys::MemFree(ax::Cmm{.PhyAddr = image.pPhy, .VirAddr = image.pVir, .Size = static_cast<int>(image.nSize)});
}

}  // namespace npu
