// mountd itself, started as on the payload: in its own network namespace (eth0 at
// 192.168.144.108/24, default route via .1) and time namespace (a chosen uptime), with a private
// PAYLOAD_ROOT tree, the virtual clock and no right to set the machine's clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "mountd/testing/e2e_run.h"
#include "mountd/testing/fresh_root.h"
#include "testing/namespaces.h"
#include "testing/wait.h"

using namespace mountd::core;
using namespace mountd::testing;

namespace {

constexpr auto start_timeout = std::chrono::seconds(30);

double host_uptime() {
  double up = 0;
  std::ifstream("/proc/uptime") >> up;
  return up;
}

class MountdE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    write_payload_files(root_, {.kvo_config = R"({"Cameratype": 31, "Gimbalchn": 3, "PipOpchn": 2})",
                                .sources = R"([{"Src": "vin://imx415", "Track": {"Enable": true}}])",
                                .zone = "-5"});
  }

  // A program with its output into `dir`/stdout.txt and stderr.txt, in mountd's environment.
  std::unique_ptr<group_run> start(const std::vector<std::string>& argv, const std::string& dir) const {
    return std::make_unique<group_run>(
        argv, group_run::options{
                  .out_path = dir + "/stdout.txt", .err_path = dir + "/stderr.txt", .env = payload_env(root_.dir())});
  }

  // mountd in fresh network and time namespaces, with the system uptime near `uptime_s`.
  std::unique_ptr<group_run> start_in_namespaces(double uptime_s) const {
    long offset = std::lround(uptime_s - host_uptime());
    std::string script = net_setup + " && exec \"$0\"";
    return start({"unshare", "-rn", "--time", "--boottime", std::to_string(offset), "sh", "-c", script, MOUNTD_PROGRAM},
                 root_.dir());
  }

  // The uptime and flag of the one line of /tmp/first_start.log.
  std::pair<long, int> first_start() const {
    long up = -1;
    int flag = -1;
    sscanf(root_.read("/tmp/first_start.log").c_str(), "%ld %d", &up, &flag);
    return {up, flag};
  }

  fresh_root root_;
};

TEST_F(MountdE2e, StartsLearnsItsAddressAndSetsTheZoneOnTheVirtualClock) {
  if (!testkit::NamespacesPermitted({.veth = true, .time = true}))
    GTEST_SKIP() << "network and time namespaces are not permitted here";
  root_.mkdir("/mnt/mmc");
  // Well before the 30 s that still count as a first run, so a slow start on a busy machine still is one.
  auto m = start_in_namespaces(5);
  ASSERT_TRUE(m->wait_for_output("net_mask:", start_timeout)) << m->out() << m->err();
  const std::string out = m->out(), err = m->err();

  EXPECT_NE(out.find("stream:rtsp://192.168.144.108\n"), std::string::npos) << out;
  EXPECT_NE(out.find("gateway:192.168.144.1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("net_mask:24"), std::string::npos) << out;
  EXPECT_NE(out.find("config path:/opt/bin/kvo/ipc/imx415.json\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sensor item:1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("time_zone:-5\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    sub version: "), std::string::npos) << out;
  // The epoch minus five hours, asked of the virtual clock; the machine's clock is untouched.
  EXPECT_NE(err.find("virtual clock set to -18000 (1969-12-31 19:00:00)"), std::string::npos) << err;

  EXPECT_EQ(root_.read("/mnt/mmc/version.log").rfind("sub version: ", 0), 0u);
  EXPECT_NE(root_.read("/tmp/kvo.log").find("start at "), std::string::npos);
  auto [up, flag] = first_start();
  EXPECT_GE(up, 4);
  EXPECT_LE(up, 30);
  EXPECT_EQ(flag, 1);
  EXPECT_NE(out.find("first running:" + std::to_string(up) + " 1\n"), std::string::npos) << out;
}

TEST_F(MountdE2e, AStartLongAfterBootIsNotTheFirstRunAndTheVersionGoesToTmp) {
  if (!testkit::NamespacesPermitted({.veth = true, .time = true}))
    GTEST_SKIP() << "network and time namespaces are not permitted here";
  auto m = start_in_namespaces(31.6);  // no card folder in this tree
  ASSERT_TRUE(m->wait_for_output("net_mask:", start_timeout)) << m->out() << m->err();
  auto [up, flag] = first_start();
  EXPECT_GE(up, 31);
  EXPECT_LE(up, 120);  // near the uptime chosen, not the machine's
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(root_.read("/tmp/version.log").rfind("sub version: ", 0), 0u);
}

TEST_F(MountdE2e, WithTheLensConfiguredTheLensThreadTalksToTheLensAfterTheExecutorsPause) {
  if (!testkit::NamespacesPermitted({.veth = true, .time = true}))
    GTEST_SKIP() << "network and time namespaces are not permitted here";
  root_.write("/opt/bin/kvo/kvo_config.json", R"({"Opticalenable": 1, "Maxopticalstep": 1824, "Maxoptical": 10})");
  root_.mkdir("/sys/class/gpio/gpio75");
  root_.mkdir("/sys/class/pwm/pwmchip0/pwm0");
  root_.mkdir("/dev");
  root_.mkdir("/lens");
  const std::string lens_log = root_.dir() + "/lens/lens.log";
  auto lens = start({LENS_EMULATOR, "--link", root_.path("/dev/ttyS3"), "--log", lens_log}, root_.dir() + "/lens");
  ASSERT_TRUE(lens->wait_for_output("lens: pty ", start_timeout)) << lens->err();
  auto m = start_in_namespaces(20);
  ASSERT_TRUE(m->wait_for_output("net_mask:", start_timeout)) << m->out() << m->err();
  auto logged = [&](const char* line) { return read_file(lens_log).find(line) != std::string::npos; };
  testkit::WaitFor([&] { return logged("rx 81 01 04 AF") && logged("tx 90 50 00 00 00 00 FF"); }, start_timeout,
                   std::chrono::milliseconds(50));
  const std::string log = read_file(lens_log);
  EXPECT_NE(log.find("rx 81 01 04 01 03 FF\n"), std::string::npos) << log;  // day mode once at start
  EXPECT_NE(log.find("rx 81 01 04 AF"), std::string::npos) << log;          // the AF statistic
  EXPECT_NE(log.find("tx 90 50 00 00 00 00 FF\n"), std::string::npos) << log;
  EXPECT_EQ(root_.read("/sys/class/gpio/export"), "75\n");
  EXPECT_EQ(root_.read("/sys/class/pwm/pwmchip0/pwm0/enable"), "0\n");
}

TEST_F(MountdE2e, AMissingUidFileEndsWithStatusOne) {
  std::filesystem::remove(root_.path("/proc/ax_proc/uid"));
  // It stops before it looks at the network or the clock, so no namespace is needed.
  auto m = start({MOUNTD_PROGRAM}, root_.dir());
  EXPECT_EQ(m->wait_exit(start_timeout), 1) << m->out() << m->err();
  EXPECT_NE(m->err().find("/proc/ax_proc/uid"), std::string::npos) << m->err();
  EXPECT_EQ(m->out().find("config path:"), std::string::npos);
}

}  // namespace
