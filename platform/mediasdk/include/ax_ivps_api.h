/* IVPS, the video processing engine.
 *
 * A group takes frames in (AX_IVPS_SendFrame, or a binding) and runs them, on a worker of its
 * own while it is started, through its pipeline: the two filters of row 0 belong to the group,
 * the two of row r (1 to 5) to output channel r-1. Each enabled filter crops, turns, scales (or
 * fits with borders), warps, mirrors, flips and converts the picture, in that order, then draws
 * the overlay regions attached to it. Each enabled output channel hands its frames to the
 * channels bound to it and keeps the newest nOutFifoDepth of them for AX_IVPS_GetChnFrame,
 * dropping the oldest. Output frames come from the pool tFbInfo.PoolId (the common pools when it
 * is AX_INVALID_POOLID or its blocks are too small for the output picture); a frame that finds
 * no free block is dropped. A channel whose pipeline changes nothing hands the input frame on. */
#ifndef AX_IVPS_API_H
#define AX_IVPS_API_H

#include "ax_global_type.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AX_IVPS_MAX_GRP_NUM 64
#define AX_IVPS_MAX_OUTCHN_NUM 5
#define AX_IVPS_MAX_FILTER_NUM_PER_OUTCHN 2
#define AX_IVPS_MAX_FIFO_DEPTH 32
#define AX_IVPS_MAX_RGN_HANDLE_NUM 256
#define AX_IVPS_REGION_MAX_DISP_NUM 32
#define AX_IVPS_INVALID_REGION_HANDLE (-1)
#define AX_IVPS_ENGINE_CFG_BYTES 296

typedef AX_S32 IVPS_GRP;
typedef AX_S32 IVPS_CHN;
typedef AX_S32 IVPS_RGN_HANDLE;
/* A filter of a pipeline: the row in the high nibble, the filter within the row in the low one
 * (0x00 and 0x01 the group's, 0x10 and 0x11 output channel 0's). */
typedef AX_U32 IVPS_FILTER;

typedef enum {
  AX_IVPS_ENGINE_SUBSIDIARY = 0,
  AX_IVPS_ENGINE_TDP = 1, /* two-dimensional processing: crop, scale, turn, fit, convert */
  AX_IVPS_ENGINE_GDC = 2, /* geometric correction: dewarp and perspective */
  AX_IVPS_ENGINE_VPP = 3,
  AX_IVPS_ENGINE_VGP = 4,
  AX_IVPS_ENGINE_BUTT
} AX_IVPS_ENGINE_E;

typedef enum {
  AX_IVPS_ROTATION_0 = 0,
  AX_IVPS_ROTATION_90 = 1, /* clockwise */
  AX_IVPS_ROTATION_180 = 2,
  AX_IVPS_ROTATION_270 = 3,
  AX_IVPS_ROTATION_BUTT
} AX_IVPS_ROTATION_E;

typedef enum {
  AX_IVPS_ASPECT_RATIO_STRETCH = 0, /* fill the output */
  AX_IVPS_ASPECT_RATIO_AUTO = 1,    /* keep the aspect ratio, borders in nBgColor */
  AX_IVPS_ASPECT_RATIO_BUTT
} AX_IVPS_ASPECT_RATIO_E;

typedef enum {
  AX_IVPS_ASPECT_RATIO_ALIGN_CENTER = 0,
  AX_IVPS_ASPECT_RATIO_ALIGN_START = 1, /* left or top */
  AX_IVPS_ASPECT_RATIO_ALIGN_END = 2,   /* right or bottom */
  AX_IVPS_ASPECT_RATIO_ALIGN_BUTT
} AX_IVPS_ASPECT_RATIO_ALIGN_E;

typedef enum {
  AX_IVPS_GDC_TYPE_NONE = 0,
  AX_IVPS_GDC_TYPE_PERSPECTIVE = 2,
  AX_IVPS_GDC_TYPE_DEWARP = 3,
} AX_IVPS_GDC_TYPE_E;

