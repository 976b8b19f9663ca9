/* Video output (HDMI) and its layers. */
#ifndef AX_VO_API_H
#define AX_VO_API_H

#include "ax_global_type.h"

#ifdef __cplusplus
extern "C" {
#endif

AX_S32 AX_VO_Init(AX_VOID);
AX_S32 AX_VO_Deinit(AX_VOID);

#ifdef __cplusplus
}
#endif

#endif
