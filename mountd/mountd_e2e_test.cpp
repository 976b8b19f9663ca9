// mountd itself, started as on the payload: in its own network namespace (eth0 at
// 192.168.144.108/24, default route via .1) and time namespace (a chosen uptime), with a private
// PAYLOAD_ROOT tree, the virtual clock and no right to set the machine's clock.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mountd/test_root.h"
#include "testing/run.h"

namespace {

constexpr auto start_timeout = std::chrono::seconds(30);

const char* const net_setup =
    "ip link add eth0 type veth peer name peer0 && ip addr add 192.168.144.108/24 dev eth0 && "
    "ip link set peer0 up && ip link set eth0 up && ip route add default via 192.168.144.1";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child in its own process group, output to files, environment given on top of ours.
struct child {
  testkit::Process process;
  std::string out_path, err_path;

  child(const std::vector<std::string>& argv, const std::string& dir,
        const std::vector<std::pair<std::string, std::string>>& env) {
    out_path = dir + "/stdout.txt";
    err_path = dir + "/stderr.txt";
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string error;
    if (out >= 0 && err >= 0 &&
        !process.Start(argv, {.out = out, .err = err, .env = env, .ownProcessGroup = true}, &error))
      ADD_FAILURE() << error;
    if (out >= 0) close(out);
    if (err >= 0) close(err);
  }

  std::string out() const { return read_file(out_path); }
  std::string err() const { return read_file(err_path); }

  // Waits until standard output holds `needle`, or the child ends, or the time-out passes.
  bool wait_for_output(const std::string& needle) {
    auto deadline = std::chrono::steady_clock::now() + start_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find(needle) != std::string::npos) return true;
      if (!process.Running()) return out().find(needle) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Waits for the end and gives the exit status, -1 on a time-out or a signal.
  int wait_exit() {
    const std::optional<int> status = process.Wait(start_timeout);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
};

int run_quietly(const std::vector<std::string>& argv) { return testkit::Run(argv, std::chrono::seconds(60)).status; }

// Whether this machine lets us make the namespaces the runs need.
bool namespaces_permitted() {
  static int ok = -1;
  if (ok < 0)
    ok = run_quietly({"unshare", "-rn", "--time", "--boottime", "0", "sh", "-c",
                      "ip link add eth0 type veth peer name peer0"}) == 0;
  return ok == 1;
}

double host_uptime() {
  double up = 0;
  std::ifstream("/proc/uptime") >> up;
  return up;
}

class MountdE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.write("/proc/ax_proc/uid", "ax uid: 0x0123456789abcdef\n");
    root_.write("/sys/class/thermal/thermal_zone0/temp", "48250\n");
    root_.write("/opt/bin/kvo/kvo_config.json", R"({"Cameratype": 31, "Gimbalchn": 3, "PipOpchn": 2})");
    root_.write("/opt/bin/kvo/ipc/imx415.json", R"([{"Src": "vin://imx415", "Track": {"Enable": true}}])");
    root_.write("/opt/bin/kvo/zone_set", "-5\n");
  }

  // mountd in fresh network and time namespaces, with the system uptime near `uptime_s`.
  std::unique_ptr<child> start_in_namespaces(double uptime_s) {
    long offset = std::lround(uptime_s - host_uptime());
    std::string script = std::string(net_setup) + " && exec \"$0\"";
    return std::make_unique<child>(std::vector<std::string>{"unshare", "-rn", "--time", "--boottime",
                                                            std::to_string(offset), "sh", "-c", script, MOUNTD_PROGRAM},
                                   root_.dir(), env());
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"PAYLOAD_ROOT", root_.dir()}, {"PAYLOAD_CLOCK", "virtual"}};
  }

  // The uptime and flag of the one line of /tmp/first_start.log.
  std::pair<long, int> first_start() const {
    long up = -1;
    int flag = -1;
    sscanf(root_.read("/tmp/first_start.log").c_str(), "%ld %d", &up, &flag);
    return {up, flag};
  }

  test_root root_;
};

TEST_F(MountdE2e, StartsLearnsItsAddressAndSetsTheZoneOnTheVirtualClock) {
  if (!namespaces_permitted()) GTEST_SKIP() << "network and time namespaces are not permitted here";
  root_.mkdir("/mnt/mmc");
  auto m = start_in_namespaces(20);
  ASSERT_TRUE(m->wait_for_output("net_mask:")) << m->out() << m->err();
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
  EXPECT_GE(up, 15);
  EXPECT_LE(up, 30);
  EXPECT_EQ(flag, 1);
  EXPECT_NE(out.find("first running:" + std::to_string(up) + " 1\n"), std::string::npos) << out;
}

TEST_F(MountdE2e, AStartLongAfterBootIsNotTheFirstRunAndTheVersionGoesToTmp) {
  if (!namespaces_permitted()) GTEST_SKIP() << "network and time namespaces are not permitted here";
  auto m = start_in_namespaces(31.6);  // no card folder in this tree
  ASSERT_TRUE(m->wait_for_output("net_mask:")) << m->out() << m->err();
  auto [up, flag] = first_start();
  EXPECT_GE(up, 31);
  EXPECT_LE(up, 45);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(root_.read("/tmp/version.log").rfind("sub version: ", 0), 0u);
}

TEST_F(MountdE2e, WithTheLensConfiguredTheLensThreadTalksToTheLensAfterTheExecutorsPause) {
  if (!namespaces_permitted()) GTEST_SKIP() << "network and time namespaces are not permitted here";
  root_.write("/opt/bin/kvo/kvo_config.json", R"({"Opticalenable": 1, "Maxopticalstep": 1824, "Maxoptical": 10})");
  root_.mkdir("/sys/class/gpio/gpio75");
  root_.mkdir("/sys/class/pwm/pwmchip0/pwm0");
  root_.mkdir("/dev");
  root_.mkdir("/lens");
  const std::string lens_log = root_.dir() + "/lens/lens.log";
  child lens({LENS_EMULATOR, "--link", root_.path("/dev/ttyS3"), "--log", lens_log}, root_.dir() + "/lens", {});
  ASSERT_TRUE(lens.wait_for_output("lens: pty ")) << lens.err();
  auto m = start_in_namespaces(20);
  ASSERT_TRUE(m->wait_for_output("net_mask:")) << m->out() << m->err();
  auto deadline = std::chrono::steady_clock::now() + start_timeout;
  auto logged = [&](const char* line) { return read_file(lens_log).find(line) != std::string::npos; };
  while (std::chrono::steady_clock::now() < deadline &&
         !(logged("rx 81 01 04 AF") && logged("tx 90 50 00 00 00 00 FF")))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
  child m({MOUNTD_PROGRAM}, root_.dir(), env());
  EXPECT_EQ(m.wait_exit(), 1) << m.out() << m.err();
  EXPECT_NE(m.err().find("/proc/ax_proc/uid"), std::string::npos) << m.err();
  EXPECT_EQ(m.out().find("config path:"), std::string::npos);
}

}  // namespace
