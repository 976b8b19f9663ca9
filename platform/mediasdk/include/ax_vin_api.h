/* Video input: sensor clocks, capture devices and capture pipes with their output channels.
 *
 * A device takes a sensor's stream from its MIPI receiver (device d uses receiver d) and feeds
 * the pipes bound to it; a pipe turns the stream into YUV pictures on up to three channels, each
 * scaled down to its own size. Each pipe follows one order and refuses calls out of it
 * (AX_ERR_NOT_PERM):
 *
 *   AX_VIN_Create, then while stopped: AX_VIN_SetRunMode, AX_VIN_RegisterSensor, AX_VIN_SetSnsAttr
 *   (needs the sensor), AX_VIN_SetPipeAttr, AX_VIN_SetChnAttr (needs the pipe attribute),
 *   AX_VIN_SetDevBindPipe (needs the device attribute), AX_VIN_SetPoolAttr;
 *   AX_VIN_Start (needs the pipe and channel attributes and a device; with a sensor also its
 *   attribute and an open ISP, AX_ISP_Open);
 *   AX_VIN_EnableDev (needs a started pipe; with a sensor also its clock open and the MIPI
 *   receiver set up);
 *   AX_VIN_StreamOn (with a sensor: frames flow);
 *   and back: AX_VIN_StreamOff, AX_VIN_DisableDev, AX_VIN_Stop (the device disabled), then
 *   AX_VIN_UnRegisterSensor and AX_VIN_Destory (the ISP closed and the sensor unregistered).
 *
 * While a pipe streams, a producer of its own asks the sensor for one picture per frame period
 * (the sensor's frame rate) and puts it out on every enabled channel: each frame goes to the
 * channels bound to it (AX_SYS_Link, source module AX_ID_VIN, group = pipe, channel) and into
 * the channel's queue for AX_VIN_GetYuvFrame, which keeps the newest max(1, nDepth) frames. A
 * channel in night mode (AX_VIN_SetChnDayNightMode) is grey. Frames are NV12 blocks of the
 * common pools; a frame finding no free block is dropped. A pipe in dummy run mode has no sensor:
 * its frames come from AX_VIN_SendYuvFrame.
 *
 * Waiting calls end with AX_ERR_FLOW_END at stream off, stop, destroy or exit. */
#ifndef AX_VIN_API_H
#define AX_VIN_API_H

#include "ax_global_type.h"
#include "ax_sensor_struct.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AX_VIN_MAX_PIPE_NUM 8
#define AX_VIN_MAX_DEV_NUM 8
#define AX_VIN_CHN_NUM 3
#define AX_VIN_MAX_SNS_CLK_NUM 8
#define AX_VIN_MAX_POOL_NUM 6
#define AX_VIN_MAX_SIDE_PIXELS 8192

typedef enum {
  AX_VIN_RUN_MODE_NORMAL = 0, /* frames from the sensor */
  AX_VIN_RUN_MODE_DUMMY = 1,  /* no sensor: frames sent in by the program */
} AX_VIN_RUN_MODE_E;

typedef enum {
  AX_VIN_CHN_DAY_MODE = 0,
  AX_VIN_CHN_NIGHT_MODE = 1, /* grey: no chroma */
} AX_VIN_DAYNIGHT_MODE_E;

typedef struct {
  AX_U32 nStartX;
  AX_U32 nStartY;
  AX_U32 nWidth;
  AX_U32 nHeight;
} AX_WIN_AREA_T;

/* Timing of parallel and LVDS interfaces; MIPI sensors leave it zero. */
typedef struct {
  AX_U32 nHsyncPolarity;
  AX_U32 nVsyncPolarity;
  AX_U32 nDataLanes;
  AX_U32 reserved[13];
} AX_VIN_INTF_ATTR_T;

typedef struct {
  AX_U32 eDevWorkMode;
  AX_BOOL bImgDataEnable;
  AX_U32 eSnsType;
  AX_SNS_HDR_MODE_E eSnsMode;
  AX_U32 eSnsGainMode;
  AX_BAYER_PATTERN_E eBayerPattern;
  AX_IMG_FORMAT_E ePixelFmt; /* raw format of the stream: 16 to 20 */
  AX_WIN_AREA_T tDevImgRgn;  /* the window of the sensor array that the device takes */
  AX_BOOL bHMirror;
  AX_BOOL bDolSplit;
  AX_U32 eSkipFrame;
  AX_U32 eSnsOutputMode;
  AX_VIN_INTF_ATTR_T tIntfAttr;
  AX_BOOL bNonImgEnable;
  AX_U32 nNonImgWidth;
  AX_U32 nNonImgHeight;
  AX_IMG_FORMAT_E eNonPixelFmt;
  AX_U8 nNonImgDT;
  AX_U8 nNonImgVC;
  AX_BOOL bIspBypass;
} AX_DEV_ATTR_T;

