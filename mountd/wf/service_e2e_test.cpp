// mountd's wf LAN service driven by a Python wf client inside mountd's own network namespace
// (eth0 at 192.168.144.108/24 on a veth, default route via .1), with a private PAYLOAD_ROOT tree:
// queries on both carriers, calibration twice, a time-zone command, an SBUS-only settings write,
// and last a network change that re-addresses eth0 and restarts mountd on the new address.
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

#include "mountd/testing/e2e_run.h"
#include "mountd/testing/fresh_root.h"
#include "mountd/testing/wf_peers.h"
#include "protocols/wf/wf_frame.h"
#include "testing/namespaces.h"
#include "testing/wf_frames.h"

using namespace mountd::core;
using namespace mountd::testing;

namespace {

constexpr auto scenario_timeout = std::chrono::seconds(150);

// The client starts first and waits for the TCP port itself; the shell becomes mountd.
const char* const start_script = "python3 \"$1\" \"$2\" \"$3\" \"$4\" & exec \"$0\"";

constexpr wf::keys site_keys = testkit::kWfSiteKeys;

TEST(WfServiceE2e, AGroundClientQueriesCommandsAndReaddressesThePayload) {
  if (!testkit::NamespacesPermitted({.veth = true})) GTEST_SKIP() << "network namespaces are not permitted here";
  fresh_root root;
  // Camera type '1', reflasher's first model.
  write_payload_files(root, {.kvo_config = R"({"Cameratype": 49})", .sources = R"([{"Src": "vin://imx415"}])"});
  ASSERT_TRUE(write_site_key(root, site_keys));
  const std::string result = root.dir() + "/client.txt";

  // The client goes to the background alone: the network is set up before mountd starts.
  const std::string script = net_setup_with_loopback + " || exit 1; " + start_script;
  group_run run(
      {"unshare", "-rn", "sh", "-c", script, MOUNTD_PROGRAM, WF_CLIENT_SCRIPT, result, testkit::Hex(site_keys.key),
       testkit::Hex(site_keys.iv)},
      {.out_path = root.path("/stdout.txt"), .err_path = root.path("/stderr.txt"), .env = payload_env(root.dir())});
  testkit::WaitFor([&] { return std::filesystem::exists(result) || run.ended(); }, scenario_timeout,
                   std::chrono::milliseconds(50));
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
  EXPECT_EQ(got["tcp_query_11"], "11");     // TCP: system status
  EXPECT_EQ(got["tcp_query_0"], "0");       // TCP: device info
  EXPECT_EQ(got["udp_query_11"], "10");     // UDP: aircraft status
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
