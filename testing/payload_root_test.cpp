// The payload tree: device paths land in it while it lives, the value of PAYLOAD_ROOT from before
// (or its absence) comes back after, and a serial line linked in it carries bytes both ways.
#include "testing/payload_root.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/serial_port.h"
#include "common/settings.h"
#include "testing/wait.h"

namespace {

std::optional<std::string> Env(const char* name) {
  const char* v = getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(PayloadRoot, DevicePathsLieInTheTreeWhileItLivesAndTheValueBeforeComesBack) {
  const struct {
    const char* name;
    std::optional<std::string> before;
  } cases[] = {{"unset before", std::nullopt}, {"set before", "/elsewhere"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Setting before("PAYLOAD_ROOT", c.before);
    std::filesystem::path tree;
    {
      testkit::PayloadRoot root{"/dev", "/mnt/mmc"};
      tree = root.path();
      EXPECT_EQ(Env("PAYLOAD_ROOT"), root.dir());
      EXPECT_EQ(common::DevicePath("/mnt/mmc/a"), root.dir() + "/mnt/mmc/a");
      EXPECT_TRUE(std::filesystem::is_directory(root.path("/dev")));
      EXPECT_TRUE(std::filesystem::is_directory(root.path("/mnt/mmc")));
      root.write("/opt/bin/kvo/zone_set", "8\n");
      EXPECT_TRUE(root.exists("/opt/bin/kvo/zone_set"));
      EXPECT_EQ(root.read("/opt/bin/kvo/zone_set"), "8\n");
      EXPECT_EQ(root.read("/no/such/file"), "");
    }
    EXPECT_EQ(Env("PAYLOAD_ROOT"), c.before);
    EXPECT_EQ(common::GetSettings().root, c.before.value_or(""));
    EXPECT_FALSE(std::filesystem::exists(tree));
  }
}

// What arrives on `fd` (non-blocking) until `want` bytes are there or the deadline passes.
std::string ReadUpTo(int fd, size_t want) {
  std::string got;
  testkit::WaitFor([&] {
    char buf[16];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return got.size() >= want;
  });
  return got;
}

TEST(PayloadRoot, ASerialLineInTheTreeCarriesBytesBothWays) {
  testkit::PayloadRoot root;
  const int master = root.serialLine("/dev/ttyS7");
  ASSERT_GE(master, 0);
  ASSERT_EQ(fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK), 0);
  const int port = common::OpenSerialPort("/dev/ttyS7", 115200);
  ASSERT_GE(port, 0);
  ASSERT_EQ(write(master, "ab", 2), 2);
  EXPECT_EQ(ReadUpTo(port, 2), "ab");
  ASSERT_EQ(write(port, "cd", 2), 2);
  EXPECT_EQ(ReadUpTo(master, 2), "cd");
  close(port);
  close(master);
  EXPECT_EQ(root.serialLine("/dev/ttyS7"), -1);  // the link is there already
}

}  // namespace