typedef struct {
  AX_S16 nX;
  AX_S16 nY;
  AX_U16 nW;
  AX_U16 nH;
} AX_IVPS_RECT_T;

typedef struct {
  AX_IVPS_ASPECT_RATIO_E eMode;
  AX_U32 nBgColor;                         /* 0xRRGGBB of the borders */
  AX_IVPS_ASPECT_RATIO_ALIGN_E eAligns[2]; /* horizontal, vertical */
  AX_U32 nReserved[2];
} AX_IVPS_ASPECT_RATIO_T;

/* Engine 1 block. */
typedef struct {
  AX_BOOL bCrop;                       /* word 0 */
  AX_IVPS_RECT_T tCropRect;            /* bytes 4-11, in input pixels */
  AX_BOOL bMirror;                     /* word 3 */
  AX_BOOL bFlip;                       /* word 4 */
  AX_IVPS_ROTATION_E eRotation;        /* word 5 */
  AX_IVPS_ASPECT_RATIO_T tAspectRatio; /* words 6 to 11 */
  AX_BOOL bDither;                     /* word 12 */
  AX_U32 nReserved13;
  AX_BOOL bInplace; /* word 14 */
  AX_U8 au8Reserved[AX_IVPS_ENGINE_CFG_BYTES - 60];
} AX_IVPS_TDP_CFG_T;

/* Engine 2 block. Dewarp parameters (0 for none): radial coefficients k1 and k2 in 1/1000, the
 * centre's offset x and y in pixels, extra zoom in percent, one unused. The perspective matrix
 * maps an output pixel to the input pixel, in pixels of the filter's output size, each value
 * scaled by 1,000,000. */
typedef struct {
  AX_BOOL bGeoTransform;        /* word 0 */
  AX_BOOL bCrop;                /* word 1 */
  AX_IVPS_RECT_T tCropRect;     /* bytes 8-15 */
  AX_IVPS_ROTATION_E eRotation; /* word 4 */
  AX_BOOL bMirror;              /* word 5 */
  AX_BOOL bFlip;                /* word 6 */
  AX_U32 nReserved7;
  AX_U32 nCfgValid;            /* word 8: 1 once the block has been written */
  AX_IVPS_GDC_TYPE_E eGdcType; /* word 9 */
  AX_U32 nDewarpSubType;       /* word 10 */
  AX_S16 nDewarpParam[6];      /* bytes 44-55 */
  AX_U8 au8Reserved[176 - 56];
  AX_S64 nPerspectiveMatrix[9]; /* bytes 176-247, row by row */
  AX_U8 au8Reserved2[AX_IVPS_ENGINE_CFG_BYTES - 248];
} AX_IVPS_GDC_CFG_T;

typedef struct {
  AX_S32 nSrcFrameRate; /* with 0 < nDstFrameRate < nSrcFrameRate, frames are dropped evenly */
  AX_S32 nDstFrameRate;
} AX_IVPS_FRAME_RATE_CTRL_T;

typedef struct {
  AX_BOOL bEnable;
  AX_IVPS_FRAME_RATE_CTRL_T tFRC;
  AX_U32 nDstPicOffsetX0;
  AX_U32 nDstPicOffsetY0;
  AX_U32 nDstPicWidth; /* 0: the input's */
  AX_U32 nDstPicHeight;
  AX_U32 nDstPicStride; /* pixels; less than the width: the width rounded up to 64 */
  AX_U32 nDstFrameWidth;
  AX_U32 nDstFrameHeight;
  AX_IMG_FORMAT_E eDstPicFormat; /* 0: the input's */
  AX_IVPS_ENGINE_E eEngine;
  union {
    AX_IVPS_TDP_CFG_T tTdpCfg;
    AX_IVPS_GDC_CFG_T tGdcCfg;
    AX_U8 au8EngineCfg[AX_IVPS_ENGINE_CFG_BYTES];
  };
} AX_IVPS_FILTER_T;

typedef struct {
  AX_POOL PoolId; /* output frames; AX_INVALID_POOLID for the common pools */
} AX_IVPS_FB_INFO_T;

