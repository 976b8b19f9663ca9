/*
 * Starts each SDK module through its own init call and turns the status into an error that carries
 * the module's name.
 */
#include "visiond/flow/sdk_init.h"

#include "ax_joint_api.h"
#include "ax_vdec_api.h"
#include "ax_venc_api.h"
#include "ax_vo_api.h"

namespace flow {
namespace {

// An empty Error stands for success; any other status is kept in the error.
ax::Error Sdk(const char* module, AX_S32 status) {
  return status == AX_SUCCESS ? ax::Error() : ax::Error::Sdk(module, status);
}

}  // namespace

ax::Error VdecInit() { return Sdk("VDEC", AX_VDEC_Init()); }

ax::Error JointInit() {
  const AX_JOINT_ADV_INIT_ATTR_T attr{.eNpuMode = AX_NPU_VIRTUAL_1_1};
  return Sdk("JOINT", AX_JOINT_Adv_Init(&attr));
}

ax::Error VencInit() {
  const AX_VENC_MOD_ATTR_T attr{.enVencType = AX_VENC_MULTI_ENCODER};
  return Sdk("VENC", AX_VENC_Init(&attr));
}

ax::Error VoInit() { return Sdk("VO", AX_VO_Init()); }

}  // namespace flow
