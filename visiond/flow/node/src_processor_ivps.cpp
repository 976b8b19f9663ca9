/*
 * Runs the filter group at the head of a pipeline and, when the source is a sensor, passes capture
 * settings to it and streams its exposure and focus readings as queue items. Frames pass straight
 * through to the group, while picture changes go through one locked helper. Whether the source is
 * a Vin is settled once at creation, and that pointer then decides between sensor control, a
 * filter or a refusal. Report streams run on threads of their own; a focus stream also carries a
 * registration token, by which it notices that it has been replaced.
 */
#include "visiond/flow/node/src_processor_ivps.h"

#include <chrono>
#include <cmath>

#include "common/format.h"
#include "common/log.h"
#include "visiond/ax/vin/vin.h"

namespace node {
namespace {

constexpr int kWaitForever = -1;
constexpr int kSensorChn = 1;
constexpr int64_t kNsPerSecond = 1'000'000'000;

// Also converts to the error side of a Result, so the getters can return it directly. The tests
// compare this text exactly.
ax::Error NotSupport() { return ax::Error("not support"); }

// Must run before a producer starts, because Period divides by the frequency.
ax::Error CheckFreq(int freq) {
  if (freq <= 0) return ax::Errorf("report frequency %d: must be above 0", freq);
  return {};
}

// Whole nanoseconds, rounded down: 10 gives 100,000,000 and 3 gives 333,333,333.
std::chrono::nanoseconds Period(int freq) { return std::chrono::nanoseconds(kNsPerSecond / freq); }

}  // namespace

SrcProcessorIvps::Producers::~Producers() {
  std::vector<Task> tasks;
  {
    // The tasks are taken out under the lock but joined after it is released, so the mutex is not
    // held during the wait.
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  // Every thread is asked to stop before the first join, so they wind down together instead of one
  // after another.
  for (Task& t : tasks) t.thread.request_stop();
  tasks.clear();  // joins
}

void SrcProcessorIvps::Producers::Start(std::function<void(std::stop_token)> body) {
  // Declared before the lock and therefore destroyed after it, so the joins happen with the mutex
  // free.
  std::vector<Task> finished;
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // A jthread stays joinable after its body returns, so only this flag tells a finished task
    // from a running one.
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  // Shared with the thread, so the flag stays valid when the vector moves or erases its Task.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([body = std::move(body), done](std::stop_token stop) {
                          body(stop);
                          done->store(true);
                        }),
                        done});
  // `finished` joins its tasks here, each already past its body.
}

SrcProcessorIvps::SrcProcessorIvps(Vin* vin) : NodeBase("SrcProcessorIvps", ax::AX_ID_IVPS), vin_(vin) {}

// After this body producers_ is destroyed first, being the last member, so its threads are joined
// while afReg_ and the other members they use still exist. The Vin is not owned and has to outlive
// those threads.
SrcProcessorIvps::~SrcProcessorIvps() {
  // Producers stop at their next period; the queues' readers see them closed.
  if (std::shared_ptr<TextQueue> q = afReg_.Clear()) q->Close();
}

void SrcProcessorIvps::Unlock() {
  // Null when creating the group failed, as the node is handed back even then.
  if (ivps_) ivps_->Close();
}

SrcProcessorIvpsMade NewSrcProcessorIvps(Node& src, int width, int height, const std::array<int, 6>& dewarp, int poolId,
                                         bool zoomUseGDC) {
  SrcProcessorIvpsMade made;
  // The cast gives null for any source that is not a Vin, and that null is what later selects
  // filter 2 and the refusals.
  made.node.reset(new SrcProcessorIvps(dynamic_cast<Vin*>(&src)));
  SrcProcessorIvps& n = *made.node;
  ax::Result<std::unique_ptr<Ivps>> group = NewIvps(width, height, ax::AX_FORMAT_YUV420_SEMIPLANAR, 0, poolId);
  if (!group.ok()) {
    made.err = group.error();
    return made;
  }
  n.ivps_ = std::move(*group);
  const std::vector<ivps::FilterArg> size{width, height};
  const std::vector<ivps::FilterArg> params(dewarp.begin(), dewarp.end());
  struct Step {
    int filter;
    const char* keyword;
    std::vector<ivps::FilterArg> args;
  };
  // Order matters: a filter is enabled with its size before its engine and parameters are set.
  // Dewarp and UpsideDown later send a bare enable or disable, so the values they depend on are
  // given here. No step disables a filter again, so callers set the state they want afterwards, as
  // the tests do.
  std::vector<Step> steps = {
      {SrcProcessorIvps::kDewarpFilterId, "enable", size},
      {SrcProcessorIvps::kDewarpFilterId, "engine", {static_cast<int>(AX_IVPS_ENGINE_GDC)}},
      {SrcProcessorIvps::kDewarpFilterId, "dewarp", params},
      {SrcProcessorIvps::kZoomFilterId, "enable", size},
  };
  if (zoomUseGDC) {
    steps.push_back({SrcProcessorIvps::kZoomFilterId, "engine", {static_cast<int>(AX_IVPS_ENGINE_GDC)}});
    steps.push_back({SrcProcessorIvps::kZoomFilterId, "zoom", {1.0}});
  }
  if (n.vin_ == nullptr) {  // orientation is the sensor's when there is one
    steps.push_back({SrcProcessorIvps::kUpsideDownFilterId, "enable", size});
    steps.push_back({SrcProcessorIvps::kUpsideDownFilterId, "flip", {true}});
    steps.push_back({SrcProcessorIvps::kUpsideDownFilterId, "mirror", {true}});
  }
  for (const Step& s : steps) {
    if (ax::Error err = n.Filter(s.filter, s.keyword, s.args)) {
      made.err = err;
      return made;
    }
  }
  return made;
}

