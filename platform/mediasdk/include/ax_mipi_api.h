/* MIPI CSI receiver. */
#ifndef AX_MIPI_API_H
#define AX_MIPI_API_H

#include "ax_global_type.h"

#ifdef __cplusplus
extern "C" {
#endif

AX_S32 AX_MIPI_RX_Init(AX_VOID);
AX_S32 AX_MIPI_RX_DeInit(AX_VOID);

#ifdef __cplusplus
}
#endif

#endif
