#include "common/sleep.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>

namespace {

std::atomic<int> g_alarms{0};
void on_alarm(int) { ++g_alarms; }

// SIGALRM to on_alarm every 10 ms while it lives; the timer and the former handler come back
// however the test ends, so no later test gets alarms.
class AlarmEvery10Ms {
 public:
  AlarmEvery10Ms() {
    struct sigaction sa {};
    sa.sa_handler = on_alarm;  // no SA_RESTART: nanosleep returns EINTR
    handler_ = sigaction(SIGALRM, &sa, &old_) == 0;
    const itimerval every{{0, 10000}, {0, 10000}};
    timer_ = handler_ && setitimer(ITIMER_REAL, &every, nullptr) == 0;
  }
  ~AlarmEvery10Ms() {
    if (timer_) {
      const itimerval off{};
      setitimer(ITIMER_REAL, &off, nullptr);
    }
    if (handler_) sigaction(SIGALRM, &old_, nullptr);
  }
  AlarmEvery10Ms(const AlarmEvery10Ms&) = delete;
  AlarmEvery10Ms& operator=(const AlarmEvery10Ms&) = delete;

  bool ok() const { return timer_; }

 private:
  struct sigaction old_ {};
  bool handler_ = false;
  bool timer_ = false;
};

TEST(Sleep, ASignalDoesNotCutTheSleepShort) {
  std::chrono::steady_clock::duration slept{};
  {
    const AlarmEvery10Ms alarms;
    ASSERT_TRUE(alarms.ok());
    const auto start = std::chrono::steady_clock::now();
    common::SleepMs(120);
    slept = std::chrono::steady_clock::now() - start;
  }
  EXPECT_GE(slept, std::chrono::milliseconds(120));
  EXPECT_GT(g_alarms.load(), 0);
}

}  // namespace
