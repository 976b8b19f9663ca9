// Temporary folders for tests and benchmarks. Every folder of a program lies below one scratch
// root of its own ("<tmp>/testkit-<pid>-XXXXXX"), made by the first process that asks for a
// folder and removed with everything in it when that process exits. Processes started from it
// inherit the root through the environment (TESTKIT_SCRATCH_ROOT): a death test's re-run of the
// program, a child that ends with _exit or a signal. Their folders then lie below the same root,
// so the parent removes what they could not.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace testkit {

// The scratch root of this program, made on first use; empty when it could not be made.
// Thread-safe.
std::filesystem::path ScratchRoot();

// A fresh, empty folder below the scratch root, removed with its contents at scope end by the
// process that made it (a forked child that unwinds leaves its parent's folder alone).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  // path() / name, as a string.
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
  pid_t owner_;
};

// A TempDir that is the working directory for its life; the previous one comes back at the end.
// The working directory belongs to the whole process: use it where each test case runs as a
// process of its own (as ctest runs them), from one thread.
class WorkDir {
 public:
  explicit WorkDir(std::string_view prefix = "work");
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  bool ok() const { return dir_.ok(); }
  const std::filesystem::path& path() const { return dir_.path(); }
  // Where the program was before (the build folder under ctest).
  const std::filesystem::path& previous() const { return previous_; }

 private:
  std::filesystem::path previous_;
  TempDir dir_;
};

}  // namespace testkit
