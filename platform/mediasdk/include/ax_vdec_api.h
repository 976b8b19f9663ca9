/* Video decoder. */
#ifndef AX_VDEC_API_H
#define AX_VDEC_API_H

#include "ax_global_type.h"

#ifdef __cplusplus
extern "C" {
#endif

AX_S32 AX_VDEC_Init(AX_VOID);
AX_S32 AX_VDEC_Deinit(AX_VOID);

#ifdef __cplusplus
}
#endif

#endif