ax::Error SrcProcessorIvps::Filter(int filter, const std::string& keyword, const std::vector<ivps::FilterArg>& args) {
  // The mutex is not recursive, so a caller must not already hold it.
  std::lock_guard lock(filterMu_);
  return ivps_->ConfigFilter(filter, keyword, args);
}

FrameResult SrcProcessorIvps::GetFrame(Node*) { return ivps_->GetFrameTimeout(kWaitForever); }
ax::Error SrcProcessorIvps::ReleaseFrame(const ax::NodeFrame& frame) { return ivps_->ReleaseFrame(frame); }
ax::Error SrcProcessorIvps::SendFrame(const ax::NodeFrame& frame) { return ivps_->SendFrame(frame); }

ax::Error SrcProcessorIvps::Zoom(double factor) {
  // Has to come first: NaN compares false with 1 and would otherwise reach the filter as a factor.
  if (!std::isfinite(factor)) return ax::Errorf("zoom factor %g: not a number", factor);
  if (factor <= 1) return Filter(kZoomFilterId, "disable");
  if (ax::Error err = Filter(kZoomFilterId, "enable")) return err;
  return Filter(kZoomFilterId, "zoom", {factor});
}

ax::Error SrcProcessorIvps::Dewarp(bool on) { return Filter(kDewarpFilterId, on ? "enable" : "disable"); }

ax::Error SrcProcessorIvps::UpsideDown(bool on) {
  // Mirror and flip together make a half turn. Filter 2 was never set up for a Vin, so it must not
  // be enabled here.
  if (vin_ != nullptr) return vin_->MirrorFlip(on, on);
  return Filter(kUpsideDownFilterId, on ? "enable" : "disable");
}

ax::Error SrcProcessorIvps::NightMode(bool on) {
  if (vin_ == nullptr) return NotSupport();
  return vin::SetChnDayNightMode(vin_->PipeId(), kSensorChn, on ? 1 : 0);
}

ax::Error SrcProcessorIvps::SetFramerate(int fps) {
  if (vin_ == nullptr) return NotSupport();
  return vin_->SetFramerate(fps);
}

ax::Error SrcProcessorIvps::SetIntegrationTime(int value) {
  if (vin_ == nullptr) return NotSupport();
  return vin_->SetIntegrationTime(value);
}

ax::Result<int> SrcProcessorIvps::GetSnsTemp() {
  if (vin_ == nullptr) return NotSupport();
  return vin_->GetSnsTemp();
}

ax::Result<int> SrcProcessorIvps::GetFixFramerateMode() {
  if (vin_ == nullptr) return NotSupport();
  return vin::GetFixFramerateMode(vin_->PipeId());
}

ax::Error SrcProcessorIvps::SetFixFramerateMode(int mode) {
  if (vin_ == nullptr) return NotSupport();
  return vin::SetFixFramerateMode(vin_->PipeId(), mode);
}

ax::Error SrcProcessorIvps::RegisterReportAE(std::shared_ptr<TextQueue> queue, int freq) {
  if (vin_ == nullptr) return NotSupport();
  if (ax::Error err = CheckFreq(freq)) return err;
  if (!queue) return ax::Error("no AE report queue");
  // No registry is kept for AE, so each call adds an independent stream. Capturing this is sound
  // because the destructor joins the thread, and the captured queue stays alive as long as its
  // producer.
  producers_.Start([this, queue, freq](std::stop_token stop) { RunAe(stop, queue, freq); });
  return {};
}

