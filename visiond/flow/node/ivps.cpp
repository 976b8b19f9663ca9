/*
 * Brings one IVPS group up, passes frame calls on to it by its number and takes it down again.
 * NewIvps sets grp_ only after the whole bring-up has succeeded, and the later calls all use that
 * number. Unlock stops the group but leaves it standing; Destory removes it, and destroyed_ keeps
 * both from acting on a group that is gone.
 */
#include "visiond/flow/node/ivps.h"

#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/views.h"
#include "visiond/flow/id_set.h"
#include "visiond/flow/undo.h"

namespace node {
namespace {

constexpr int kWaitForever = -1;
constexpr int kChn0 = 0;

}  // namespace

Ivps::Ivps(int width, int height, ax::AX_IMG_FORMAT_E format, int poolId)
    : NodeBase("Ivps", ax::AX_ID_IVPS), srcWidth_(width), srcHeight_(height), srcFormat_(format), poolId_(poolId) {}

ax::Result<std::unique_ptr<Ivps>> NewIvps(int width, int height, ax::AX_IMG_FORMAT_E format, int fifoDepth,
                                          int poolId) {
  std::unique_ptr<Ivps> node(new Ivps(width, height, format, poolId));
  ax::Result<int> grp = IvpsGroupIds().Take([&](int g) {
    // Runs the pushed steps on an early return, so each step is pushed only after its call has
    // succeeded: when StartGroup fails, DestoryGroup runs but StopGroup does not.
    UndoStack undo;
    if (ax::Error err = ivps::CreateGroup(g)) return err;
    undo.Push([g] { ivps::DestoryGroup(g); });
    if (ax::Error err = ivps::SetPipelineAttrDefault(g, fifoDepth, poolId)) return err;
    if (ax::Error err = ivps::StartGroup(g)) return err;
    undo.Push([g] { ivps::StopGroup(g); });
    if (ax::Error err = ivps::EnableChn(g, kChn0)) return err;
    undo.Dismiss();
    return ax::Error();
  });
  if (!grp.ok()) return grp.error();
  node->grp_ = *grp;
  return node;
}

FrameResult Ivps::GetFrame(Node*) { return GetFrameTimeout(kWaitForever); }

FrameResult Ivps::GetFrameTimeout(int timeoutMs) {
  if (Closed()) return ClosedError();
  auto get = [&] { return ivps::GetChnFrameTimeout(grp_, timeoutMs); };
  ax::Result<ivps::ChnFrame> got = timeoutMs < 0 ? WaitWithoutLimit(get) : get();
  if (!got.ok()) return got.error();
  ax::NodeFrame f = sys::VideoNodeFrame(got->Frame);
  f.Width = got->Width;
  f.Height = got->Height;
  f.Size = got->Size;
  f.Format = got->Format;
  return f;
}

ax::Error Ivps::ReleaseFrame(const ax::NodeFrame& frame) {
  const AX_VIDEO_FRAME_T* f = sys::VideoFrameOf(frame);
  if (f == nullptr) return ax::Errorf("[Ivps] release: frame kind %d is not a video frame", frame.Type);
  return ivps::ReleaseChnFrame(grp_, *f);
}

ax::Error Ivps::SendFrame(const ax::NodeFrame& frame) {
  if (Closed()) return ClosedError();
  return ivps::SendFrame(grp_, frame);
}

void Ivps::Unlock() {
  // After Destory the number may already belong to another node's group, which this call would
  // stop.
  if (!destroyed_) ivps::StopGroup(grp_);
}

ax::Error Ivps::ConfigFilter(int filter, const std::string& keyword, const std::vector<ivps::FilterArg>& args) {
  return ivps::ConfigFilter(grp_, filter, keyword, args);
}

ax::Error Ivps::Destory() {
  if (destroyed_) return {};
  // Set before the calls, so a repeated Destory does nothing, even if a step failed the first
  // time.
  destroyed_ = true;
  ax::Error first = ivps::DisableChn(grp_, kChn0);
  ax::Error stop = ivps::StopGroup(grp_);
  ax::Error destroy = ivps::DestoryGroup(grp_);
  // Follows the destroy call, so that NewIvps is not handed the number before then.
  IvpsGroupIds().Remove(grp_);
  if (poolId_ >= 0) pool::MarkDestroyPool(poolId_);
  if (first) return first;
  if (stop) return stop;
  return destroy;
}

}  // namespace node
