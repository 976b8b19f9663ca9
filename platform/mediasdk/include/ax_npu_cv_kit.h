/* NPU start-up and image operations: crop-and-resize (with aspect-keeping letterbox), the same
 * for a YUV 4:2:0 picture given as two planes, colour-space conversion and alpha blending
 * through a mask. Images live in SDK memory (blocks or AX_SYS_MemAlloc buffers). */
#ifndef AX_NPU_CV_KIT_H
#define AX_NPU_CV_KIT_H

#include "ax_global_type.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  AX_NPU_VIRTUAL_DISABLE = 0,
  AX_NPU_VIRTUAL_1_1 = 3,
} AX_NPU_SDK_EX_HARD_MODE_T;

typedef struct {
  AX_NPU_SDK_EX_HARD_MODE_T eHardMode;
} AX_NPU_SDK_EX_ATTR_T;

typedef enum {
  AX_NPU_MODEL_TYPE_DEFAULT = 0,
  AX_NPU_MODEL_TYPE_CV = 5, /* the image operations' type */
  AX_NPU_MODEL_TYPE_BUTT = 8
} AX_NPU_SDK_EX_MODEL_TYPE_T;

/* Colour kind of an NPU image. */
typedef enum {
  AX_NPU_CV_FDT_UNKNOWN = 0,
  AX_NPU_CV_FDT_NV12 = 4, /* format 1; the chroma plane follows at nW x (nH or nHeight) */
  AX_NPU_CV_FDT_BGR = 6,  /* format 65 */
  AX_NPU_CV_FDT_RGB = 7,  /* format 83 */
  AX_NPU_CV_FDT_GRAY = 9, /* one byte per pixel: format 84, a mask, or a split luma plane */
  AX_NPU_CV_FDT_UV = 11,  /* the U,V pairs of a split picture; widths and strides count pairs */
  AX_NPU_CV_FDT_YUYV = 17 /* format 4 */
} AX_NPU_CV_FrameDataType;

typedef struct {
  AX_U32 nH; /* lines (0: nHeight) */
  AX_U32 nW; /* pixels per line (0: nWidth) */
  AX_U32 nC;
} AX_NPU_CV_Stride;

typedef struct {
  AX_VOID* pVir;
  AX_U64 pPhy;
  AX_U32 nSize; /* bytes */
  AX_U32 nWidth;
  AX_U32 nHeight;
  AX_NPU_CV_FrameDataType eDtype;
  AX_NPU_CV_Stride tStride;
} AX_NPU_CV_Image;

typedef struct {
  AX_F32 fX;
  AX_F32 fY;
  AX_F32 fW;
  AX_F32 fH;
} AX_NPU_CV_Box;

/* Fill colour of the letterbox borders as YUV: [0] luma, [1] both chroma values; packed RGB
 * destinations get its RGB equivalent. */
typedef struct {
  AX_U8 nYUVColorValue[4];
} AX_NPU_CV_Color;

typedef enum {
  AX_NPU_CV_IMAGE_NO_ALIGN = 0,   /* stretch to fill the output */
  AX_NPU_CV_IMAGE_ALIGN_HEAD = 1, /* keep the aspect ratio, picture at the left or top */
  AX_NPU_CV_IMAGE_ALIGN_CENTER = 2,
  AX_NPU_CV_IMAGE_ALIGN_TAIL = 3
} AX_NPU_CV_ImageResizeAlignParam;

typedef struct {
  AX_S32 nX;
  AX_S32 nY;
} AX_NPU_CV_Point2i;

typedef AX_VOID* AX_NPU_CV_AlphaBlendingContext;

AX_S32 AX_NPU_SDK_EX_Init_with_attr(const AX_NPU_SDK_EX_ATTR_T* pNpuAttr);
AX_S32 AX_NPU_SDK_EX_Deinit(AX_VOID);

/* Resizes the input (or the box of it, when ppBoxes and its entry are given) into each of the
 * nOutputs images; alignment other than NO_ALIGN in either direction keeps the aspect ratio. */
AX_S32 AX_NPU_CV_CropResizeImage(AX_NPU_SDK_EX_MODEL_TYPE_T eModelType, const AX_NPU_CV_Image* pInputImage,
                                 AX_U32 nOutputs, AX_NPU_CV_Image* const* ppOutputImages, AX_NPU_CV_Box* const* ppBoxes,
                                 AX_NPU_CV_ImageResizeAlignParam eHorizontal, AX_NPU_CV_ImageResizeAlignParam eVertical,
                                 AX_NPU_CV_Color tColor);
/* The same for a picture given as a luma plane (GRAY) and a chroma plane (UV). */
AX_S32 AX_NPU_CV_CropResizeImageForSplitYUV(AX_NPU_SDK_EX_MODEL_TYPE_T eModelType, const AX_NPU_CV_Image* pInputY,
                                            const AX_NPU_CV_Image* pInputUV, AX_U32 nOutputs,
                                            AX_NPU_CV_Image* const* ppOutputY, AX_NPU_CV_Image* const* ppOutputUV,
                                            AX_NPU_CV_Box* const* ppBoxes, AX_NPU_CV_ImageResizeAlignParam eHorizontal,
                                            AX_NPU_CV_ImageResizeAlignParam eVertical, AX_NPU_CV_Color tColor);
/* Converts between colour kinds of equal size. */
AX_S32 AX_NPU_CV_CSC(AX_NPU_SDK_EX_MODEL_TYPE_T eModelType, const AX_NPU_CV_Image* pSrc, AX_NPU_CV_Image* pDst);
/* Blends the foreground into a copy of the background at tOffset, written to pOutput (which may be
 * the background): out = (fg x mask + bg x (255 - mask)) / 255. A context is made on first use
 * when *pContext is NULL. */
AX_S32 AX_NPU_CV_AlphaBlendingWithMask(AX_NPU_CV_AlphaBlendingContext* pContext, AX_NPU_SDK_EX_MODEL_TYPE_T eModelType,
                                       const AX_NPU_CV_Image* pBackground, const AX_NPU_CV_Image* pForeground,
                                       const AX_NPU_CV_Image* pMask, AX_NPU_CV_Point2i tOffset,
                                       AX_NPU_CV_Image* pOutput);
AX_S32 AX_NPU_CV_DestroyAlphaBlendingContext(AX_NPU_CV_AlphaBlendingContext context);

#ifdef __cplusplus
}
#endif

#endif
