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
#include "visiond/flow/chan.h"
#include "visiond/flow/node/base.h"
#include "visiond/flow/node/nal_scanner.h"
#include "visiond/flow/node/node.h"

namespace node {

constexpr int kNalScanBytes = 4 * 1024 * 1024;  // the working area: the longest unit
constexpr size_t kNalBatchBytes = 1024;         // the splitter waits for this many new bytes

class NalSpliter final : public WithBase<Node> {
 public:
  ~NalSpliter() override;  // ends the splitting task; a waiting GetFrame gets "closed"

  int GetChnId() const override { return 0; }
  int GetGrpId() const override { return 0; }
  // Waits for the next unit.
  FrameResult GetFrame(Node* dst) override;
  ax::Error ReleaseFrame(const ax::NodeFrame& frame) override;
  // Appends the bytes of a kind-4 frame; other kinds are ignored.
  ax::Error SendFrame(const ax::NodeFrame& frame) override;
  void Destory() {}
  // Ends the splitting: a waiting GetFrame and every later one answer "closed" (the units
  // still queued are given out first). For an orderly end of the pumps around the node.
  void Close();

 private:
  friend ax::Result<std::unique_ptr<NalSpliter>> NewNalSpliter();
  NalSpliter();
  void Split(std::stop_token stop);

  std::mutex mu_;
  std::vector<uint8_t> buf_;  // received, not yet taken into the working area; guarded by mu_

  ax::Cmm cmm_{};
  std::unique_ptr<NalScanner> scanner_;  // the splitting task's alone
  flow::Chan<ax::NodeFrame> frameCh_{1};
  std::jthread task_;
};

// Allocates the working area (its failure is returned) and starts the splitting task.
ax::Result<std::unique_ptr<NalSpliter>> NewNalSpliter();

}  // namespace node
