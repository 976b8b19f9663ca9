// mountd itself against a flight controller written with node-mavlink (an independent MAVLink 2
// implementation): the serial line on a pseudo-terminal whose master the peer holds, the gimbal
// board stand-in on another, mountd in a network namespace of its own with the virtual clock.
// node-mavlink is installed from the npm registry into a folder of this test's own.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "mountd/testing/e2e_run.h"
#include "mountd/testing/fresh_root.h"
#include "testing/namespaces.h"

using namespace mountd::core;
using namespace mountd::testing;

namespace {

using namespace std::chrono_literals;
constexpr auto run_timeout = 120s;

const char* const net_setup = "ip link set lo up";

// node-mavlink in the build tree's folder, installed once; false when it cannot be had.
bool node_mavlink_ready() {
  const std::string dir = MAVLINK_PEER_DIR;
  if (std::filesystem::exists(dir + "/node_modules/node-mavlink/package.json")) return true;
  if (run_quietly({"npm", "--version"}, 30s) != 0) return false;
  std::filesystem::create_directories(dir);
  // A package of its own, so npm installs here and not into a package found above.
  if (!std::filesystem::exists(dir + "/package.json"))
    std::ofstream(dir + "/package.json") << R"({"name": "mavlink-peer", "private": true})"
                                         << "\n";
  const testkit::RunResult r =
      testkit::Run({"npm", "install", "--prefix", dir, "--no-audit", "--no-fund", "node-mavlink"}, 300s);
  std::ofstream(dir + "/npm-install.log") << r.out << r.err;
  return r.status == 0 && std::filesystem::exists(dir + "/node_modules/node-mavlink/package.json");
}

class MavlinkE2e : public SerialPeerTest {
 protected:
  void SetUp() override {
    write_payload_files(root_, {.kvo_config = R"({"Gimbalchn": 3})", .thermal = false});
    SerialPeerTest::SetUp();
  }

  // The peer stays (and mountd with it) until `end_file` exists.
  int run_peer(const std::string& end_file) {
    const std::string node_path = std::string(MAVLINK_PEER_DIR) + "/node_modules";
    return SerialPeerTest::run_peer(net_setup, "node", MAVLINK_PEER_SCRIPT, run_timeout,
                                    {{"NODE_PATH", node_path}, {"MAVLINK_PEER_END_FILE", end_file}});
  }
};

TEST_F(MavlinkE2e, AFlightControllerWrittenWithNodeMavlinkDrivesMountd) {
  if (!testkit::NamespacesPermitted()) GTEST_SKIP() << "network namespaces are not permitted here";
  if (!node_mavlink_ready()) GTEST_SKIP() << "node-mavlink cannot be installed here (npm registry out of reach)";
  output_reader board(GIMBAL_BOARD_PROGRAM, {"--link", root_.path("/dev/ttyS3"), "--verbose"});
  ASSERT_TRUE(board.started());
  ASSERT_TRUE(board.wait_for("listening on")) << board.text();

  // The board prints a line per frame: keep its pipe drained while the peer runs. Once the board
  // has the pitch target and mountd's log the clock from the peer's SYSTEM_TIME, the peer may end.
  const std::string pitch_line = "pitch{go_zero=0 work_mode=1 op_type=0 op_value=3000}";
  const std::string clock_line = "clock: virtual clock set to 1700000000";
  const std::string end_file = root_.path("/peer_may_end");
  std::atomic<bool> running{true};
  std::thread drain([&] {
    bool told = false;
    while (running) {
      board.wait_for("never printed", 1, 100ms);
      if (!told && board.text().find(pitch_line) != std::string::npos &&
          root_.read("/mountd_err.txt").find(clock_line) != std::string::npos) {
        std::ofstream(end_file) << "seen\n";
        told = true;
      }
    }
  });
  const int status = run_peer(end_file);
  running = false;
  drain.join();
  board.stop(SIGTERM);
  const std::string peer = read_file(peer_out_);
  const std::string out = root_.read("/mountd_out.txt");
  const std::string err = root_.read("/mountd_err.txt");
  ASSERT_EQ(status, 0) << peer << "\n--- mountd:\n" << out << err;
  EXPECT_NE(peer.find("done, 0 failed"), std::string::npos) << peer;

  // The interval requests as printed, and the clock: set at start and by the one good SYSTEM_TIME.
  EXPECT_NE(out.find("conf:286.000000 30000.000000"), std::string::npos) << out;
  EXPECT_EQ(count_of(err, "clock: virtual clock set to"), 2u) << err;
  EXPECT_NE(err.find(clock_line), std::string::npos) << err;
  // DO_MOUNT_CONTROL reached the gimbal frame: angle mode with the pitch target of 30 degrees.
  EXPECT_NE(board.text().find(pitch_line), std::string::npos)
      << board.text().substr(board.text().size() > 3000 ? board.text().size() - 3000 : 0);
}

}  // namespace
