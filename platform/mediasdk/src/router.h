// Bindings between module channels (AX_SYS_Link): every frame a source channel puts out is
// offered to each bound destination. Offers never block the source; a destination that cannot
// take the frame at once drops it. Thread-safe.
#pragma once

#include <compare>
#include <map>
#include <shared_mutex>
#include <vector>

#include "ax_global_type.h"

namespace mediasdk {

struct ModChn {
  AX_MOD_ID_E mod = AX_ID_MIN;
  AX_S32 grp = 0;
  AX_S32 chn = 0;
  friend auto operator<=>(const ModChn&, const ModChn&) = default;
};

// The input side of a module channel. Offer must not block and must not call into the
// Router; a sink that keeps the frame takes its own block references (Memory::Hold).
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void Offer(const AX_VIDEO_FRAME_T& frame) = 0;
};

class Router {
 public:
  static Router& Get();

  AX_S32 Link(const ModChn& src, const ModChn& dst);
  AX_S32 Unlink(const ModChn& src, const ModChn& dst);

  // A module channel starts or stops taking frames. RemoveSink returns only when no Offer to
  // the sink runs any more; do not call it holding a lock that Offer takes.
  void AddSink(const ModChn& input, FrameSink* sink);
  void RemoveSink(const ModChn& input);

  bool Bound(const ModChn& src);  // any destination bound to the source
  void Publish(const ModChn& src, const AX_VIDEO_FRAME_T& frame);

  void Reset();  // every binding and sink gone

 private:
  std::shared_mutex mu_;
  std::map<ModChn, std::vector<ModChn>> links_;  // source -> destinations
  std::map<ModChn, ModChn> sourceOf_;            // destination -> source
  std::map<ModChn, FrameSink*> sinks_;
};

}  // namespace mediasdk
