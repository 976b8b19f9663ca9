// mountd's two TCP carriers (user protocol on 2332, wf service on 2343) against floods from one
// address that make themselves active (one whole frame, one query per connection) and trickle
// bytes that never make a frame, from a peer in a process of its own; a normal client on
// another address is answered all along, and descriptors and tasks stay within the budget.
// Also: one client per address, and when the carrier is full the least recently active gives
// way to a newcomer from another address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "mountd/core/addresses.h"
#include "mountd/testing/fresh_root.h"
#include "mountd/testing/tcp_peers.h"
#include "mountd/testing/user_frames.h"
#include "mountd/user/carriers.h"
#include "mountd/user/protocol.h"
#include "mountd/wf/tcp.h"
#include "protocols/wf/wf_keys.h"
#include "protocols/wf/wf_messages.h"
#include "testing/flood.h"
#include "testing/wait.h"
#include "testing/wf_frames.h"

using namespace mountd::core;
using namespace mountd::user;
using namespace mountd::wf;
using namespace mountd::testing;

namespace {

bool send_all(int fd, const bytes& b) { return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }

std::string text_of(const bytes& b) { return std::string(b.begin(), b.end()); }

bytes wf_query(uint16_t selector) { return testkit::WfSealed(wf::query_msg{selector}); }

bool is_wf_answer(const bytes& frame, uint16_t type) { return testkit::WfOpened(frame).type() == type; }

// What each carrier is fed and answers.
struct carrier_case {
  const char* name;
  int max_clients;
  bytes request;       // one whole frame
  size_t answer_size;  // of its answer
  std::function<bool(const bytes&)> good_answer;
};

class TcpFlood : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    reset_user_private();
    reset_user_net();
    reset_wf_control();
    ip_addr_info.Update([](ip_addr_info_t& i) { i.octet = {127, 0, 0, 1}; });
    const char* failure = nullptr;
    if (GetParam() == 0) {
      const int listener = tcp_user_open(0, &failure);
      ASSERT_GE(listener, 0) << failure;
      port_ = port_of(listener);
      serving_ = std::async(std::launch::async, tcp_user_serve, listener);
      c_ = {"user 2332", tcp_max_clients, user_request_frame(72, {{69, 33}}), 73,
            [](const bytes& b) { return b.size() == 73 && b[0] == 0x8A && b[1] == 0x5E; }};
    } else {
      const int listener = wf_tcp_open(0, &failure);
      ASSERT_GE(listener, 0) << failure;
      port_ = port_of(listener);
      serving_ = std::async(std::launch::async, wf_tcp_serve, listener);
      c_ = {"wf 2343", wf_tcp_max_clients, wf_query(11), wf::frame_size(74),
            [](const bytes& b) { return is_wf_answer(b, 11); }};
    }
  }
  void TearDown() override {
    close_net_control_fd();
    close_wf_control_fd();
    if (serving_.valid()) {
      EXPECT_EQ(serving_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    tcp_client_idle_timeout_ms = tcp_client_idle_ms;
    wf_tcp_idle_timeout_ms = wf_tcp_idle_ms;
    reset_user_net();
    reset_wf_control();
  }
  // One request on a connection from `source`; whether its answer came.
  bool ask_on(int fd) {
    if (fd < 0 || !send_all(fd, c_.request)) return false;
    return c_.good_answer(receive_exactly(fd, c_.answer_size));
  }
  bool ask_from(const char* source) {
    const int fd = connect_from(source, port_);
    const bool ok = ask_on(fd);
    if (fd >= 0) close(fd);
    return ok;
  }

  fresh_root root_;
  uint16_t port_ = 0;
  std::future<void> serving_;
  carrier_case c_;
};

TEST_P(TcpFlood, ActiveAndTricklingFloodsFromOneAddressLeaveANormalClientServed) {
  ASSERT_TRUE(ask_from("127.0.0.1"));  // starts the user carrier's once-only link task
  testkit::FloodPlan plan;
  plan.script = ACTIVE_FLOOD_SCRIPT;
  plan.port = port_;
  plan.payload = text_of(c_.request);
  plan.trickle = 8;
  plan.trickleMs = 200;
  plan.tricklePayload = "\xA8";  // a frame start, over and over: never a whole frame
  // The normal client keeps one connection, as a ground station does, and asks on it.
  const int normal = connect_from("127.0.0.1", port_);
  ASSERT_TRUE(ask_on(normal));
  const testkit::FloodOutcome f = testkit::FloodWhileAsking(
      plan, 0, 5, [&] { return ask_on(normal) || ask_from("127.0.0.1"); }, std::chrono::seconds(30),
      [&] { EXPECT_TRUE(ask_from("127.0.0.1")) << c_.name << ": after the flood connected"; });
  close(normal);
  EXPECT_EQ(f.done.rfind("connected ", 0), 0u) << f.done;
  EXPECT_EQ(f.answered, 5) << c_.name;
  // The flood's address holds one client and one still ending; the normal client's and the
  // flood's pipe on top; and replaced clients end at once.
  EXPECT_LE(f.mostFds, f.fdsBefore + 2 * c_.max_clients + 4) << c_.name;
  EXPECT_LE(f.mostTasks, f.tasksBefore + 2 * c_.max_clients + 4) << c_.name;
}

TEST_P(TcpFlood, OneClientPerAddressAndTheLeastRecentlyActiveGivesWayWhenFull) {
  std::vector<int> clients;
  for (int i = 0; i < c_.max_clients; ++i) {
    const std::string source = "127.0.0." + std::to_string(10 + i);
    clients.push_back(connect_from(source.c_str(), port_));
    ASSERT_TRUE(ask_on(clients.back())) << source;
  }
  // Client 0 talks again: client 1 is the least recently active when the newcomer comes.
  ASSERT_TRUE(ask_on(clients[0]));
  const int newcomer = connect_from("127.0.0.30", port_);
  ASSERT_TRUE(ask_on(newcomer));
  EXPECT_TRUE(closed_by_peer(clients[1]));
  EXPECT_TRUE(ask_on(clients[0]));
  // A second connection from one address replaces its first.
  const int again = connect_from("127.0.0.12", port_);
  ASSERT_TRUE(ask_on(again));
  EXPECT_TRUE(closed_by_peer(clients[2]));
  // Bytes that never make a whole frame do not keep a client: it goes after the idle time
  // counted from its last frame, however often it trickles. The short limit only from here, so
  // the steps above may take their time on a busy machine; each client's wait reads it anew.
  if (GetParam() == 0) tcp_client_idle_timeout_ms = 1500;
  if (GetParam() == 1) wf_tcp_idle_timeout_ms = 1500;
  // Trickling a frame start every 100 ms is no progress.
  const bool closed = testkit::WaitFor(
      [&] {
        const uint8_t b = 0xA8;
        if (send(again, &b, 1, MSG_NOSIGNAL) != 1) return true;
        pollfd p{again, POLLIN, 0};
        uint8_t buf[256];
        return poll(&p, 1, 0) > 0 && recv(again, buf, sizeof buf, 0) <= 0;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100));
  EXPECT_TRUE(closed);
  for (int fd : clients) close(fd);
  close(newcomer);
  close(again);
}

INSTANTIATE_TEST_SUITE_P(Carriers, TcpFlood, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 0 ? "User" : "Wf"; });

}  // namespace
