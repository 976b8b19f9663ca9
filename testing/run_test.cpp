// Programs run with a time limit: both outputs captured, the exit status, the environment on
// top of ours, a time-out that kills, a program that cannot start, and descriptors beyond the
// standard three.
#include "testing/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "testing/payload_root.h"
#include "testing/wait.h"

namespace {

using namespace std::chrono_literals;

TEST(Run, CapturesBothOutputsAndTheExitStatus) {
  const testkit::RunResult r = testkit::Run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Run, GivesTheEnvironmentOnTopOfOursAndNoInput) {
  const testkit::Setting kept("TESTKIT_RUN_KEPT", "kept");
  const testkit::Setting replaced("TESTKIT_RUN_REPLACED", "old");
  const testkit::RunResult r =
      testkit::Run({"sh", "-c", "echo $TESTKIT_RUN_KEPT $TESTKIT_RUN_REPLACED $TESTKIT_RUN_NEW; cat"}, 60s,
                   {{"TESTKIT_RUN_REPLACED", "new"}, {"TESTKIT_RUN_NEW", "added"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kept new added\n");  // and cat read the end of /dev/null at once
}

TEST(Run, KillsAProgramPastItsTimeLimitAlsoWhenItClosedItsOutputs) {
  for (const char* script : {"sleep 30", "exec >&- 2>&-; sleep 30"}) {
    const auto start = std::chrono::steady_clock::now();
    const testkit::RunResult r = testkit::Run({"sh", "-c", script}, 300ms);
    EXPECT_TRUE(r.timedOut) << script;
    EXPECT_EQ(r.status, -1) << script;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << script;
  }
}

TEST(Run, AProgramThatCannotStartGivesMinusOneAndTheReason) {
  EXPECT_EQ(testkit::Run({}).status, -1);
  if (const char* emulator = testkit::Emulator()) {
    GTEST_SKIP() << "posix_spawn under " << emulator << " starts the child before its exec fails and reports no error";
  }
  const testkit::RunResult r = testkit::Run({"/nonexistent/program"});
  EXPECT_EQ(r.status, -1);
  EXPECT_FALSE(r.timedOut);
  EXPECT_NE(r.err.find("/nonexistent/program"), std::string::npos) << r.err;
}

TEST(Process, WaitsWithADeadlineAndKillsItsWholeGroup) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  testkit::Process p;
  // The shell's child holds the pipe open: it closes only when the whole group is gone.
  ASSERT_TRUE(p.Start({"sh", "-c", "sleep 30 & wait"}, {.out = fds[1], .ownProcessGroup = true}));
  close(fds[1]);
  EXPECT_TRUE(p.Running());
  EXPECT_FALSE(p.Wait(50ms).has_value());
  p.Kill();
  EXPECT_FALSE(p.Running());
  EXPECT_TRUE(WIFSIGNALED(p.status()) && WTERMSIG(p.status()) == SIGKILL);
  char c;
  EXPECT_EQ(read(fds[0], &c, 1), 0);  // every writer gone
  close(fds[0]);

  ASSERT_TRUE(p.Start({"sh", "-c", "exit 5"}));
  const std::optional<int> status = p.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(testkit::StatusText(*status), "exit status 5");
}

TEST(Process, GivesExtraDescriptorsFromThreeOnAlsoWhenTheyAreCloseOnExec) {
  int a[2], b[2];
  ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
  // Crosswise where the numbers allow: b's writer at 3 and a's at 4, given as a's then b's, so
  // that a moved straight to 3 would overwrite b before it moved.
  if (a[0] == 3 && a[1] == 4) {
    a[0] = fcntl(3, F_DUPFD_CLOEXEC, 10);
    ASSERT_EQ(dup3(b[1], 3, O_CLOEXEC), 3);
    close(b[1]);
    b[1] = 3;
  }
  testkit::Process p;
  ASSERT_TRUE(p.Start({"sh", "-c", "echo three >&3; echo four >&4"}, {.extra = {a[1], b[1]}}));
  close(a[1]);
  close(b[1]);
  const std::optional<int> status = p.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(testkit::StatusText(*status), "exit status 0");
  char three[16] = {}, four[16] = {};
  EXPECT_EQ(read(a[0], three, sizeof three), 6);
  EXPECT_STREQ(three, "three\n");
  EXPECT_EQ(read(b[0], four, sizeof four), 5);
  EXPECT_STREQ(four, "four\n");
  close(a[0]);
  close(b[0]);
}

}  // namespace
