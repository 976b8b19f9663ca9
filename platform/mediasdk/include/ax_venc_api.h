/* Video and JPEG encoder.
 *
 * A channel encodes the pictures it receives (AX_VENC_SendFrame, or a binding to its input
 * {AX_ID_VENC or AX_ID_JENC, channel, 0}) on a worker of its own: H.264 and H.265 as Annex-B
 * access units, one per picture, without B-frames and with the parameter sets in front of every
 * IDR picture; JPEG and MJPEG as one JFIF picture each. The input FIFO holds u8InFifoDepth
 * pictures (a full FIFO holds AX_VENC_SendFrame back and drops offered pictures), the output FIFO
 * u8OutFifoDepth packets (a full one holds the worker back). Size, codec, rate control and frame
 * rate may change while the channel runs; the change takes effect at the next picture, which
 * then starts with an IDR picture. Pictures are NV12 of u32PicWidthSrc x u32PicHeightSrc (other
 * picture formats are converted); the crop rectangle is what is encoded.
 *
 * Rate control reads the mode block of its mode: the GOP, the frame rates (pictures arriving at
 * the source rate are thinned to the destination rate), the bit rate in kbit/s and the QP range.
 * CBR aims at the bit rate over one second; VBR encodes at constant quality within the QP range,
 * the bit rate its ceiling. JPEG channels (PT_JPEG) encode every picture at a fixed quality. */
#ifndef AX_VENC_API_H
#define AX_VENC_API_H

#include "ax_global_type.h"
#include "ax_payload_type.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AX_MAX_VENC_CHN_NUM 64
#define AX_VENC_MAX_NALU_NUM 8
#define AX_VENC_RC_BLOCK_WORDS 15 /* the 60-byte mode block */
#define AX_VENC_GOP_BLOCK_BYTES 20
#define AX_VENC_MAX_FIFO_DEPTH 32

typedef AX_S32 VENC_CHN;

typedef enum {
  AX_VENC_VIDEO_ENCODER = 1,
  AX_VENC_JPEG_ENCODER = 2,
  AX_VENC_MULTI_ENCODER = 3, /* video and JPEG */
} AX_VENC_ENCODER_TYPE_E;

typedef struct {
  AX_VENC_ENCODER_TYPE_E enVencType;
} AX_VENC_MOD_ATTR_T;

typedef enum {
  AX_MEMORY_SOURCE_CMM = 0,
  AX_MEMORY_SOURCE_POOL = 1,
} AX_MEMORY_SOURCE_E;

typedef enum {
  AX_UNLINK_MODE = 0,
  AX_LINK_MODE = 1, /* fed by a binding */
} AX_LINK_MODE_E;

/* H.264 profiles (H.265 knows only its main profile, 0); levels are the streams' level_idc
 * (52 is H.264 level 5.2, 180 is H.265 level 6). */
typedef enum {
  AX_VENC_H265_MAIN_PROFILE = 0,
  AX_VENC_H264_BASE_PROFILE = 9,
  AX_VENC_H264_MAIN_PROFILE = 10,
  AX_VENC_H264_HIGH_PROFILE = 11,
} AX_VENC_PROFILE_E;

typedef enum {
  AX_VENC_TIER_MAIN = 0,
  AX_VENC_TIER_HIGH = 1,
} AX_VENC_TIER_E;

typedef struct {
  AX_PAYLOAD_TYPE_E enType;
  AX_U32 u32MaxPicWidth; /* largest size the channel may be set to */
  AX_U32 u32MaxPicHeight;
  AX_MEMORY_SOURCE_E enMemSource;
  AX_U32 u32BufSize; /* stream buffer bytes: no packet is longer */
  AX_VENC_PROFILE_E enProfile;
  AX_U32 enLevel;
  AX_VENC_TIER_E enTier;
  AX_U32 u32MbLinesPerSlice; /* kept, not used */
  AX_U32 u32PicWidthSrc;     /* pictures the channel takes */
  AX_U32 u32PicHeightSrc;
  AX_U32 u32CropOffsetX; /* the part encoded */
  AX_U32 u32CropOffsetY;
  AX_U32 u32CropWidth;
  AX_U32 u32CropHeight;
  AX_LINK_MODE_E enLinkMode;
  AX_U32 u32GdrDuration;
  AX_U32 u32VideoRange; /* 1: limited (video) range, the colour signalled in the stream */
  AX_S32 s32StopWaitTime;
  AX_U8 u8InFifoDepth;  /* 0: 4 */
  AX_U8 u8OutFifoDepth; /* 0: 4 */
} AX_VENC_ATTR_T;

