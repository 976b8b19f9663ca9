#include "visiond/flow/flow.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/log.h"
#include "visiond/ax/ivps/ivps.h"
#include "visiond/ax/mipi/mipi.h"
#include "visiond/ax/npu/npu.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/ax/vin/vin.h"
#include "visiond/flow/repeat_log.h"
#include "visiond/flow/sdk_init.h"

namespace flow {
namespace {

constexpr int kCommonPoolWidth = 3840;
constexpr int kCommonPoolHeight = 2160;
constexpr auto kPumpPause = std::chrono::milliseconds(1);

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
    VdecInit,      // 8
    JointInit,     // 9
    ivps::Init,    // 10
    VencInit,      // 11
    VoInit,        // 12
};
static_assert(std::size(kInitSteps) == 12);

// The running pumps. Never destroyed: pumps blocked in a node at exit must not be joined.
struct Pumps {
  std::mutex mu;
  std::vector<std::jthread> threads;
};
Pumps& ThePumps() {
  static Pumps* p = new Pumps;
  return *p;
}

void Pump(std::stop_token stop, node::Node* src, node::Node* dst) {
  std::mutex mu;
  std::condition_variable_any pause;  // only a stop request ends the pause early
  RepeatLog log;
  for (;;) {
    {
      std::unique_lock lock(mu);
      pause.wait_for(lock, stop, kPumpPause, [] { return false; });
    }
    if (stop.stop_requested()) return;
    // A failure that repeats every pass is written once, then once a second with its count.
    ax::Error err = GetSend(*src, *dst);
    for (const std::string& line : err ? log.Failed(err.str(), RepeatLog::Clock::now()) : log.Passed()) {
      LOGF("[%s => %s] %s", src->Label().c_str(), dst->Label().c_str(), line.c_str());
    }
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
  p.threads.emplace_back(Pump, &src, &dst);
  return {};
}

ax::Error GetSend(node::Node& src, node::Node& dst) {
  node::FrameResult got = src.GetFrame(&dst);
  if (got.err) {
    if (got.frame) src.ReleaseFrame(*got.frame);
    return got.err;
  }
  if (!got.frame) return {};  // a sink-only node: nothing to move
  ax::Error err = dst.SendFrame(*got.frame);
  src.ReleaseFrame(*got.frame);  // whether or not the sink took it; its answer changes nothing
  return err;
}

void StopPumps() {
  Pumps& p = ThePumps();
  std::lock_guard lock(p.mu);
  for (std::jthread& t : p.threads) t.request_stop();
}

void JoinPumps() {
  std::vector<std::jthread> threads;
  {
    Pumps& p = ThePumps();
    std::lock_guard lock(p.mu);
    threads.swap(p.threads);
  }
  for (std::jthread& t : threads) {
    t.request_stop();
    t.join();
  }
}

}  // namespace flow
