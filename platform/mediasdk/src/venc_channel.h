// One encoder channel: its attribute and rate control, the input FIFO of pictures, the output
// FIFO of packets and the worker that encodes. Thread-safe: API calls, binding offers and the
// worker meet under the channel's lock; encoding runs outside it.
#pragma once

#include <deque>
#include <memory>
#include <stop_token>
#include <vector>

#include "ax_venc_api.h"
#include "core.h"
#include "held_picture.h"
#include "router.h"
#include "venc_codec.h"
#include "worker.h"

namespace mediasdk::venc {

// A packet's bytes; their address is what AX_VENC_GetStream hands out.
struct Packet {
  std::unique_ptr<std::vector<uint8_t>> bytes;
  AX_VENC_PACK_T pack{};  // everything but the address fields
};

// Checks an attribute (AX_ERR_ codes of the module, 0 when fine).
AX_S32 CheckAttr(const AX_VENC_ATTR_T& attr);
// Checks that a rate-control mode suits the payload.
AX_S32 CheckRcMode(AX_PAYLOAD_TYPE_E type, AX_VENC_RC_MODE_E mode);
// Checks the bit rate and destination frame rate of a rate-controlled mode: both above 0.
AX_S32 CheckRates(AX_PAYLOAD_TYPE_E type, AX_VENC_RC_MODE_E mode, const AX_VENC_RC_BLOCK_U& block);
// What the encoder is opened with for the attribute and the rate-control parameters.
CodecParams ParamsOf(const AX_VENC_ATTR_T& attr, const AX_VENC_RC_PARAM_T& rc);
// Source and destination frame rates of a mode block (0 when the mode has none).
void FrameRates(AX_VENC_RC_MODE_E mode, const AX_VENC_RC_BLOCK_U& block, int* src, int* dst);

class Channel final : public FrameSink, public Worker {
 public:
  Channel(VENC_CHN id, const AX_VENC_CHN_ATTR_T& attr);
  ~Channel() override;

  AX_S32 StartRecv(AX_S32 count);
  AX_S32 Send(const AX_VIDEO_FRAME_T& frame, AX_S32 timeoutMs);
  void Offer(const AX_VIDEO_FRAME_T& frame) override;
  // The next packet, moved out of the channel: the caller keeps the bytes until released.
  AX_S32 Take(Packet* out, AX_S32 timeoutMs);
  AX_S32 GetAttr(AX_VENC_CHN_ATTR_T* attr);
  AX_S32 SetAttr(const AX_VENC_CHN_ATTR_T& attr);
  AX_S32 GetRc(AX_VENC_RC_PARAM_T* rc);
  AX_S32 SetRc(const AX_VENC_RC_PARAM_T& rc);
  void RequestIdr();

  // Stops taking pictures from bindings, stops the worker and ends every waiting call. The
  // channel answers only errors afterwards.
  void Shutdown();

 private:
  // What the worker reads of the channel for one picture.
  struct Snapshot {
    AX_VENC_ATTR_T attr{};
    AX_VENC_RC_PARAM_T rc{};
    uint64_t generation = 0;
    bool idr = false;
  };

  AX_S32 Admit(const AX_VIDEO_FRAME_T& frame, HeldPicture* held);  // size check and hold
  void Run(std::stop_token stop);
  void Encode(const HeldPicture& in, const Snapshot& s, std::stop_token& stop);
  bool PassRate(const Snapshot& s);

  // Under mu_.
  AX_VENC_CHN_ATTR_T attr_{};
  AX_VENC_RC_PARAM_T rc_{};
  uint64_t generation_ = 0;  // bumps with every attribute or rate-control change
  int64_t recvLeft_ = -1;    // pictures still to take; -1 without limit
  bool idrRequested_ = false;
  std::deque<HeldPicture> input_;
  std::deque<Packet> output_;

  // The worker's own.
  std::unique_ptr<Encoder> encoder_;
  CodecParams params_;
  bool paramsSet_ = false;
  uint64_t seenGeneration_ = ~uint64_t{0};
  int64_t rateCredit_ = 0;
  uint64_t seq_ = 0;
  Scratch scratch_;
};

}  // namespace mediasdk::venc
