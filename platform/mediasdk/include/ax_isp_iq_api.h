/* Image-quality controls of the ISP: the AE parameters and status, and the autofocus
 * statistics. All need the pipe's ISP open (AX_ISP_Open).
 *
 * Autofocus statistics are measured on the luma of the pipe's newest picture, when asked for:
 * the picture (gamma-mapped by AfGamma, halved ScaleFactor times by AfScaler) is filtered along
 * its lines (H1, H2) and its columns (V) by the reference filters chosen in AfFilter (two
 * second-order sections each, the rows of AX_ISP_IQ_SetAFIirRefList; a plain neighbour
 * difference before a list is set), the magnitudes above CoringThr are summed per zone of the
 * AfRoi grid: a sharper picture gives larger sums. Colour weights, the scaler's weight table and
 * the coring gain and table are kept but not applied. */
#ifndef AX_ISP_IQ_API_H
#define AX_ISP_IQ_API_H

#include "ax_global_type.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AX_ISP_AF_GAMMA_LUT_NUM 33
#define AX_ISP_AF_WEIGHT_LUT_NUM 16
#define AX_ISP_AF_CORING_LUT_NUM 16
#define AX_ISP_AF_IIR_REF_LIST_SIZE 32
#define AX_ISP_AF_IIR_COEF_NUM 10
#define AX_ISP_AF_STATS_BLOCKS 4
#define AX_ISP_AF_ROI_NUM_MAX 180 /* zones a statistics block holds */

/* AE parameters. */
typedef struct {
  AX_U8 nFrameRateMode; /* 0: the frame rate may drop in the dark; 1: fixed */
  AX_U32 nMinFrameRate;
} AX_ISP_IQ_AE_SLOW_SHUTTER_T;

typedef struct {
  AX_U32 nSetPoint; /* target mean luma */
  AX_ISP_IQ_AE_SLOW_SHUTTER_T tSlowShutterParam;
} AX_ISP_IQ_AE_ALG_AUTO_T;

typedef struct {
  AX_U8 nEnable;
  AX_ISP_IQ_AE_ALG_AUTO_T tAeAlgAuto;
} AX_ISP_IQ_AE_PARAM_T;

typedef struct {
  AX_U32 nLux;
  AX_U32 nIntTime; /* microseconds */
  AX_F32 fAGain;
  AX_F32 fDGain;
  AX_F32 fMeanLuma;
  AX_U64 nSeqNum; /* picture of the last AE run */
} AX_ISP_IQ_AE_ALG_STATUS_T;

typedef struct {
  AX_ISP_IQ_AE_ALG_STATUS_T tAlgStatus;
} AX_ISP_IQ_AE_STATUS_T;

/* AF statistics parameters. */
typedef struct {
  AX_U8 YSel;
  AX_U8 GrgbSel;
  AX_U16 CoeffR;
  AX_U16 CoeffG;
  AX_U16 CoeffB;
} AF_BAYER2Y_T;

typedef struct {
  AX_U8 GammaEnable;
  AX_U16 GammaLut[AX_ISP_AF_GAMMA_LUT_NUM]; /* 14-bit output at 33 evenly spaced inputs */
} AF_GAMMA_T;

typedef struct {
  AX_U8 ScaleEnable;
  AX_U8 ScaleFactor; /* the picture is halved this many times */
  AX_U16 WeightLut[AX_ISP_AF_WEIGHT_LUT_NUM];
} AF_SCALER_T;

typedef struct {
  AX_U8 FirEnable;
  AX_U32 ViirRefId; /* rows of the reference lists */
  AX_U32 H1IirRefId;
  AX_U32 H2IirRefId;
} AF_FILTER_T;

typedef struct {
  AX_U32 CoringThr;
  AX_U16 CoringGain;
  AX_U8 CoringLut[AX_ISP_AF_CORING_LUT_NUM];
} AF_CORING_T;

typedef struct {
  AX_U16 RoiOffsetH;    /* even */
  AX_U16 RoiOffsetV;    /* even */
  AX_U16 RoiRegionNumH; /* zones per row, less one */
  AX_U16 RoiRegionNumV; /* zones per column, less one */
  AX_U16 RoiRegionW;    /* zone size, multiples of 4, at least 8 */
  AX_U16 RoiRegionH;
} AF_ROI_T;

