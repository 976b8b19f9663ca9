/* Video input (capture device and pipe). */
#ifndef AX_VIN_API_H
#define AX_VIN_API_H

#include "ax_global_type.h"

#ifdef __cplusplus
extern "C" {
#endif

AX_S32 AX_VIN_Init(AX_VOID);
AX_S32 AX_VIN_Deinit(AX_VOID);

/* Bytes of one image of `u32Height` lines of `u32Width` pixels in the format, as the capture
 * pipe and the pools lay it out (raw lines in 16-byte units); a pure function. */
AX_U32 AX_VIN_GetImgBufferSize(AX_U32 u32Height, AX_U32 u32Width, AX_IMG_FORMAT_E eImageFormat, AX_BOOL bCompressed);

#ifdef __cplusplus
}
#endif

#endif
