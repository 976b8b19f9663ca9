// The wf TCP carrier on loopback, on ports the kernel picks.
#include "mountd/wf/tcp.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "common/child.h"
#include "mountd/core/payload.h"
#include "mountd/testing/fresh_root.h"
#include "mountd/testing/tcp_peers.h"
#include "mountd/user/carriers.h"
#include "mountd/wf/udp.h"
#include "protocols/wf/wf_keys.h"
#include "protocols/wf/wf_messages.h"
#include "testing/wf_frames.h"

using namespace mountd::core;
using namespace mountd::user;
using namespace mountd::wf;
using namespace mountd::testing;

namespace {

bytes query_frame(uint16_t selector) { return testkit::WfSealed(wf::query_msg{selector}); }

// The type of the answer in `frame`, -1 when it does not open.
int answer_type(const bytes& frame) { return testkit::WfOpened(frame).type(); }

// The system status answer: 74 bytes of payload, 96 bytes sealed.
constexpr size_t system_status_frame = wf::frame_size(74);

class WfTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_wf_control();
    const char* failure = nullptr;
    const int listener = wf_tcp_open(0, &failure);
    ASSERT_GE(listener, 0) << failure;
    port_ = port_of(listener);
    serving_ = std::async(std::launch::async, wf_tcp_serve, listener);
  }
  void TearDown() override {
    close_wf_control_fd();
    EXPECT_EQ(serving_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    wf_tcp_first_frame_timeout_ms = wf_tcp_first_frame_ms;
    reset_wf_control();
  }
  // One query on a fresh connection (from `source`: one client per address); whether the
  // system status came back.
  bool ask(uint16_t port, const char* source = "127.0.0.1") {
    const int fd = connect_from(source, port);
    if (fd < 0) return false;
    const bytes q = query_frame(11);
    const bool ok = send(fd, q.data(), q.size(), 0) == static_cast<ssize_t>(q.size()) &&
                    answer_type(receive_exactly(fd, system_status_frame)) == 11;
    close(fd);
    return ok;
  }
  fresh_root root_;
  uint16_t port_ = 0;
  std::future<void> serving_;
};

TEST_F(WfTcp, ASilentClientDoesNotHoldBackAnotherOnesQuery) {
  const int silent = connect_to(port_);
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(ask(port_, "127.0.0.3"));
  // The silent one is still connected and can ask in turn; several reads on one connection.
  const bytes q = query_frame(11);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(send(silent, q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
    EXPECT_EQ(answer_type(receive_exactly(silent, system_status_frame)), 11);
  }
  close(silent);
}

TEST_F(WfTcp, AClientWithoutAGoodFrameIsClosedAfterTheFirstFrameTime) {
  wf_tcp_first_frame_timeout_ms = 300;
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  const bytes junk(40, 0x5B);
  send(fd, junk.data(), junk.size(), 0);
  EXPECT_TRUE(closed_by_peer(fd));
  close(fd);
}

TEST_F(WfTcp, ClosingTheSocketsEndsTheServerAndItsClients) {
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ask(port_, "127.0.0.3"));
  close_wf_control_fd();
  EXPECT_TRUE(closed_by_peer(fd));
  EXPECT_EQ(serving_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  close(fd);
}

// 2,000 connections from one address that send nothing, from several tasks of a Python peer,
// while a normal client on another address is answered; descriptors and tasks stay within the
// carrier's budget, and the idle ones go after the first-frame limit.
TEST_F(WfTcp, AFloodOfSilentConnectionsFromOneAddressNeitherStarvesTheCarrierNorANormalClient) {
  // The warm-up ask is not retried: it comes before the short limit, so a client that a busy
  // machine sends late is not dropped for it.
  ASSERT_TRUE(ask(port_));
  wf_tcp_first_frame_timeout_ms = 500;
  const flood_outcome f = flood_while_asking(FLOOD_SCRIPT, port_, 2, [&] { return ask(port_); });
  EXPECT_EQ(f.done.rfind("connected ", 0), 0u) << f.done;
  EXPECT_EQ(f.answered, 5);
  EXPECT_LE(f.mostFds, f.fdsBefore + 2 * wf_tcp_max_clients + 4);
  EXPECT_LE(f.mostTasks, f.tasksBefore + 2 * wf_tcp_max_clients + 4);
  // Back to where it was once the carrier has let go of the flood (+ the flood's pipe).
  EXPECT_TRUE(f.fds_settled) << f.fds_after << " descriptors, from " << f.fds_before;
}

}  // namespace
