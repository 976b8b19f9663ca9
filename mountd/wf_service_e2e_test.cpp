// mountd's wf LAN service driven by a Python wf client inside mountd's own network namespace
// (eth0 at 192.168.144.108/24 on a veth, default route via .1), with a private PAYLOAD_ROOT tree:
// queries on both carriers, calibration twice, a time-zone command, an SBUS-only settings write,
// and last a network change that re-addresses eth0 and restarts mountd on the new address.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mountd/test_root.h"
#include "mountd/wf/wf_frame.h"
#include "mountd/wf_test_peers.h"

namespace {

constexpr auto scenario_timeout = std::chrono::seconds(120);

const char* const net_setup =
    "ip link set lo up && ip link add eth0 type veth peer name peer0 && ip addr add 192.168.144.108/24 dev eth0 && "
    "ip link set peer0 up && ip link set eth0 up && ip route add default via 192.168.144.1";

// The client starts first and waits for the TCP port itself; the shell becomes mountd.
const char* const start_script = "python3 \"$1\" \"$2\" \"$3\" \"$4\" & exec \"$0\"";

int run_quietly(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool namespaces_permitted() {
  static int ok = -1;
  if (ok < 0) ok = run_quietly({"unshare", "-rn", "sh", "-c", "ip link add eth0 type veth peer name peer0"}) == 0;
  return ok == 1;
}

// The program and its listener in their own process group, killed together at the end.
struct namespace_run {
  pid_t pid = -1;
  explicit namespace_run(const std::vector<std::string>& argv, const std::string& dir, const std::string& root) {
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      int out = open((dir + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open((dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(open("/dev/null", O_RDONLY), 0);
      dup2(out, 1);
      dup2(err, 2);
      setenv("PAYLOAD_ROOT", root.c_str(), 1);
      setenv("PAYLOAD_CLOCK", "virtual", 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);
  }
  ~namespace_run() {
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  bool ended() {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, WNOHANG) == pid ? (pid = -1, true) : false;
  }
};

constexpr wf::keys site_keys = {
    {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
    {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0},
};

TEST(WfServiceE2e, AGroundClientQueriesCommandsAndReaddressesThePayload) {
  if (!namespaces_permitted()) GTEST_SKIP() << "network namespaces are not permitted here";
  test_root root;
  root.write("/proc/ax_proc/uid", "ax uid: 0x0123456789abcdef\n");
  root.write("/sys/class/thermal/thermal_zone0/temp", "48250\n");
  root.write("/opt/bin/kvo/kvo_config.json", R"({"Cameratype": 49})");
  root.write("/opt/bin/kvo/ipc/imx415.json", R"([{"Src": "vin://imx415"}])");
  root.write("/opt/bin/kvo/zone_set", "0\n");
  root.write("/opt/bin/kvo/wf_key",
             "key = " + wf_test::hex(site_keys.key) + "\niv = " + wf_test::hex(site_keys.iv) + "\n");
  ASSERT_EQ(chmod(root.path("/opt/bin/kvo/wf_key").c_str(), 0600), 0);
  const std::string result = root.dir() + "/client.txt";

  // The client goes to the background alone: the network is set up before mountd starts.
  const std::string script = std::string(net_setup) + " || exit 1; " + start_script;
  namespace_run run({"unshare", "-rn", "sh", "-c", script, MOUNTD_PROGRAM, WF_CLIENT_SCRIPT, result,
                     wf_test::hex(site_keys.key), wf_test::hex(site_keys.iv)},
                    root.dir(), root.dir());
  const auto deadline = std::chrono::steady_clock::now() + scenario_timeout;
  while (!std::filesystem::exists(result) && std::chrono::steady_clock::now() < deadline && !run.ended())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(result)) << root.read("/stdout.txt") << root.read("/stderr.txt");

  std::map<std::string, std::string> got;
  std::ifstream in(result);
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    got[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  const std::string log = root.read("/stdout.txt") + root.read("/stderr.txt");
  EXPECT_TRUE(got.count("done")) << log;
  EXPECT_EQ(got["tcp_up"], "1") << log;
  EXPECT_EQ(got["tcp_query_11"], "11");  // TCP: system status
  EXPECT_EQ(got["tcp_query_0"], "0");    // TCP: device info
  EXPECT_EQ(got["udp_query_11"], "10");  // UDP: aircraft status
  EXPECT_EQ(got["calibration_1"], "1 40");  // state 1, the frame's own sequence
  EXPECT_EQ(got["calibration_2"], "-1");    // no gimbal result: the repeat is not answered
  EXPECT_EQ(got["sbus_write"], "20 7");
  EXPECT_EQ(got["old_connection_closed"], "1");
  EXPECT_EQ(got["new_address"], "192.168.144.120") << log;
  EXPECT_EQ(got["new_map_first"], "7");  // the network change leaves the map as it was
  EXPECT_EQ(root.read("/opt/bin/kvo/zone_set"), "3");
  const std::string map = root.read("/opt/bin/kvo/sbus_config");
  ASSERT_EQ(map.size(), 36u);
  EXPECT_EQ(uint8_t(map[0]), 7);
  EXPECT_EQ(root.read("/opt/bin/kvo/ip_info"),
            "ifconfig eth0 192.168.144.120 netmask 255.255.255.0\nroute add default gw 192.168.144.1\n");
}

}  // namespace