/* Bits of the component control: stages of the pipe that are bypassed. */
#define AX_VIN_COMP_IFE_BYPASS (1u << 0)
#define AX_VIN_COMP_NPU_BYPASS (1u << 1)
#define AX_VIN_COMP_ITP_BYPASS (1u << 2)
#define AX_VIN_COMP_ITP_RAW_BYPASS (1u << 3)
#define AX_VIN_COMP_ITP_RGB_BYPASS (1u << 4)
#define AX_VIN_COMP_ITP_YUV_BYPASS (1u << 5)

typedef struct {
  AX_U32 nWidth; /* the device window's size */
  AX_U32 nHeight;
  AX_U32 nWidthStride; /* pixels */
  AX_BAYER_PATTERN_E eBayerPattern;
  AX_IMG_FORMAT_E ePixelFmt;
  AX_SNS_HDR_MODE_E eSnsMode;
  AX_U32 eCombMode; /* HDR fusion */
  AX_U32 ePipeDataSrc;
  AX_U32 eDataFlowType;
  AX_U32 eDevSource;
  AX_U32 ePreOutput;
  AX_U32 nCompCtrl; /* AX_VIN_COMP_ bits */
  AX_S8 nSrcFrameRate;
  AX_S8 nDstFrameRate;
  AX_U32 ePipeWorkMode;
} AX_PIPE_ATTR_T;

typedef struct {
  AX_BOOL bEnable;
  AX_U32 nWidth; /* even, at most the pipe's */
  AX_U32 nHeight;
  AX_U32 nWidthStride;        /* pixels, at least nWidth */
  AX_IMG_FORMAT_E eImgFormat; /* 1 (NV12) or 2 (NV21) */
  AX_U32 nDepth;              /* frames AX_VIN_GetYuvFrame may find waiting (0 counts as 1) */
  AX_U32 eCompressMode;       /* 0: none (the only one) */
} AX_VIN_CHN_PARAM_T;

typedef struct {
  AX_VIN_CHN_PARAM_T tChn[AX_VIN_CHN_NUM];
} AX_VIN_CHN_ATTR_T;

typedef struct {
  AX_U32 nNum;
  AX_U8 nPipeId[AX_VIN_MAX_PIPE_NUM];
} AX_VIN_DEV_BIND_PIPE_T;

typedef struct {
  AX_BOOL bEnable;
  AX_U32 nDepth;
} AX_VIN_DUMP_ATTR_T;

/* A private pool of the pipe: the raw frames of AX_VIN_GetSnsFrame, AX_VIN_GetRawFrame and
 * AX_VIN_GetIfeRawFrame come from entry 0. */
typedef struct {
  AX_U32 nWidth;
  AX_U32 nWidthStride;
  AX_U32 nHeight;
  AX_U32 nBlkCnt;
  AX_U32 nBlkSize;
  AX_POOL nPoolId;
  AX_IMG_FORMAT_E ePixelFmt;
} AX_VIN_POOL_ENTRY_T;

typedef struct {
  AX_U32 nNum; /* 1 to AX_VIN_MAX_POOL_NUM */
  AX_VIN_POOL_ENTRY_T tPool[AX_VIN_MAX_POOL_NUM];
} AX_VIN_POOL_ATTR_T;

typedef struct {
  AX_F32 fExpTime; /* microseconds */
  AX_F32 fAGain;
  AX_F32 fDGain;
  AX_F32 fIspGain;
  AX_U32 nHcgLcgMode;
} AX_ISP_EXP_INFO_T;

typedef struct {
  AX_RAW_TYPE_E eRawType;
  AX_SNS_HDR_MODE_E eHdrMode;
  AX_U32 nHdrFrame;
  AX_BAYER_PATTERN_E eBayerPattern;
  AX_ISP_EXP_INFO_T tExpInfo;
} AX_ISP_FRAME_T;

/* A frame of the capture pipe: a video frame first, so it reads like one. Raw frames are format
 * 20 (16 bits per pixel, the value in the low eRawType bits) in the pipe's private pool. */
typedef struct {
  AX_VIDEO_FRAME_INFO_T tFrameInfo;
  AX_ISP_FRAME_T tIspInfo;
} AX_IMG_INFO_T;

AX_S32 AX_VIN_Init(AX_VOID);
AX_S32 AX_VIN_Deinit(AX_VOID); /* ends every pipe, device and waiting call */

AX_S32 AX_VIN_Create(AX_U8 nPipeId);
AX_S32 AX_VIN_Destory(AX_U8 nPipeId);
AX_S32 AX_VIN_SetRunMode(AX_U8 nPipeId, AX_VIN_RUN_MODE_E eMode);

/* The table stays the caller's and must live until AX_VIN_UnRegisterSensor. */
AX_S32 AX_VIN_RegisterSensor(AX_U8 nPipeId, const AX_SENSOR_REGISTER_FUNC_T* ptSnsFuncs);
AX_S32 AX_VIN_UnRegisterSensor(AX_U8 nPipeId);
AX_S32 AX_VIN_SetSnsAttr(AX_U8 nPipeId, const AX_SNS_ATTR_T* ptSnsAttr);

