// Hot balance: while the SoC is hot the sensor runs at its efficient frame rate, and back at its
// performance rate once it has cooled below the normal temperature.
//
// One task per pipeline whose HotBalance.Enable is set, started when the pipeline is built: it
// waits 3 s, remembers the source processor's fix-framerate mode and then once a second reads
// the SoC temperature. Any error of that task (no source processor, a temperature or mode that
// cannot be read or set) is logged and ends this task only; the rest of visiond goes on.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "visiond/ax/ax/config.h"
#include "visiond/ax/ax/error.h"
#include "visiond/flow/node_base.h"

namespace flow_ipc {

// What one cycle does, from the temperature in whole degrees.
struct HotBalanceStep {
  bool toEfficient = false;    // fix-framerate mode 0, sensor at FpsEfficient
  bool toPerformance = false;  // sensor at FpsPerformance, the remembered mode restored
};

// One cycle: cool and temp >= TempHigh turns hot; then, hot and temp < TempNormal turns cool
// (both checks in the same cycle, in this order). `hot` is the state, updated. Pure.
HotBalanceStep HotBalanceCycle(bool& hot, int tempDeg, const ax::HotBalanceConfig& settings);

// Millidegrees as whole degrees, truncated toward zero (69900 gives 69).
int WholeDegrees(int milliDeg);

struct HotBalanceTiming {
  std::chrono::milliseconds startDelay{3000};
  std::chrono::milliseconds period{1000};
};

// The task's body: returns at `stop` or with the error that ended it (logged by the caller).
// `processor` may be null (the first error). Temperatures come from ax::GetTemp.
ax::Error RunHotBalance(std::stop_token stop, node::SrcProcessor* processor,
                        std::shared_ptr<const ax::SharedConfig> config, HotBalanceTiming timing = {});

}  // namespace flow_ipc
