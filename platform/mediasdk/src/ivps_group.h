// One IVPS group: its input queue, pipeline attribute, output channels with their FIFOs and,
// while started, the worker that runs the pipeline. Thread-safe: API calls, router offers and
// the worker meet under the group's lock; pixels are processed outside it.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "ax_ivps_api.h"
#include "core.h"
#include "ivps_filter.h"
#include "overlay.h"
#include "picture.h"
#include "router.h"
#include "worker.h"

namespace mediasdk::ivps {

// The overlays attached to a filter of a group, lowest z-index first (ivps.cpp).
std::vector<std::shared_ptr<const Overlay>> OverlaysOf(IVPS_GRP grp, IVPS_FILTER filter);
// Frames handed out by AX_IVPS_GetChnFrame and not yet given back (ivps.cpp). The ledger
// outlives groups, so a frame taken before its group was destroyed can still be given back.
void LedgerAdd(IVPS_GRP grp, IVPS_CHN chn, const AX_VIDEO_FRAME_T& frame);
bool LedgerTake(IVPS_GRP grp, IVPS_CHN chn, const AX_VIDEO_FRAME_T& frame, AX_VIDEO_FRAME_T* held);

class Group final : public FrameSink, public Worker {
 public:
  Group(IVPS_GRP id, const AX_IVPS_GRP_ATTR_T& attr);
  ~Group() override;

  AX_S32 SetAttr(const AX_IVPS_PIPELINE_ATTR_T& attr);
  AX_S32 GetAttr(AX_IVPS_PIPELINE_ATTR_T* attr);
  AX_S32 Start();
  AX_S32 Stop();
  AX_S32 EnableChn(IVPS_CHN chn);
  AX_S32 DisableChn(IVPS_CHN chn);
  AX_S32 Send(const AX_VIDEO_FRAME_T& frame, AX_S32 timeoutMs);
  AX_S32 GetChnFrame(IVPS_CHN chn, AX_VIDEO_FRAME_T* frame, AX_S32 timeoutMs);
  void Offer(const AX_VIDEO_FRAME_T& frame) override;

  // Stops taking frames from bindings, stops the worker, ends every waiting call and gives
  // back every frame the group holds. The group answers only errors afterwards.
  void Shutdown();

 private:
  struct Chn {
    bool enabled = false;
    std::deque<AX_VIDEO_FRAME_T> fifo;  // each holds its block references
  };
  // What the worker reads of the group for one frame.
  struct Snapshot {
    AX_IVPS_PIPELINE_ATTR_T attr{};
    std::array<bool, AX_IVPS_MAX_OUTCHN_NUM> enabled{};
    uint64_t generation = 0;
  };

  // A frame the group can keep: its blocks referenced, or its pixels copied into a block.
  AX_S32 Ingest(const AX_VIDEO_FRAME_T& frame, AX_VIDEO_FRAME_T* held);
  void Run(std::stop_token stop);
  void Process(const AX_VIDEO_FRAME_T& in, const Snapshot& s);
  bool PassRate(int filterIndex, const AX_IVPS_FILTER_T& f);
  void Deliver(IVPS_CHN chn, const AX_VIDEO_FRAME_T& out, int depth);
  void DropOldest(IVPS_CHN chn, int depth);
  AX_S32 Halt(bool forever);  // stop; `forever` also ends the group

  const size_t inDepth_;

  // Under mu_; inCv: input queued or taken, outCv: a FIFO got a frame. Receiving() is "started".
  std::deque<AX_VIDEO_FRAME_T> input_;
  AX_IVPS_PIPELINE_ATTR_T attr_{};
  uint64_t generation_ = 0;  // bumps with every attribute change
  std::array<Chn, AX_IVPS_MAX_OUTCHN_NUM> chn_;

  // The worker's own.
  Scratch scratch_;
  std::array<DewarpCache, 12> dewarp_;
  std::array<int64_t, 12> rateCredit_{};
  uint64_t rateGeneration_ = 0;
};

}  // namespace mediasdk::ivps
