#include "testing/proc_counts.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A task that holds a pipe until it is let go, then closes it and ends: the counts come back
// after the event, not at it.
TEST(ProcessCounts, TheWaitEndsOnceATaskAndItsDescriptorsAreGone) {
  // ThreadSanitizer's runtime starts a task of its own with the first thread: one first.
  std::thread([] {}).join();
  const testkit::ProcessCounts before = testkit::CountsOf();
  ASSERT_NE(before.fds, testkit::kAnyCount);
  std::promise<void> go;
  std::promise<void> opened;
  std::thread holder([&] {
    int p[2];
    if (pipe(p) != 0) return;
    opened.set_value();
    go.get_future().wait();
    close(p[0]);
    close(p[1]);
  });
  opened.get_future().wait();
  const testkit::ProcessCounts during = testkit::CountsOf();
  EXPECT_GE(during.fds, before.fds + 2);
  EXPECT_GE(during.tasks, before.tasks + 1);
  go.set_value();
  // A task that has ended leaves the list before it is joined.
  testkit::ProcessCounts last;
  EXPECT_TRUE(testkit::WaitForCountsBackTo(0, before, &last)) << last.fds << " " << last.tasks;
  EXPECT_LE(last.fds, before.fds);
  EXPECT_LE(last.tasks, before.tasks);
  holder.join();
}

TEST(ProcessCounts, ACountNotLookedAtNeverHoldsTheWaitAndAProcessGoneNeverMeetsIt) {
  const testkit::ProcessCounts now = testkit::CountsOf();
  EXPECT_TRUE(testkit::WaitForCountsBackTo(0, {now.fds + 8, testkit::kAnyCount}));
  EXPECT_TRUE(testkit::WaitForCountsBackTo(0, {testkit::kAnyCount, now.tasks + 8}));
  EXPECT_FALSE(testkit::WaitForCountsBackTo(0, {0, testkit::kAnyCount}, nullptr, 100ms));

  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  testkit::ProcessCounts last;
  EXPECT_FALSE(testkit::WaitForCountsBackTo(child, {testkit::kAnyCount, testkit::kAnyCount}, &last, 100ms));
  EXPECT_EQ(last.fds, testkit::kAnyCount);
}

}  // namespace
