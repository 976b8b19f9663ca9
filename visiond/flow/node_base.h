// The node base of visiond's pipeline: the contracts every node type fulfils (Node, and the wider
// interfaces through which a pipeline drives particular nodes: Pip, RtspRecord, SrcProcessor,
// Tracker), each node's identity (Base), and NodeBase with its software forms, which answer what
// every node type answers the same way, so that a node type's file states only what is its own.
//
// Frames: GetFrame answers the node's next output frame, blocking until there is one or it
// fails (FrameResult below). The frame belongs to the node until the caller hands it back with
// the same node's ReleaseFrame, exactly once, also when the frame came together with an error.
// SendFrame consumes a frame that another node produced; the frame still belongs to its
// producer, so a node that keeps any of its data copies it before SendFrame returns.
//
// Threads: a node that is the sink of one link and the source of another is called from two
// tasks at once: SendFrame on the incoming link's task, GetFrame and ReleaseFrame on the
// outgoing link's. Each node guards what its own operations share; the framework takes no lock.
// GetChnId, GetGrpId, GetModId and Label answer values fixed at construction.
//
// Close ends a node's hand-overs, as a media framework's unlock does: a GetFrame or SendFrame
// waiting inside the node returns, and later ones answer at once (an error, or no frame). It is
// how the pumps around a node end (flow::StopPumps); thread-safe, and a second Close does
// nothing.
//
// Identity: a random version-4 UUID drawn when the node is built, the node type's label ("Ivps",
// "Venc", "KORVEL", ...) and its media-module id: 0 software node, 3 video output, 7 video
// encoder, 8 video decoder, 9 JPEG encoder, 10 JPEG decoder, 13 IVPS, 17 video input.
//
// The bases a node type starts from:
//   NodeBase<I>         Label, Id and GetModId from its Base; GetChnId 0 (a software node has no
//                       channel, and every SDK node but the sensor input uses its module's
//                       channel 0); Close, which runs the node's Unlock once; a sleep and the
//                       fail-fast back-off that end early at Close; an empty Destory. The root
//                       of every node, SDK-backed ones included.
//   SoftwareNode<I>     a node without an SDK module: GetGrpId 0 as well.
//   SourceNode<I>       a software source: SendFrame takes nothing and answers no error.
//   SinkNode<I>         a software sink: GetFrame yields no frame and no error (it is never the
//                       source of a link), ReleaseFrame has nothing to do.
//   PassThroughNode<I>  a software node whose output frames wait in a queue of its own (0: the
//                       sender waits until the frame is taken) for the link behind it; GetFrame
//                       takes them, ReleaseFrame gives them back by kind (GiveBack), and Close
//                       ends both sides and gives back what was never taken.
//
// I is the interface the node fulfils (Node, or a wider one such as RtspRecord). A node whose
// Unlock ends a task of its own calls Close() first in its destructor, before its members go.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "visiond/ax/ax/config.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"
#include "visiond/flow/chan.h"
#include "visiond/flow/pace.h"

namespace node {

// What GetFrame answers: a frame, an error, both (the frame is then handed back at once), or
// neither (a node that is only ever a sink; it is never the source of a software link).
struct FrameResult {
  std::optional<ax::NodeFrame> frame;
  ax::Error err;

  FrameResult() = default;
  FrameResult(ax::NodeFrame f) : frame(std::move(f)) {}  // NOLINT: implicit on purpose
  FrameResult(ax::Error e) : err(std::move(e)) {}        // NOLINT: implicit on purpose
  FrameResult(ax::NodeFrame f, ax::Error e) : frame(std::move(f)), err(std::move(e)) {}
};

class Node {
 public:
  virtual ~Node() = default;

