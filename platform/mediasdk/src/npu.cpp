// NPU start-up and image operations on real pixels.
#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>

#include <opencv2/imgproc.hpp>

#include "ax_npu_cv_kit.h"
#include "core.h"
#include "picture.h"

using namespace mediasdk;

namespace {

constexpr AX_U32 kMaxOutputs = 64;
constexpr int kMaxSidePixels = 16384;

ModuleState npuState;

// Holds the blending contexts not yet destroyed, so that a handle can be checked before it is
// deleted.
struct Contexts {
  std::mutex mu;
  std::set<const void*> live;
};
Contexts& TheContexts() {
  static Contexts* c = new Contexts;  // lives for the process
  return *c;
}

ResetHookRegistrar resetNpu(45, [] {
  Contexts& c = TheContexts();
  std::lock_guard lock(c.mu);
  // The type matches the int allocated in AX_NPU_CV_AlphaBlendingWithMask; both must change
  // together.
  for (const void* ctx : c.live) delete static_cast<const int*>(ctx);
  c.live.clear();
});
HandleCounterRegistrar countNpu([] {
  Contexts& c = TheContexts();
  std::lock_guard lock(c.mu);
  return static_cast<uint32_t>(c.live.size());
});

AX_S32 Status(AX_ERR_CODE_E code) { return Err(AX_ID_NPU, code); }

// Each caller thread keeps its intermediate buffers.
Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  scratch.Rewind();
  return scratch;
}

// UV has no entry of its own, as it is half a picture: PictureOfImage answers it with
// AX_ERR_NOT_SUPPORT, and PictureOfSplit takes it together with its luma.
AX_IMG_FORMAT_E FormatOf(AX_NPU_CV_FrameDataType t) {
  switch (t) {
    case AX_NPU_CV_FDT_NV12:
      return AX_FORMAT_YUV420_SEMIPLANAR;
    case AX_NPU_CV_FDT_BGR:
      return AX_FORMAT_BGR888;
    case AX_NPU_CV_FDT_RGB:
      return AX_FORMAT_RGB888;
    case AX_NPU_CV_FDT_GRAY:
      return AX_FORMAT_YUV400;
    case AX_NPU_CV_FDT_YUYV:
      return AX_FORMAT_YUV422_INTERLEAVED_YUYV;
    default:
      return AX_FORMAT_INVALID;
  }
}

bool SaneSize(AX_U32 w, AX_U32 h) { return w > 0 && h > 0 && w <= kMaxSidePixels && h <= kMaxSidePixels; }

// The picture an NPU image describes, its memory checked against the registry.
AX_S32 PictureOfImage(const AX_NPU_CV_Image& img, Picture* out) {
  // The checks run from format to size to stride, so the byte count below is worked out from
  // values already in range. *out is written only on success.
  const AX_IMG_FORMAT_E f = FormatOf(img.eDtype);
  if (f == AX_FORMAT_INVALID) return Status(AX_ERR_NOT_SUPPORT);
  if (!SaneSize(img.nWidth, img.nHeight)) return Status(AX_ERR_ILLEGAL_PARAM);
  // Strides count pixels and lines, and zero means no padding. For NV12 the line count also says
  // where the chroma begins.
  const uint32_t stride = img.tStride.nW == 0 ? img.nWidth : img.tStride.nW;
  const uint32_t lines = img.tStride.nH == 0 ? img.nHeight : img.tStride.nH;
  if (stride < img.nWidth || stride > kMaxSidePixels || lines < img.nHeight) return Status(AX_ERR_ILLEGAL_PARAM);
  const bool sp = IsSemiPlanar(f);
  // NV12 shares a chroma pair among 2 x 2 pixels and YUYV between two, so an odd side would leave
  // half a group.
  if ((sp && (img.nWidth % 2 || img.nHeight % 2)) || (f == AX_FORMAT_YUV422_INTERLEAVED_YUYV && img.nWidth % 2)) {
    return Status(AX_ERR_ILLEGAL_PARAM);
  }
  const uint64_t line = uint64_t{stride} * PixelBytes(f);
  // The last row counts its pixels only, so a buffer may end without that row's padding. BGR of
  // 100 x 10 with a stride of 128 needs 384 * 9 + 300 = 3756 bytes; NV12 of 640 x 480 with
  // 704-byte lines needs 337920 + 168256 + 640 = 506816.
  const uint64_t bytes = sp ? line * lines + line * (img.nHeight / 2 - 1) + img.nWidth
                            : line * (img.nHeight - 1) + uint64_t{img.nWidth} * PixelBytes(f);
  uint8_t* base = ResolveMemory(img.pVir, img.pPhy, bytes);
  if (base == nullptr) return Status(AX_ERR_BAD_ADDR);
  Picture p = LayOut(f, static_cast<int>(img.nWidth), static_cast<int>(img.nHeight), static_cast<int>(stride), base);
  // LayOut is not told the line count, so the chroma pointer is set here, after any spare luma
  // lines.
  if (sp) p.data[1] = base + line * lines;
  *out = p;
  return AX_SUCCESS;
}