typedef struct {
  AX_U8 AfEnable;
  AF_BAYER2Y_T AfBayer2Y;
  AF_GAMMA_T AfGamma;
  AF_SCALER_T AfScaler;
  AF_FILTER_T AfFilter;
  AF_CORING_T AfCoring;
  AF_ROI_T AfRoi;
} AF_STAT_PARAM_T;

/* A band-pass filter: frequencies in units of 2^-20 of the sampling rate; coefficients b0, b1,
 * b2, a1, a2 of two second-order sections in fixed point with 14 fraction bits:
 * y[n] = (b0 x[n] + b1 x[n-1] + b2 x[n-2] + a1 y[n-1] + a2 y[n-2]) / 2^14. */
typedef struct {
  AX_U32 StartFreq;
  AX_U32 EndFreq;
  AX_S32 IirCoefList[AX_ISP_AF_IIR_COEF_NUM];
} AF_IIR_REF_T;

typedef struct {
  AX_U32 ViirRefNum;
  AX_U32 H1IirRefNum;
  AX_U32 H2IirRefNum;
  AF_IIR_REF_T VIirRefList[AX_ISP_AF_IIR_REF_LIST_SIZE];
  AF_IIR_REF_T H1IirRefList[AX_ISP_AF_IIR_REF_LIST_SIZE];
  AF_IIR_REF_T H2IirRefList[AX_ISP_AF_IIR_REF_LIST_SIZE];
} AF_IIR_REF_LIST_T;

/* AF statistics. */
typedef struct {
  AX_U32 nPixCount;
  AX_U64 nPixSum;    /* of the gamma-mapped luma */
  AX_U64 nSharpness; /* of the filter's magnitudes */
} AX_ISP_AF_ZONE_T;

/* Zones row by row, nZoneRowSize per row and nZoneColSize rows, as the grid asks; only the
 * first AX_ISP_AF_ROI_NUM_MAX of them are measured and held. */
typedef struct {
  AX_U8 nValid; /* 1 once a picture was measured */
  AX_U8 nZoneRowSize;
  AX_U8 nZoneColSize;
  AX_U16 nOffsetH;
  AX_U16 nOffsetV;
  AX_U16 nGridWidth;
  AX_U16 nGridHeight;
  AX_ISP_AF_ZONE_T tAfRoiV[AX_ISP_AF_ROI_NUM_MAX];
  AX_ISP_AF_ZONE_T tAfRoiH1[AX_ISP_AF_ROI_NUM_MAX];
  AX_ISP_AF_ZONE_T tAfRoiH2[AX_ISP_AF_ROI_NUM_MAX];
} AX_ISP_AF_STATS_BLOCK_T;

/* Block 0 holds the statistics; the others stay zero. */
typedef struct {
  AX_U64 nSeqNum; /* picture measured */
  AX_ISP_AF_STATS_BLOCK_T tAfStats[AX_ISP_AF_STATS_BLOCKS];
} AX_ISP_AF_STATS_T;

AX_S32 AX_ISP_IQ_GetAeParam(AX_U8 nPipeId, AX_ISP_IQ_AE_PARAM_T* ptParam);
AX_S32 AX_ISP_IQ_SetAeParam(AX_U8 nPipeId, const AX_ISP_IQ_AE_PARAM_T* ptParam);
AX_S32 AX_ISP_IQ_GetAeStatus(AX_U8 nPipeId, AX_ISP_IQ_AE_STATUS_T* ptStatus);

/* A grid of more zones than a block holds is accepted; zone sizes below 8 or a grid beyond
 * 255 zones a side are refused. */
AX_S32 AX_ISP_IQ_SetAfStatParam(AX_U8 nPipeId, const AF_STAT_PARAM_T* ptParam);
AX_S32 AX_ISP_IQ_SetAFIirRefList(AX_U8 nPipeId, const AF_IIR_REF_LIST_T* ptList);
/* Zero zones while no AF parameters are set; nValid 0 before the first picture. */
AX_S32 AX_ISP_IQ_GetAFStatistics(AX_U8 nPipeId, AX_ISP_AF_STATS_T* ptStats);

#ifdef __cplusplus
}
#endif

#endif
