// Package vdec: the SDK's video and JPEG decoder for the file and network sources. Stateless;
// concurrent calls on one group are the caller's concern.
#pragma once

#include <string>

#include "ax_vdec_api.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"

namespace vdec {

// Payload type of a decoder type text: "avc", "h264" 96; "hevc", "h265" 265; "jpeg", "mjpeg"
// 26; any other text the error "not support type".
ax::Result<AX_PAYLOAD_TYPE_E> PayloadOf(const std::string& type);

ax::Error Init();
// A group linked to its consumers, its stream buffer sized for width x height.
ax::Error CreateChn(int grp, const std::string& type, int width, int height);
ax::Error SetSize(int grp, int width, int height);
ax::Error DestroyChn(int grp);
ax::Error StartRecvStream(int grp);
ax::Error StopRecvStream(int grp);
// Sends the bytes of a kind-4 frame (`Frame`, `Size`), waiting while the stream buffer is full.
ax::Error SendStream(int grp, const ax::NodeFrame& frame);
// Waits for the next decoded picture; give that same record back with ReleaseFrame.
ax::Result<AX_VIDEO_FRAME_INFO_T> GetFrame(int grp);
ax::Error ReleaseFrame(int grp, const AX_VIDEO_FRAME_INFO_T& info);

// Decodes the JPEG of a kind-10 source (`Size` bytes) into NV12 in the destination: a kind-0
// video frame (luma stride x height, chroma after it) or a kind-10 buffer (luma FrameWidth x
// FrameHeight, chroma after it). Sets the destination's Format and Stride.
ax::Error DecodeOneJpegFrame(const ax::NodeFrame& src, ax::NodeFrame& dst);

}  // namespace vdec