// An NV12 picture given as a luma image (GRAY) and a chroma image (UV, counted in pairs).
AX_S32 PictureOfSplit(const AX_NPU_CV_Image& y, const AX_NPU_CV_Image& uv, Picture* out) {
  // The two halves may lie in separate memory, so each is resolved on its own.
  if (y.eDtype != AX_NPU_CV_FDT_GRAY || uv.eDtype != AX_NPU_CV_FDT_UV) return Status(AX_ERR_NOT_SUPPORT);
  if (!SaneSize(y.nWidth, y.nHeight) || y.nWidth % 2 || y.nHeight % 2) return Status(AX_ERR_ILLEGAL_PARAM);
  // The UV image may be larger than needed; the luma size decides how much of it is used. A 640 x
  // 480 luma needs at least 320 x 240 pairs.
  if (uv.nWidth < y.nWidth / 2 || uv.nHeight < y.nHeight / 2) return Status(AX_ERR_ILLEGAL_PARAM);
  const uint32_t strideY = y.tStride.nW == 0 ? y.nWidth : y.tStride.nW;
  const uint32_t strideUV = uv.tStride.nW == 0 ? uv.nWidth : uv.tStride.nW;
  if (strideY < y.nWidth || strideUV < y.nWidth / 2) return Status(AX_ERR_ILLEGAL_PARAM);
  const uint64_t bytesY = uint64_t{strideY} * (y.nHeight - 1) + y.nWidth;
  // A pair is two bytes, so strideUV doubles. 320 pairs over 240 rows come to 640 * 239 + 640 =
  // 153600 bytes.
  const uint64_t bytesUV = uint64_t{strideUV} * 2 * (y.nHeight / 2 - 1) + y.nWidth;
  uint8_t* luma = ResolveMemory(y.pVir, y.pPhy, bytesY);
  uint8_t* chroma = ResolveMemory(uv.pVir, uv.pPhy, bytesUV);
  if (luma == nullptr || chroma == nullptr) return Status(AX_ERR_BAD_ADDR);
  Picture p;
  p.format = AX_FORMAT_YUV420_SEMIPLANAR;
  p.width = static_cast<int>(y.nWidth);
  p.height = static_cast<int>(y.nHeight);
  p.data[0] = luma;
  p.step[0] = strideY;
  p.data[1] = chroma;
  p.step[1] = size_t{strideUV} * 2;
  *out = p;
  return AX_SUCCESS;
}

// Head is -1 and tail is 1; the other values, AX_NPU_CV_IMAGE_NO_ALIGN among them, give 0.
int AlignOf(AX_NPU_CV_ImageResizeAlignParam a) {
  return a == AX_NPU_CV_IMAGE_ALIGN_HEAD ? -1 : (a == AX_NPU_CV_IMAGE_ALIGN_TAIL ? 1 : 0);
}

Picture Boxed(const Picture& p, const AX_NPU_CV_Box* box) {
  if (box == nullptr) return p;
  // The corner is rounded down and the size to the nearest: fX 10.7 with fW 20.5 gives x 10 and
  // width 21. Without a box the whole picture is used.
  const int x = static_cast<int>(std::floor(box->fX)), y = static_cast<int>(std::floor(box->fY));
  return Crop(p, x, y, static_cast<int>(std::lround(box->fW)), static_cast<int>(std::lround(box->fH)));
}

void ResizeOne(const Picture& src, const Picture& dst, const AX_NPU_CV_Box* box, AX_NPU_CV_ImageResizeAlignParam h,
               AX_NPU_CV_ImageResizeAlignParam v, const AX_NPU_CV_Color& color) {
  // One aligned axis is enough to set keep for the whole resize; it stays off only when neither
  // axis asks for alignment.
  const bool keep = h != AX_NPU_CV_IMAGE_NO_ALIGN || v != AX_NPU_CV_IMAGE_NO_ALIGN;
  const Yuv fill{color.nYUVColorValue[0], color.nYUVColorValue[1], color.nYUVColorValue[1]};
  ResizeInto(Boxed(src, box), dst, keep, AlignOf(h), AlignOf(v), fill, ThreadScratch());
}

// A macro because it has to return from the calling function, which must therefore return AX_S32.
#define NPU_UP() \
  if (!npuState.Up()) return Status(AX_ERR_NOT_INIT)

}  // namespace

