// Package vo: the SDK's video output (HDMI) for the HDMI node and the video-output
// picture-in-picture node. Stateless; concurrent changes of one layer are the caller's concern.
#pragma once

#include "ax_vo_api.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"

namespace vo {

ax::Error Init();
// HDMI interface of width x height at `fps` frames a second.
ax::Error SetPubAttr(int dev, int width, int height, int fps);
ax::Error Enable(int dev);
ax::Error Disable(int dev);
// The attribute SetVideoLayerAttr sends: a width x height NV12 layer of `chnCount` channels,
// composed 30 times a second, its pictures from a pool of its own, every channel keeping its
// last picture.
AX_VO_VIDEO_LAYER_ATTR_T LayerAttrOf(int width, int height, int chnCount);
ax::Error SetVideoLayerAttr(int layer, int width, int height, int chnCount);
ax::Error EnableVideoLayer(int layer);
ax::Error DisableVideoLayer(int layer);
ax::Error BindVideoLayer(int layer, int dev);
ax::Error UnBindVideoLayer(int layer, int dev);
ax::Error SetChnAttr(int layer, int chn, int x, int y, int width, int height);
ax::Error EnableChn(int layer, int chn);
ax::Error DisableChn(int layer, int chn);
// Sends a kind-0 frame or a kind-3 NPU image to a channel.
ax::Error SendFrame(int layer, int chn, const ax::NodeFrame& frame);
// The next composed picture; retries every millisecond until the layer yields one, so it never
// fails (its caller waits meanwhile). Give it back with ReleaseLayerFrame.
AX_VIDEO_FRAME_T GetLayerFrame(int layer);
ax::Error ReleaseLayerFrame(int layer, const AX_VIDEO_FRAME_T& frame);

}  // namespace vo
