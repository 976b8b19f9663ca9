// The wf TCP carrier on loopback, on ports the kernel picks.
#include "mountd/wf_tcp.h"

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
#include "mountd/payload.h"
#include "mountd/test_root.h"
#include "mountd/user_net.h"
#include "mountd/wf/wf_keys.h"
#include "mountd/wf/wf_messages.h"
#include "mountd/wf_udp.h"

namespace {

using bytes = std::vector<uint8_t>;
using steady = std::chrono::steady_clock;
// An upper bound for a failing run; the helpers return as soon as they have their result.
constexpr int wait_ms = 20000;

// The buffer starts at the largest frame size and is cut to the length that seal_message reports.
bytes query_frame(uint16_t selector) {
  wf::cipher enc(wf::default_keys, wf::direction::encrypt);
  bytes out(wf::max_frame_size);
  out.resize(wf::seal_message(enc, out, 1, wf::query_msg{selector}));
  return out;
}

// The type of the answer in `frame`, -1 when it does not open.
int answer_type(const bytes& frame) {
  wf::cipher dec(wf::default_keys, wf::direction::decrypt);
  std::array<uint8_t, wf::max_frame_size> work{};
  wf::inner_view v;
  if (wf::open_frame(dec, frame, work, v, true) != wf::verdict::ok) return -1;
  return v.type;
}

// Needed because the fixture opens port 0 and only the kernel knows which port it chose.
uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Timeout, error and a closed connection all come back as an empty result.
bytes receive(int fd, int timeout_ms = wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return {};
  uint8_t buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? bytes(buf, buf + n) : bytes{};
}

// Reads exactly n bytes of a stream within the wait.
bytes receive_exactly(int fd, size_t n) {
  bytes out;
  const auto deadline = steady::now() + std::chrono::milliseconds(wait_ms);
  // TCP may deliver an answer in pieces, so they are joined here. Past the deadline the shorter
  // result is returned, and answer_type then gives -1.
  while (out.size() < n && steady::now() < deadline) {
    bytes piece = receive(fd, 200);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

// Data still waiting is read and thrown away, since the end of the stream only shows after it. A
// reset counts as closed as well.
bool closed_by_peer(int fd) {
  const auto deadline = steady::now() + std::chrono::milliseconds(wait_ms);
  while (steady::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    uint8_t b[256];
    if (recv(fd, b, sizeof b, 0) <= 0) return true;
  }
  return false;
}

// Skips "." and "..". For /proc/self/fd the count includes the descriptor of this very listing,
// which cancels out when two counts are compared.
size_t entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The system status answer: 74 bytes of payload, 96 bytes sealed.
constexpr size_t system_status_frame = wf::frame_size(74);

// Runs a real server on a kernel-picked loopback port for each test, in a second thread of the
// same process, so tests reach it through sockets and through the shared timeouts alike.
class WfTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    // A previous test leaves the closed mark set, and wf_tcp_serve would return at once if it
    // stayed.
    reset_wf_control();
    const char* failure = nullptr;
    const int listener = wf_tcp_open(0, &failure);
    ASSERT_GE(listener, 0) << failure;
    port_ = port_of(listener);
    // The server owns the listener from here on, so the fixture keeps only the port.
    serving_ = std::async(std::launch::async, wf_tcp_serve, listener);
  }
  void TearDown() override {
    // The order counts: the closing wakes the accept loop, the wait sees it end, and only then
    // does the reset wipe the register that the loop uses.
    close_wf_control_fd();
    EXPECT_EQ(serving_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    wf_tcp_first_frame_timeout_ms = wf_tcp_first_frame_ms;
    reset_wf_control();
  }
  // One query on a fresh connection; whether the system status came back.
  bool ask(uint16_t port) {
    const int fd = connect_to(port);
    if (fd < 0) return false;
    const bytes q = query_frame(11);
    const bool ok = send(fd, q.data(), q.size(), 0) == static_cast<ssize_t>(q.size()) &&
                    answer_type(receive_exactly(fd, system_status_frame)) == 11;
    close(fd);
    return ok;
  }
  test_root root_;
  uint16_t port_ = 0;
  // The destructor of a future from std::async waits for its task, so the test would hang here if
  // the server were not ended first.
  std::future<void> serving_;
};

TEST_F(WfTcp, ASilentClientDoesNotHoldBackAnotherOnesQuery) {
  const int silent = connect_to(port_);
  ASSERT_GE(silent, 0);
  // The silent connection was made first, so a server that handled clients one after another would
  // never get to this query.
  EXPECT_TRUE(ask(port_));
  // The silent one is still connected and can ask in turn; several reads on one connection.
  const bytes q = query_frame(11);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(send(silent, q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
    EXPECT_EQ(answer_type(receive_exactly(silent, system_status_frame)), 11);
  }
  close(silent);
}

TEST_F(WfTcp, AClientWithoutAGoodFrameIsClosedAfterTheFirstFrameTime) {
  // Set before connecting, so the client is held to 300 ms from its first step.
  wf_tcp_first_frame_timeout_ms = 300;
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  // These bytes do not open as a frame. They are ignored and do not close the connection; the time
  // limit does.
  const bytes junk(40, 0x5B);
  send(fd, junk.data(), junk.size(), 0);
  EXPECT_TRUE(closed_by_peer(fd));
  close(fd);
}

TEST_F(WfTcp, ClosingTheSocketsEndsTheServerAndItsClients) {
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ask(port_));
  // TearDown repeats the call and the wait. Both may be done twice, as wait_for does not use the
  // future up.
  close_wf_control_fd();
  EXPECT_TRUE(closed_by_peer(fd));
  EXPECT_EQ(serving_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  close(fd);
}

// 2,000 connections from one address that send nothing, from several tasks of a Python peer,
// while a normal client on another address is answered; descriptors and tasks stay within the
// carrier's budget, and the idle ones go after the first-frame limit.
TEST_F(WfTcp, AFloodOfSilentConnectionsFromOneAddressNeitherStarvesTheCarrierNorANormalClient) {
  wf_tcp_first_frame_timeout_ms = 500;
  ASSERT_TRUE(ask(port_));
  // The thread that served the ask above may still be ending. Waiting until two tasks are left,
  // the test and the server, keeps it out of the starting counts.
  const auto settled = steady::now() + std::chrono::seconds(10);
  while (entries("/proc/self/task") > 2 && steady::now() < settled)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const size_t fds_before = entries("/proc/self/fd");
  const size_t tasks_before = entries("/proc/self/task");

  common::Child flood;
  int out = -1;
  ASSERT_EQ(flood.Spawn("/usr/bin/python3", {FLOOD_SCRIPT, "127.0.0.1", std::to_string(port_), "2000", "8", "127.0.0.2"},
                        out),
            0);
  std::atomic<bool> flooding{true};
  std::atomic<size_t> most_fds{0}, most_tasks{0};
  // Samples every 2 ms and keeps the peaks, because connections come and go too fast for one count
  // at the end.
  std::thread sampler([&] {
    while (flooding) {
      most_fds = std::max(most_fds.load(), entries("/proc/self/fd"));
      most_tasks = std::max(most_tasks.load(), entries("/proc/self/task"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  int answered = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = steady::now();
    // Each of the five rounds may retry for ten seconds and counts once at most, so answered == 5
    // means that none was starved.
    while (steady::now() - t0 < std::chrono::seconds(10)) {
      if (!ask(port_)) continue;  // refused while full: a real client reconnects
      ++answered;
      break;
    }
  }
  std::string done;
  // Reads one byte at a time up to the newline, so it does not wait for an end of file from a peer
  // that is still running.
  for (char c; done.find('\n') == std::string::npos;) {
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, 120000) <= 0 || read(out, &c, 1) != 1) break;
    done += c;
  }
  flooding = false;
  sampler.join();
  std::printf("flood: %s most descriptors %zu (from %zu), most tasks %zu (from %zu)\n", done.c_str(), most_fds.load(),
              fds_before, most_tasks.load(), tasks_before);
  EXPECT_EQ(done.rfind("connected ", 0), 0u) << done;
  EXPECT_EQ(answered, 5);
  // Twice the cap is the bound in wf_tcp_serve, since clients being shut down still hold a
  // descriptor and a thread. The four extra leave room for the flood's pipe, the socket of ask()
  // and a connection not yet admitted.
  EXPECT_LE(most_fds.load(), fds_before + 2 * wf_tcp_max_clients + 4);
  EXPECT_LE(most_tasks.load(), tasks_before + 2 * wf_tcp_max_clients + 4);
  const auto deadline = steady::now() + std::chrono::seconds(20);
  // The silent clients go one by one as their 500 ms run out, so the count needs time to fall.
  while (entries("/proc/self/fd") > fds_before + 1 && steady::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(entries("/proc/self/fd"), fds_before + 1);  // + the flood's pipe
  // The flood is told to stop only after the descriptors are counted, so the fall is not owed to
  // this signal.
  flood.Signal(SIGTERM);
  close(out);
  flood.Wait();
}

}  // namespace
