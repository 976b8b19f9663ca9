/*
 * Exercises the device file functions on real files in a temporary tree. Device paths such as
 * "/tmp/a" go to the functions, while the tests reach the same file through root_ to plant links
 * and FIFOs or inspect modes. Refusal tests also read a victim file afterwards, to show that
 * nothing was written through a link.
 */
#include "common/device_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/payload_root.h"

namespace {

class DeviceFile : public ::testing::Test {
 protected:
  // Must stay above root_, which is initialised from it; members are built in declaration order.
  testkit::PayloadRoot tree_{"/tmp"};
  const std::string root_ = tree_.dir();
};

TEST_F(DeviceFile, WritesAnewReadsAndAppendsUnderTheRoot) {
  EXPECT_EQ(common::ReadDeviceFile("/tmp/a"), std::nullopt);
  EXPECT_FALSE(common::DeviceFileExists("/tmp/a"));
  EXPECT_EQ(common::WriteDeviceFile("/tmp/a", "first, longer"), 0);
  // The shorter second text proves the truncation: without it the file would read "second longer".
  EXPECT_EQ(common::WriteDeviceFile("/tmp/a", "second"), 0);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/tmp/a"));
  EXPECT_EQ(common::ReadDeviceFile("/tmp/a"), "second");
  EXPECT_EQ(common::ReadDeviceFile("/tmp/a", 3), "sec");
  EXPECT_EQ(common::AppendDeviceLog("/tmp/a", " more"), 0);
  EXPECT_EQ(common::ReadDeviceFile("/tmp/a"), "second more");
  // O_CREAT makes the file but not its missing parent folders.
  EXPECT_EQ(common::WriteDeviceFile("/no/such/dir/file", "x"), ENOENT);
}

TEST_F(DeviceFile, FilesWrittenAnewAreNotWorldWritableEvenUnderAnOpenUmask) {
  // With a umask of 0 the file gets exactly the mode passed to open. The mask belongs to the whole
  // process, so it is put back before an assertion can leave the test.
  const mode_t old = umask(0);
  EXPECT_EQ(common::WriteDeviceFile("/tmp/zone_set", "8"), 0);
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/tmp/zone_set").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(DeviceFile, LogsAreCloseOnExecAndNeverFollowALink) {
  int fd = common::OpenAppendLog("/tmp/log");
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);

  std::string victim = root_ + "/victim";
  ASSERT_EQ(common::WriteDeviceFile("/victim", "keep"), 0);
  // The link's target is a writable regular file, so only the refusal to follow links can make the
  // append fail.
  std::filesystem::create_symlink(victim, root_ + "/tmp/planted");
  EXPECT_LT(common::OpenAppendLog("/tmp/planted"), 0);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(common::AppendDeviceLog("/tmp/planted", "x"), ELOOP);
  EXPECT_EQ(common::ReadDeviceFile("/victim"), "keep");
}

// A FIFO, a link or a folder planted where a log, configuration or card file is expected gives
// an error at once: nothing blocks, nothing behind a link is read or written.
TEST_F(DeviceFile, APlantedFifoLinkOrFolderIsRefusedWithoutBlocking) {
  ASSERT_EQ(common::WriteDeviceFile("/victim", "keep"), 0);
  ASSERT_EQ(mkfifo((root_ + "/tmp/fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(root_ + "/victim", root_ + "/tmp/link");
  std::filesystem::create_directories(root_ + "/tmp/dir");
  // The append errors come from open itself, before the file type is checked: ENXIO, ELOOP and
  // EISDIR. Opened for reading, the FIFO and the folder do open, and the regular-file check turns
  // them away.
  struct Case {
    const char* path;
    int appendError;  // a FIFO without a reader already fails its open for writing
  } cases[] = {{"/tmp/fifo", ENXIO}, {"/tmp/link", ELOOP}, {"/tmp/dir", EISDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(common::ReadDeviceFile(c.path), std::nullopt);
    EXPECT_NE(common::WriteDeviceFile(c.path, "x"), 0);
    EXPECT_EQ(common::AppendDeviceLog(c.path, "x"), c.appendError);
    EXPECT_LT(common::OpenRegularFile(root_ + c.path, O_RDONLY), 0);
  }
  EXPECT_EQ(common::ReadDeviceFile("/victim"), "keep");
  // What is refused is the kind of file, not the name: a regular file opens blocking.
  int fd = common::OpenRegularFile(root_ + "/victim", O_RDONLY);
  ASSERT_GE(fd, 0);
  // The flag used during the open must be gone, or later reads by the caller would run in
  // non-blocking mode.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);
}

TEST_F(DeviceFile, FreeSpaceAndTheCardStandIn) {
  std::optional<double> gib = common::FreeSpaceGiB("/tmp");
  ASSERT_TRUE(gib.has_value());
  EXPECT_GT(*gib, 0);
  EXPECT_EQ(common::FreeSpaceGiB("/no/such/mount"), std::nullopt);
  EXPECT_FALSE(common::IsDeviceMounted("/dev/mmcblk1p1"));
  // Empty data still creates the file, and its existence alone makes the device count as mounted
  // under a root.
  ASSERT_EQ(common::WriteDeviceFile("/tmp/mmcblk1p1", ""), 0);
  EXPECT_TRUE(common::IsDeviceMounted("/tmp/mmcblk1p1"));
}

TEST(DeviceMounted, WithoutARootTheKernelMountTableDecides) {
  // With no root set, the lookup goes to /proc/self/mounts instead of the tree.
  testkit::Setting noRoot("PAYLOAD_ROOT", std::nullopt);
  EXPECT_FALSE(common::IsDeviceMounted("/dev/no-such-device-here"));
}

}  // namespace
