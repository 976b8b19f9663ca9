// The LAN carriers on loopback, on ports the kernel picks.
#include "mountd/user/carriers.h"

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
#include "common/crc16.h"
#include "mountd/core/addresses.h"
#include "mountd/core/payload.h"
#include "mountd/testing/fresh_root.h"
#include "mountd/testing/tcp_peers.h"
#include "mountd/testing/user_frames.h"
#include "mountd/user/protocol.h"
#include "testing/wait.h"

using namespace mountd::core;
using namespace mountd::user;
using namespace mountd::testing;

namespace {

class UserNet : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_user_private();
    reset_user_net();
    ip_addr_info.Update([](ip_addr_info_t& i) { i.octet = {127, 0, 0, 1}; });
  }
  void TearDown() override {
    close_net_control_fd();
    for (auto& f : serving_) EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    tcp_client_idle_timeout_ms = tcp_client_idle_ms;
    tcp_first_frame_timeout_ms = tcp_first_frame_ms;
  }
  std::vector<std::future<void>> serving_;
  fresh_root root_;
};

TEST_F(UserNet, UdpFramesInOneDatagramAreEachAnsweredByBroadcastToTheReplyPort) {
  const char* failure = nullptr;
  const int fd = udp_user_open(0, &failure);
  ASSERT_GE(fd, 0) << failure;
  const uint16_t port = port_of(fd);

  // The answers go to a.b.c.255: with 127.0.0.1 as the own address, 127.0.0.255 on loopback.
  const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  udp_reply_port = port_of(listener);
  serving_.push_back(std::async(std::launch::async, udp_user_serve, fd));

  bytes datagram = user_request_frame(72, {{69, 32}});
  const bytes second = user_request_frame(60, {{30, 7}});
  datagram.insert(datagram.end(), second.begin(), second.end());
  const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = loopback(port);
  ASSERT_EQ(sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(datagram.size()));

  const bytes first_reply = receive(listener);
  ASSERT_EQ(first_reply.size(), 73u);
  EXPECT_EQ(first_reply[69], 32);
  EXPECT_EQ(cmd_peek(), cmd_photo);
  const bytes second_reply = receive(listener);
  ASSERT_EQ(second_reply.size(), 73u) << "the echo stays for the short frame";
  EXPECT_EQ(second_reply[37], 7);
  EXPECT_EQ(second_reply[38], 127) << "the address block";
  EXPECT_EQ(common::Crc16Xmodem(second_reply), 0);

  // Too long to send: nothing goes out.
  bytes huge(1025);
  EXPECT_EQ(udp_private_send(huge.data(), huge.size()), -1);
  close(sender);
  close(listener);
}

TEST_F(UserNet, TcpFramesInOnePieceAndSplitAcrossPiecesAreAnsweredToTheirClient) {
  const char* failure = nullptr;
  const int listener = tcp_user_open(0, &failure);
  ASSERT_GE(listener, 0) << failure;
  const uint16_t port = port_of(listener);
  serving_.push_back(std::async(std::launch::async, tcp_user_serve, listener));

  const int c = connect_to(port);
  ASSERT_GE(c, 0);
  bytes two = user_request_frame(72, {{69, 3}});
  const bytes photo = user_request_frame(72, {{69, 32}});
  two.insert(two.end(), photo.begin(), photo.end());
  ASSERT_EQ(send(c, two.data(), 100, 0), 100);
  std::this_thread::yield();
  ASSERT_EQ(send(c, two.data() + 100, two.size() - 100, 0), static_cast<ssize_t>(two.size() - 100));
  const bytes replies = receive_exactly(c, 146);
  ASSERT_EQ(replies.size(), 146u);
  EXPECT_EQ(replies[69], 3);
  EXPECT_EQ(replies[73 + 69], 32);
  EXPECT_EQ(payload_control.Get().gimbal_cmd, 16);
  close(c);
}

