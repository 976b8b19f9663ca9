// Temporary folders: made below the program's scratch root, removed at scope end, and removed
// with the root by the process that made it, also when a child that made folders there ended
// without running a destructor.
#include "testing/temp_dir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/run.h"

namespace {

namespace fs = std::filesystem;

// This program in a role its tests give it through TESTKIT_TEST_ROLE, played before any test runs.
testkit::RunResult RunAs(const std::string& role, testkit::Environment env = {}) {
  env.emplace_back("TESTKIT_TEST_ROLE", role);
  return testkit::Run({TESTKIT_TEST_PROGRAM}, std::chrono::seconds(60), env);
}

// The value after "<key>=" in the output of a helper.
std::string Value(const std::string& out, const std::string& key) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// A child that makes a folder and ends without running a destructor; and a program of its own
// root that starts such a child, says where the folder is, and then ends normally.
[[maybe_unused]] const bool kPlayedARole = [] {
  const char* role = getenv("TESTKIT_TEST_ROLE");
  if (role == nullptr) return false;
  if (std::string(role) == "unclean child") {
    testkit::TempDir dir("unclean");
    std::printf("left=%s\n", dir.path().c_str());
    std::fflush(stdout);
    _exit(dir.ok() ? 0 : 1);
  }
  std::printf("root=%s\n", testkit::ScratchRoot().c_str());
  const testkit::RunResult child = RunAs("unclean child");
  const std::string left = Value(child.out, "left");
  std::printf("left=%s\nleft_exists=%d\n", left.c_str(), !left.empty() && fs::is_directory(left) ? 1 : 0);
  std::exit(child.status);
}();

TEST(TempDir, IsAFreshFolderBelowTheRootRemovedAtScopeEnd) {
  fs::path kept;
  {
    testkit::TempDir dir("unit");
    ASSERT_TRUE(dir.ok());
    kept = dir.path();
    EXPECT_EQ(kept.parent_path(), testkit::ScratchRoot());
    EXPECT_EQ(kept.filename().string().rfind("unit-", 0), 0u) << kept;
    EXPECT_TRUE(fs::is_empty(kept));
    std::ofstream(dir.file("a")) << "x";
    fs::create_directories(kept / "b" / "c");
    testkit::TempDir other("unit");
    EXPECT_NE(other.path(), kept);
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::is_directory(testkit::ScratchRoot()));
  EXPECT_EQ(testkit::ScratchRoot().filename().string().rfind("testkit-" + std::to_string(getpid()) + "-", 0), 0u);
}

TEST(TempDir, AForkedChildThatUnwindsLeavesItsParentsFolder) {
  testkit::TempDir dir;
  const fs::path path = dir.path();
  const pid_t child = fork();
  if (child == 0) {
    dir.~TempDir();  // what unwinding does to the child's copy of the record
    _exit(fs::exists(path) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::is_directory(dir.path()));
}

TEST(WorkDir, IsTheWorkingDirectoryForItsLife) {
  const fs::path before = fs::current_path();
  fs::path path;
  {
    testkit::WorkDir work;
    ASSERT_TRUE(work.ok());
    path = work.path();
    EXPECT_EQ(fs::current_path(), path);
    EXPECT_EQ(work.previous(), before);
    std::ofstream("here") << "x";
    EXPECT_TRUE(fs::exists(path / "here"));
  }
  EXPECT_EQ(fs::current_path(), before);
  EXPECT_FALSE(fs::exists(path));
}

TEST(ScratchRoot, ChildFoldersLeftByAnEndWithoutDestructorsGoWithTheParentsRoot) {
  // A program of its own root (none inherited) that starts a child ending with _exit.
  const testkit::RunResult parent = RunAs("parent of an unclean child", {{"TESTKIT_SCRATCH_ROOT", ""}});
  ASSERT_EQ(parent.status, 0) << parent.out << parent.err;
  const fs::path root = Value(parent.out, "root"), left = Value(parent.out, "left");
  ASSERT_FALSE(root.empty()) << parent.out;
  EXPECT_NE(root, testkit::ScratchRoot());
  EXPECT_EQ(left.parent_path(), root);
  EXPECT_EQ(Value(parent.out, "left_exists"), "1");  // still there while the parent ran
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(root));
}

TEST(ScratchRoot, ADeathTestRerunOfTheProgramUsesTheParentsRoot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testkit::TempDir dir("death");
        std::fprintf(stderr, "in=%d\n", dir.path().parent_path() == testkit::ScratchRoot() ? 1 : 0);
        std::exit(dir.ok() ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "in=1");
  int left = 0;
  for (const auto& entry : fs::directory_iterator(testkit::ScratchRoot())) {
    left += entry.path().filename().string().rfind("death-", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(left, 1);  // the child's, removed with the root at this program's exit
}

}  // namespace
