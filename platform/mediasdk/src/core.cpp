/*
 * Keeps the state that the modules' entry points share: a bounded log of call names, queues of
 * statuses to inject, counters of dropped frames and waiting calls, and the registered hooks.
 * Enter writes the log and takes from the queues under one mutex, and the AX_TEST functions read,
 * fill and clear the same data. The hooks have a mutex of their own, and their lists are copied
 * out of it before anything in them runs.
 */
#include "core.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ax_test.h"

namespace mediasdk {
namespace {

constexpr size_t kCallLogEntries = 65536;

struct Calls {
  std::mutex mu;
  std::deque<const char*> log;  // function names: __func__ strings, never freed
  // Statuses still to answer, oldest first. An entry is erased with its last status, so a queue
  // found here has at least one and Enter takes front() unchecked.
  std::map<std::string, std::deque<AX_S32>, std::less<>> injected;
};

Calls& TheCalls() {
  static Calls* calls = new Calls;  // lives for the process; entry points may run at exit
  return *calls;
}

struct Hooks {
  std::mutex mu;
  std::vector<std::pair<int, ResetHook>> reset;
  std::vector<HandleCounter> counters;
};

Hooks& TheHooks() {
  // Built on first use: registrars in other source files call in during static initialisation,
  // whose order between files is not fixed.
  static Hooks* hooks = new Hooks;
  return *hooks;
}

std::atomic<uint64_t> dropped{0};
std::atomic<uint32_t> waiting{0};

#if defined(PAYLOAD_THREAD_SANITIZER)
// OpenCV's worker pool is not instrumented, so ThreadSanitizer cannot see its synchronisation:
// sanitizer builds run OpenCV serially and every race reported is one of ours.
const bool openCvSerial = [] {
  cv::setNumThreads(0);
  return true;
}();
#endif

}  // namespace

AX_S32 Enter(const char* function) {
  Calls& c = TheCalls();
  std::lock_guard lock(c.mu);
  if (c.log.size() >= kCallLogEntries) c.log.pop_front();
  c.log.push_back(function);
  if (c.injected.empty()) return 0;
  auto it = c.injected.find(std::string_view(function));
  if (it == c.injected.end()) return 0;
  AX_S32 code = it->second.front();
  it->second.pop_front();
  if (it->second.empty()) c.injected.erase(it);
  return code;
}

void Log(const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  std::string line = std::string("mediasdk: ") + text + "\n";
  fwrite(line.data(), 1, line.size(), stderr);
}

void LogLines(const std::vector<std::string>& lines) {
  // The line goes in as an argument, so a percent sign in it is not read as a format.
  for (const std::string& line : lines) Log("%s", line.c_str());
}

void CountDrop() { dropped.fetch_add(1, std::memory_order_relaxed); }

WaitingCall::WaitingCall() { waiting.fetch_add(1); }
WaitingCall::~WaitingCall() { waiting.fetch_sub(1); }

void AddResetHook(int order, ResetHook hook) {
  Hooks& h = TheHooks();
  std::lock_guard lock(h.mu);
  h.reset.emplace_back(order, hook);
}

void AddHandleCounter(HandleCounter counter) {
  Hooks& h = TheHooks();
  std::lock_guard lock(h.mu);
  h.counters.push_back(counter);
}

}  // namespace mediasdk

using namespace mediasdk;

extern "C" {

AX_S32 AX_TEST_InjectFailure(const AX_CHAR* pFunction, AX_U32 u32Code) {
  if (pFunction == nullptr || u32Code == 0) return AX_DEF_ERR(AX_ID_SYS, AX_ERR_ILLEGAL_PARAM);
  Calls& c = TheCalls();
  std::lock_guard lock(c.mu);
  // Repeated calls queue up: injecting 5 and then 7 makes the next two calls answer 5 and 7, and
  // the third runs normally.
  c.injected[pFunction].push_back(static_cast<AX_S32>(u32Code));
  return AX_SUCCESS;
}

AX_VOID AX_TEST_ClearFailures(AX_VOID) {
  Calls& c = TheCalls();
  std::lock_guard lock(c.mu);
  c.injected.clear();
}

AX_U32 AX_TEST_GetCallCount(AX_VOID) {
  Calls& c = TheCalls();
  std::lock_guard lock(c.mu);
  return static_cast<AX_U32>(c.log.size());
}

const AX_CHAR* AX_TEST_GetCall(AX_U32 u32Index) {
  Calls& c = TheCalls();
  std::lock_guard lock(c.mu);
  return u32Index < c.log.size() ? c.log[u32Index] : nullptr;
}

AX_VOID AX_TEST_ClearCallLog(AX_VOID) {
  Calls& c = TheCalls();
  std::lock_guard lock(c.mu);
  c.log.clear();
}

AX_U32 AX_TEST_HandlesInUse(AX_VOID) {
  std::vector<HandleCounter> counters;
  {
    Hooks& h = TheHooks();
    std::lock_guard lock(h.mu);
    counters = h.counters;
  }
  AX_U32 n = 0;
  // Run without the hooks' mutex, so a counter may take its module's lock.
  for (HandleCounter count : counters) n += count();
  return n;
}

AX_U64 AX_TEST_FramesDropped(AX_VOID) { return dropped.load(std::memory_order_relaxed); }

AX_U32 AX_TEST_GetWaitingCalls(AX_VOID) { return waiting.load(); }

AX_VOID AX_TEST_Reset(AX_VOID) {
  std::vector<std::pair<int, ResetHook>> hooks;
  {
    Hooks& h = TheHooks();
    std::lock_guard lock(h.mu);
    hooks = h.reset;
  }
  // Stable, so hooks of equal order run as registered; 51 goes before 40, and 40 before 10.
  std::stable_sort(hooks.begin(), hooks.end(), [](auto& a, auto& b) { return a.first > b.first; });
  for (auto& [order, hook] : hooks) hook();
  // Cleared after the hooks, so nothing they add outlives the reset. The waiting count stays, as
  // live calls subtract themselves.
  dropped.store(0);
  AX_TEST_ClearFailures();
  AX_TEST_ClearCallLog();
}

}  // extern "C"