typedef struct {
  AX_IVPS_FB_INFO_T tFbInfo;
  AX_U8 nOutChnNum;
  AX_IVPS_FILTER_T tFilter[AX_IVPS_MAX_OUTCHN_NUM + 1][AX_IVPS_MAX_FILTER_NUM_PER_OUTCHN];
  AX_U8 nOutFifoDepth[AX_IVPS_MAX_OUTCHN_NUM];
  AX_U8 nInDebugFifoDepth;
} AX_IVPS_PIPELINE_ATTR_T;

typedef enum {
  AX_IVPS_PIPELINE_DEFAULT = 0,
} AX_IVPS_PIPELINE_E;

typedef struct {
  AX_U32 nInFifoDepth; /* frames waiting for the worker; 0 for the default of 2 */
  AX_IVPS_PIPELINE_E ePipeline;
} AX_IVPS_GRP_ATTR_T;

typedef enum {
  AX_IVPS_RGN_TYPE_LINE = 0,
  AX_IVPS_RGN_TYPE_RECT = 1,
  AX_IVPS_RGN_TYPE_POLYGON = 2,
  AX_IVPS_RGN_TYPE_MOSAIC = 3,
  AX_IVPS_RGN_TYPE_BITMAP = 4,
  AX_IVPS_RGN_TYPE_BUTT
} AX_IVPS_RGN_TYPE_E;

/* Rectangle display block (64 bytes). */
typedef struct {
  AX_S16 nX;
  AX_S16 nY;
  AX_U16 nW;
  AX_U16 nH;
  AX_U8 au8Reserved[36];
  AX_U32 nLineWidth; /* bytes 44-47, pixels */
  AX_U32 nColor;     /* bytes 48-51, 0xRRGGBB */
  AX_U8 nAlpha;      /* byte 52, 255 opaque */
  AX_U8 au8Reserved1[3];
  AX_BOOL bSolid;      /* bytes 56-59: filled */
  AX_BOOL bCornerRect; /* bytes 60-63: only the four corners */
} AX_IVPS_RGN_RECT_T;

/* Bitmap display block. The bitmap (u32BmpWidth x u32BmpHeight, no padding) is copied when the
 * region is updated, so the caller may free it afterwards. */
typedef struct {
  AX_U32 u32Reserved0;
  AX_U16 u16Alpha; /* 255 opaque; multiplies each pixel's own alpha */
  AX_U16 u16Reserved1;
  AX_U32 nIndex;               /* the region's index in its overlay */
  AX_IMG_FORMAT_E enRgbFormat; /* AX_FORMAT_RGBA8888 */
  AX_BOOL bColorKey;           /* 0: no colour key, the two bounds unused */
  AX_U32 u32ColorKeyLow;
  AX_U32 u32ColorKeyHigh;
  const AX_VOID* pBitmap; /* first pixel */
  AX_U64 u64PhyAddr;      /* 0: the bitmap is process memory */
  AX_U32 u32BmpWidth;
  AX_U32 u32BmpHeight;
  AX_S32 nX; /* top-left corner in the picture */
  AX_S32 nY;
} AX_IVPS_RGN_OSD_T;

typedef union {
  AX_IVPS_RGN_RECT_T tRect;
  AX_IVPS_RGN_OSD_T tOSD;
  AX_U8 au8Raw[64];
} AX_IVPS_RGN_DISP_U;

typedef struct {
  AX_BOOL bShow;
  AX_IVPS_RGN_TYPE_E eType;
  AX_IVPS_RGN_DISP_U uDisp;
} AX_IVPS_RGN_DISP_T;

typedef struct {
  AX_S32 nZindex; /* regions of one filter are drawn lowest first */
  AX_BOOL bSingleCanvas;
  AX_U16 nAlpha; /* 1024 opaque */
  AX_IMG_FORMAT_E eFormat;
  AX_U32 nBitColor;
  AX_U32 nColorKey;
} AX_IVPS_RGN_CHN_ATTR_T;

