/* NPU model runtime. */
#ifndef AX_JOINT_API_H
#define AX_JOINT_API_H

#include "ax_npu_cv_kit.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  AX_NPU_SDK_EX_HARD_MODE_T eNpuMode;
} AX_JOINT_ADV_INIT_ATTR_T;

AX_S32 AX_JOINT_Adv_Init(const AX_JOINT_ADV_INIT_ATTR_T* pAttr);
AX_S32 AX_JOINT_Adv_Deinit(AX_VOID);

#ifdef __cplusplus
}
#endif

#endif