TEST_F(UserNet, AStalledClientBlocksNoOtherAndAGarbageClientIsDroppedWhileTheServerGoesOn) {
  // Long enough that a good client's task, started late on a busy machine, still finds its frame
  // in time; the test waits for the stalled one's close well past it.
  tcp_client_idle_timeout_ms = 2000;
  const char* failure = nullptr;
  const int listener = tcp_user_open(0, &failure);
  ASSERT_GE(listener, 0) << failure;
  const uint16_t port = port_of(listener);
  serving_.push_back(std::async(std::launch::async, tcp_user_serve, listener));

  // Each client from an address of its own, as separate hosts: one address holds one client.
  // A client that connects and sends half a frame, then nothing.
  const int stalled = connect_to(port);
  ASSERT_GE(stalled, 0);
  const bytes req = user_request_frame(72, {{69, 33}});
  ASSERT_EQ(send(stalled, req.data(), 30, 0), 30);

  // Another client is served meanwhile.
  const int good = connect_from("127.0.0.2", port);
  ASSERT_GE(good, 0);
  ASSERT_EQ(send(good, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  const bytes reply = receive_exactly(good, 73);
  ASSERT_EQ(reply.size(), 73u);
  EXPECT_EQ(reply[69], 33);

  // A frame with a bad CRC is dropped; its client is still served.
  const int garbage = connect_from("127.0.0.3", port);
  ASSERT_GE(garbage, 0);
  bytes bad = user_request_frame(72, {{69, 32}});
  bad[71] ^= 0xFF;
  const bytes centre = user_request_frame(72, {{69, 3}});
  bytes both = bad;
  both.insert(both.end(), centre.begin(), centre.end());
  ASSERT_EQ(send(garbage, both.data(), both.size(), 0), static_cast<ssize_t>(both.size()));
  const bytes after_bad = receive_exactly(garbage, 73);
  ASSERT_EQ(after_bad.size(), 73u) << "the client was closed for a bad frame";
  EXPECT_EQ(after_bad[69], 3);
  EXPECT_EQ(cmd_peek(), cmd_record_toggle) << "the bad frame did nothing";
  EXPECT_TRUE(closed_by_peer(garbage)) << "then silent past its read time-out";

  // The stalled client is closed after its read time-out.
  EXPECT_TRUE(closed_by_peer(stalled));

  // The listener still serves.
  const int later = connect_from("127.0.0.4", port);
  ASSERT_GE(later, 0);
  const bytes again = user_request_frame(72, {{69, 32}});
  ASSERT_EQ(send(later, again.data(), again.size(), 0), static_cast<ssize_t>(again.size()));
  EXPECT_EQ(receive_exactly(later, 73).size(), 73u);
  EXPECT_EQ(cmd_peek(), cmd_photo);

  // A client that vanishes before its answer does not end the process.
  const int gone = connect_from("127.0.0.5", port);
  ASSERT_GE(gone, 0);
  linger hard{1, 0};
  setsockopt(gone, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ASSERT_EQ(send(gone, again.data(), again.size(), 0), static_cast<ssize_t>(again.size()));
  close(gone);

  for (int fd : {good, garbage, stalled, later}) close(fd);
}

// Bad frames are no frames: a client that sends nothing else still goes at the first-frame limit,
// however busy it keeps its connection.
TEST_F(UserNet, AClientOfOnlyBadFramesGoesAtTheFirstFrameLimit) {
  tcp_first_frame_timeout_ms = 300;
  const char* failure = nullptr;
  const int listener = tcp_user_open(0, &failure);
  ASSERT_GE(listener, 0) << failure;
  serving_.push_back(std::async(std::launch::async, tcp_user_serve, listener));
  const int c = connect_to(port_of(listener));
  ASSERT_GE(c, 0);
  bytes bad = user_request_frame(72, {{69, 32}});
  bad[71] ^= 0xFF;
  const bool closed = testkit::WaitFor(
      [&] {
        if (send(c, bad.data(), bad.size(), MSG_NOSIGNAL) < 0) return true;
        pollfd p{c, POLLIN, 0};
        uint8_t b[256];
        return poll(&p, 1, 0) > 0 && recv(c, b, sizeof b, 0) <= 0;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50));
  EXPECT_TRUE(closed);
  EXPECT_EQ(cmd_peek(), cmd_none);
  close(c);
}

// 2,000 connections from one address that send nothing, from several tasks of a Python peer
// in a process of its own, while a normal client on another address is answered; descriptors
// and tasks stay within the carrier's budget, and the idle ones go after the first-frame limit.
TEST_F(UserNet, AFloodOfSilentConnectionsFromOneAddressNeitherStarvesTheCarrierNorANormalClient) {
  // The sanitizers' runtimes hold tasks and descriptors of their own and slow every task start.
  if (SANITIZER_BUILD) GTEST_SKIP() << "descriptors and tasks are counted in the plain build";
  const char* failure = nullptr;
  const int listener = tcp_user_open(0, &failure);
  ASSERT_GE(listener, 0) << failure;
  const uint16_t port = port_of(listener);
  serving_.push_back(std::async(std::launch::async, tcp_user_serve, listener));
  const bytes req = user_request_frame(72, {{69, 33}});
  {
    const int first = connect_to(port);  // starts the carrier's once-only link task
    ASSERT_EQ(send(first, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    ASSERT_EQ(receive_exactly(first, 73).size(), 73u);
    close(first);
  }
  // Only now the short limit: the warm-up above is not retried, and a busy machine may send it late.
  tcp_first_frame_timeout_ms = 500;
  const flood_outcome f = flood_while_asking(FLOOD_SCRIPT, port, 3, [&] {
    const int normal = connect_to(port);
    if (normal < 0) return false;
    const bool ok = send(normal, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size()) &&
                    receive_exactly(normal, 73).size() == 73u;
    close(normal);
    return ok;
  });
  EXPECT_EQ(f.done.rfind("connected ", 0), 0u) << f.done;
  EXPECT_EQ(f.answered, 5);
  // Open clients, those shut down and still ending, the normal client and the flood's pipe.
  EXPECT_LE(f.mostFds, f.fdsBefore + 2 * tcp_max_clients + 4);
  // + the sampler and client tasks that have let go of their client but not yet ended.
  EXPECT_LE(f.mostTasks, f.tasksBefore + 2 * tcp_max_clients + 4);
  // Back to where it was once the carrier has let go of the flood (+ the flood's pipe).
  EXPECT_TRUE(f.fds_settled) << f.fds_after << " descriptors, from " << f.fds_before;
  tcp_first_frame_timeout_ms = tcp_first_frame_ms;
}

TEST_F(UserNet, ClosingTheCarriersEndsTheirLoopsAndTheirClients) {
  const char* failure = nullptr;
  const int listener = tcp_user_open(0, &failure);
  const int udp = udp_user_open(0, &failure);
  ASSERT_GE(listener, 0);
  ASSERT_GE(udp, 0);
  const uint16_t port = port_of(listener);
  auto tcp_done = std::async(std::launch::async, tcp_user_serve, listener);
  auto udp_done = std::async(std::launch::async, udp_user_serve, udp);
  const int c = connect_to(port);
  ASSERT_GE(c, 0);
  const bytes req = user_request_frame(72, {{69, 32}});
  ASSERT_EQ(send(c, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  ASSERT_EQ(receive_exactly(c, 73).size(), 73u);

  close_net_control_fd();
  EXPECT_EQ(tcp_done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(udp_done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(closed_by_peer(c));
  EXPECT_EQ(tcp_private_send(req.data(), req.size()), -1);
  EXPECT_EQ(udp_private_send(req.data(), req.size()), -1);
  close(c);
}

}  // namespace
