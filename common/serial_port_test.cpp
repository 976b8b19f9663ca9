/*
 * Runs the port opener against a pseudo-terminal, so no serial hardware is needed. The fixture
 * holds the master end, while the code under test opens the linked end through the payload root.
 * One test checks the line settings and passes bytes both ways; the other checks errno after
 * failed opens.
 */
#include "common/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "testing/payload_root.h"

namespace {

// A pseudo-terminal linked at $PAYLOAD_ROOT/dev/ttyS9.
class pty_root : public testing::Test {
 protected:
  void SetUp() override {
    master_ = root_.serialLine("/dev/ttyS9");
    ASSERT_GE(master_, 0);
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp failed, so there may be nothing to close.
    if (master_ >= 0) close(master_);
  }
  testkit::PayloadRoot root_;
  int master_ = -1;
};

TEST_F(pty_root, APortOpensRawAndNonBlockingUnderThePayloadRoot) {
  int fd = common::OpenSerialPort("/dev/ttyS9", 115200);
  ASSERT_GE(fd, 0) << strerror(errno);
  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), B115200);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  char buf[8];
  EXPECT_LE(read(fd, buf, sizeof buf), 0);  // nothing there: returns at once (0 or EAGAIN)

  // Bytes pass untouched both ways (no line discipline in between).
  const unsigned char frame[] = {0xA9, 0x5B, 0x0D, 0x0A, 0x03, 0x00};
  // The frame holds CR, LF and Ctrl-C (0x0D, 0x0A, 0x03), which a line in cooked mode would
  // translate or turn into a signal.
  ASSERT_EQ(write(master_, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  unsigned char got[16];
  ASSERT_EQ(read(fd, got, sizeof got), static_cast<ssize_t>(sizeof frame));
  EXPECT_EQ(memcmp(got, frame, sizeof frame), 0);
  ASSERT_EQ(write(fd, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
  pollfd m{master_, POLLIN, 0};
  ASSERT_EQ(poll(&m, 1, 5000), 1);
  // Output processing left on could send LF as CR LF, making seven bytes of these six.
  ASSERT_EQ(read(master_, got, sizeof got), static_cast<ssize_t>(sizeof frame));
  EXPECT_EQ(memcmp(got, frame, sizeof frame), 0);
  close(fd);
}

TEST_F(pty_root, MissingPortsAndUnknownRatesFail) {
  EXPECT_EQ(common::OpenSerialPort("/dev/ttyS1", 115200), -1);
  EXPECT_EQ(errno, ENOENT);
  // This port exists, so the failure comes from the rate alone.
  EXPECT_EQ(common::OpenSerialPort("/dev/ttyS9", 12345), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
