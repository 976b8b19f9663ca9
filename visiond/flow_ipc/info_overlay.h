// The overlays of a pipeline's primary IVPS group: the information overlay (the information node
// feeding an overlay node on filter 3) and the box overlay (an overlay node on filter 2 that the
// detection and tracking branches link their object lists to).
#pragma once

#include <memory>
#include <vector>

#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/sdcard.h"
#include "visiond/ax/ax/telemetry.h"
#include "visiond/flow/node/info.h"
#include "visiond/flow/node/ivps.h"
#include "visiond/flow/node/osd.h"
#include "visiond/flow/node_base.h"

namespace flow_ipc {

struct InfoOverlayBuilt {
  std::vector<std::unique_ptr<node::Node>> nodes;  // the pipeline keeps them
  node::Info* info = nullptr;
};

// The information node (with the SD card and the shared UAV info), the overlay node on `filter` of
// `primary` at width x height, and the software link between them. The filter is enabled and
// disabled by the caller.
ax::Result<InfoOverlayBuilt> BuildInfoOverlay(node::Ivps& primary, int filter, int width, int height,
                                              const ax::SdCard& sdcard, ax::SharedUavInfo& uavInfo);

// The box overlay: enables filter 2 of `primary` at its own size and puts an overlay node on it;
// the caller keeps the node and links the display copy of the detections and the tracker's copy
// to it (software links).
ax::Result<std::unique_ptr<node::Osd>> BuildBoxOverlay(node::Ivps& primary);

}  // namespace flow_ipc
