// Vdec: one hardware decoder group fed with NAL units (NalSpliter -> Vdec, or whole JPEG
// pictures for the type "jpeg"). In the pipelines its pictures reach the source processor
// through a hardware binding {module 8 (10 for "jpeg"), group, 0}, so no pump calls GetFrame;
// without a binding GetFrame waits for the next picture.
//
// Threads: SendFrame on the pump task that feeds the decoder, GetFrame and ReleaseFrame on the
// one that drains it; the picture size is guarded by a lock of the node.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"
#include "visiond/flow/node_base.h"

namespace node {

class Vdec final : public NodeBase<> {
 public:
  ~Vdec() override;  // closes the node; the group's number stays taken

  int GetGrpId() const override { return vdecChn_; }
  // "size" with width and height changes the group's picture size, kept when the decoder took
  // it; any other keyword does nothing.
  ax::Error Config(const std::string& keyword, std::initializer_list<int> args);
  // The next decoded picture: a kind-1 frame over the decoder's frame-information record.
  FrameResult GetFrame(Node* dst) override;
  // Gives that record back to the group.
  ax::Error ReleaseFrame(const ax::NodeFrame& frame) override;
  // Sends a kind-4 frame's bytes as one stream packet, waiting for room. For "jpeg" a frame
  // whose Width and Height differ from the node's first changes the picture size.
  ax::Error SendFrame(const ax::NodeFrame& frame) override;

  const std::string& Type() const { return typ_; }
  int Width() const;
  int Height() const;

 private:
  friend ax::Result<std::unique_ptr<Vdec>> NewVdec(const std::string& type, int width, int height);
  Vdec(const std::string& type, int width, int height);
  // Stops receiving and destroys the group, which ends waiting frame calls.
  void Unlock() override;

  int vdecChn_ = -1;
  const std::string typ_;
  mutable std::mutex mu_;
  int width_;  // guarded by mu_
  int height_;
};

// Brings a decoder group up under the lowest free decoder number: create the group for the
// type ("h264", "avc", "h265", "hevc", "jpeg", "mjpeg") and size, then start receiving; a
// failing step undoes the ones before it and leaves the number free.
ax::Result<std::unique_ptr<Vdec>> NewVdec(const std::string& type, int width, int height);

}  // namespace node
