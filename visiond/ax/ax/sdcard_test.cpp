#include "visiond/ax/ax/sdcard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/payload_root.h"
#include "testing/run.h"
#include "testing/temp_dir.h"

namespace ax {
namespace {

namespace fs = std::filesystem;

// The byte count `df -B1 --output=avail <path>` prints, or -1.
long long DfAvail(const std::string& path) {
  const testkit::RunResult df = testkit::Run({"df", "-B1", "--output=avail", path});
  if (df.status != 0) return -1;
  const std::string& out = df.out;
  size_t nl = out.find('\n');  // header line, then the number
  if (nl == std::string::npos) return -1;
  return std::atoll(out.c_str() + nl + 1);
}

// A tmpfs mount point of this machine that we can measure, or "".
std::string FindTmpfs() {
  std::ifstream mounts("/proc/mounts");
  std::string dev, point, type, rest;
  std::string found;
  while (mounts >> dev >> point >> type && std::getline(mounts, rest)) {
    if (type != "tmpfs" || access(point.c_str(), R_OK) != 0) continue;
    if (point == "/dev/shm") return point;
    if (found.empty()) found = point;
  }
  return found;
}

class SdCardTest : public ::testing::Test {
 protected:
  testkit::Setting noRoot_{"PAYLOAD_ROOT", std::nullopt};  // the running system's own mounts
};

TEST_F(SdCardTest, FreeSpaceOfATmpfsMountIsWhatDfReports) {
  std::string point = FindTmpfs();
  if (point.empty()) GTEST_SKIP() << "no tmpfs mounted on this machine";
  // Other programs may write to the file system between the readings: retry until df reads
  // the same value before and after ours.
  long long before = 0, after = 0;
  uint64_t ours = 0;
  for (int attempt = 0; attempt < 10; attempt++) {
    before = DfAvail(point);
    Result<uint64_t> free = GetFreeSpace(point + "/");
    ASSERT_TRUE(free.ok()) << free.error().str();
    ours = free.value();
    after = DfAvail(point);
    ASSERT_GE(before, 0) << "df failed";
    if (before == after) break;
  }
  EXPECT_EQ(static_cast<long long>(ours), after) << point;
  EXPECT_EQ(static_cast<long long>(SdCard{point}.Size()), after);
}

TEST_F(SdCardTest, PlainFolderIsNotMounted) {
  testkit::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  std::string tmpl = tmp.path().string();
  Result<bool> mounted = isMounted(tmpl);
  ASSERT_TRUE(mounted.ok());
  EXPECT_FALSE(mounted.value());
  Result<uint64_t> free = GetFreeSpace(tmpl + "/");
  ASSERT_FALSE(free.ok());
  EXPECT_EQ(free.error().str(), "not mount");
  EXPECT_EQ(SdCard{tmpl}.Size(), 0u);

  EXPECT_TRUE(isMounted("/").value());
  EXPECT_TRUE(isMounted("/proc/").value());
  EXPECT_FALSE(isMounted("/proc/self").value());
}

TEST_F(SdCardTest, MountPointIsLookedUpUnderThePayloadRoot) {
  std::string point = FindTmpfs();
  if (point.empty()) GTEST_SKIP() << "no tmpfs mounted on this machine";
  // With the root at the mount's parent, the device path "/<last part>" is that mount.
  fs::path p(point);
  testkit::Setting root("PAYLOAD_ROOT", p.parent_path().string());
  EXPECT_TRUE(isMounted("/" + p.filename().string() + "/").value());
  EXPECT_TRUE(GetFreeSpace("/" + p.filename().string()).ok());
}

}  // namespace
}  // namespace ax
