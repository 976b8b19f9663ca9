#include "common/device_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/settings.h"
#include "testing/temp_dir.h"

namespace {

class DeviceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path().string();
    std::filesystem::create_directories(root_ + "/tmp");
    setenv("PAYLOAD_ROOT", root_.c_str(), 1);
    common::ReloadSettings();
  }
  void TearDown() override {
    unsetenv("PAYLOAD_ROOT");
    common::ReloadSettings();
  }
  testkit::TempDir dir_;
  std::string root_;
};

TEST_F(DeviceFile, WritesAnewReadsAndAppendsUnderTheRoot) {
  EXPECT_EQ(common::ReadDeviceFile("/tmp/a"), std::nullopt);
  EXPECT_FALSE(common::DeviceFileExists("/tmp/a"));
  EXPECT_EQ(common::WriteDeviceFile("/tmp/a", "first, longer"), 0);
  EXPECT_EQ(common::WriteDeviceFile("/tmp/a", "second"), 0);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/tmp/a"));
  EXPECT_EQ(common::ReadDeviceFile("/tmp/a"), "second");
  EXPECT_EQ(common::ReadDeviceFile("/tmp/a", 3), "sec");
  EXPECT_EQ(common::AppendDeviceLog("/tmp/a", " more"), 0);
  EXPECT_EQ(common::ReadDeviceFile("/tmp/a"), "second more");
  EXPECT_EQ(common::WriteDeviceFile("/no/such/dir/file", "x"), ENOENT);
}

TEST_F(DeviceFile, LogsAreCloseOnExecAndNeverFollowALink) {
  int fd = common::OpenAppendLog("/tmp/log");
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);

  std::string victim = root_ + "/victim";
  ASSERT_EQ(common::WriteDeviceFile("/victim", "keep"), 0);
  std::filesystem::create_symlink(victim, root_ + "/tmp/planted");
  EXPECT_LT(common::OpenAppendLog("/tmp/planted"), 0);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(common::AppendDeviceLog("/tmp/planted", "x"), ELOOP);
  EXPECT_EQ(common::ReadDeviceFile("/victim"), "keep");
}

TEST_F(DeviceFile, FreeSpaceAndTheCardStandIn) {
  std::optional<double> gib = common::FreeSpaceGiB("/tmp");
  ASSERT_TRUE(gib.has_value());
  EXPECT_GT(*gib, 0);
  EXPECT_EQ(common::FreeSpaceGiB("/no/such/mount"), std::nullopt);
  EXPECT_FALSE(common::IsDeviceMounted("/dev/mmcblk1p1"));
  ASSERT_EQ(common::WriteDeviceFile("/tmp/mmcblk1p1", ""), 0);
  EXPECT_TRUE(common::IsDeviceMounted("/tmp/mmcblk1p1"));
}

TEST(DeviceMounted, WithoutARootTheKernelMountTableDecides) {
  unsetenv("PAYLOAD_ROOT");
  common::ReloadSettings();
  EXPECT_FALSE(common::IsDeviceMounted("/dev/no-such-device-here"));
}

}  // namespace
