// Package venc: the SDK's video and JPEG encoder for the encoder node. Stateless: the channel's
// settings live in the SDK and are read back before each change; concurrent changes of one
// channel are the caller's concern.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ax_venc_api.h"
#include "visiond/ax/ax/config.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"

namespace venc {

// Payload type of a `Config.Type` text: "h264" 96, "jpeg" 26, "mjpeg" 360, any other 265.
AX_PAYLOAD_TYPE_E PayloadOf(const std::string& type);
// Rate-control mode of a payload and a rate-control text ("cbr" or anything else).
AX_VENC_RC_MODE_E RcModeOf(AX_PAYLOAD_TYPE_E payload, const std::string& rc);
// The mode block of a mode for frame rate `fps`, bit rate `kbps` and source rate `srcFps`.
AX_VENC_RC_BLOCK_U ModeBlock(AX_VENC_RC_MODE_E mode, int fps, int kbps, int srcFps);
// The channel attribute CreateChn sends.
AX_VENC_CHN_ATTR_T ChnAttrOf(bool link, const ax::Config& cfg);

ax::Error Init();
ax::Error CreateChn(int chn, bool link, const ax::Config& cfg);
ax::Error DestroyChn(int chn);
ax::Error StartRecvFrame(int chn, int count);  // -1: no limit
ax::Error StopRecvFrame(int chn);
// Sends a kind-0 frame or a kind-3 NPU image, waiting while the channel's input is full.
ax::Error SendFrame(int chn, const ax::NodeFrame& frame);

// One packet copied out of the encoder.
struct Packet {
  int Len = 0;
  uint64_t PTS = 0;         // monotonic clock when the packet was taken, microseconds
  uint64_t CapturePTS = 0;  // the encoded picture's own stamp as the encoder passes it on (0: none)
  bool Keyframe = false;
  std::vector<int> Offsets;  // of the first five NAL units, start codes included
  std::vector<int> Lens;
};
// Waits for the next packet and copies it to the start of `buf`, which is replaced by one of
// exactly the packet's length when it is shorter.
ax::Result<Packet> GetStream(int chn, std::vector<uint8_t>& buf);

ax::Error SetSize(int chn, int width, int height);
ax::Error SetType(int chn, const ax::Config& cfg, const std::string& type);
ax::Error SetBitrate(int chn, const ax::Config& cfg, int bitrate);
ax::Error SetFps(int chn, const ax::Config& cfg, int fps);
ax::Error SetRc(int chn, const ax::Config& cfg, const std::string& rc);
// Asks for an IDR picture at once; the SDK's answer is not examined.
void RequestIDR(int chn);

}  // namespace venc
