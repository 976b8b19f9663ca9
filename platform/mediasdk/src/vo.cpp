// Video output: start-up and exit for now; the module's work arrives with its own task.
#include "ax_vo_api.h"
#include "core.h"

using namespace mediasdk;

namespace {

ModuleState state;
ResetHookRegistrar resetState(40, [] { state.Set(false); });

}  // namespace

extern "C" {

AX_S32 AX_VO_Init(AX_VOID) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  state.Set(true);
  return AX_SUCCESS;
}

AX_S32 AX_VO_Deinit(AX_VOID) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  state.Set(false);
  return AX_SUCCESS;
}

}  // extern "C"
