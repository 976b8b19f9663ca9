// The gimbal-board branch of a tracking channel (Track.RunGbc): the tracker's region lists go
// through a copy of its own (capacity 1) taken from the tracker copy manager, over a software
// link, to a gimbal-board node that works in the primary stage's width x height:
//
//   tracker ⇢ tracker copy manager ⇢ {copy ⇢ box overlay; copy ⇢ Gbc}
//
// Built on the start-up task, after the tracker copy manager and before frames flow.
#pragma once

#include <memory>

#include "visiond/ax/ax/error.h"
#include "visiond/flow/node/copy.h"
#include "visiond/flow/node/gbc.h"

namespace flow_ipc {

// Takes the second copy from `trackerCopies`, builds the node and links the two. The pipeline
// keeps the returned node; the copy is the manager's.
ax::Result<std::unique_ptr<node::Gbc>> BuildGbcBranch(node::CopyManager& trackerCopies, int width, int height);

}  // namespace flow_ipc
