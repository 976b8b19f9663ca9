// Fan-out copies. A software link joins one source to one sink; where one output feeds several
// sinks the source is linked to a CopyManager, and each sink is linked to a Copy taken from it.
// Every Copy deep-copies what it queues, so the source may release its frame as soon as
// SendFrame returns; a full queue holds the sender back instead of dropping.
//
// What a Copy queues, by the incoming frame's type:
//   0 video frame   a new frame of the same Width, Height and Format from the copy's pool (-1:
//                   the common pools), filled by the IVPS memory copy
//   4 bytes         a type-5 frame on a buffer of the process-wide byte pool, with PTS and
//                   Keyframe
//   8 object list   the filter's result, or without a filter a new list of copies of the
//                   objects with RgnIndex, Timestamp and UserData
//   11 region list  a new list of copies of the regions (of the filter's result, when there is
//                   a filter) with RgnIndex; a bitmap region's picture is shared
//   any other       nothing
// Thread-safe: the manager's SendFrame runs on the pump in front, each Copy's GetFrame and
// ReleaseFrame on the pump behind it. Closing a manager closes its copies.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "visiond/flow/node_base.h"

namespace node {

// Makes the frame a filtering copy queues from an object or region list (a new frame).
using CopyFilter = std::function<ax::NodeFrame(const ax::NodeFrame&)>;

class Copy final : public PassThroughNode<> {
 public:
  // capacity: frames the queue holds (1 in the detection and tracking branches, 100 on the
  // recording branch); a zero capacity is taken as 1.
  Copy(size_t capacity, CopyFilter filter, int poolId);

  // Queues a copy (table above), waiting while the queue is full. A failing copy of a video
  // frame answers the pool's or the IVPS error; a byte frame with a negative size is refused.
  // GetFrame gives the queued copies out; ReleaseFrame returns a type-0 frame's block to its
  // pool and a type-5 frame's buffer to the byte pool.
  ax::Error SendFrame(const ax::NodeFrame& frame) override;

 private:
  ax::Result<ax::NodeFrame> CopyOf(const ax::NodeFrame& frame) const;

  CopyFilter filterFunc_;
  int poolId_;
};

class CopyManager final : public SinkNode<> {
 public:
  explicit CopyManager(int poolId);
  ~CopyManager() override;  // ends the copies' hand-over tasks

  // Hands the frame to every copy at once and returns when all have queued it (a copy's error
  // is logged); always answers no error. Every copy but the last is served by a task of its own
  // that lives as long as the manager; the last one on the calling task.
  ax::Error SendFrame(const ax::NodeFrame& frame) override;

  // A new copy with the manager's pool, appended to its copies. Made while the pipeline is built,
  // before frames flow; the manager owns it.
  node::Copy& Copy(size_t capacity, CopyFilter filter = nullptr);
  const std::vector<std::unique_ptr<node::Copy>>& Nodes() const { return nodes_; }

 private:
  class Sender;

  // Closes every copy: a SendFrame waiting for a full copy ends.
  void Unlock() override;

  std::vector<std::unique_ptr<node::Copy>> nodes_;
  std::vector<std::unique_ptr<Sender>> senders_;  // one per copy but the last; senders_[i] serves nodes_[i]
  int poolId_;
};

std::unique_ptr<CopyManager> NewCopyManager(int poolId);
std::unique_ptr<Copy> NewCopy(size_t capacity, CopyFilter filter, int poolId);

}  // namespace node
