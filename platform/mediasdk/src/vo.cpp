// Video output: start-up and exit for now; the module's work arrives with its own task.
#include "ax_vo_api.h"
#include "core.h"

namespace {

mediasdk::ModuleState state;

}  // namespace

extern "C" {

AX_S32 AX_VO_Init(AX_VOID) { return state.Switch(__func__, true); }
AX_S32 AX_VO_Deinit(AX_VOID) { return state.Switch(__func__, false); }

}  // extern "C"
