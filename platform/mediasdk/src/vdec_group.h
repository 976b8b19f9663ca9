// One decoder group: its attribute, the stream buffer of packets waiting, the pictures decoded
// and not yet taken, its pool and the worker that decodes. Thread-safe: API calls and the worker
// meet under the group's lock; decoding runs outside it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "ax_vdec_api.h"
#include "core.h"
#include "jpeg_codec.h"
#include "libav.h"
#include "vdec_codec.h"
#include "worker.h"

namespace mediasdk::vdec {

// Pictures handed out by AX_VDEC_GetFrame and not yet given back (vdec.cpp); it outlives
// groups, so a picture taken before its group was destroyed can still be given back.
void LedgerAdd(VDEC_GRP grp, const AX_VIDEO_FRAME_INFO_T& info);
bool LedgerTake(VDEC_GRP grp, const AX_VIDEO_FRAME_INFO_T& info);

AX_S32 CheckAttr(const AX_VDEC_GRP_ATTR_T& attr);

class Group : public Worker {
 public:
  Group(VDEC_GRP id, const AX_VDEC_GRP_ATTR_T& attr);
  ~Group();

  AX_S32 GetAttr(AX_VDEC_GRP_ATTR_T* attr);
  AX_S32 SetAttr(const AX_VDEC_GRP_ATTR_T& attr);
  AX_S32 StartRecv();
  AX_S32 Send(const AX_VDEC_STREAM_T& stream, AX_S32 timeoutMs);
  AX_S32 GetFrame(AX_VIDEO_FRAME_INFO_T* info, AX_S32 timeoutMs);

  // Stops the worker, ends every waiting call and gives back every picture the group holds.
  // The group answers only errors afterwards.
  void Shutdown();

 private:
  struct Chunk {
    PaddedBytes bytes;  // the parser reads past the end
    uint64_t pts = 0;
    bool end = false;
  };

  void Run(std::stop_token stop);
  void Decode(const Chunk& c, std::stop_token& stop);
  // A block for a picture of w x h from the group's pool, waiting while none is free; 0 when
  // the group stops first.
  AX_BLK Block(int w, int h, std::stop_token& stop, uint32_t* stride);
  bool Deliver(int w, int h, uint64_t pts, const std::function<void(const Picture&)>& write, std::stop_token& stop);

  // Under mu_; inCv: stream queued or taken, outCv: a picture queued.
  AX_VDEC_GRP_ATTR_T attr_{};
  size_t bufBytes_;  // the stream buffer's size
  size_t queuedBytes_ = 0;
  std::deque<Chunk> input_;
  std::deque<AX_VIDEO_FRAME_INFO_T> output_;  // each holds its block

  // The worker's own.
  std::unique_ptr<StreamDecoder> stream_;
  std::unique_ptr<JpegDecoder> jpeg_;
  AX_POOL pool_ = AX_INVALID_POOLID;
  uint64_t poolBlockBytes_ = 0;
  uint64_t seq_ = 0;
};

}  // namespace mediasdk::vdec
