// Waiting in tests for a condition with a deadline, never for a fixed time: a busy machine makes
// any fixed sleep too short sooner or later.
#pragma once

#include <chrono>
#include <thread>

namespace testkit {

// Polls `cond` every `step` until it holds (true) or `limit` has passed (false, after one last look).
template <class Cond>
bool WaitFor(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(30),
             std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace testkit