/* Clocks are counted: each open needs its close. */
AX_S32 AX_VIN_OpenSnsClk(AX_U8 nPipeId, AX_U8 nClkIdx, AX_SNS_CLK_RATE_E eClkRate);
AX_S32 AX_VIN_CloseSnsClk(AX_U8 nClkIdx);

AX_S32 AX_VIN_SetDevAttr(AX_U8 nDevId, const AX_DEV_ATTR_T* ptDevAttr);
AX_S32 AX_VIN_SetDevBindPipe(AX_U8 nDevId, const AX_VIN_DEV_BIND_PIPE_T* ptBind);
AX_S32 AX_VIN_EnableDev(AX_U8 nDevId);
AX_S32 AX_VIN_DisableDev(AX_U8 nDevId);
AX_S32 AX_VIN_SetSnsDumpAttr(AX_U8 nDevId, const AX_VIN_DUMP_ATTR_T* ptDumpAttr);

AX_S32 AX_VIN_SetPipeAttr(AX_U8 nPipeId, const AX_PIPE_ATTR_T* ptPipeAttr);
AX_S32 AX_VIN_SetChnAttr(AX_U8 nPipeId, const AX_VIN_CHN_ATTR_T* ptChnAttr);
AX_S32 AX_VIN_SetPipeFrameSource(AX_U8 nPipeId, AX_U32 eSrcId, AX_U32 eSrcType);
AX_S32 AX_VIN_SetPoolAttr(AX_U8 nPipeId, const AX_VIN_POOL_ATTR_T* ptPoolAttr);
AX_S32 AX_VIN_SetChnDayNightMode(AX_U8 nPipeId, AX_U8 nChnId, AX_VIN_DAYNIGHT_MODE_E eMode);

AX_S32 AX_VIN_Start(AX_U8 nPipeId);
AX_S32 AX_VIN_Stop(AX_U8 nPipeId);
AX_S32 AX_VIN_StreamOn(AX_U8 nPipeId);
AX_S32 AX_VIN_StreamOff(AX_U8 nPipeId);

/* Frames: time-outs in milliseconds, -1 waits without limit. A frame taken is given back with
 * its release call once. */
AX_S32 AX_VIN_GetYuvFrame(AX_U8 nPipeId, AX_U8 nChnId, AX_IMG_INFO_T* ptImg, AX_S32 nTimeOutMs);
AX_S32 AX_VIN_ReleaseYuvFrame(AX_U8 nPipeId, AX_U8 nChnId, const AX_IMG_INFO_T* ptImg);
/* Puts an NV12 or NV21 frame into a started pipe as if captured: it goes out on every enabled
 * channel (scaled to the channel's size) and to the ISP. The frame stays the caller's. */
AX_S32 AX_VIN_SendYuvFrame(AX_U8 nPipeId, const AX_IMG_INFO_T* ptImg, AX_S32 nTimeOutMs);

/* Raw mosaics of the pipe's next picture at the pipe's size. Sensor frames need the device's
 * dump enabled (AX_VIN_SetSnsDumpAttr); only HDR frame 0 exists in linear mode. */
AX_S32 AX_VIN_GetSnsFrame(AX_U8 nPipeId, AX_U32 nHdrFrame, AX_IMG_INFO_T* ptImg, AX_S32 nTimeOutMs);
AX_S32 AX_VIN_ReleaseSnsFrame(AX_U8 nPipeId, AX_U32 nHdrFrame, const AX_IMG_INFO_T* ptImg);
AX_S32 AX_VIN_GetIfeRawFrame(AX_U8 nPipeId, AX_U32 nHdrFrame, AX_IMG_INFO_T* ptImg, AX_S32 nTimeOutMs);
AX_S32 AX_VIN_ReleaseIfeRawFrame(AX_U8 nPipeId, AX_U32 nHdrFrame, const AX_IMG_INFO_T* ptImg);
AX_S32 AX_VIN_GetRawFrame(AX_U8 nPipeId, AX_U32 eSrcId, AX_U32 nHdrFrame, AX_IMG_INFO_T* ptImg, AX_S32 nTimeOutMs);
AX_S32 AX_VIN_ReleaseRawFrame(AX_U8 nPipeId, AX_U32 eSrcId, AX_U32 nHdrFrame, const AX_IMG_INFO_T* ptImg);

/* Bytes of one image of `u32Height` lines of `u32Width` pixels in the format, as the capture
 * pipe and the pools lay it out (raw lines in 16-byte units); a pure function. */
AX_U32 AX_VIN_GetImgBufferSize(AX_U32 u32Height, AX_U32 u32Width, AX_IMG_FORMAT_E eImageFormat, AX_BOOL bCompressed);

#ifdef __cplusplus
}
#endif

#endif
