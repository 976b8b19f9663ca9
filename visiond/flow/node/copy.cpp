#include "visiond/flow/node/copy.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "visiond/ax/ivps/ivps.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/flow/byte_pool.h"

namespace node {
namespace {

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
    : PassThroughNode("Copy", ax::AX_ID_MIN, capacity == 0 ? 1 : capacity),
      filterFunc_(std::move(filter)),
      poolId_(poolId) {}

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
  HandOn(std::move(*copy));  // closed: given back, and nobody is left to tell
  return {};
}

namespace {

void SendLogged(Copy& c, const ax::NodeFrame& frame) {
  if (ax::Error err = c.SendFrame(frame)) LOGF("[%s] %s", c.Label().c_str(), err.c_str());
}

}  // namespace

// Serves one copy for the manager: takes one frame at a time from SendFrame and queues it into
// the copy on a task of its own, so a frame reaches all copies at once without a task started
// per frame. The frame is borrowed: SendFrame waits (Wait) until the copy has it.
class CopyManager::Sender {
 public:
  explicit Sender(node::Copy& copy) : copy_(copy), task_([this](std::stop_token stop) { Run(stop); }) {}

  void Post(const ax::NodeFrame& frame) {
    std::lock_guard lock(mu_);
    job_ = &frame;
    cv_.notify_all();
  }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return job_ == nullptr; });
  }

 private:
  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (cv_.wait(lock, stop, [&] { return job_ != nullptr; })) {
      const ax::NodeFrame* frame = job_;
      lock.unlock();
      SendLogged(copy_, *frame);
      lock.lock();
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  node::Copy& copy_;
  std::mutex mu_;
  std::condition_variable_any cv_;      // a job came, or the job is done
  const ax::NodeFrame* job_ = nullptr;  // guarded by mu_
  std::jthread task_;                   // last: ends before the members it uses go
};

CopyManager::CopyManager(int poolId) : SinkNode("CopyManager", ax::AX_ID_MIN), poolId_(poolId) {}

CopyManager::~CopyManager() = default;

node::Copy& CopyManager::Copy(size_t capacity, CopyFilter filter) {
  // The copy that was last until now is served by a task from here on; the new one by the caller.
  if (!nodes_.empty()) senders_.push_back(std::make_unique<Sender>(*nodes_.back()));
  return *nodes_.emplace_back(NewCopy(capacity, std::move(filter), poolId_));
}

ax::Error CopyManager::SendFrame(const ax::NodeFrame& frame) {
  if (nodes_.empty()) return {};
  for (const std::unique_ptr<Sender>& s : senders_) s->Post(frame);
  SendLogged(*nodes_.back(), frame);
  for (const std::unique_ptr<Sender>& s : senders_) s->Wait();
  return {};
}

void CopyManager::Unlock() {
  for (const std::unique_ptr<node::Copy>& c : nodes_) c->Close();
}

std::unique_ptr<CopyManager> NewCopyManager(int poolId) { return std::make_unique<CopyManager>(poolId); }

std::unique_ptr<Copy> NewCopy(size_t capacity, CopyFilter filter, int poolId) {
  return std::make_unique<Copy>(capacity, std::move(filter), poolId);
}

}  // namespace node
