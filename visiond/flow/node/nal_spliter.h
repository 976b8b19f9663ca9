// NalSpliter: cuts the compressed byte stream of an FFPipe into NAL units for the decoder node
// (FFPipe -> NalSpliter -> Vdec). SendFrame appends the bytes of kind-4 frames; a splitting task
// moves them, at least 1024 at a time, into a 4 MiB CMM working area, cuts units there
// (NalScanner) and hands each out as a kind-4 frame through a queue of one. Each unit is a copy
// that stays unchanged until the last holder of its frame lets go.
//
// Threads: SendFrame on the incoming pump's task, GetFrame and ReleaseFrame on the outgoing
// one's; the received bytes are guarded by one lock of the node.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"
#include "visiond/flow/node/nal_scanner.h"
#include "visiond/flow/node_base.h"

namespace node {

constexpr int kNalScanBytes = 4 * 1024 * 1024;  // the working area: the longest unit
constexpr size_t kNalBatchBytes = 1024;         // the splitter waits for this many new bytes

// GetFrame waits for the next unit; its release needs nothing (the unit's copy goes with the
// last holder of its frame). Close ends the splitting and a waiting GetFrame.
class NalSpliter final : public PassThroughNode<> {
 public:
  ~NalSpliter() override;

  // Appends the bytes of a kind-4 frame; other kinds are ignored.
  ax::Error SendFrame(const ax::NodeFrame& frame) override;

 private:
  friend ax::Result<std::unique_ptr<NalSpliter>> NewNalSpliter();
  NalSpliter();
  void Unlock() override;
  void Split(std::stop_token stop);

  std::mutex mu_;
  std::vector<uint8_t> buf_;  // received, not yet taken into the working area; guarded by mu_

  ax::Cmm cmm_{};
  std::unique_ptr<NalScanner> scanner_;  // the splitting task's alone
  std::jthread task_;
};

// Allocates the working area (its failure is returned) and starts the splitting task.
ax::Result<std::unique_ptr<NalSpliter>> NewNalSpliter();

}  // namespace node