typedef enum {
  AX_VENC_RC_MODE_H264CBR = 1,
  AX_VENC_RC_MODE_H264VBR = 2,
  AX_VENC_RC_MODE_MJPEGCBR = 8,
  AX_VENC_RC_MODE_MJPEGVBR = 9,
  AX_VENC_RC_MODE_H265CBR = 11,
  AX_VENC_RC_MODE_H265VBR = 12,
} AX_VENC_RC_MODE_E;

/* Mode blocks. Frame rates in pictures per second (a destination rate not below the source rate
 * keeps every picture), bit rates in kbit/s, the GOP in pictures (0: 60). A change of the rates
 * to a destination rate or bit rate of 0 is refused; a channel created with them keeps every
 * picture at the default rate. */
typedef struct {
  AX_U32 u32Gop;
  AX_U32 u32StatTime;
  AX_U32 u32SrcFrameRate;
  AX_U32 fr32DstFrameRate;
  AX_U32 u32BitRate;
  AX_U32 u32MaxQp;
  AX_U32 u32MinQp;
  AX_U32 u32MaxIQp;
  AX_U32 u32MinIQp;
  AX_U32 u32MaxIprop;
  AX_U32 u32MinIprop;
  AX_S32 s32IntraQpDelta;
  AX_U32 au32Reserved[3];
} AX_VENC_CBR_T; /* modes 1 and 11 */

typedef struct {
  AX_U32 u32Gop;
  AX_U32 u32StatTime;
  AX_U32 u32SrcFrameRate;
  AX_U32 fr32DstFrameRate;
  AX_U32 u32MaxBitRate;
  AX_U32 u32MaxQp;
  AX_U32 u32MinQp;
  AX_U32 u32MaxIQp;
  AX_U32 u32MinIQp;
  AX_S32 s32IntraQpDelta;
  AX_U32 au32Reserved[5];
} AX_VENC_VBR_T; /* modes 2 and 12 */

typedef struct {
  AX_U32 u32StatTime;
  AX_U32 u32SrcFrameRate;
  AX_U32 fr32DstFrameRate;
  AX_U32 u32BitRate; /* the target (CBR) or the ceiling (VBR) */
  AX_U32 u32MaxQp;   /* quantisation range: 0 is the best quality, 51 the worst */
  AX_U32 u32MinQp;
  AX_U32 au32Reserved[9];
} AX_VENC_MJPEG_RC_T; /* modes 8 and 9 */

typedef union {
  AX_VENC_CBR_T stCbr;
  AX_VENC_VBR_T stVbr;
  AX_VENC_MJPEG_RC_T stMjpeg;
  AX_S32 as32Words[AX_VENC_RC_BLOCK_WORDS];
} AX_VENC_RC_BLOCK_U;

typedef struct {
  AX_VENC_RC_MODE_E enRcMode;
  AX_S32 s32FirstFrameStartQp; /* -1: the encoder's choice */
  AX_VENC_RC_BLOCK_U uBlock;
} AX_VENC_RC_ATTR_T;

typedef enum {
  AX_VENC_GOPMODE_NORMALP = 0,
} AX_VENC_GOP_MODE_E;

typedef struct {
  AX_VENC_GOP_MODE_E enGopMode;
  AX_U8 au8Block[AX_VENC_GOP_BLOCK_BYTES];
} AX_VENC_GOP_ATTR_T;

typedef struct {
  AX_VENC_ATTR_T stVencAttr;
  AX_VENC_RC_ATTR_T stRcAttr;
  AX_VENC_GOP_ATTR_T stGopAttr;
} AX_VENC_CHN_ATTR_T;

typedef struct {
  AX_BOOL bDetectSceneChange;
  AX_BOOL bAdaptiveInsertIDRFrame;
} AX_VENC_SCENE_CHANGE_DETECT_T;

