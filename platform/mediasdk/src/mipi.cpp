// MIPI receiver: start-up and exit for now; the module's work arrives with its own task.
#include "ax_mipi_api.h"
#include "core.h"

namespace {

mediasdk::ModuleState state;

}  // namespace

extern "C" {

AX_S32 AX_MIPI_RX_Init(AX_VOID) { return state.Switch(__func__, true); }
AX_S32 AX_MIPI_RX_DeInit(AX_VOID) { return state.Switch(__func__, false); }

}  // extern "C"
