/*
 * Keeps links between channels in both directions, and the sink of each input. Linking and sink
 * changes take the lock exclusively, while publishing shares it, so several sources can publish at
 * once. Links and sinks are independent: either may come first, and frames flow once both exist.
 */
#include "router.h"

#include <algorithm>
#include <mutex>

#include "core.h"

namespace mediasdk {
namespace {

ResetHookRegistrar resetRouter(20, [] { Router::Get().Reset(); });

// Both module bounds are exclusive, so a default ModChn is invalid.
bool Valid(const ModChn& m) { return m.mod > AX_ID_MIN && m.mod < AX_ID_BUTT && m.grp >= 0 && m.chn >= 0; }

}  // namespace

Router& Router::Get() {
  static Router* router = new Router;  // lives for the process
  return *router;
}

AX_S32 Router::Link(const ModChn& src, const ModChn& dst) {
  if (!Valid(src) || !Valid(dst) || src == dst) return Err(AX_ID_SYS, AX_ERR_ILLEGAL_PARAM);
  std::unique_lock lock(mu_);
  // A destination has at most one source, while a source may feed many destinations.
  if (sourceOf_.count(dst) > 0) return Err(AX_ID_SYS, AX_ERR_EXIST);
  links_[src].push_back(dst);
  sourceOf_[dst] = src;
  return AX_SUCCESS;
}

AX_S32 Router::Unlink(const ModChn& src, const ModChn& dst) {
  std::unique_lock lock(mu_);
  auto it = sourceOf_.find(dst);
  if (it == sourceOf_.end() || it->second != src) return Err(AX_ID_SYS, AX_ERR_UNEXIST);
  sourceOf_.erase(it);
  auto& dsts = links_[src];
  dsts.erase(std::remove(dsts.begin(), dsts.end(), dst), dsts.end());
  // Bound tests only for the key, so an empty list must not stay behind.
  if (dsts.empty()) links_.erase(src);
  return AX_SUCCESS;
}

void Router::AddSink(const ModChn& input, FrameSink* sink) {
  std::unique_lock lock(mu_);
  sinks_[input] = sink;
}

void Router::RemoveSink(const ModChn& input) {
  std::unique_lock lock(mu_);  // waits for running offers: they hold the shared side
  sinks_.erase(input);
}

bool Router::Bound(const ModChn& src) {
  std::shared_lock lock(mu_);
  return links_.count(src) > 0;
}

void Router::Publish(const ModChn& src, const AX_VIDEO_FRAME_T& frame) {
  // Held across the Offer calls, which keeps each sink registered until its call returns.
  std::shared_lock lock(mu_);
  auto it = links_.find(src);
  if (it == links_.end()) return;
  for (const ModChn& dst : it->second) {
    auto sink = sinks_.find(dst);
    if (sink == sinks_.end()) {
      CountDrop();  // bound to a channel that does not exist (yet)
      continue;
    }
    sink->second->Offer(frame);
  }
}

void Router::Reset() {
  std::unique_lock lock(mu_);
  links_.clear();
  sourceOf_.clear();
  sinks_.clear();
}

}  // namespace mediasdk