typedef struct {
  AX_U32 u32RowQpDelta;
  AX_S32 s32FirstFrameStartQp;
  AX_VENC_SCENE_CHANGE_DETECT_T stSceneChangeDetect;
  AX_VENC_RC_MODE_E enRcMode;
  AX_VENC_RC_BLOCK_U uBlock;
} AX_VENC_RC_PARAM_T;

typedef struct {
  AX_S32 s32RecvPicNum; /* pictures to take before the channel stops by itself; -1: no limit */
} AX_VENC_RECV_PIC_PARAM_T;

/* Coding type of a packet: 0 is a key picture (IDR, or any JPEG picture). */
typedef enum {
  AX_VENC_INTRA_FRAME = 0,
  AX_VENC_PREDICTED_FRAME = 1,
} AX_VENC_CODING_TYPE_E;

typedef struct {
  AX_U32 unNaluType;    /* nal_unit_type of the codec */
  AX_U32 u32NaluOffset; /* of the start code */
  AX_U32 u32NaluLength; /* start code included: the units tile the packet */
} AX_VENC_NALU_INFO_T;

typedef struct {
  AX_U64 ulPhyAddr; /* 0: packets live in process memory only */
  AX_U8* pu8Addr;
  AX_U32 u32Len;
  AX_U64 u64PTS; /* of the picture, microseconds */
  AX_U64 u64SeqNum;
  AX_U64 u64UserData;
  AX_PAYLOAD_TYPE_E enType;
  AX_VENC_CODING_TYPE_E enCodingType;
  AX_U32 u32TemporalID;
  AX_U32 u32NaluNum; /* entries of stNaluInfo used; a packet of more units lists the first 8 */
  AX_VENC_NALU_INFO_T stNaluInfo[AX_VENC_MAX_NALU_NUM];
} AX_VENC_PACK_T;

typedef struct {
  AX_VENC_PACK_T stPack;
} AX_VENC_STREAM_T;

AX_S32 AX_VENC_Init(const AX_VENC_MOD_ATTR_T* pModAttr);
AX_S32 AX_VENC_Deinit(AX_VOID); /* destroys every channel */

AX_S32 AX_VENC_CreateChn(VENC_CHN VeChn, const AX_VENC_CHN_ATTR_T* pstAttr);
/* Ends the calls waiting on the channel; packets handed out stay valid until released. */
AX_S32 AX_VENC_DestroyChn(VENC_CHN VeChn);
AX_S32 AX_VENC_StartRecvFrame(VENC_CHN VeChn, const AX_VENC_RECV_PIC_PARAM_T* pstRecvParam);
/* Pictures are refused from now on; those already taken are still encoded. */
AX_S32 AX_VENC_StopRecvFrame(VENC_CHN VeChn);

/* Takes a picture, waiting up to s32MilliSec (-1: without limit) for room in the input FIFO.
 * Pictures in pool blocks are kept by reference, others are copied. */
AX_S32 AX_VENC_SendFrame(VENC_CHN VeChn, const AX_VIDEO_FRAME_INFO_T* pstFrame, AX_S32 s32MilliSec);
/* The next packet, waiting up to s32MilliSec (-1: without limit); its bytes stay valid until
 * AX_VENC_ReleaseStream. */
AX_S32 AX_VENC_GetStream(VENC_CHN VeChn, AX_VENC_STREAM_T* pstStream, AX_S32 s32MilliSec);
AX_S32 AX_VENC_ReleaseStream(VENC_CHN VeChn, const AX_VENC_STREAM_T* pstStream);

AX_S32 AX_VENC_GetChnAttr(VENC_CHN VeChn, AX_VENC_CHN_ATTR_T* pstAttr);
AX_S32 AX_VENC_SetChnAttr(VENC_CHN VeChn, const AX_VENC_CHN_ATTR_T* pstAttr);
AX_S32 AX_VENC_GetRcParam(VENC_CHN VeChn, AX_VENC_RC_PARAM_T* pstRcParam);
AX_S32 AX_VENC_SetRcParam(VENC_CHN VeChn, const AX_VENC_RC_PARAM_T* pstRcParam);

/* The next picture encoded is an IDR picture (instant or not: the stand-in has no queue of
 * pictures in flight). */
AX_S32 AX_VENC_RequestIDR(VENC_CHN VeChn, AX_BOOL bInstant);

#ifdef __cplusplus
}
#endif

#endif
