#include "testing/temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <system_error>

namespace testkit {
namespace {

constexpr const char* kRootVariable = "TESTKIT_SCRATCH_ROOT";

// The root and who removes it: the process that made it, at exit. A child that inherited the
// variable (a re-run of the program, a forked child ending through exit) only uses it.
class Root {
 public:
  Root() {
    std::error_code ec;
    if (const char* inherited = getenv(kRootVariable);
        inherited != nullptr && *inherited != '\0' && std::filesystem::is_directory(inherited, ec)) {
      path_ = inherited;
      return;
    }
    std::string pattern =
        (std::filesystem::temp_directory_path(ec) / ("testkit-" + std::to_string(getpid()) + "-XXXXXX")).string();
    if (ec || mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    owner_ = getpid();
    // Made before the test starts its children, so they all see it.
    setenv(kRootVariable, pattern.c_str(), 1);
  }
  ~Root() {
    if (owner_ != getpid()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  pid_t owner_ = -1;
};

Root& TheRoot() {
  static Root root;  // thread-safe start; removed at exit
  return root;
}

// Made as the program loads, before any test can start a child: a child then always finds its
// parent's root and never makes one that its _exit would leave behind.
[[maybe_unused]] const bool kRootAtLoad = !TheRoot().path().empty();

}  // namespace

std::filesystem::path ScratchRoot() { return TheRoot().path(); }

TempDir::TempDir(std::string_view prefix) : owner_(getpid()) {
  const std::filesystem::path root = ScratchRoot();
  if (root.empty()) return;
  std::string pattern = (root / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty() || owner_ != getpid()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

WorkDir::WorkDir(std::string_view prefix) : previous_(std::filesystem::current_path()), dir_(prefix) {
  std::error_code ignored;
  if (dir_.ok()) std::filesystem::current_path(dir_.path(), ignored);
}

WorkDir::~WorkDir() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

}  // namespace testkit
