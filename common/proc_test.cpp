#include "common/proc.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>

#include "testing/wait.h"

extern char** environ;

namespace {

TEST(Uptime, WholeSecondsOfTheFirstNumber) {
  EXPECT_EQ(common::ParseUptimeSeconds("1418.73 3249.68\n"), 1418);
  EXPECT_EQ(common::ParseUptimeSeconds("30.99 1.00"), 30);
  EXPECT_EQ(common::ParseUptimeSeconds("7"), 7);
  EXPECT_EQ(common::ParseUptimeSeconds(""), -1);
  EXPECT_EQ(common::ParseUptimeSeconds("up 5"), -1);
  // Up to what a long holds, whatever its width; past it, no wrapped value.
  EXPECT_EQ(common::ParseUptimeSeconds(std::to_string(LONG_MAX) + ".00 1.00"), LONG_MAX);
  EXPECT_EQ(common::ParseUptimeSeconds(std::to_string(LONG_MAX / 10) + "8.00"), -1);
  EXPECT_EQ(common::ParseUptimeSeconds("99999999999999999999999.00 1.00"), -1);
  EXPECT_GE(common::UptimeSeconds(), 0);
}

TEST(LoadAverage, ThreeValuesSeparatedByCommas) {
  std::string text = common::LoadAverageText();
  ASSERT_FALSE(text.empty());
  size_t first = text.find(", ");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(", ", first + 2), std::string::npos) << text;
}

TEST(ProcessList, FindsAProcessByItsCommandLine) {
  const char* marker = "4571.25";  // an argument no other process has
  EXPECT_FALSE(common::IsProcessRunning(marker));
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>(marker), nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  EXPECT_TRUE(testkit::WaitFor([&] { return common::IsProcessRunning(marker); }, std::chrono::seconds(60),
                               std::chrono::milliseconds(20)));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(common::IsProcessRunning(marker));
  EXPECT_FALSE(common::IsProcessRunning(""));
}

// The child restarts itself in place with saved arguments that make this test program list its
// tests and end: what comes out shows that /proc/self/exe ran again with those arguments.
TEST(RestartInPlace, RunsTheOwnProgramAgainWithTheSavedArguments) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    common::SaveArguments({"proc_test", "--gtest_list_tests", "--gtest_filter=RestartInPlace.*"});
    common::RestartInPlace();
    _exit(99);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(out.find("RunsTheOwnProgramAgainWithTheSavedArguments"), std::string::npos) << out;
}

}  // namespace
