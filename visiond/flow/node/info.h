// Info: the source of a pipeline's information overlay. It owns the pipeline's on-screen-display
// state and hands it on as a type-6 frame (Frame points at the state itself, not a copy) every
// 200 ms, and only as fast as the link behind it takes frames.
//
// Thread-safe: GetFrame runs on the pump to the overlay node, the setters on the pipeline's status
// task and API tasks; the state has a lock of its own.
#pragma once

#include <memory>
#include <thread>

#include "visiond/ax/ax/sdcard.h"
#include "visiond/ax/ax/telemetry.h"
#include "visiond/ax/osd/osd.h"
#include "visiond/flow/chan.h"
#include "visiond/flow/node_base.h"

namespace node {

class Info final : public SourceNode<> {
 public:
  Info(const ax::SdCard& sdcard, ax::SharedUavInfo& uavInfo);
  ~Info() override;

  // Waits for the next tick and answers the state as a type-6 frame; closed: the closed error.
  FrameResult GetFrame(Node* dst) override;
  // The state belongs to the node: nothing to give back.
  ax::Error ReleaseFrame(const ax::NodeFrame&) override { return {}; }

  void SetPicState(bool on) { osd_->SetPicState(on); }
  void SetRecState(bool recording, int seconds) { osd_->SetRecState(recording, seconds); }
  void SetEOZoom(double zoom) { osd_->SetEOZoom(zoom); }
  void SetIRZoom(double zoom) { osd_->SetIRZoom(zoom); }

  osd::OSD& State() { return *osd_; }

 private:
  void Unlock() override { waitCh_.Close(); }
  void Tick();

  std::unique_ptr<osd::OSD> osd_;
  flow::Chan<int> waitCh_{0};  // the ticker's signals, taken by GetFrame
  std::jthread ticker_;
};

// Makes the node and starts its ticker; cannot fail.
std::unique_ptr<Info> NewInfo(const ax::SdCard& sdcard, ax::SharedUavInfo& uavInfo);

}  // namespace node