extern "C" {

AX_S32 AX_NPU_SDK_EX_Init_with_attr(const AX_NPU_SDK_EX_ATTR_T* pNpuAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pNpuAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  // A refused mode leaves the up state unchanged.
  if (pNpuAttr->eHardMode != AX_NPU_VIRTUAL_DISABLE && pNpuAttr->eHardMode != AX_NPU_VIRTUAL_1_1) {
    return Status(AX_ERR_ILLEGAL_PARAM);
  }
  npuState.Set(true);
  return AX_SUCCESS;
}

AX_S32 AX_NPU_SDK_EX_Deinit(AX_VOID) { return npuState.Switch(__func__, false); }

AX_S32 AX_NPU_CV_CropResizeImage(AX_NPU_SDK_EX_MODEL_TYPE_T eModelType, const AX_NPU_CV_Image* pInputImage,
                                 AX_U32 nOutputs, AX_NPU_CV_Image* const* ppOutputImages, AX_NPU_CV_Box* const* ppBoxes,
                                 AX_NPU_CV_ImageResizeAlignParam eHorizontal, AX_NPU_CV_ImageResizeAlignParam eVertical,
                                 AX_NPU_CV_Color tColor) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  NPU_UP();
  if (pInputImage == nullptr || ppOutputImages == nullptr) return Status(AX_ERR_NULL_PTR);
  // The count is bounded before the loop reads the caller's pointer arrays.
  if (eModelType < 0 || eModelType >= AX_NPU_MODEL_TYPE_BUTT || nOutputs == 0 || nOutputs > kMaxOutputs) {
    return Status(AX_ERR_ILLEGAL_PARAM);
  }
  return Guarded(AX_ID_NPU, [&] {
    Picture src;
    if (AX_S32 s = PictureOfImage(*pInputImage, &src)) return s;
    // Outputs are checked and written one by one, so an error at a later one leaves the earlier
    // ones already filled.
    for (AX_U32 i = 0; i < nOutputs; ++i) {
      if (ppOutputImages[i] == nullptr) return Status(AX_ERR_NULL_PTR);
      Picture dst;
      if (AX_S32 s = PictureOfImage(*ppOutputImages[i], &dst)) return s;
      // A null ppBoxes, or a null entry in it, means the whole source picture.
      ResizeOne(src, dst, ppBoxes ? ppBoxes[i] : nullptr, eHorizontal, eVertical, tColor);
    }
    return AX_SUCCESS;
  });
}

AX_S32 AX_NPU_CV_CropResizeImageForSplitYUV(AX_NPU_SDK_EX_MODEL_TYPE_T eModelType, const AX_NPU_CV_Image* pInputY,
                                            const AX_NPU_CV_Image* pInputUV, AX_U32 nOutputs,
                                            AX_NPU_CV_Image* const* ppOutputY, AX_NPU_CV_Image* const* ppOutputUV,
                                            AX_NPU_CV_Box* const* ppBoxes, AX_NPU_CV_ImageResizeAlignParam eHorizontal,
                                            AX_NPU_CV_ImageResizeAlignParam eVertical, AX_NPU_CV_Color tColor) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  NPU_UP();
  if (pInputY == nullptr || pInputUV == nullptr || ppOutputY == nullptr || ppOutputUV == nullptr) {
    return Status(AX_ERR_NULL_PTR);
  }
  if (eModelType < 0 || eModelType >= AX_NPU_MODEL_TYPE_BUTT || nOutputs == 0 || nOutputs > kMaxOutputs) {
    return Status(AX_ERR_ILLEGAL_PARAM);
  }
  // Same path as AX_NPU_CV_CropResizeImage once each Y and UV pair has been joined into one
  // picture.
  return Guarded(AX_ID_NPU, [&] {
    Picture src;
    if (AX_S32 s = PictureOfSplit(*pInputY, *pInputUV, &src)) return s;
    for (AX_U32 i = 0; i < nOutputs; ++i) {
      if (ppOutputY[i] == nullptr || ppOutputUV[i] == nullptr) return Status(AX_ERR_NULL_PTR);
      Picture dst;
      if (AX_S32 s = PictureOfSplit(*ppOutputY[i], *ppOutputUV[i], &dst)) return s;
      ResizeOne(src, dst, ppBoxes ? ppBoxes[i] : nullptr, eHorizontal, eVertical, tColor);
    }
    return AX_SUCCESS;
  });
}

