#include "common/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(Child, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
  common::Child child;
  int fd = -1;
  ASSERT_EQ(child.Spawn("/bin/echo", {"a b", "$(id)", "; false", "*"}, fd), 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(ReadAll(fd), "a b $(id) ; false *\n");
  close(fd);
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(child.Ended());
  EXPECT_EQ(common::WaitStatusText(status), "exit status 0");
}

// A descriptor the parent opened without close-on-exec (a library's, say) and the parent's
// standard input both stay out of the child.
TEST(Child, TheChildReadsDevNullAndHoldsOnlyItsStandardDescriptors) {
  int leak[2];
  ASSERT_EQ(pipe(leak), 0);  // no O_CLOEXEC on purpose
  int oldStdin = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(leak[0], STDIN_FILENO), STDIN_FILENO);
  common::Child child;
  int fd = -1;
  const int rc =
      child.Spawn("/bin/sh", {"-c", "readlink /proc/self/fd/0; ls /proc/self/fd | sort -n | tr '\\n' ' '"}, fd);
  dup2(oldStdin, STDIN_FILENO);
  close(oldStdin);
  ASSERT_EQ(rc, 0);
  const std::string out = ReadAll(fd);
  close(fd);
  child.Wait();
  close(leak[0]);
  close(leak[1]);
  // 0, 1, 2 and the descriptor ls reads /proc/self/fd through.
  EXPECT_EQ(out, "/dev/null\n0 1 2 3 ");
}

TEST(Child, TheEndOfTheChildIsTheEndOfItsOutput) {
  common::Child child;
  int fd = -1;
  ASSERT_EQ(child.Spawn("/bin/sleep", {"30"}, fd), 0);
  EXPECT_FALSE(child.Ended());
  EXPECT_EQ(child.Spawn("/bin/true", {}, fd), EBUSY);  // one child per record at a time
  child.Signal(SIGKILL);
  EXPECT_EQ(ReadAll(fd), "");  // end of file: no other process holds the write end
  close(fd);
  const int status = child.Wait();
  EXPECT_EQ(common::WaitStatusText(status), "killed by signal 9");
  child.Signal(SIGKILL);  // ended: nothing is sent
  EXPECT_EQ(child.Wait(), -1);

  ASSERT_EQ(child.Spawn("/bin/sh", {"-c", "exit 3"}, fd), 0);  // the record starts again
  close(fd);
  EXPECT_EQ(common::WaitStatusText(child.Wait()), "exit status 3");
}

// With the parent's output there is no pipe to drain: the wait ends with the child, while a
// program it left in the background (holding that output) still runs.
TEST(Child, WithTheParentsOutputTheWaitEndsWithTheChildAlone) {
  const testkit::TempDir scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string pidFile = scratch.path().string() + "/pid";
  common::Child child;
  ASSERT_EQ(child.Spawn("/bin/sh", {"-c", "sleep 30 & echo $! > \"$0\"; exit 3", pidFile}), 0);
  EXPECT_EQ(common::WaitStatusText(child.Wait()), "exit status 3");
  const int f = open(pidFile.c_str(), O_RDONLY);
  ASSERT_GE(f, 0);
  const pid_t background = static_cast<pid_t>(std::atol(ReadAll(f).c_str()));
  close(f);
  ASSERT_GT(background, 0);
  EXPECT_EQ(kill(background, 0), 0);
  kill(background, SIGKILL);
}

TEST(Child, MissingOrUnusableProgramsAreRefused) {
  const testkit::TempDir scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string dir = scratch.path().string();
  const std::string plain = dir + "/plain";
  const int f = open(plain.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(f, 0);
  close(f);

  EXPECT_EQ(common::LookUpProgram(std::string(dir) + "/missing"), ENOENT);
  EXPECT_EQ(common::LookUpProgram(dir), EISDIR);
  EXPECT_EQ(common::LookUpProgram("/dev/null"), EACCES);
  EXPECT_EQ(common::LookUpProgram(plain), EACCES);  // no execute bit, also for root
  EXPECT_EQ(common::LookUpProgram("/bin/sh"), 0);

  if (const char* emulator = testkit::Emulator()) {
    GTEST_SKIP() << "posix_spawn under " << emulator << " starts the child before its exec fails and reports no error";
  }
  common::Child child;
  int fd = -1;
  EXPECT_EQ(child.Spawn(std::string(dir) + "/missing", {}, fd), ENOENT);
  EXPECT_TRUE(child.Ended());
}

}  // namespace
