// The information overlay of a pipeline: the on-screen-display state its information node owns
// and the overlay that draws it into filter 3 of the primary IVPS group. The pipeline's status
// refresher writes the photo flag, the recording state and the zoom factors through this
// interface; the information node fulfils it.
#pragma once

#include <memory>
#include <vector>

#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/sdcard.h"
#include "visiond/ax/ax/telemetry.h"
#include "visiond/flow/node/ivps.h"
#include "visiond/flow/node/node.h"

namespace flow_ipc {

// The setters of the overlay state; thread-safe (the state has a lock of its own).
class InfoOverlay {
 public:
  virtual ~InfoOverlay() = default;
  virtual void SetPicState(bool on) = 0;
  virtual void SetRecState(bool recording, int seconds) = 0;
  virtual void SetEOZoom(double zoom) = 0;
  virtual void SetIRZoom(double zoom) = 0;
};

struct InfoOverlayBuilt {
  std::vector<std::unique_ptr<node::Node>> nodes;  // the pipeline keeps them
  InfoOverlay* info = nullptr;                     // null: the pipeline has no information node
};

// Steps 4 to 6 of the primary stage: the information node (with the SD card and the shared UAV
// info), the overlay node on `filter` of `primary` at width x height, and the software link
// between them. Filter 3 is enabled and disabled by the caller.
ax::Result<InfoOverlayBuilt> BuildInfoOverlay(node::Ivps& primary, int filter, int width, int height,
                                              const ax::SdCard& sdcard, ax::SharedUavInfo& uavInfo);

}  // namespace flow_ipc
