#include "common/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <set>
#include <sstream>
#include <string>

#include "testing/wait.h"

extern char** environ;

namespace {

// What a child wrote to the read end `fd` until it closed it (closed here then), and the child's
// wait status once it has ended.
std::string ReadToEndAndReap(int fd, pid_t pid, int& status) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  waitpid(pid, &status, 0);
  return out;
}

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
  int status = 0;
  const std::string out = ReadToEndAndReap(fds[0], pid, status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(out.find("RunsTheOwnProgramAgainWithTheSavedArguments"), std::string::npos) << out;
}

// Run by the restarted child of the next test only: lists the descriptors it started with.
TEST(RestartInPlace, ListsTheDescriptorsOfTheNewRun) {
  if (!getenv("PROC_TEST_LIST_DESCRIPTORS")) GTEST_SKIP() << "a helper of the test below";
  DIR* d = opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  std::string list;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d)) list += std::string(e->d_name) + " ";
  closedir(d);
  printf("descriptors: %s\n", list.c_str());
}

// Descriptors opened without close-on-exec, as libraries open theirs (a socket pair, a file),
// do not reach the new run.
TEST(RestartInPlace, LeavesTheNewRunOnlyTheStandardDescriptors) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || open("/dev/null", O_RDONLY) < 0) _exit(98);
    setenv("PROC_TEST_LIST_DESCRIPTORS", "1", 1);
    common::SaveArguments({"proc_test", "--gtest_filter=RestartInPlace.ListsTheDescriptorsOfTheNewRun"});
    common::RestartInPlace();
    _exit(99);
  }
  close(out[1]);
  int status = 0;
  const std::string text = ReadToEndAndReap(out[0], pid, status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  const size_t at = text.find("descriptors: ");
  ASSERT_NE(at, std::string::npos) << text;
  std::istringstream list(text.substr(at + 13, text.find('\n', at) - at - 13));
  std::set<int> open;
  for (int fd; list >> fd;) open.insert(fd);
  EXPECT_EQ(open, (std::set<int>{0, 1, 2})) << text;
}

}  // namespace
