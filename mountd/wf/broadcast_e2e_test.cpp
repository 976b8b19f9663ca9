// mountd's wf status broadcast as a listener on the LAN sees it: mountd runs in its own network
// namespace (eth0 at 192.168.144.108/24, default route via .1) with a private PAYLOAD_ROOT
// tree, and a Python listener inside the same namespace records the datagrams that reach UDP
// port 2340.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mountd/testing/e2e_run.h"
#include "mountd/testing/fresh_root.h"
#include "mountd/testing/wf_peers.h"
#include "protocols/wf/wf_frame.h"
#include "protocols/wf/wf_messages.h"
#include "testing/namespaces.h"
#include "testing/wf_frames.h"

using namespace mountd::core;
using namespace mountd::testing;

namespace {

using bytes = std::vector<uint8_t>;

constexpr auto capture_timeout = std::chrono::seconds(60);
constexpr int captured_frames = 102;

// Binds port 2340, says so with a file, then writes one line per datagram: the kernel's receive
// time in ns (so a listener woken late under load does not shorten the period), sender address
// and port, the bytes in hex. The result file appears whole, by rename.
const char* const listener_py = R"(import os, socket, struct, sys
out, ready, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # Python names it on few builds
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
s.bind(("", 2340))
s.settimeout(60)
open(ready, "w").close()
lines = []
for _ in range(count):
    data, anc, _flags, (host, port) = s.recvmsg(4096, 64)
    t = 0
    for level, kind, value in anc:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            sec, nsec = struct.unpack("qq", value[:16])
            t = sec * 1000000000 + nsec
    lines.append("%d %s %d %s\n" % (t, host, port, data.hex()))
with open(out + ".part", "w") as f:
    f.writelines(lines)
os.rename(out + ".part", out)
)";

// The first start waits for the listener to be bound, then becomes mountd: a listener bound late
// would miss the first frames. Without it after a minute it ends with status 1 instead.
const char* const start_script =
    "python3 \"$1\" \"$2\" \"$3\" \"$4\" & i=0; "
    "while [ ! -e \"$3\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; [ -e \"$3\" ] && exec \"$0\"";

struct datagram {
  long long t_ns = 0;
  std::string host;
  int port = 0;
  bytes data;
};

std::vector<datagram> read_capture(const std::string& path) {
  std::vector<datagram> out;
  std::ifstream in(path);
  std::string hex;
  datagram d;
  while (in >> d.t_ns >> d.host >> d.port >> hex) {
    d.data.clear();
    for (size_t i = 0; i + 1 < hex.size(); i += 2) d.data.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(d);
  }
  return out;
}

// A site key pair, given to mountd in its key file.
constexpr wf::keys site_keys = testkit::kWfSiteKeys;

TEST(WfBroadcastE2e, AListenerOnTheLanSeesTheCycleWithItsRareMessagesAtTheirPlaces) {
  if (!testkit::NamespacesPermitted({.veth = true})) GTEST_SKIP() << "network namespaces are not permitted here";
  fresh_root root;
  // Camera type '1', reflasher's first model.
  write_payload_files(root, {.kvo_config = R"({"Cameratype": 49})", .sources = R"([{"Src": "vin://imx415"}])"});
  ASSERT_TRUE(write_site_key(root, site_keys));
  const std::string listener = root.dir() + "/listener.py", capture = root.dir() + "/capture.txt",
                    ready = root.dir() + "/listener.ready";
  std::ofstream(listener) << listener_py;

  const std::string script = net_setup + " && " + start_script;
  group_run run(
      {"unshare", "-rn", "sh", "-c", script, MOUNTD_PROGRAM, listener, capture, ready, std::to_string(captured_frames)},
      {.out_path = root.path("/stdout.txt"), .err_path = root.path("/stderr.txt"), .env = payload_env(root.dir())});
  ASSERT_TRUE(testkit::WaitFor([&] { return std::filesystem::exists(ready) || run.ended(); }, capture_timeout,
                               std::chrono::milliseconds(50)) &&
              std::filesystem::exists(ready))
      << "the listener never bound its port\n"
      << root.read("/stdout.txt") << root.read("/stderr.txt");
  testkit::WaitFor([&] { return std::filesystem::exists(capture) || run.ended(); }, capture_timeout,
                   std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(capture)) << root.read("/stdout.txt") << root.read("/stderr.txt");
  EXPECT_NE(root.read("/stderr.txt").find("wf: key and vector read from /opt/site/wf_key"), std::string::npos)
      << root.read("/stderr.txt");

  const std::vector<datagram> got = read_capture(capture);
  ASSERT_EQ(got.size(), size_t(captured_frames));
  wf::cipher dec(site_keys, wf::direction::decrypt);
  bytes work(2064);
  std::vector<int> device_info_at, system_status_at;
  int expected_sequence = 1;  // the first frame after start carries 1
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(got[i].t_ns, 0);
    EXPECT_EQ(got[i].host, "192.168.144.108");
    EXPECT_EQ(got[i].port, 2339);
    wf::inner_view v;
    ASSERT_EQ(wf::open_frame(dec, got[i].data, work, v, true), wf::verdict::ok);
    EXPECT_EQ(v.sequence, expected_sequence);
    expected_sequence = (expected_sequence + 1) % 51;
    if (v.type == uint16_t(wf::msg_type::device_info)) {
      device_info_at.push_back(v.sequence);
      auto d = wf::decode_device_info(v.payload);
      ASSERT_TRUE(d);
      EXPECT_EQ(std::string(d->serial.begin(), d->serial.end()), "0123456789ABCDEF");
      EXPECT_EQ(d->model_code, 49);  // '1': reflasher's first model
      EXPECT_EQ(d->address, (wf::ipv4{192, 168, 144, 108}));
      EXPECT_EQ(d->stream, "rtsp://192.168.144.108\n");
    } else if (v.type == uint16_t(wf::msg_type::system_status)) {
      system_status_at.push_back(v.sequence);
      auto s = wf::decode_system_status(v.payload);
      ASSERT_TRUE(s);
    } else {
      EXPECT_EQ(v.type, uint16_t(wf::msg_type::gimbal_status));
      EXPECT_EQ(got[i].data.size(), 86u);
    }
  }
  EXPECT_EQ(device_info_at, (std::vector<int>{0, 0}));
  EXPECT_EQ(system_status_at, (std::vector<int>{25, 25}));

  // The period: a fixed 18.5 ms sleep plus the building, so never less on average.
  const double mean_ms = double(got.back().t_ns - got.front().t_ns) / (got.size() - 1) / 1e6;
  printf("wf broadcast: %zu frames, mean period %.2f ms\n", got.size(), mean_ms);
  RecordProperty("mean_period_ms", std::to_string(mean_ms));
  EXPECT_GE(mean_ms, 18.0);

  // One captured frame through openssl's command line and Python's CRC.
  const bytes clear = openssl_decrypt(got[50].data, site_keys, root.dir());
  ASSERT_EQ(clear.size(), got[50].data.size() - 6);
  EXPECT_TRUE(python_crc_ok(clear, root.dir()));
}

}  // namespace
