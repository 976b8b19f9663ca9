// mountd itself driving the gimbal board stand-in: the program in its own network and time
// namespaces, its gimbal port a pseudo-terminal at $PAYLOAD_ROOT/dev/ttyS3.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>

#include "mountd/testing/e2e_run.h"
#include "mountd/testing/fresh_root.h"
#include "testing/namespaces.h"

using namespace mountd::core;
using namespace mountd::testing;

namespace {

using namespace std::chrono_literals;

double host_uptime() {
  double up = 0;
  std::ifstream("/proc/uptime") >> up;
  return up;
}

TEST(GimbalE2e, MountdDrivesTheBoardFromItsFirstCycle) {
  fresh_root root;
  write_payload_files(root, {.kvo_config = R"({"Gimbalchn": 3})", .thermal = false});
  root.mkdir("/dev");
  if (!testkit::NamespacesPermitted({.time = true}))
    GTEST_SKIP() << "network and time namespaces are not permitted here";

  output_reader board(GIMBAL_BOARD_PROGRAM, {"--link", root.path("/dev/ttyS3"), "--verbose"});
  ASSERT_TRUE(board.wait_for("listening on")) << board.text();

  // A start 20 s after boot: the first run, so every axis is centred once.
  long offset = std::lround(20 - host_uptime());
  std::string env = "PAYLOAD_ROOT=" + root.dir();
  output_reader mountd("/usr/bin/unshare", {"-rn", "--time", "--boottime", std::to_string(offset), "env", env,
                                            "PAYLOAD_CLOCK=virtual", MOUNTD_PROGRAM});
  ASSERT_TRUE(mountd.wait_for("gimbal usart init succeed!")) << mountd.text();
  ASSERT_TRUE(board.wait_for("frame ", 30)) << board.text();
  mountd.stop(SIGKILL);
  board.stop(SIGTERM);

  const std::string& t = board.text();
  size_t first = t.find("frame ");
  std::string line = t.substr(first, t.find('\n', first) - first);
  // Mode 0 at the first cycle: pitch rate, yaw follow, all axes asked to centre.
  EXPECT_NE(line.find("cmd{trig=0 value=4} aux{follow_sensitivity=24}"), std::string::npos) << line;
  EXPECT_NE(line.find("roll{go_zero=1 work_mode=1 op_type=0"), std::string::npos) << line;
  EXPECT_NE(line.find("pitch{go_zero=1 work_mode=1 op_type=1"), std::string::npos) << line;
  EXPECT_NE(line.find("yaw{go_zero=1 work_mode=0 op_type=1"), std::string::npos) << line;
  size_t summary = t.rfind("gimbal board:");
  ASSERT_NE(summary, std::string::npos) << t;
  EXPECT_NE(t.find(" 0 bad crc", summary), std::string::npos) << t.substr(summary);
  printf("%s", t.substr(summary).c_str());
}

}  // namespace
