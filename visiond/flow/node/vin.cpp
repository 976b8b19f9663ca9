/*
 * Brings a capture pipe up step by step, keeps its ISP running on a separate task, and passes
 * frames and sensor controls through to the SDK. NewVin builds the node, runs BringUp under a free
 * pipe number and starts the ISP task last, so RunIsp finds pipeId_ already set. The task ends
 * through its stop token (StopIsp, from Unlock and the destructor) or through a value on stopCh_
 * (Destory). Unlock stops the stream but leaves the pipe standing; Destory takes it down and
 * returns the number.
 */
#include "visiond/flow/node/vin.h"

#include <chrono>

#include "common/align.h"
#include "common/format.h"
#include "common/log.h"
#include "visiond/ax/isp/isp.h"
#include "visiond/ax/mipi/mipi.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/vin/vin.h"
#include "visiond/flow/id_set.h"
#include "visiond/flow/undo.h"

namespace node {
namespace {

constexpr int kPrivatePoolBlocks = 4;
constexpr int kDummyFrameSourceId = 2;
constexpr int kDummyFrameSourceType = 1;
constexpr int kDummyDumpDepth = 1;
// A failing ISP run is tried again after this pause, not at once: the run fails at once when
// the ISP is gone, and the task would spin.
constexpr auto kIspRetryPause = std::chrono::milliseconds(200);

ax::Error NoSensor() { return ax::Error("sns == nil"); }

}  // namespace

Vin::Vin(std::shared_ptr<sensor::Sensor> sns) : NodeBase("Vin", ax::AX_ID_VIN), sns_(std::move(sns)) {}

// The ISP task works on a bare pointer to this node, so it must have ended before the members go.
Vin::~Vin() { StopIsp(); }

void Vin::Unlock() {
  StopIsp();
  // A negative pipeId_ means that no bring-up has succeeded, and for a dummy sensor BringUp never
  // calls StreamOn.
  if (pipeId_ >= 0 && !sns_->IsDummy()) vin::StreamOff(pipeId_);
}

ax::Result<std::unique_ptr<Vin>> NewVin(std::shared_ptr<sensor::Sensor> sns, const std::string& tuningFile) {
  if (!sns) return NoSensor();
  std::unique_ptr<Vin> node(new Vin(std::move(sns)));
  // When BringUp fails the node is dropped before any task was started, so StopIsp in its
  // destructor returns at once.
  ax::Result<int> pipe = VinPipeIds().Take([&](int p) { return node->BringUp(p, tuningFile); });
  if (!pipe.ok()) return pipe.error();
  // The bare pointer stays good when the unique_ptr is returned: moving it does not move the node.
  node->ispTask_ = std::jthread([n = node.get()](std::stop_token stop) { n->RunIsp(stop); });
  return node;
}

ax::Error Vin::BringUp(int pipe, const std::string& tuningFile) {
  sensor::Sensor& sns = *sns_;
  const bool dummy = sns.IsDummy();
  // One number from VinPipeIds thus reserves the pipe, the device and the MIPI receiver together.
  const int dev = pipe, rx = pipe;
  // A step that needs undoing pushes its inverse only after it succeeded, and any early return
  // runs what was pushed, the last first. If OpenSnsClk fails, for example, the sensor is
  // unregistered and the pipe destroyed, but the clock is not closed. A new step must push its
  // inverse right behind itself to keep this order.
  UndoStack undo;
  if (ax::Error err = vin::Create(pipe)) return err;
  undo.Push([pipe] { vin::Destory(pipe); });
  if (ax::Error err = vin::SetRunMode(pipe, dummy ? 1 : 0)) return err;
  if (!dummy) {
    if (ax::Error err = vin::RegisterSensor(pipe, sns.GetSnsFuncs())) return err;
    undo.Push([pipe] { vin::UnRegisterSensor(pipe); });
    if (ax::Error err = vin::SetSnsAttr(pipe, sns.GetSnsAttr())) return err;
    sns.Reset(pipe);  // a sensor that cannot be reset still streams
    if (ax::Error err = vin::OpenSnsClk(pipe, sns.GetClkIdx(), sns.GetClkRate())) return err;
    undo.Push([clk = sns.GetClkIdx()] { vin::CloseSnsClk(clk); });
  }
  if (ax::Error err = mipi::RxReset(rx)) return err;
  if (ax::Error err = mipi::SetRxAttr(rx, sns.GetMipiRxAttr())) return err;
  if (ax::Error err = vin::SetDevAttr(dev, sns.GetDevAttr())) return err;
  if (ax::Error err = vin::SetPipeAttr(pipe, sns.GetPipeAttr())) return err;
  if (ax::Error err = vin::SetChnAttr(pipe, sns.GetChnsAttr())) return err;
  if (ax::Error err = vin::SetDevBindPipe(dev, pipe)) return err;
  if (ax::Error err = isp::Open(pipe)) return err;
  undo.Push([pipe] { isp::Close(pipe); });
  if (!dummy) {
    if (ax::Error err = isp::RegisterAeAlgLib(pipe, sns.GetSnsFuncs())) return err;
    undo.Push([pipe] { isp::UnRegisterAeAlgLib(pipe); });
    if (ax::Error err = isp::RegisterAwbAlgLib(pipe)) return err;
    undo.Push([pipe] { isp::UnRegisterAwbAlgLib(pipe); });
    const sensor::PipeAttr& pa = sns.GetPipeAttr();
    ax::PoolConfig pool{.Width = pa.Width,
                        .WidthStride = common::LineStride(pa.Width),
                        .Height = pa.Height,
                        .BlkCnt = kPrivatePoolBlocks,
                        .PixelFmt = ax::AX_FORMAT_BAYER_RAW_16BPP,
                        .Name = common::Sprintf("%s_npu", sns.Model().c_str())};
    ax::Result<int> made = pool::CreatePool(pool);
    if (!made.ok()) return made.error();
    if (ax::Error err = vin::SetPoolAttr(pipe, {pool})) return err;
  } else {
    if (ax::Error err = vin::SetPipeFrameSource(pipe, kDummyFrameSourceId, kDummyFrameSourceType)) return err;
  }
  // The tuning file is loaded in two parts: these parameters before the pipe starts, the 3A ones
  // after it.
  if (!tuningFile.empty()) {
    if (ax::Error err = isp::LoadBinParams(pipe, tuningFile)) return err;
  }
  if (ax::Error err = vin::Start(pipe)) return err;
  undo.Push([pipe] { vin::Stop(pipe); });
  if (!tuningFile.empty()) {
    if (ax::Error err = isp::LoadBinParams3A(pipe, tuningFile)) return err;
  }
  if (ax::Error err = vin::EnableDev(dev)) return err;
  undo.Push([dev] { vin::DisableDev(dev); });
  if (dummy) {
    if (ax::Error err = vin::SetSnsDumpAttr(dev, kDummyDumpDepth)) return err;
  } else {
    if (ax::Error err = vin::StreamOn(pipe)) return err;
  }
  // From here on the steps must outlast this call. The members are set only now, so pipeId_ stays
  // -1 after a failure.
  undo.Dismiss();
  pipeId_ = pipe;
  devId_ = dev;
  mipiId_ = rx;
  return {};
}

// The 3A loop. A failing run is logged when the failure starts (or its text changes) and when
// runs succeed again, and is retried after a pause.
void Vin::RunIsp(std::stop_token stop) {
  // The text logged last, empty while runs succeed. Five equal failures give one line and a count
  // of 5; a different text gives a further line while the count goes on.
  std::string failing;
  uint64_t failures = 0;
  while (!stop.stop_requested()) {
    if (stopCh_.TryRecv()) return;
    ax::Error err = isp::Run(pipeId_);
    if (!err) {
      if (!failing.empty()) {
        LOGF("[Vin] pipe %d: ISP runs again after %llu failed runs", pipeId_,
             static_cast<unsigned long long>(failures));
      }
      failing.clear();
      failures = 0;
      continue;
    }
    ++failures;
    if (err.str() != failing) {
      LOGF("[Vin] pipe %d: ISP run failed: %s; retrying every %lld ms", pipeId_, err.c_str(),
           static_cast<long long>(kIspRetryPause.count()));
      failing = err.str();
    }
    // The pause also listens for Destory, whose signal ends it at once. A stop request does not
    // shorten it: the loop sees that at its next check, so StopIsp may wait for the rest of the
    // 200 ms.
    if (stopCh_.RecvFor(kIspRetryPause)) return;
  }
}

void Vin::StopIsp() {
  // Makes repeated calls harmless: after the first join, as when Unlock ran before the destructor,
  // there is nothing left to join.
  if (!ispTask_.joinable()) return;
  ispTask_.request_stop();
  ispTask_.join();
}

FrameResult Vin::GetFrame(Node*) {
  if (Closed()) return ClosedError();
  ax::Result<vin::YuvFrame> got = vin::GetYuvFrame(pipeId_, kChn);
  if (!got.ok()) return got.error();
  ax::NodeFrame f = ax::OwningFrame(ax::NodeFrameCapture, got->Frame);
  f.Width = got->Width;
  f.Height = got->Height;
  return f;
}

ax::Error Vin::ReleaseFrame(const ax::NodeFrame& frame) {
  if (frame.Type != ax::NodeFrameCapture || frame.Frame == nullptr) {
    return ax::Errorf("[Vin] release: frame kind %d is not a capture frame", frame.Type);
  }
  return vin::ReleaseYuvFrame(pipeId_, kChn, *static_cast<const AX_IMG_INFO_T*>(frame.Frame));
}

ax::Error Vin::SendFrame(const ax::NodeFrame& frame) {
  if (frame.Frame == nullptr) return ax::Errorf("[Vin] send: empty frame");
  if (frame.Type == ax::NodeFrameCapture) return vin::SendYuvFrame(pipeId_, *static_cast<AX_IMG_INFO_T*>(frame.Frame));
  if (frame.Type == ax::NodeFrameVideo) {
    // A video frame has to travel inside the capture structure: the rest of it stays zero, and
    // only the descriptor is copied, not the picture it points to.
    AX_IMG_INFO_T img{};
    img.tFrameInfo.stVFrame = *static_cast<const AX_VIDEO_FRAME_T*>(frame.Frame);
    return vin::SendYuvFrame(pipeId_, img);
  }
  return ax::Errorf("[Vin] send: frame kind %d not accepted", frame.Type);
}

ax::Error Vin::MirrorFlip(bool mirror, bool flip) {
  if (!sns_) return NoSensor();
  std::lock_guard lock(snsMu_);
  return sns_->MirrorFlip(pipeId_, mirror, flip);
}

ax::Error Vin::SetFramerate(int fps) {
  if (!sns_) return NoSensor();
  std::lock_guard lock(snsMu_);
  return sns_->SetFps(pipeId_, fps);
}

ax::Error Vin::SetIntegrationTime(int value) {
  if (!sns_) return NoSensor();
  std::lock_guard lock(snsMu_);
  return sns_->SetIntegrationTime(pipeId_, value);
}

ax::Result<int> Vin::GetSnsTemp() {
  if (!sns_) return NoSensor();
  std::lock_guard lock(snsMu_);
  return sns_->GetTemp(pipeId_);
}

void Vin::Destory() {
  if (destroyed_) return;
  destroyed_ = true;
  // After Unlock the task is already joined. Nobody would then take the value from a queue of
  // capacity 0, and Send would wait forever.
  if (ispTask_.joinable()) {
    stopCh_.Send(1);  // waits until the task takes it
    ispTask_.join();
  }
  const bool dummy = sns_->IsDummy();
  // Broadly the reverse of BringUp, starting with the stream so that no new data arrives while the
  // parts behind it go. Here AE leaves before AWB, while the undo in BringUp removes AWB first.
  if (!dummy) vin::StreamOff(pipeId_);
  vin::DisableDev(devId_);
  vin::Stop(pipeId_);
  if (!dummy) {
    isp::UnRegisterAeAlgLib(pipeId_);
    isp::UnRegisterAwbAlgLib(pipeId_);
  }
  isp::Close(pipeId_);
  if (!dummy) {
    vin::CloseSnsClk(sns_->GetClkIdx());
    vin::UnRegisterSensor(pipeId_);
  }
  vin::Destory(pipeId_);
  // The number comes last: given back earlier, a NewVin on another thread could start building on
  // a pipe that is still being taken down.
  VinPipeIds().Remove(pipeId_);
}

}  // namespace node
