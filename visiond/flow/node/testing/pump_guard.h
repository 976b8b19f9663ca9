// Ends a test pipeline's pumps before its nodes go. Declared after the nodes (so destroyed
// first), it asks every pump to end, runs the closers that end waits inside nodes (a source's
// or a copy's Close), resets the stand-in SDK (ending waits inside it) and joins the pumps.
// Header only; tests and benchmarks only.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "ax_test.h"
#include "visiond/flow/flow.h"

namespace node::testing {

class PumpGuard {
 public:
  explicit PumpGuard(std::vector<std::function<void()>> closers = {}) : closers_(std::move(closers)) {}
  ~PumpGuard() {
    flow::StopPumps();
    for (auto& close : closers_) close();
    AX_TEST_Reset();
    flow::JoinPumps();
  }
  PumpGuard(const PumpGuard&) = delete;
  PumpGuard& operator=(const PumpGuard&) = delete;

 private:
  std::vector<std::function<void()>> closers_;
};

}  // namespace node::testing
