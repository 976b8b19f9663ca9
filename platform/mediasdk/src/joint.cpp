// NPU model runtime: start-up and exit for now; the module's work arrives with its own task.
#include "ax_joint_api.h"
#include "core.h"

using namespace mediasdk;

namespace {

ModuleState state;

}  // namespace

extern "C" {

AX_S32 AX_JOINT_Adv_Init(const AX_JOINT_ADV_INIT_ATTR_T* pAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pAttr == nullptr) return AX_DEF_ERR(AX_ID_JOINT, AX_ERR_NULL_PTR);
  state.Set(true);
  return AX_SUCCESS;
}

AX_S32 AX_JOINT_Adv_Deinit(AX_VOID) { return state.Switch(__func__, false); }

}  // extern "C"
