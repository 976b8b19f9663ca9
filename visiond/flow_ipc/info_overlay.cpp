#include "visiond/flow_ipc/info_overlay.h"

namespace flow_ipc {

// NOT BUILT YET: the information node and the overlay node come with the on-screen-display
// renderer. Until then no information node is made: filter 3 is still enabled and switched by
// InfoOsd, draws nothing, and the status refresher skips the pipeline.
ax::Result<InfoOverlayBuilt> BuildInfoOverlay(node::Ivps&, int, int, int, const ax::SdCard&, ax::SharedUavInfo&) {
  return InfoOverlayBuilt{};
}

}  // namespace flow_ipc
