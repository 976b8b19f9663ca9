// Video encoder: start-up and exit for now; the module's work arrives with its own task.
#include "ax_venc_api.h"
#include "core.h"

using namespace mediasdk;

namespace {

ModuleState state;

}  // namespace

extern "C" {

AX_S32 AX_VENC_Init(const AX_VENC_MOD_ATTR_T* pModAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pModAttr == nullptr) return AX_DEF_ERR(AX_ID_VENC, AX_ERR_NULL_PTR);
  if (pModAttr->enVencType < AX_VENC_VIDEO_ENCODER || pModAttr->enVencType > AX_VENC_MULTI_ENCODER) {
    return AX_DEF_ERR(AX_ID_VENC, AX_ERR_ILLEGAL_PARAM);
  }
  state.Set(true);
  return AX_SUCCESS;
}

AX_S32 AX_VENC_Deinit(AX_VOID) { return state.Switch(__func__, false); }

}  // extern "C"