  // Channel number of the node's SDK module channel (hardware links only).
  virtual int GetChnId() const = 0;
  // The next output frame. `dst` is the sink of the link, passed on as an opaque reference.
  virtual FrameResult GetFrame(Node* dst) = 0;
  // Group (or pipe) number of the node's SDK module (hardware links only).
  virtual int GetGrpId() const = 0;
  virtual ax::AX_MOD_ID_E GetModId() const = 0;
  virtual const std::string& Label() const = 0;
  // Hands back a frame from this node's GetFrame.
  virtual ax::Error ReleaseFrame(const ax::NodeFrame& frame) = 0;
  // Consumes a frame another node produced (see the file comment for ownership).
  virtual ax::Error SendFrame(const ax::NodeFrame& frame) = 0;
  // Ends the node's hand-overs (see the file comment).
  virtual void Close() = 0;
};

// Queues of the report and tracking streams: text lines, or byte strings for raw AF reports.
using TextQueue = flow::Chan<std::string>;

// Picture-in-picture nodes.
class Pip : public Node {
 public:
  virtual ax::Error SetMode(int mode) = 0;
};

// The stream publisher. It keeps the channel's live configuration record, so a ReStart after a
// size or codec change starts with the new values.
class RtspRecord : public Node {
 public:
  virtual void ReStart() = 0;
  virtual ax::Error Start(std::shared_ptr<const ax::SharedConfig> config, const std::string& url) = 0;
  virtual ax::Error Stop() = 0;
};

// The source processor: zoom, dewarp, orientation and the capture controls of a sensor source.
class SrcProcessor : public Node {
 public:
  virtual ax::Error Dewarp(bool on) = 0;
  virtual ax::Result<int> GetFixFramerateMode() = 0;
  virtual ax::Result<int> GetSnsTemp() = 0;
  virtual ax::Error NightMode(bool on) = 0;
  // Starts a producer that offers one AE report line per period 1 s / freq without waiting.
  virtual ax::Error RegisterReportAE(std::shared_ptr<TextQueue> queue, int freq) = 0;
  // Replaces the AF report stream; each item a report line or, with raw, 24 bytes per zone.
  virtual ax::Error RegisterReportAF(std::shared_ptr<TextQueue> queue, int freq, int x, int y, int w, int h, int hN,
                                     int vN, bool raw) = 0;
  virtual ax::Error SetFixFramerateMode(int mode) = 0;
  virtual ax::Error SetFramerate(int fps) = 0;
  virtual ax::Error SetIntegrationTime(int value) = 0;
  // Ends whatever AF report stream is registered.
  virtual ax::Error UnRegisterReportAF() = 0;
  // Ends the AF report stream of `queue` only (closing the queue), never a newer registration:
  // what a stream's handler calls when its client leaves.
  virtual ax::Error UnRegisterReportAF(const std::shared_ptr<TextQueue>& queue) = 0;
  virtual ax::Error UpsideDown(bool on) = 0;
  virtual ax::Error Zoom(double factor) = 0;
};

// Tracker nodes.
class Tracker : public Node {
 public:
  // The queue that takes one tracking state line per processed frame; null for none.
  virtual ax::Error RegisterTracking(std::shared_ptr<TextQueue> queue) = 0;
  virtual ax::Error StartTracking(double x, double y, int w, int h) = 0;
  virtual ax::Error StopTracking() = 0;
};

// A random version-4 UUID in its 36-character text form. A failing random source ends the
// process (a node without an identity must not be built).
std::string NewUuid();

// The record every node holds first: its id, label and module id.
class Base {
 public:
  Base(std::string label, ax::AX_MOD_ID_E modId) : id_(NewUuid()), label_(std::move(label)), modId_(modId) {}

  const std::string& Id() const { return id_; }
  const std::string& Label() const { return label_; }
  ax::AX_MOD_ID_E GetModId() const { return modId_; }

 private:
  std::string id_;
  std::string label_;
  ax::AX_MOD_ID_E modId_;
};

// Gives back what a frame made by a software node holds: a kind-0 frame's pool block, a kind-5
// frame's byte buffer; other kinds own nothing (or free it with their last holder).
ax::Error GiveBack(const ax::NodeFrame& frame);

// "[<label>] closed": what a closed node answers.
ax::Error ClosedError(const std::string& label);

template <class I = Node>
class NodeBase : public I {
 public:
  const std::string& Id() const { return base_.Id(); }
  const std::string& Label() const override { return base_.Label(); }
  ax::AX_MOD_ID_E GetModId() const override { return base_.GetModId(); }
  int GetChnId() const override { return 0; }
  // Runs Unlock the first time; thread-safe.
  void Close() final {
    if (close_.request_stop()) Unlock();
  }
  bool Closed() const { return close_.stop_requested(); }
  // Takes the node's SDK object down; nothing for most nodes (pipelines are never torn down).
  // Node types that have something to take down declare their own.
  void Destory() {}