AX_S32 AX_NPU_CV_CSC(AX_NPU_SDK_EX_MODEL_TYPE_T eModelType, const AX_NPU_CV_Image* pSrc, AX_NPU_CV_Image* pDst) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  NPU_UP();
  if (pSrc == nullptr || pDst == nullptr) return Status(AX_ERR_NULL_PTR);
  if (eModelType < 0 || eModelType >= AX_NPU_MODEL_TYPE_BUTT) return Status(AX_ERR_ILLEGAL_PARAM);
  return Guarded(AX_ID_NPU, [&] {
    Picture src, dst;
    if (AX_S32 s = PictureOfImage(*pSrc, &src)) return s;
    if (AX_S32 s = PictureOfImage(*pDst, &dst)) return s;
    // This call changes the pixel format only, so both pictures must have the same size.
    if (src.width != dst.width || src.height != dst.height) return Status(AX_ERR_ILLEGAL_PARAM);
    Convert(src, dst, ThreadScratch());
    return AX_SUCCESS;
  });
}

AX_S32 AX_NPU_CV_AlphaBlendingWithMask(AX_NPU_CV_AlphaBlendingContext* pContext, AX_NPU_SDK_EX_MODEL_TYPE_T eModelType,
                                       const AX_NPU_CV_Image* pBackground, const AX_NPU_CV_Image* pForeground,
                                       const AX_NPU_CV_Image* pMask, AX_NPU_CV_Point2i tOffset,
                                       AX_NPU_CV_Image* pOutput) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  NPU_UP();
  if (pContext == nullptr || pBackground == nullptr || pForeground == nullptr || pMask == nullptr ||
      pOutput == nullptr) {
    return Status(AX_ERR_NULL_PTR);
  }
  if (eModelType < 0 || eModelType >= AX_NPU_MODEL_TYPE_BUTT) return Status(AX_ERR_ILLEGAL_PARAM);
  return Guarded(AX_ID_NPU, [&] {
    Picture bg, fg, mask, out;
    if (AX_S32 s = PictureOfImage(*pBackground, &bg)) return s;
    if (AX_S32 s = PictureOfImage(*pForeground, &fg)) return s;
    if (AX_S32 s = PictureOfImage(*pMask, &mask)) return s;
    if (AX_S32 s = PictureOfImage(*pOutput, &out)) return s;
    // The mask has one alpha value per foreground pixel, and the output must match the background
    // because it starts as a copy of it.
    if (mask.format != AX_FORMAT_YUV400 || mask.width != fg.width || mask.height != fg.height ||
        out.format != bg.format || out.width != bg.width || out.height != bg.height) {
      return Status(AX_ERR_ILLEGAL_PARAM);
    }
    // Made on first use, after the checks, so a refused call creates no handle. Later calls reuse
    // the caller's handle, which lives until it is destroyed or the module is reset.
    if (*pContext == nullptr) {
      Contexts& c = TheContexts();
      std::lock_guard lock(c.mu);
      auto* ctx = new int(0);
      c.live.insert(ctx);
      *pContext = ctx;
    }
    Scratch& scratch = ThreadScratch();
    // The same address means the blend is done in place, and the background is already there.
    if (out.data[0] != bg.data[0]) Copy(bg, out);
    // Blending works plane by plane, so both pictures need the same layout. The converted
    // foreground lives in scratch, which must not be fetched again before the blend is done, as
    // ThreadScratch rewinds it.
    if (fg.format != out.format) {
      Picture conv = scratch.Make(out.format, fg.width, fg.height);
      Convert(fg, conv, scratch);
      fg = conv;
    }
    cv::Point at(tOffset.nX, tOffset.nY);
    // A chroma pair covers 2 x 2 pixels, so the offset is rounded down to even: (7, 3) becomes (6,
    // 2), and the chroma goes to (3, 1). Without this the colour would sit a pixel away from the
    // luma.
    if (out.SemiPlanar()) at = cv::Point(at.x & ~1, at.y & ~1);
    const cv::Mat alpha = mask.Plane(0);
    BlendPlane(out.Plane(0), fg.Plane(0), alpha, at);
    if (out.SemiPlanar()) {
      cv::Mat half;
      // Area averaging gives each chroma pair the mean alpha of its four pixels, so two opaque and
      // two clear ones blend at about half.
      cv::resize(alpha, half, cv::Size(fg.width / 2, fg.height / 2), 0, 0, cv::INTER_AREA);
      BlendPlane(out.Plane(1), fg.Plane(1), half, cv::Point(at.x / 2, at.y / 2));
    }
    return AX_SUCCESS;
  });
}

AX_S32 AX_NPU_CV_DestroyAlphaBlendingContext(AX_NPU_CV_AlphaBlendingContext context) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  // Does not ask whether the NPU is up, so contexts can still be destroyed after
  // AX_NPU_SDK_EX_Deinit.
  Contexts& c = TheContexts();
  std::lock_guard lock(c.mu);
  // Erasing doubles as the check: a handle that is null, unknown or already destroyed is not in
  // the set and never reaches delete.
  if (c.live.erase(context) == 0) return Status(AX_ERR_INVALID_ID);
  delete static_cast<int*>(context);
  return AX_SUCCESS;
}

}  // extern "C"
