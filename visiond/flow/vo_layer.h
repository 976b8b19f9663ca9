// Reading back the composed picture of a video-output layer, for the nodes that own one (the
// HDMI output, the picture-in-picture compositor on a layer). Thread-safe as the layer is.
#pragma once

#include <string>

#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"
#include "visiond/flow/node_base.h"

namespace node {

// The layer's next composed picture as a kind-0 frame with its size, format and byte count,
// waiting until there is one. Given back with ReleaseLayerPicture.
FrameResult LayerPicture(int layer);
// Gives back a LayerPicture frame; another kind is refused with "[<label>] release: frame kind
// <n> is not a video frame".
ax::Error ReleaseLayerPicture(const std::string& label, int layer, const ax::NodeFrame& frame);

}  // namespace node
