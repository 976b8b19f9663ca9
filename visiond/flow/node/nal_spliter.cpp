/*
 * Turns a byte stream that arrives in arbitrary pieces into one frame per NAL unit. SendFrame
 * appends to buf_ under mu_; the Split task moves those bytes into the scanner's working area,
 * copies out each complete unit and passes it to HandOn. NewNalSpliter must set up the area and
 * the scanner before the task starts, and the destructor takes them down in the reverse order.
 */
#include "visiond/flow/node/nal_spliter.h"

#include <chrono>

#include "common/log.h"
#include "visiond/ax/sys/sys.h"

namespace node {
namespace {

constexpr auto kWaitForBytes = std::chrono::milliseconds(10);

}  // namespace

NalSpliter::NalSpliter() : PassThroughNode("NalSpliter", ax::AX_ID_MIN, 1) {}

NalSpliter::~NalSpliter() {
  Close();  // ends a hand-over the task waits in
  // The task reads and writes the CMM area through scanner_, so it has to be over before the
  // memory is freed; the jthread member's own join would come only after this body.
  if (task_.joinable()) task_.join();
  if (cmm_.VirAddr) sys::MemFree(cmm_);
}

ax::Result<std::unique_ptr<NalSpliter>> NewNalSpliter() {
  std::unique_ptr<NalSpliter> n(new NalSpliter());
  ax::Result<ax::Cmm> cmm = sys::MemAlloc(kNalScanBytes);
  if (!cmm.ok()) return cmm.error();
  n->cmm_ = *cmm;
  n->scanner_ = std::make_unique<NalScanner>(
      std::span<uint8_t>(static_cast<uint8_t*>(cmm->VirAddr), static_cast<size_t>(kNalScanBytes)));
  // Started last because Split uses scanner_ at once. The raw pointer stays good when the
  // unique_ptr is moved to the caller, as the node itself does not move.
  n->task_ = std::jthread([p = n.get()](std::stop_token stop) { p->Split(stop); });
  return n;
}

ax::Error NalSpliter::SendFrame(const ax::NodeFrame& frame) {
  if (frame.Type != ax::NodeFrameBytes || frame.Frame == nullptr || frame.Size <= 0) return {};
  const auto* bytes = static_cast<const uint8_t*>(frame.Frame);
  std::lock_guard lock(mu_);
  buf_.insert(buf_.end(), bytes, bytes + frame.Size);
  return {};
}

void NalSpliter::Unlock() {
  task_.request_stop();
  PassThroughNode::Unlock();
}

void NalSpliter::Split(std::stop_token stop) {
  uint64_t oversized = 0;
  while (!stop.stop_requested()) {
    // Every complete unit is taken before the next Feed, which would invalidate the span; the copy
    // made here lets the frame outlive it.
    while (std::optional<std::span<const uint8_t>> unit = scanner_->Next()) {
      ax::NodeFrame f;
      f.Type = ax::NodeFrameBytes;
      std::vector<uint8_t>& copy = ax::Own(f, std::vector<uint8_t>(unit->begin(), unit->end()));
      f.Frame = copy.data();
      f.Size = static_cast<int>(copy.size());
      if (HandOn(std::move(f))) return;  // closed: the node is going away
    }
    if (scanner_->Oversized() != oversized) {
      oversized = scanner_->Oversized();
      LOGF("[%s] a NAL unit longer than %d bytes was dropped (%llu so far)", Label().c_str(), kNalScanBytes,
           static_cast<unsigned long long>(oversized));
    }
    size_t taken = 0;
    {
      std::lock_guard lock(mu_);
      if (buf_.size() >= kNalBatchBytes) {
        // Feed may take less than buf_ holds when the area is nearly full; only the taken bytes
        // are erased and the rest waits for a later round.
        taken = scanner_->Feed(buf_);
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(taken));
      }
    }
    // Sleeps outside the lock, so SendFrame can append meanwhile.
    if (taken == 0) flow::SleepFor(stop, kWaitForBytes);
  }
}

}  // namespace node
