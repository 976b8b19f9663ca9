#include "visiond/flow/node/info.h"

#include <chrono>

namespace node {
namespace {

constexpr std::chrono::milliseconds kTickPeriod{200};

}  // namespace

Info::Info(const ax::SdCard& sdcard, ax::SharedUavInfo& uavInfo)
    : SourceNode("Info", ax::AX_ID_MIN), osd_(osd::NewOSD(sdcard, uavInfo)), ticker_([this] { Tick(); }) {}

Info::~Info() { Close(); }  // the ticker ends at Close and is joined before the state goes

void Info::Tick() {
  while (Sleep(kTickPeriod)) {
    if (!waitCh_.Send(1)) return;
  }
}

FrameResult Info::GetFrame(Node*) {
  if (!waitCh_.Recv()) return ClosedError();
  ax::NodeFrame f;
  f.Type = ax::NodeFrameOsdState;
  f.Frame = osd_.get();
  return f;
}

std::unique_ptr<Info> NewInfo(const ax::SdCard& sdcard, ax::SharedUavInfo& uavInfo) {
  return std::make_unique<Info>(sdcard, uavInfo);
}

}  // namespace node