typedef struct {
  AX_U32 nNum; /* entries of arrDisp used, at most AX_IVPS_REGION_MAX_DISP_NUM */
  AX_IVPS_RGN_CHN_ATTR_T tChnAttr;
  AX_IVPS_RGN_DISP_T arrDisp[AX_IVPS_REGION_MAX_DISP_NUM];
} AX_IVPS_RGN_DISP_GROUP_T;

AX_S32 AX_IVPS_Init(AX_VOID);
AX_S32 AX_IVPS_Deinit(AX_VOID); /* destroys every group and region */

AX_S32 AX_IVPS_CreateGrp(IVPS_GRP IvpsGrp, const AX_IVPS_GRP_ATTR_T* ptGrpAttr);
AX_S32 AX_IVPS_DestoryGrp(IVPS_GRP IvpsGrp);
AX_S32 AX_IVPS_SetPipelineAttr(IVPS_GRP IvpsGrp, const AX_IVPS_PIPELINE_ATTR_T* ptPipelineAttr);
AX_S32 AX_IVPS_GetPipelineAttr(IVPS_GRP IvpsGrp, AX_IVPS_PIPELINE_ATTR_T* ptPipelineAttr);
AX_S32 AX_IVPS_StartGrp(IVPS_GRP IvpsGrp);
AX_S32 AX_IVPS_StopGrp(IVPS_GRP IvpsGrp); /* drops queued frames, ends waiting calls */
AX_S32 AX_IVPS_EnableChn(IVPS_GRP IvpsGrp, IVPS_CHN IvpsChn);
AX_S32 AX_IVPS_DisableChn(IVPS_GRP IvpsGrp, IVPS_CHN IvpsChn); /* drops the channel's FIFO */

/* Queues a frame for the group; waits while the group's input is full (nMilliSec -1: without
 * limit, 0: not at all). The frame's blocks are referenced, not copied; a frame in memory from
 * AX_SYS_MemAlloc is copied into a common-pool block. */
AX_S32 AX_IVPS_SendFrame(IVPS_GRP IvpsGrp, const AX_VIDEO_FRAME_T* ptFrame, AX_S32 nMilliSec);
/* Takes the oldest frame of the channel's FIFO, waiting up to nMilliSec (-1: without limit).
 * The frame is the caller's until AX_IVPS_ReleaseChnFrame. */
AX_S32 AX_IVPS_GetChnFrame(IVPS_GRP IvpsGrp, IVPS_CHN IvpsChn, AX_VIDEO_FRAME_T* ptFrame, AX_S32 nMilliSec);
AX_S32 AX_IVPS_ReleaseChnFrame(IVPS_GRP IvpsGrp, IVPS_CHN IvpsChn, const AX_VIDEO_FRAME_T* ptFrame);

/* Copies nMemSize bytes between two addresses of SDK memory. */
AX_S32 AX_IVPS_CmmCopy(AX_U64 nSrcPhyAddr, AX_U64 nDstPhyAddr, AX_U64 nMemSize);

IVPS_RGN_HANDLE AX_IVPS_RGN_Create(AX_VOID); /* AX_IVPS_INVALID_REGION_HANDLE when none is left */
AX_S32 AX_IVPS_RGN_Destroy(IVPS_RGN_HANDLE hRegion);
AX_S32 AX_IVPS_RGN_AttachToFilter(IVPS_RGN_HANDLE hRegion, IVPS_GRP IvpsGrp, IVPS_FILTER nFilter);
AX_S32 AX_IVPS_RGN_DetachFromFilter(IVPS_RGN_HANDLE hRegion, IVPS_GRP IvpsGrp, IVPS_FILTER nFilter);
/* Replaces what the region shows; from the next frame on. */
AX_S32 AX_IVPS_RGN_Update(IVPS_RGN_HANDLE hRegion, const AX_IVPS_RGN_DISP_GROUP_T* ptDisp);

#ifdef __cplusplus
}
#endif

#endif
