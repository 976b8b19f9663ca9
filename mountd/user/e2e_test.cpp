// mountd itself against a Python peer of the user private protocol: the serial line on a
// pseudo-terminal (the peer holds the master), UDP and TCP inside a network namespace of their
// own (eth0 at 192.168.144.108/24), with a private PAYLOAD_ROOT tree and the virtual clock.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "mountd/testing/e2e_run.h"
#include "mountd/testing/fresh_root.h"
#include "testing/namespaces.h"

using namespace mountd::core;
using namespace mountd::testing;

namespace {

constexpr auto run_timeout = std::chrono::seconds(150);

class UserLinkE2e : public SerialPeerTest {
 protected:
  void SetUp() override {
    write_payload_files(root_, {.kvo_config = R"({"Cameratype": 31, "Maxdigital": 8})",
                                .sources = R"([{"Src": "vin://imx415", "Track": {"Enable": true}}])"});
    SerialPeerTest::SetUp();
  }

  int run_peer() { return SerialPeerTest::run_peer(net_setup_with_loopback, "python3", USER_PEER_SCRIPT, run_timeout); }
};

TEST_F(UserLinkE2e, APythonPeerIsAnsweredOnTheSerialLineOverUdpAndOverTcp) {
  if (!testkit::NamespacesPermitted({.veth = true})) GTEST_SKIP() << "network namespaces are not permitted here";
  const int status = run_peer();
  const std::string peer = read_file(peer_out_);
  const std::string out = root_.read("/mountd_out.txt");
  const std::string err = root_.read("/mountd_err.txt");
  ASSERT_EQ(status, 0) << peer << "\n--- mountd:\n" << out << err;
  EXPECT_NE(peer.find("done, 0 failed"), std::string::npos) << peer;

  EXPECT_NE(out.find("ctrl usart init success!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("net control init succeed\n"), std::string::npos) << out;
  // Command 3 twice centres once; after the 60-byte frame it centres again.
  EXPECT_EQ(count_of(out, "mid:7\n"), 2u) << out;
  // Command 23 runs each time it comes; the swapped box is refused.
  EXPECT_EQ(count_of(out, "track:0.500000 0.500000 512 144\n"), 2u) << out;
  EXPECT_NE(err.find("corners swapped"), std::string::npos) << err;
  // Zoom to value: without a lens the largest zoom is Maxdigital.
  EXPECT_NE(out.find("usart user set:10 27 10000||8.0 8.0||1 8.00\n"), std::string::npos) << out;
  EXPECT_NE(out.find("usart user set:e7 ff -25||8.0 2.5||1 2.50\n"), std::string::npos) << out;
  // Bitrate 1023 is refused, 4096 accepted.
  EXPECT_NE(out.find("set:0 0||1023 0 0||01 00\n"), std::string::npos) << out;
  EXPECT_NE(out.find("set:0 1||4096 0 0||01 01\n"), std::string::npos) << out;
  EXPECT_NE(out.find("recv_tcp:"), std::string::npos) << out;
}

}  // namespace
