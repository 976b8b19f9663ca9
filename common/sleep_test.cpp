#include "common/sleep.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>

namespace {

std::atomic<int> g_alarms{0};
void on_alarm(int) { ++g_alarms; }

TEST(Sleep, ASignalDoesNotCutTheSleepShort) {
  struct sigaction sa {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: nanosleep returns EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  itimerval every_10ms{{0, 10000}, {0, 10000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_10ms, nullptr), 0);
  const auto start = std::chrono::steady_clock::now();
  common::SleepMs(120);
  const auto slept = std::chrono::steady_clock::now() - start;
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_GE(slept, std::chrono::milliseconds(120));
  EXPECT_GT(g_alarms.load(), 0);
}

}  // namespace
