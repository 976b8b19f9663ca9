// Waiting in tests for a condition with a deadline, never for a fixed time: a busy machine makes
// any fixed sleep too short sooner or later.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

namespace testkit {

// The emulator the test runs under ("qemu-user" for the device build's tests under ctest), or
// nullptr on the machine's own processor.
inline const char* Emulator() {
  const char* e = std::getenv("PAYLOAD_TEST_EMULATOR");
  return e != nullptr && *e != '\0' ? e : nullptr;
}

// How many times slower than natively the test's code runs: the build's time-outs are stretched
// as much (PAYLOAD_TEST_TIME_SCALE, set for the emulated tests), and so are deadlines through
// Scaled.
inline int TimeScale() {
  const char* s = std::getenv("PAYLOAD_TEST_TIME_SCALE");
  const int n = s != nullptr ? std::atoi(s) : 1;
  return n > 1 ? n : 1;
}

template <class Rep, class Period>
std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> d) {
  return d * TimeScale();
}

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
