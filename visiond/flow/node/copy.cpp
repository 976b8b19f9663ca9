#include "visiond/flow/node/copy.h"

#include <thread>

#include "common/log.h"
#include "visiond/ax/ivps/ivps.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/flow/node/byte_pool.h"

namespace node {
namespace {

// Gives back what a queued copy holds: its pool block or its byte buffer.
void Discard(const ax::NodeFrame& f) {
  if (f.Type == ax::NodeFrameVideo) {
    pool::ReleaseBlock(f.Blk);
  } else if (f.Type == ax::NodeFramePooledBytes) {
    ReleasePooledBytes(f);
  }
}

ax::Result<ax::NodeFrame> CopyVideo(const ax::NodeFrame& in, int poolId) {
  ax::Result<ax::NodeFrame> out = pool::GetVideoFrame(in.Width, in.Height, in.Format, poolId);
  if (!out.ok()) return out.error();
  out->Width = in.Width;
  out->Height = in.Height;
  out->Format = in.Format;
  if (ax::Error err = ivps::CmmCopy(in, *out)) {
    pool::ReleaseBlock(out->Blk);
    return err;
  }
  return std::move(*out);
}

ax::NodeFrame CopyObjects(const ax::NodeFrame& in) {
  const std::vector<ax::DetectObject>* objects = ax::ObjectsOf(in);
  ax::NodeFrame out = ax::MakeObjectsFrame(objects ? *objects : std::vector<ax::DetectObject>{}, in.RgnIndex);
  out.Timestamp = in.Timestamp;
  out.UserData = in.UserData;
  return out;
}

ax::NodeFrame CopyRegions(const ax::NodeFrame& in) {
  const std::vector<ax::RGN>* regions = ax::RegionsOf(in);
  return ax::MakeRegionsFrame(regions ? *regions : std::vector<ax::RGN>{}, in.RgnIndex);
}

}  // namespace

Copy::Copy(size_t capacity, CopyFilter filter, int poolId)
    : WithBase("Copy", ax::AX_ID_MIN),
      frameCh_(capacity == 0 ? 1 : capacity),
      filterFunc_(std::move(filter)),
      poolId_(poolId) {}

Copy::~Copy() {
  frameCh_.Close();
  while (std::optional<ax::NodeFrame> f = frameCh_.TryRecv()) Discard(*f);
}

FrameResult Copy::GetFrame(Node*) {
  std::optional<ax::NodeFrame> f = frameCh_.Recv();
  if (!f) return {};
  return std::move(*f);
}

ax::Error Copy::ReleaseFrame(const ax::NodeFrame& frame) {
  if (frame.Type == ax::NodeFrameVideo) return pool::ReleaseBlock(frame.Blk);
  return ReleasePooledBytes(frame);
}

ax::Result<ax::NodeFrame> Copy::CopyOf(const ax::NodeFrame& frame) const {
  switch (frame.Type) {
    case ax::NodeFrameVideo:
      return CopyVideo(frame, poolId_);
    case ax::NodeFrameBytes: {
      if (frame.Size < 0) return ax::Errorf("[Copy] packet of negative size %d", frame.Size);
      if (frame.Size > 0 && frame.Frame == nullptr) return ax::Error("[Copy] packet without bytes");
      ax::NodeFrame out = PooledBytesFrame(PacketBytes(frame));
      out.PTS = frame.PTS;
      out.Keyframe = frame.Keyframe;
      return out;
    }
    case ax::NodeFrameObjects:
      return filterFunc_ ? filterFunc_(frame) : CopyObjects(frame);
    case ax::NodeFrameRegions:
      return CopyRegions(filterFunc_ ? filterFunc_(frame) : frame);
    default:
      return ax::Error();  // never read: the caller queues nothing for other kinds
  }
}

ax::Error Copy::SendFrame(const ax::NodeFrame& frame) {
  switch (frame.Type) {
    case ax::NodeFrameVideo:
    case ax::NodeFrameBytes:
    case ax::NodeFrameObjects:
    case ax::NodeFrameRegions:
      break;
    default:
      return {};
  }
  ax::Result<ax::NodeFrame> copy = CopyOf(frame);
  if (!copy.ok()) return copy.error();
  if (!frameCh_.Send(*copy)) Discard(*copy);  // closed: nobody will take it
  return {};
}

void Copy::Close() { frameCh_.Close(); }

CopyManager::CopyManager(int poolId) : WithBase("CopyManager", ax::AX_ID_MIN), poolId_(poolId) {}

node::Copy& CopyManager::Copy(size_t capacity, CopyFilter filter) {
  return *nodes_.emplace_back(NewCopy(capacity, std::move(filter), poolId_));
}

ax::Error CopyManager::SendFrame(const ax::NodeFrame& frame) {
  auto send = [&frame](node::Copy& c) {
    if (ax::Error err = c.SendFrame(frame)) LOGF("[%s] %s", c.Label().c_str(), err.c_str());
  };
  if (nodes_.empty()) return {};
  {
    // The last copy runs on this task; the others on tasks of their own. All have queued the
    // frame (or failed) when the tasks are joined.
    std::vector<std::jthread> tasks;
    tasks.reserve(nodes_.size() - 1);
    for (size_t i = 0; i + 1 < nodes_.size(); ++i) tasks.emplace_back(send, std::ref(*nodes_[i]));
    send(*nodes_.back());
  }
  return {};
}

std::unique_ptr<CopyManager> NewCopyManager(int poolId) { return std::make_unique<CopyManager>(poolId); }

std::unique_ptr<Copy> NewCopy(size_t capacity, CopyFilter filter, int poolId) {
  return std::make_unique<Copy>(capacity, std::move(filter), poolId);
}

}  // namespace node
