/* Video and JPEG encoder. */
#ifndef AX_VENC_API_H
#define AX_VENC_API_H

#include "ax_global_type.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  AX_VENC_VIDEO_ENCODER = 1,
  AX_VENC_JPEG_ENCODER = 2,
  AX_VENC_MULTI_ENCODER = 3, /* video and JPEG */
} AX_VENC_ENCODER_TYPE_E;

typedef struct {
  AX_VENC_ENCODER_TYPE_E enVencType;
} AX_VENC_MOD_ATTR_T;

AX_S32 AX_VENC_Init(const AX_VENC_MOD_ATTR_T* pModAttr);
AX_S32 AX_VENC_Deinit(AX_VOID);

#ifdef __cplusplus
}
#endif

#endif
