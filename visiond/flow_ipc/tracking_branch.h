// The tracking branch of a pipeline: the tracker node that Track.Algorithm names, its own IVPS
// channel for the image trackers, and the tracker copy manager behind it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "visiond/ax/ax/config.h"
#include "visiond/ax/ax/error.h"
#include "visiond/flow/node/copy.h"
#include "visiond/flow/node/ivps.h"
#include "visiond/flow/node_base.h"

namespace flow_ipc {

// What the branch hangs from, and what it built.
struct TrackingBranchInput {
  const ax::TrackConfig& track;
  int srcWidth = 0, srcHeight = 0;          // the source size (the branch pool, the fDSST frame)
  node::Ivps& primary;                      // the primary stage: its size is the box overlay's
  node::Node* srcProcessor = nullptr;       // feeds the image trackers' IVPS; none for a copy source
  node::CopyManager* detections = nullptr;  // the detection copy manager (feeds detection-fed trackers)
  node::Node* boxOverlay = nullptr;         // where the tracked box is drawn, when built
  // Makes a 2-block NV12 pool of width x height; its id.
  std::function<ax::Result<int>(int width, int height)> makePool;
};

struct TrackingBranch {
  std::vector<std::unique_ptr<node::Node>> nodes;  // in build order
  node::Tracker* tracker = nullptr;
  node::CopyManager* trackerCopies = nullptr;  // the tracker's fan-out (box overlay, gimbal board)
};

// True for the algorithms that track the picture (fed from the source processor).
bool IsImageTracker(const std::string& algorithm);

// Builds the branch; on an error what was built is in `out.nodes` (nothing is undone).
ax::Error BuildTrackingBranch(const TrackingBranchInput& in, TrackingBranch& out);

}  // namespace flow_ipc
