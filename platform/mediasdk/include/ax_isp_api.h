/* The image signal processor of a capture pipe and its 3A algorithm hooks.
 *
 * AX_ISP_Open needs the pipe created (AX_VIN_Create); AX_ISP_Close needs the pipe stopped and the
 * AE and AWB callbacks unregistered. AX_ISP_Run is the 3A loop's step: it waits for the pipe's
 * next picture (at most about one frame period) and runs the registered AE and AWB algorithms on
 * its statistics; a close ends a waiting run with AX_ERR_FLOW_END. The AE algorithm of this
 * library (AX_ISP_ALG_Ae*) meters the picture: it reports the scene's brightness as lux and the
 * sensor's exposure, and leaves the exposure as the sensor has it. */
#ifndef AX_ISP_API_H
#define AX_ISP_API_H

#include "ax_global_type.h"
#include "ax_sensor_struct.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the ISP measured on one picture for the AE algorithm. */
typedef struct {
  AX_U64 nSeqNum;
  AX_F32 fMeanLuma; /* 0 to 255 */
} AX_ISP_AE_STAT_INFO_T;

typedef struct {
  AX_U32 nLux;     /* about 500,000 for a mid-grey picture, 0 for black */
  AX_U32 nIntTime; /* microseconds */
  AX_F32 fAGain;
  AX_F32 fDGain;
} AX_ISP_AE_RESULT_T;

typedef struct {
  AX_S32 (*pfnAe_Init)(AX_U8 nPipeId, AX_ISP_AE_RESULT_T* ptResult);
  AX_S32 (*pfnAe_Run)(AX_U8 nPipeId, const AX_ISP_AE_STAT_INFO_T* ptStat, AX_ISP_AE_RESULT_T* ptResult);
  AX_S32 (*pfnAe_Exit)(AX_U8 nPipeId);
  AX_S32 (*pfnAe_Ctrl)(AX_U8 nPipeId, AX_U32 nCmd, AX_VOID* pData);
} AX_ISP_AE_REGFUNCS_T;

typedef struct {
  AX_U64 nSeqNum;
  AX_F32 fMeanU; /* chroma means, 128 for grey */
  AX_F32 fMeanV;
} AX_ISP_AWB_STAT_INFO_T;

typedef struct {
  AX_F32 fRGain;
  AX_F32 fGGain;
  AX_F32 fBGain;
} AX_ISP_AWB_RESULT_T;

typedef struct {
  AX_S32 (*pfnAwb_Init)(AX_U8 nPipeId, AX_ISP_AWB_RESULT_T* ptResult);
  AX_S32 (*pfnAwb_Run)(AX_U8 nPipeId, const AX_ISP_AWB_STAT_INFO_T* ptStat, AX_ISP_AWB_RESULT_T* ptResult);
  AX_S32 (*pfnAwb_Exit)(AX_U8 nPipeId);
} AX_ISP_AWB_REGFUNCS_T;

AX_S32 AX_ISP_Open(AX_U8 nPipeId);
AX_S32 AX_ISP_Close(AX_U8 nPipeId);
AX_S32 AX_ISP_Run(AX_U8 nPipeId);

/* Tuning files: read whole; a missing or empty file is refused. The 3A file needs the pipe
 * started. */
AX_S32 AX_ISP_LoadBinParams(AX_U8 nPipeId, const AX_CHAR* pFileName);
AX_S32 AX_ISP_3A_LoadBinParams(AX_U8 nPipeId, const AX_CHAR* pFileName);

/* The tables stay the caller's until unregistered. AE runs need a sensor registered with the AE
 * algorithm (AX_ISP_ALG_AeRegisterSensor). */
AX_S32 AX_ISP_RegisterAeLibCallback(AX_U8 nPipeId, const AX_ISP_AE_REGFUNCS_T* ptFuncs);
AX_S32 AX_ISP_UnRegisterAeLibCallback(AX_U8 nPipeId);
AX_S32 AX_ISP_RegisterAwbLibCallback(AX_U8 nPipeId, const AX_ISP_AWB_REGFUNCS_T* ptFuncs);
AX_S32 AX_ISP_UnRegisterAwbLibCallback(AX_U8 nPipeId);

/* The SDK's AE and AWB algorithms. */
AX_S32 AX_ISP_ALG_AeRegisterSensor(AX_U8 nPipeId, const AX_SENSOR_REGISTER_FUNC_T* ptSnsFuncs);
AX_S32 AX_ISP_ALG_AeUnRegisterSensor(AX_U8 nPipeId);
AX_S32 AX_ISP_ALG_AeInit(AX_U8 nPipeId, AX_ISP_AE_RESULT_T* ptResult);
AX_S32 AX_ISP_ALG_AeRun(AX_U8 nPipeId, const AX_ISP_AE_STAT_INFO_T* ptStat, AX_ISP_AE_RESULT_T* ptResult);
AX_S32 AX_ISP_ALG_AeDeInit(AX_U8 nPipeId);
AX_S32 AX_ISP_ALG_AeCtrl(AX_U8 nPipeId, AX_U32 nCmd, AX_VOID* pData);
AX_S32 AX_ISP_ALG_AwbInit(AX_U8 nPipeId, AX_ISP_AWB_RESULT_T* ptResult);
AX_S32 AX_ISP_ALG_AwbRun(AX_U8 nPipeId, const AX_ISP_AWB_STAT_INFO_T* ptStat, AX_ISP_AWB_RESULT_T* ptResult);
AX_S32 AX_ISP_ALG_AwbDeInit(AX_U8 nPipeId);

#ifdef __cplusplus
}
#endif

#endif
