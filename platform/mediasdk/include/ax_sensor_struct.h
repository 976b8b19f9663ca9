/* Image sensors as the capture module sees them: the attributes a sensor is set up with and the
 * driver's function table, which every driver library exports as "gSns" + model + "Obj" (the
 * library itself is "libsns_" + model + ".so"). The capture pipe calls the table to set the
 * sensor up, start and stop its stream and take its pictures; the AE algorithm reads its
 * exposure through it; visiond calls a few entries itself.
 *
 * Every entry takes the capture pipe as its first argument; a driver keeps one state per pipe.
 * Entries answer 0 or a status of module AX_ID_SNS. An entry a driver does not offer is NULL. */
#ifndef AX_SENSOR_STRUCT_H
#define AX_SENSOR_STRUCT_H

#include "ax_global_type.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AX_SNS_MAX_PIPE_NUM 8
#define AX_SNS_MAX_HDR_FRAMES 4

typedef enum {
  AX_SNS_LINEAR_MODE = 1,
  AX_SNS_HDR_2X_MODE = 2,
  AX_SNS_HDR_3X_MODE = 3,
  AX_SNS_HDR_4X_MODE = 4,
} AX_SNS_HDR_MODE_E;

/* Bits per raw pixel. */
typedef enum {
  AX_RT_RAW8 = 8,
  AX_RT_RAW10 = 10,
  AX_RT_RAW12 = 12,
  AX_RT_RAW14 = 14,
  AX_RT_RAW16 = 16,
} AX_RAW_TYPE_E;

typedef enum {
  AX_HCG_MODE = 0,           /* high conversion gain */
  AX_LCG_MODE = 1,           /* low conversion gain */
  AX_HCGLCG_NOT_SUPPORT = 2, /* the sensor has one gain */
} AX_SNS_HCGLCG_MODE_E;

/* Colour of the top-left 2 x 2 cell of the mosaic. */
typedef enum {
  AX_BP_RGGB = 0,
  AX_BP_GRBG = 1,
  AX_BP_GBRG = 2,
  AX_BP_BGGR = 3,
} AX_BAYER_PATTERN_E;

typedef enum {
  AX_SNS_MASTER = 0,
  AX_SNS_SLAVE = 1,
} AX_SNS_MASTER_SLAVE_E;

typedef enum {
  AX_SNS_WITHIN_MODE = 0, /* exposure within the frame period */
  AX_SNS_BEYOND_MODE = 1, /* exposure may run past it */
} AX_SNS_WITHIN_BEYONDFSC_E;

/* Reference clock of a sensor, in Hz. */
typedef enum {
  AX_SNS_CLK_24M = 24000000,
  AX_SNS_CLK_27M = 27000000,
  AX_SNS_CLK_37_125M = 37125000,
  AX_SNS_CLK_74_25M = 74250000,
} AX_SNS_CLK_RATE_E;

typedef enum {
  AX_SNS_MF_NORMAL = 0,
  AX_SNS_MF_MIRROR = 1,      /* left and right swapped */
  AX_SNS_MF_FLIP = 2,        /* top and bottom swapped */
  AX_SNS_MF_MIRROR_FLIP = 3, /* both: turned by 180 degrees */
} AX_SNS_MIRRORFLIP_TYPE_E;

/* The sensor's output mode. */
typedef struct {
  AX_U32 nWidth;
  AX_U32 nHeight;
  AX_U32 nFrameRate;
  AX_SNS_HDR_MODE_E eSnsMode;
  AX_RAW_TYPE_E eRawType;
  AX_SNS_HCGLCG_MODE_E eSnsHcgLcg;
  AX_BAYER_PATTERN_E eBayerPattern;
  AX_BOOL bTestPatternEnable;
  AX_SNS_MASTER_SLAVE_E eMasterSlaveSel;
  AX_SNS_WITHIN_BEYONDFSC_E eWithinBeyondfscSel;
} AX_SNS_ATTR_T;

/* What the sensor runs at now. */
typedef struct {
  AX_U32 nWidth;
  AX_U32 nHeight;
  AX_F32 fFrameRate;    /* frames per second */
  AX_F32 fMaxFrameRate; /* the fastest the mode allows */
} AX_SNS_DEV_ATTR_T;

