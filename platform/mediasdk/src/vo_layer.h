// One video layer: its attribute, its channels with their waiting pictures, the FIFO of composed
// pictures and, while enabled, the compositor. Thread-safe: API calls, binding offers and the
// compositor meet under the layer's lock; scaling runs outside it.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "ax_vo_api.h"
#include "core.h"
#include "held_picture.h"
#include "router.h"
#include "worker.h"

namespace mediasdk::vo {

// Composed pictures handed out by AX_VO_GetLayerFrame and not yet given back (vo.cpp).
void LedgerAdd(VO_LAYER layer, const AX_VIDEO_FRAME_T& frame);
bool LedgerTake(VO_LAYER layer, const AX_VIDEO_FRAME_T& frame, AX_VIDEO_FRAME_T* held);

AX_S32 CheckAttr(const AX_VO_VIDEO_LAYER_ATTR_T& attr);

class Layer : public Worker {
 public:
  explicit Layer(VO_LAYER id);
  ~Layer();

  AX_S32 SetAttr(const AX_VO_VIDEO_LAYER_ATTR_T& attr);
  AX_S32 GetAttr(AX_VO_VIDEO_LAYER_ATTR_T* attr);
  AX_S32 Enable();
  AX_S32 Disable();  // stops the compositor, ends the waiting calls, drops every picture
  AX_S32 SetChnAttr(VO_CHN chn, const AX_VO_CHN_ATTR_T& attr);
  AX_S32 GetChnAttr(VO_CHN chn, AX_VO_CHN_ATTR_T* attr);
  AX_S32 EnableChn(VO_CHN chn);
  AX_S32 DisableChn(VO_CHN chn);
  AX_S32 Send(VO_CHN chn, const AX_VIDEO_FRAME_T& frame);
  AX_S32 GetFrame(AX_VIDEO_FRAME_T* frame, AX_S32 timeoutMs);
  bool Enabled();

 private:
  struct Chn {
    bool attrSet = false;
    bool enabled = false;
    AX_VO_CHN_ATTR_T attr{};
    std::deque<std::shared_ptr<HeldPicture>> fifo;
    std::shared_ptr<HeldPicture> shown;  // the picture the channel showed last
  };
  // Binding input of one channel.
  class Input final : public FrameSink {
   public:
    Input(Layer* layer, VO_CHN chn) : layer_(layer), chn_(chn) {}
    void Offer(const AX_VIDEO_FRAME_T& frame) override;

   private:
    Layer* layer_;
    VO_CHN chn_;
  };

  void Run(std::stop_token stop);
  void Compose(uint64_t count);

  // Under mu_; outCv: a composed picture queued, state changed. Receiving() is "enabled".
  bool attrSet_ = false;
  AX_VO_VIDEO_LAYER_ATTR_T attr_{};
  std::array<Chn, AX_VO_MAX_CHN_NUM> chn_;
  std::deque<AX_VIDEO_FRAME_T> output_;  // each holds its block
  AX_POOL pool_ = AX_INVALID_POOLID;     // the layer's own, made at enable
  std::vector<std::unique_ptr<Input>> inputs_;

  // The compositor's own.
  Scratch scratch_;
};

}  // namespace mediasdk::vo
