/*
 * A two-threshold switch kept apart from the loop that drives it: the loop reads a temperature,
 * the cycle function decides, and the loop turns the decision into sensor calls. The hot state and
 * the remembered mode are locals of the loop, so each run starts out cool.
 */
#include "visiond/flow_ipc/hot_balance.h"

#include "common/log.h"
#include "visiond/ax/ax/util.h"
#include "visiond/flow/pace.h"

namespace flow_ipc {

constexpr int kMilliPerDegree = 1000;

int WholeDegrees(int milliDeg) { return milliDeg / kMilliPerDegree; }  // truncates toward zero

HotBalanceStep HotBalanceCycle(bool& hot, int tempDeg, const ax::HotBalanceConfig& settings) {
  HotBalanceStep step;
  if (!hot && tempDeg >= settings.TempHigh) {
    step.toEfficient = true;
    hot = true;
  }
  if (hot && tempDeg < settings.TempNormal) {
    step.toPerformance = true;
    hot = false;
  }
  return step;
}

ax::Error RunHotBalance(std::stop_token stop, node::SrcProcessor* processor,
                        std::shared_ptr<const ax::SharedConfig> config, HotBalanceTiming timing) {
  if (!flow::SleepFor(stop, timing.startDelay)) return {};
  if (processor == nullptr) return ax::Error("srcProcessorNode == nil");
  // Read before the first switch, because mode 0 overwrites it and cooling down needs the earlier
  // value.
  ax::Result<int> mode = processor->GetFixFramerateMode();
  if (!mode.ok()) return mode.error();
  bool hot = false;
  // The wait comes first, so with the default timing the first temperature is read after 3 s + 1
  // s.
  while (flow::SleepFor(stop, timing.period)) {
    ax::Result<int> milli = ax::GetTemp();
    if (!milli.ok()) return milli.error();
    // Copied afresh each cycle, so changed thresholds or rates count from the next reading.
    const ax::HotBalanceConfig settings = config->Read([](const ax::Config& c) { return c.HotBalance; });
    const HotBalanceStep step = HotBalanceCycle(hot, WholeDegrees(*milli), settings);
    if (step.toEfficient) {
      if (ax::Error err = processor->SetFixFramerateMode(0)) return err;
      // A refused rate is only logged, whereas a mode that cannot be set ends the task.
      if (ax::Error err = processor->SetFramerate(settings.FpsEfficient)) {
        LOGF("hot balance: sensor frame rate %d: %s", settings.FpsEfficient, err.c_str());
      }
      LOGF("hot balance: %d degrees, sensor at %d fps", WholeDegrees(*milli), settings.FpsEfficient);
    }
    if (step.toPerformance) {
      if (ax::Error err = processor->SetFramerate(settings.FpsPerformance)) {
        LOGF("hot balance: sensor frame rate %d: %s", settings.FpsPerformance, err.c_str());
      }
      if (ax::Error err = processor->SetFixFramerateMode(*mode)) return err;
      LOGF("hot balance: %d degrees, sensor back at %d fps", WholeDegrees(*milli), settings.FpsPerformance);
    }
  }
  return {};
}

}  // namespace flow_ipc