/* Exposure limits; integration times in microseconds. */
typedef struct {
  AX_U32 nMinIntTime;
  AX_U32 nMaxIntTime; /* at the current frame rate */
  AX_F32 fMinGain;
  AX_F32 fMaxGain;
} AX_SNS_AE_LIMIT_T;

/* The exposure in use. */
typedef struct {
  AX_U32 nIntTime; /* microseconds */
  AX_F32 fAGain;
  AX_F32 fDGain;
} AX_SNS_AE_PARAM_T;

typedef struct {
  AX_SNS_DEV_ATTR_T sns_dev_attr;
  AX_SNS_AE_LIMIT_T sns_ae_limit;
  AX_SNS_AE_PARAM_T sns_ae_param;
} AX_SNS_PARAMS_T;

/* Integration time per HDR frame (microseconds; linear mode uses entry 0) and the ratios
 * between the HDR frames. */
typedef struct {
  AX_U32 nIntTime[AX_SNS_MAX_HDR_FRAMES];
  AX_F32 nHdrRatio[AX_SNS_MAX_HDR_FRAMES];
} AX_SNS_AE_SHUTTER_CFG_T;

/* A picture the capture pipe asks the sensor for: YUV 4:2:0 semi-planar (U,V pairs) of
 * nWidth x nHeight (both even) in memory of the pipe. */
typedef struct {
  AX_U32 nWidth;
  AX_U32 nHeight;
  AX_U32 nStride; /* bytes per line of both planes */
  AX_U8* pLuma;
  AX_U8* pChroma; /* nHeight / 2 lines of nWidth / 2 pairs */
  AX_U64 nSeqNum; /* frames since the stream started, from 0 */
  AX_U64 nTimeUs; /* exposure time since the stream started */
} AX_SNS_IMAGE_T;

typedef struct {
  AX_VOID (*pfn_sensor_init)(AX_U8 nPipeId);
  AX_VOID (*pfn_sensor_exit)(AX_U8 nPipeId);
  AX_S32 (*pfn_sensor_reset)(AX_U8 nPipeId); /* back to the power-on exposure and orientation */
  AX_S32 (*pfn_sensor_chipid)(AX_U8 nPipeId, AX_S32* pnChipId);
  AX_S32 (*pfn_sensor_set_bus_info)(AX_U8 nPipeId, AX_U8 nBusNum); /* control bus (I2C) number */
  AX_S32 (*pfn_sensor_set_mode)(AX_U8 nPipeId, const AX_SNS_ATTR_T* ptSnsAttr);
  AX_S32 (*pfn_sensor_get_mode)(AX_U8 nPipeId, AX_SNS_ATTR_T* ptSnsAttr);
  AX_S32 (*pfn_sensor_streaming_ctrl)(AX_U8 nPipeId, AX_BOOL bOn);
  AX_S32 (*pfn_sensor_mirror_flip)(AX_U8 nPipeId, AX_SNS_MIRRORFLIP_TYPE_E eMode);
  AX_S32 (*pfn_sensor_get_params)(AX_U8 nPipeId, AX_SNS_PARAMS_T* ptParams);
  /* The frame rate; the parameters are those just read and come back as they were. */
  AX_S32 (*pfn_sensor_set_fps)(AX_U8 nPipeId, AX_F32 fFps, AX_SNS_PARAMS_T* ptParams);
  AX_S32 (*pfn_sensor_get_temperature_info)(AX_U8 nPipeId, AX_S32* pnTemperature); /* degrees Celsius */
  AX_S32 (*pfn_sensor_get_integration_time)(AX_U8 nPipeId, AX_SNS_AE_SHUTTER_CFG_T* ptShutter);
  /* Clamped to what the frame rate allows. */
  AX_S32 (*pfn_sensor_set_integration_time)(AX_U8 nPipeId, const AX_SNS_AE_SHUTTER_CFG_T* ptShutter);
  /* Renders the sensor's current picture, as the pipe's MIPI receiver would deliver it, into the
   * image (called by the capture pipe once per frame while streaming). */
  AX_S32 (*pfn_sensor_capture)(AX_U8 nPipeId, const AX_SNS_IMAGE_T* ptImage);
} AX_SENSOR_REGISTER_FUNC_T;

#ifdef __cplusplus
}
#endif

#endif
