#include "visiond/flow/flow.h"

#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/log_throttle.h"
#include "visiond/ax/ivps/ivps.h"
#include "visiond/ax/joint/joint.h"
#include "visiond/ax/mipi/mipi.h"
#include "visiond/ax/npu/npu.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/ax/vdec/vdec.h"
#include "visiond/ax/venc/venc.h"
#include "visiond/ax/vin/vin.h"
#include "visiond/ax/vo/vo.h"
#include "visiond/flow/pace.h"

namespace flow {
namespace {

constexpr int kCommonPoolWidth = 3840;
constexpr int kCommonPoolHeight = 2160;
constexpr auto kPumpPause = std::chrono::milliseconds(1);
// The longest pause before asking a source that keeps answering the same error again.
constexpr auto kPumpRepeatPauseMost = std::chrono::milliseconds(100);

ax::Error CommonPools() { return pool::SetConfig(kCommonPoolWidth, kCommonPoolHeight); }

// The bring-up order; each step's error names its module.
constexpr ax::Error (*kInitSteps[])() = {
    sys::Init,     // 1
    pool::Exit,    // 2: clears pools left by an earlier run
    vin::Init,     // 3
    mipi::RxInit,  // 4
    npu::Init,     // 5
    CommonPools,   // 6
    pool::Init,    // 7
    vdec::Init,    // 8
    joint::Init,   // 9
    ivps::Init,    // 10
    venc::Init,    // 11
    vo::Init,      // 12
};
static_assert(std::size(kInitSteps) == 12);

// The running pumps. Never destroyed: pumps blocked in a node at exit must not be joined.
struct Pump {
  std::jthread thread;
  node::Node* src;
  node::Node* dst;
};
struct Pumps {
  std::mutex mu;
  std::vector<Pump> pumps;
};
Pumps& ThePumps() {
  static Pumps* p = new Pumps;
  return *p;
}

// One pass of GetSend: its error, and whether the source gave it (no frame was moved).
struct Pass {
  ax::Error err;
  bool fromSource = false;
};

Pass Move(node::Node& src, node::Node& dst) {
  node::FrameResult got = src.GetFrame(&dst);
  if (got.err) {
    if (got.frame) src.ReleaseFrame(*got.frame);
    return {got.err, true};
  }
  if (!got.frame) return {};  // a sink-only node: nothing to move
  ax::Error err = dst.SendFrame(*got.frame);
  src.ReleaseFrame(*got.frame);  // whether or not the sink took it; its answer changes nothing
  return {err, false};
}

void RunPump(std::stop_token stop, node::Node* src, node::Node* dst) {
  common::LogThrottle log;
  RepeatPause pause(kPumpPause, kPumpRepeatPauseMost);
  std::chrono::nanoseconds next = kPumpPause;
  while (flow::SleepFor(stop, next)) {
    const Pass pass = Move(*src, *dst);
    if (stop.stop_requested()) return;  // the nodes were closed under this pass: no failure
    // A failure that repeats every pass is written once, then once a second with its count.
    for (const std::string& line : pass.err ? log.Failed(pass.err.str()) : log.Passed()) {
      LOGF("[%s => %s] %s", src->Label().c_str(), dst->Label().c_str(), line.c_str());
    }
    next = pause.After(pass.err && pass.fromSource ? pass.err.str() : std::string());
  }
}

}  // namespace

ax::Error Init() {
  for (auto step : kInitSteps) {
    if (ax::Error err = step()) return err;
  }
  return {};
}

ax::Error Link(node::Node& src, node::Node& dst, bool hardware) {
  if (hardware) {
    return sys::Link(src.GetModId(), src.GetGrpId(), src.GetChnId(), dst.GetModId(), dst.GetGrpId(), dst.GetChnId());
  }
  Pumps& p = ThePumps();
  std::lock_guard lock(p.mu);
  p.pumps.push_back(Pump{std::jthread(RunPump, &src, &dst), &src, &dst});
  return {};
}

ax::Error GetSend(node::Node& src, node::Node& dst) { return Move(src, dst).err; }

void StopPumps() {
  std::vector<node::Node*> nodes;
  {
    Pumps& p = ThePumps();
    std::lock_guard lock(p.mu);
    for (Pump& pump : p.pumps) {
      pump.thread.request_stop();
      nodes.push_back(pump.src);
      nodes.push_back(pump.dst);
    }
  }
  // Outside the lock: a node's close may wait for a task of its own.
  for (node::Node* n : nodes) n->Close();
}

void JoinPumps() {
  std::vector<Pump> pumps;
  {
    Pumps& p = ThePumps();
    std::lock_guard lock(p.mu);
    pumps.swap(p.pumps);
  }
  for (Pump& pump : pumps) {
    pump.thread.request_stop();
    pump.thread.join();
  }
}

}  // namespace flow
