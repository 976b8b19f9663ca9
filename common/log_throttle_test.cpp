/*
 * Feeds the throttle made-up time points, so periods pass without waiting, and compares the exact
 * lines each call returns. The second test shares one throttle between threads and accounts for
 * every failure reported.
 */
#include "common/log_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = common::LogThrottle::Clock;
using Lines = std::vector<std::string>;

TEST(LogThrottle, WritesTheFirstFailureThenOneCountedLinePerSecondAndTheRestWhenTheRunEnds) {
  common::LogThrottle log;
  const Clock::time_point t0{};
  EXPECT_EQ(log.Failed("no read", t0), Lines{"no read"});
  // The failure at 0 ms was written by itself, so these 999 are held; the one at 1000 ms makes the
  // count 1000.
  for (int ms = 1; ms < 1000; ++ms) ASSERT_EQ(log.Failed("no read", t0 + std::chrono::milliseconds(ms)), Lines{});
  EXPECT_EQ(log.Failed("no read", t0 + 1000ms), Lines{"no read (repeated 1000 times)"});
  // The line at 1000 ms started a new period, so this failure is held and is the 1 that the next
  // text flushes.
  EXPECT_EQ(log.Failed("no read", t0 + 1500ms), Lines{});
  // Another text ends the run: the held count is written, then the new failure.
  EXPECT_EQ(log.Failed("EOF", t0 + 1600ms), (Lines{"no read (repeated 1 times)", "EOF"}));
  EXPECT_EQ(log.Failed("EOF", t0 + 1700ms), Lines{});
  EXPECT_EQ(log.Passed(), Lines{"EOF (repeated 1 times)"});
  EXPECT_EQ(log.Passed(), Lines{});
  // A failure now and then is written every time.
  EXPECT_EQ(log.Failed("EOF", t0 + 1800ms), Lines{"EOF"});
  EXPECT_EQ(log.Passed(), Lines{});
  // Only 1 ms has passed, but Passed closed the run, so this counts as a first failure again.
  EXPECT_EQ(log.Failed("EOF", t0 + 1801ms), Lines{"EOF"});
}

TEST(LogThrottle, TakesItsPeriodAndDropsNoFailureWhenSeveralThreadsReport) {
  common::LogThrottle log(10s);
  const Clock::time_point t0{};
  constexpr int kThreads = 4, kEach = 500;
  std::vector<Lines> seen(kThreads);
  {
    // Each jthread joins in its destructor, so leaving this block waits for the workers before
    // seen is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          for (std::string& l : log.Failed("busy", t0 + 1ms)) seen[t].push_back(std::move(l));
        }
      });
    }
  }
  size_t firsts = 0;
  for (const Lines& ls : seen) {
    for (const std::string& l : ls) firsts += l == "busy";
  }
  EXPECT_EQ(firsts, 1u);
  // 4 threads with 500 failures each make 2000; one was written at once and 1999 are held, as the
  // fixed time never reaches the 10 s period.
  EXPECT_EQ(log.Passed(), Lines{"busy (repeated 1999 times)"});
}

}  // namespace