 protected:
  NodeBase(std::string label, ax::AX_MOD_ID_E modId) : base_(std::move(label), modId) {}

  // Ends what the node's calls wait in (its queues, its SDK object's waits, its child). Runs once,
  // on the task that closes.
  virtual void Unlock() {}

  ax::Error ClosedError() const { return node::ClosedError(this->Label()); }
  // Requested by Close: for sleeps and tasks of the node that must end with it.
  std::stop_token CloseToken() const { return close_.get_token(); }
  // Sleeps `d`; false when the node was closed before or meanwhile.
  bool Sleep(std::chrono::nanoseconds d) const { return flow::SleepFor(CloseToken(), d); }
  // A wait without limit, with the fail-fast back-off of flow/pace.h (ending early at Close).
  template <class Call>
  auto WaitWithoutLimit(Call&& call) const {
    return flow::FailFastPaused(CloseToken(), std::forward<Call>(call));
  }

 private:
  Base base_;
  std::stop_source close_;
};

template <class I = Node>
class SoftwareNode : public NodeBase<I> {
 public:
  int GetGrpId() const override { return 0; }

 protected:
  using NodeBase<I>::NodeBase;
};

template <class I = Node>
class SourceNode : public SoftwareNode<I> {
 public:
  ax::Error SendFrame(const ax::NodeFrame&) override { return {}; }

 protected:
  using SoftwareNode<I>::SoftwareNode;
};

template <class I = Node>
class SinkNode : public SoftwareNode<I> {
 public:
  FrameResult GetFrame(Node*) override { return {}; }
  ax::Error ReleaseFrame(const ax::NodeFrame&) override { return {}; }

 protected:
  using SoftwareNode<I>::SoftwareNode;
};

template <class I = Node>
class PassThroughNode : public SoftwareNode<I> {
 public:
  ~PassThroughNode() override { Drain(); }

  // The next output frame, waiting for one; after Close what is left, then the closed error.
  FrameResult GetFrame(Node*) override {
    std::optional<ax::NodeFrame> f = out_.Recv();
    if (!f) return this->ClosedError();
    return std::move(*f);
  }
  ax::Error ReleaseFrame(const ax::NodeFrame& frame) override { return GiveBack(frame); }

  size_t Queued() const { return out_.Size(); }
  size_t Capacity() const { return out_.Capacity(); }

 protected:
  // `capacity` output frames wait at most; 0 makes the queue a rendezvous.
  PassThroughNode(std::string label, ax::AX_MOD_ID_E modId, size_t capacity)
      : SoftwareNode<I>(std::move(label), modId), out_(capacity) {}

  // Hands the frame to the link behind, waiting as the queue's kind says. When the node is
  // closed meanwhile the frame is given back and the closed error answered.
  ax::Error HandOn(ax::NodeFrame frame) {
    ax::NodeFrame held;  // what GiveBack reads: the queue keeps nothing of a frame it refuses
    held.Type = frame.Type;
    held.Frame = frame.Frame;
    held.Size = frame.Size;
    held.Blk = frame.Blk;
    if (out_.Send(std::move(frame))) return {};
    GiveBack(held);
    return this->ClosedError();
  }

  // Closes the queue and gives back what is still in it. Nodes that override Unlock call this.
  void Unlock() override { Drain(); }

 private:
  void Drain() {
    out_.Close();
    while (std::optional<ax::NodeFrame> f = out_.TryRecv()) GiveBack(*f);
  }

  flow::Chan<ax::NodeFrame> out_;
};

}  // namespace node