void SrcProcessorIvps::RunAe(std::stop_token stop, std::shared_ptr<TextQueue> queue, int freq) {
  const int pipe = vin_->PipeId();
  // Sleeps before reading, so at 10 a second the first line comes after about 100 ms. A stop, a
  // read error and an untaken item all leave the loop and reach the Close below.
  while (flow::SleepFor(stop, Period(freq))) {
    ax::Result<int> lux = vin::GetAELux(pipe);
    if (!lux.ok()) {
      LOGF("[SrcProcessorIvps] AE report of pipe %d ends: %s", pipe, lux.error().c_str());
      break;
    }
    if (!queue->TrySend(common::Sprintf("%d\n", *lux))) break;  // nobody took it: the stream is over
  }
  queue->Close();  // so the stream reading it ends and its client can come again
}

ax::Error SrcProcessorIvps::RegisterReportAF(std::shared_ptr<TextQueue> queue, int freq, int x, int y, int w, int h,
                                             int hN, int vN, bool raw) {
  // Held to the end, so two registrations cannot mix their tokens with each other's window
  // settings.
  std::lock_guard lock(afMu_);
  if (vin_ == nullptr) return NotSupport();
  if (ax::Error err = CheckFreq(freq)) return err;
  if (!queue) return ax::Error("no AF report queue");
  // A refused window or grid leaves the running stream alone.
  if (ax::Error err = vin::CheckAfStatParam(x, y, w, h, hN, vN)) return err;
  // From here the earlier stream is over, even if a setting below fails; it is not restored. The
  // new token must be in place before the producer starts, or its first check would end it.
  const auto [token, previous] = afReg_.Replace(queue);
  if (previous) previous->Close();  // ends the earlier stream
  const int pipe = vin_->PipeId();
  ax::Error err = vin::SetAFIirRefList(pipe);
  if (!err) err = vin::SetAfStatParam(pipe, x, y, w, h, hN, vN);
  if (err) {
    afReg_.Withdraw(token);  // no producer will serve it
    return err;
  }
  // A lambda cannot capture a structured binding before clang 16.
  producers_.Start([this, token = token, queue, freq, raw](std::stop_token stop) {
    RunAf(stop, token, queue, freq, raw);
  });
  return {};
}

void SrcProcessorIvps::RunAf(std::stop_token stop, uint64_t token, std::shared_ptr<TextQueue> queue, int freq,
                             bool raw) {
  const int pipe = vin_->PipeId();
  while (flow::SleepFor(stop, Period(freq))) {
    std::string item;
    if (raw) {
      ax::Result<std::string> zones = vin::GetAFRaw(pipe);
      if (!zones.ok()) {
        LOGF("[SrcProcessorIvps] AF report of pipe %d ends: %s", pipe, zones.error().c_str());
        break;
      }
      item = std::move(*zones);
    } else {
      ax::Result<vin::AfAverages> af = vin::GetAF(pipe);
      if (!af.ok()) {
        LOGF("[SrcProcessorIvps] AF report of pipe %d ends: %s", pipe, af.error().c_str());
        break;
      }
      // The casts make the arguments match %llu whatever integer type the fields have.
      item = common::Sprintf("%llu,%llu,%llu\n", static_cast<unsigned long long>(af->V),
                             static_cast<unsigned long long>(af->H1), static_cast<unsigned long long>(af->H2));
    }
    // Only this registration's own queue, and only while it is the registered one: a newer
    // registration has its own producer.
    if (afReg_.Current().first != token) break;
    if (!queue->TrySend(std::move(item))) break;
  }
  // Withdrawn before closing, so a reader that sees this producer close the queue finds the
  // registration already gone. Whoever replaced or unregistered the stream may have closed the
  // queue earlier, so Close can come twice.
  afReg_.Withdraw(token);  // only while still ours
  queue->Close();
}

ax::Error SrcProcessorIvps::UnRegisterReportAF() {
  std::lock_guard lock(afMu_);
  // Does not wait for the producer, which finds its token outdated after its next sleep and read.
  if (std::shared_ptr<TextQueue> q = afReg_.Clear()) q->Close();
  return {};
}

ax::Error SrcProcessorIvps::UnRegisterReportAF(const std::shared_ptr<TextQueue>& queue) {
  std::lock_guard lock(afMu_);
  const auto [token, current] = afReg_.Current();
  // Compares queue identity: if a second stream has replaced the first, a late call with the first
  // queue leaves the second registered and closes only its own.
  if (current == queue) afReg_.Withdraw(token);
  if (queue) queue->Close();
  return {};
}

}  // namespace node
