/* Video output (HDMI): devices, video layers and their channels.
 *
 * An enabled layer composes a picture u32FrameRate times a second on a worker of its own: the
 * background colour, then every enabled channel's newest picture scaled into its rectangle, in
 * channel order. A channel keeps its last picture for the next compositions while its bit in
 * u64KeepChnPrevFrameBitmap is set, else shows it once. Composed pictures (NV12, image size of
 * the layer, blocks of a pool the layer makes for itself) wait in a FIFO of u32FifoDepth for
 * AX_VO_GetLayerFrame; a full FIFO drops its oldest. The stand-in can also write every Nth
 * composed picture as a PNG file (MEDIASDK_VO_DUMP_DIR, MEDIASDK_VO_DUMP_EVERY). */
#ifndef AX_VO_API_H
#define AX_VO_API_H

#include "ax_global_type.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AX_VO_MAX_DEV_NUM 2
#define AX_VO_MAX_LAYER_NUM 4
#define AX_VO_MAX_CHN_NUM 16
#define AX_VO_MAX_FIFO_DEPTH 8

typedef AX_S32 VO_DEV;
typedef AX_S32 VO_LAYER;
typedef AX_S32 VO_CHN;

typedef enum {
  AX_VO_INTF_DPI = 0,
  AX_VO_INTF_BT1120 = 1,
  AX_VO_INTF_HDMI = 2,
} AX_VO_INTF_TYPE_E;

typedef enum {
  AX_VO_OUTPUT_USER = 0,
  AX_VO_OUTPUT_1080P60 = 1,
} AX_VO_INTF_SYNC_E;

typedef struct {
  AX_U32 u32Width;
  AX_U32 u32Height;
  AX_U32 u32RefreshRate;
} AX_VO_RESO_T;

typedef struct {
  AX_VO_INTF_TYPE_E enIntfType;
  AX_VO_INTF_SYNC_E enIntfSync;
  AX_VO_RESO_T stReso;
} AX_VO_PUB_ATTR_T;

typedef struct {
  AX_U32 u32X;
  AX_U32 u32Y;
  AX_U32 u32Width;
  AX_U32 u32Height;
} AX_VO_RECT_T;

typedef struct {
  AX_U32 u32Width;
  AX_U32 u32Height;
} AX_VO_SIZE_T;

typedef enum {
  AX_VO_LAYER_SYNC_NORMAL = 0,
  AX_VO_LAYER_SYNC_PRIMARY = 3,
} AX_VO_LAYER_SYNC_MODE_E;

typedef enum {
  AX_VO_LAYER_OUT_BUF_POOL = 0,
  AX_VO_LAYER_OUT_BUF_OWN = 1,
} AX_VO_LAYER_OUT_BUF_E;

typedef struct {
  AX_VO_RECT_T stDispRect;  /* where the layer shows on the device */
  AX_VO_SIZE_T stImageSize; /* the composed picture */
  AX_IMG_FORMAT_E enPixFmt; /* 1: NV12, the only one */
  AX_VO_LAYER_SYNC_MODE_E enLayerSync;
  AX_U32 u32PrimaryChnId;
  AX_U32 u32FrameRate; /* compositions per second, 1 to 120 */
  AX_U32 u32FifoDepth; /* composed pictures kept; 0: 1 */
  AX_U32 u32ChnNr;     /* channels the layer has */
  AX_U32 u32BkClr;     /* 0xRRGGBB */
  AX_VO_LAYER_OUT_BUF_E enLayerBuf;
  AX_U32 u32InplaceChnId;
  AX_POOL u32PoolId; /* AX_INVALID_POOLID: the layer makes its own pool */
  AX_S32 enDispatchMode;
  AX_U64 u64KeepChnPrevFrameBitmap;
} AX_VO_VIDEO_LAYER_ATTR_T;

typedef struct {
  AX_VO_RECT_T stRect; /* in the layer's picture; clipped to it */
  AX_U32 u32FifoDepth; /* pictures waiting; 0: 1; a full FIFO drops its oldest */
} AX_VO_CHN_ATTR_T;

AX_S32 AX_VO_Init(AX_VOID);
AX_S32 AX_VO_Deinit(AX_VOID); /* disables everything */

AX_S32 AX_VO_SetPubAttr(VO_DEV VoDev, const AX_VO_PUB_ATTR_T* pstPubAttr);
AX_S32 AX_VO_GetPubAttr(VO_DEV VoDev, AX_VO_PUB_ATTR_T* pstPubAttr);
AX_S32 AX_VO_Enable(VO_DEV VoDev);
AX_S32 AX_VO_Disable(VO_DEV VoDev);

AX_S32 AX_VO_SetVideoLayerAttr(VO_LAYER VoLayer, const AX_VO_VIDEO_LAYER_ATTR_T* pstLayerAttr);
AX_S32 AX_VO_GetVideoLayerAttr(VO_LAYER VoLayer, AX_VO_VIDEO_LAYER_ATTR_T* pstLayerAttr);
AX_S32 AX_VO_EnableVideoLayer(VO_LAYER VoLayer);
/* Stops the compositions and ends the calls waiting on the layer. */
AX_S32 AX_VO_DisableVideoLayer(VO_LAYER VoLayer);
AX_S32 AX_VO_BindVideoLayer(VO_LAYER VoLayer, VO_DEV VoDev);
AX_S32 AX_VO_UnBindVideoLayer(VO_LAYER VoLayer, VO_DEV VoDev);

AX_S32 AX_VO_SetChnAttr(VO_LAYER VoLayer, VO_CHN VoChn, const AX_VO_CHN_ATTR_T* pstChnAttr);
AX_S32 AX_VO_GetChnAttr(VO_LAYER VoLayer, VO_CHN VoChn, AX_VO_CHN_ATTR_T* pstChnAttr);
AX_S32 AX_VO_EnableChn(VO_LAYER VoLayer, VO_CHN VoChn);
AX_S32 AX_VO_DisableChn(VO_LAYER VoLayer, VO_CHN VoChn);

/* Queues a picture for the channel (kept by reference when in pool blocks, else copied); the
 * channel must be enabled. Never waits: s32MilliSec is accepted for the SDK's signature. A
 * binding to {AX_ID_VO, layer, channel} feeds the channel the same way. */
AX_S32 AX_VO_SendFrame(VO_LAYER VoLayer, VO_CHN VoChn, const AX_VIDEO_FRAME_T* pstVFrame, AX_S32 s32MilliSec);
/* The next composed picture, waiting up to s32MilliSec (-1: without limit); give it back with
 * AX_VO_ReleaseLayerFrame. */
AX_S32 AX_VO_GetLayerFrame(VO_LAYER VoLayer, AX_VIDEO_FRAME_T* pstVFrame, AX_S32 s32MilliSec);
AX_S32 AX_VO_ReleaseLayerFrame(VO_LAYER VoLayer, const AX_VIDEO_FRAME_T* pstVFrame);

#ifdef __cplusplus
}
#endif

#endif
