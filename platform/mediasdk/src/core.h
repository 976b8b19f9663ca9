// What every module of the stand-in shares: the call log and failure injection at each entry
// point, exception containment, logging, and the reset hooks behind AX_TEST_Reset.
//
// A module's entry point starts with
//   if (AX_S32 injected = mediasdk::Enter(__func__)) return injected;
// and runs its body through Guarded, so that no exception (OpenCV's included) leaves the C ABI.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ax_base_type.h"
#include "common/log_throttle.h"

namespace mediasdk {

// Records the call and answers the failure injected for it, 0 when none. Thread-safe.
AX_S32 Enter(const char* function);

// One line on standard error: "mediasdk: " and the message.
void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Runs `body` (answering a status); an escaping exception becomes AX_DEF_ERR(mod, UNKNOWN) or
// NOMEM for std::bad_alloc.
template <class F>
AX_S32 Guarded(AX_MOD_ID_E mod, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return AX_DEF_ERR(mod, AX_ERR_NOMEM);
  } catch (const std::exception& e) {
    Log("internal failure: %s", e.what());
    return AX_DEF_ERR(mod, AX_ERR_UNKNOWN);
  } catch (...) {
    return AX_DEF_ERR(mod, AX_ERR_UNKNOWN);
  }
}

inline constexpr AX_S32 Err(AX_MOD_ID_E mod, AX_ERR_CODE_E code) { return AX_DEF_ERR(mod, code); }

// A failure that repeats per frame is logged when it starts, then at most once a second with
// its count, and when it ends: a module keeps a common::LogThrottle and writes what it gives
// through LogLines, each line as Log does.
void LogLines(const std::vector<std::string>& lines);

// Counts every frame dropped anywhere (full inputs, FIFOs, empty pools); AX_TEST_FramesDropped.
void CountDrop();

// Marks an API call as waiting (for room or for output) while it lives; AX_TEST_GetWaitingCalls.
// Made under the lock the wait releases, so a test that sees the count knows the call waits.
class WaitingCall {
 public:
  WaitingCall();
  ~WaitingCall();
  WaitingCall(const WaitingCall&) = delete;
  WaitingCall& operator=(const WaitingCall&) = delete;
};

// AX_TEST_Reset runs the hooks from the highest order down: modules that hold frames (IVPS 50,
// later modules likewise) before the router (20) and the memory (10).
using ResetHook = std::function<void()>;
void AddResetHook(int order, ResetHook hook);
struct ResetHookRegistrar {
  ResetHookRegistrar(int order, ResetHook hook) { AddResetHook(order, hook); }
};

// Counters of live handles that modules report to AX_TEST_HandlesInUse.
using HandleCounter = uint32_t (*)();
void AddHandleCounter(HandleCounter counter);
struct HandleCounterRegistrar {
  explicit HandleCounterRegistrar(HandleCounter counter) { AddHandleCounter(counter); }
};

// The init flag of a module whose entry points need its Init first; AX_TEST_Reset clears it.
// Module objects are static: one per module, living for the process.
class ModuleState {
 public:
  ModuleState() {
    AddResetHook(kResetOrder, [this] { Set(false); });
  }
  bool Up() const { return up_.load(std::memory_order_acquire); }
  void Set(bool up) { up_.store(up, std::memory_order_release); }
  // The whole of a plain start-up or exit call: the call log and injection, then the flag.
  AX_S32 Switch(const char* function, bool up) {
    if (AX_S32 injected = Enter(function)) return injected;
    Set(up);
    return AX_SUCCESS;
  }

 private:
  static constexpr int kResetOrder = 40;
  std::atomic<bool> up_{false};
};

}  // namespace mediasdk
