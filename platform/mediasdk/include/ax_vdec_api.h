/* Video and JPEG decoder.
 *
 * A group decodes the stream bytes it is sent (AX_VDEC_SendStream) on a worker of its own. H.264
 * and H.265 bytes may come in pieces of any size, one NAL unit per call for instance: a parser
 * finds where each access unit ends, so no end-of-frame flags are needed; bEndOfStream drains
 * the pictures still held for reordering. A PT_JPEG group takes one whole JPEG picture per
 * packet. Pictures come out as NV12 (limited range) of the stream's own size in blocks of the
 * group's pool (u32FrameBufCnt blocks), published to the channels bound to the group's output
 * {AX_ID_VDEC or AX_ID_JDEC, group, 0}; while nothing is bound they wait for AX_VDEC_GetFrame.
 * The worker waits for a free block, so pictures not given back hold the decoder up. */
#ifndef AX_VDEC_API_H
#define AX_VDEC_API_H

#include "ax_global_type.h"
#include "ax_payload_type.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AX_VDEC_MAX_GRP_NUM 16
#define AX_VDEC_MAX_FRAME_BUF_CNT 64

typedef AX_S32 VDEC_GRP;

typedef enum {
  VIDEO_MODE_STREAM = 0, /* bytes in pieces of any size */
  VIDEO_MODE_FRAME = 1,
} AX_VDEC_MODE_E;

typedef struct {
  AX_PAYLOAD_TYPE_E enType;
  AX_VDEC_MODE_E enMode;
  AX_S32 enLinkMode; /* 1: pictures leave through a binding */
  AX_U32 u32PicWidth;
  AX_U32 u32PicHeight;
  AX_U32 u32FrameHeight;
  AX_U32 u32StreamBufSize; /* bytes of stream waiting to be decoded; 0: 8 MiB */
  AX_U32 u32FrameBufSize;
  AX_U32 u32FrameBufCnt; /* 0: 8 */
  AX_S32 s32DestroyTimeout;
  AX_U8 au8Reserved[16];
} AX_VDEC_GRP_ATTR_T;

typedef struct {
  AX_U32 u32Len;
  AX_U64 u64PTS; /* carried to the picture it starts */
  AX_BOOL bEndOfFrame;
  AX_BOOL bEndOfStream; /* the pictures held back come out; the stream may then start again */
  AX_BOOL bDisplay;
  AX_U8* pu8Addr;
} AX_VDEC_STREAM_T;

/* One JPEG picture decoded at once into NV12: the luma plane at plane 0 and the interleaved
 * chroma plane at plane 1, each given by its virtual (else physical) address and its length in
 * bytes; a picture that does not fit the planes is refused with nothing written. The decoder
 * answers the picture's size, format and line stride (pixels, the same for both planes). */
typedef struct {
  AX_U64 u64StreamPhyAddr;
  AX_U8* pu8StreamVirAddr;
  AX_U32 u32StreamLen;
  AX_U64 u64PhyAddr[3];
  AX_U64 u64VirAddr[3];
  AX_U32 u32Len[3];
  AX_U32 u32PicWidth;
  AX_U32 u32PicHeight;
  AX_IMG_FORMAT_E enImgFormat;
  AX_U32 u32PicStride[3];
} AX_VDEC_DEC_ONE_FRM_T;

AX_S32 AX_VDEC_Init(AX_VOID);
AX_S32 AX_VDEC_Deinit(AX_VOID); /* destroys every group */

AX_S32 AX_VDEC_CreateGrp(VDEC_GRP VdGrp, const AX_VDEC_GRP_ATTR_T* pstGrpAttr);
/* Ends the calls waiting on the group; pictures handed out stay valid until released. */
AX_S32 AX_VDEC_DestroyGrp(VDEC_GRP VdGrp);
AX_S32 AX_VDEC_GetGrpAttr(VDEC_GRP VdGrp, AX_VDEC_GRP_ATTR_T* pstGrpAttr);
AX_S32 AX_VDEC_SetGrpAttr(VDEC_GRP VdGrp, const AX_VDEC_GRP_ATTR_T* pstGrpAttr);
AX_S32 AX_VDEC_StartRecvStream(VDEC_GRP VdGrp);
AX_S32 AX_VDEC_StopRecvStream(VDEC_GRP VdGrp); /* stream is refused; what was taken is decoded */

/* Takes a copy of the bytes, waiting up to s32MilliSec (-1: without limit) for room in the
 * stream buffer; a packet longer than the whole buffer is refused. */
AX_S32 AX_VDEC_SendStream(VDEC_GRP VdGrp, const AX_VDEC_STREAM_T* pstStream, AX_S32 s32MilliSec);
/* The next decoded picture, waiting up to s32MilliSec (-1: without limit). */
AX_S32 AX_VDEC_GetFrame(VDEC_GRP VdGrp, AX_VIDEO_FRAME_INFO_T* pstFrameInfo, AX_S32 s32MilliSec);
/* Gives back the record AX_VDEC_GetFrame answered; any other record is refused. */
AX_S32 AX_VDEC_ReleaseFrame(VDEC_GRP VdGrp, const AX_VIDEO_FRAME_INFO_T* pstFrameInfo);

AX_S32 AX_VDEC_JpegDecodeOneFrame(AX_VDEC_DEC_ONE_FRM_T* pstParam);

/* Stream buffer bytes for pictures of u32Width x u32Height (both rounded up to multiples of
 * 16): H.264 W x H x 3 / 2 + (W / 16) x (H / 16) x 64 + 32, JPEG and MJPEG W x H x 3 / 2, any
 * other payload 0. Unsigned 32-bit arithmetic; a pure function. */
AX_U32 AX_VDEC_GetPicBufferSize(AX_U32 u32Width, AX_U32 u32Height, AX_PAYLOAD_TYPE_E enType);

#ifdef __cplusplus
}
#endif

#endif
