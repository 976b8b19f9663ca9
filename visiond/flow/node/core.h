// The node core: what every node type answers the same way, so that a node type's file states
// only what is its own.
//
//   NodeBase<I>         Label, Id and GetModId from Base; GetChnId 0 (a software node has no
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
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"
#include "visiond/flow/chan.h"
#include "visiond/flow/node/base.h"
#include "visiond/flow/node/node.h"
#include "visiond/flow/pace.h"

namespace node {

// Gives back what a frame made by a software node holds: a kind-0 frame's pool block, a kind-5
// frame's byte buffer; other kinds own nothing (or free it with their last holder).
ax::Error GiveBack(const ax::NodeFrame& frame);

// "[<label>] closed": what a closed node answers.
ax::Error ClosedError(const std::string& label);

template <class I = Node>
class NodeBase : public WithBase<I> {
 public:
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
  using WithBase<I>::WithBase;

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
