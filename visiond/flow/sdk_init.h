// Start-up of the SDK modules whose wrapper packages come later (decoder, model runtime,
// encoder, video output). Each answers its module's error text; the wrappers' own Init
// replaces these when their packages exist.
#pragma once

#include "visiond/ax/ax/error.h"

namespace flow {

ax::Error VdecInit();   // AX_VDEC_Init, "VDEC 0x%X"
ax::Error JointInit();  // AX_JOINT_Adv_Init with NPU mode 3, "JOINT 0x%X"
ax::Error VencInit();   // AX_VENC_Init with encoder type 3, "VENC 0x%X"
ax::Error VoInit();     // AX_VO_Init, "VO 0x%X"

}  // namespace flow
