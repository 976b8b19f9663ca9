// Package ivps: the IVPS groups, channels, frames, memory copy, filter keywords and overlay
// regions that the IVPS nodes, the source processor, the copies, the overlays and
// picture-in-picture use. Stateless: concurrent calls on one group are the caller's concern
// (ConfigFilter is a read-modify-write of the whole pipeline attribute).
#pragma once

#include <string>
#include <vector>

#include "ax_ivps_api.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"
#include "visiond/ax/ivps/filter_keywords.h"

namespace ivps {

ax::Error Init();
ax::Error CreateGroup(int grp);  // input FIFO depth 0, pipeline 0
ax::Error DestoryGroup(int grp);
// One output channel whose FIFO holds `fifoDepth` frames, output frames from `poolId` (-1: the
// common pools), every filter off.
ax::Error SetPipelineAttrDefault(int grp, int fifoDepth, int poolId);
// Applies one keyword to filter `filter` (0 to 11) of the group's pipeline, writes the pipeline
// back and restarts output channel 0. Arguments: filter_keywords.h.
ax::Error ConfigFilter(int grp, int filter, const std::string& keyword, const std::vector<FilterArg>& args = {});
ax::Error EnableChn(int grp, int chn);
ax::Error DisableChn(int grp, int chn);
ax::Error StartGroup(int grp);
ax::Error StopGroup(int grp);

// A frame of output channel 0, with its addresses taken from its block and its size in bytes.
struct ChnFrame {
  AX_VIDEO_FRAME_T Frame{};
  int Width = 0;
  int Height = 0;
  int Size = 0;
  ax::AX_IMG_FORMAT_E Format = ax::AX_FORMAT_INVALID;
};
// Waits up to timeoutMs (-1: without limit) for a frame of output channel 0; the frame is the
// caller's until ReleaseChnFrame.
ax::Result<ChnFrame> GetChnFrameTimeout(int grp, int timeoutMs);
ax::Error ReleaseChnFrame(int grp, const AX_VIDEO_FRAME_T& frame);
// Hands a frame to the group, waiting without limit while its input is full: kind 0 its video
// frame, kind 2 its capture frame's, kind 3 the video-frame view of its NPU image.
ax::Error SendFrame(int grp, const ax::NodeFrame& frame);

// Copies the source's frame size rounded up to 32 KiB from a kind-0 frame into a kind-0 or
// kind-3 frame; the destination must hold that much.
ax::Error CmmCopy(const ax::NodeFrame& src, const ax::NodeFrame& dst);

ax::Result<int> RGNCreate();
ax::Error RGNDestroy(int handle);
// Filter ids: high nibble 0 for the group's filters, 1 for output channel 0's; low nibble the
// filter within (0x00, 0x01, 0x10, 0x11).
ax::Error RGNAttachToFilter(int handle, int grp, int filter);
ax::Error RGNDetachFromFilter(int handle, int grp, int filter);
// Shows the regions (the first 32) at z-index `zIndex`; an empty list clears the overlay.
ax::Error RGNUpdate(int handle, const std::vector<ax::RGN>& regions, int zIndex);

// The display group RGNUpdate sends. Bitmaps whose rows are padded are repacked into
// `packed`, which must outlive the update call.
AX_IVPS_RGN_DISP_GROUP_T DisplayGroupOf(const std::vector<ax::RGN>& regions, int zIndex,
                                        std::vector<std::vector<uint8_t>>& packed);

}  // namespace ivps
