/*
 * Carries user private requests to user_private_execute over two transports and sends its replies
 * back. The UDP side takes datagrams on one socket and broadcasts each reply to the local /24,
 * while the TCP side answers on the connection the request came in on. Each side has an entry
 * function that opens its socket and then runs a serve loop until it is closed. The UDP loop and
 * its closer share a descriptor and a closed flag under one mutex, and the flag holds until
 * reset_user_net.
 */
#include "mountd/user/carriers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/sleep.h"
#include "mountd/core/addresses.h"
#include "mountd/core/tcp_carrier.h"
#include "mountd/user/protocol.h"

namespace mountd::user {

using namespace core;

// All three are loaded at each use rather than once at start, so a store takes effect from the
// next reply or wait.
std::atomic<uint16_t> udp_reply_port{user_udp_reply_port};
std::atomic<int> tcp_client_idle_timeout_ms{tcp_client_idle_ms};
std::atomic<int> tcp_first_frame_timeout_ms{tcp_first_frame_ms};

namespace {

// The UDP socket as close_net_control_fd sees it: owned and closed by its thread; the closer only
// shuts it down, which wakes that thread. The TCP server and its clients are g_tcp's.
struct net_fds_t {
  int udp = -1;
  bool closed = false;  // close_net_control_fd ran: nothing is received any more
};
// Never destroyed: client tasks are detached and may still be ending while the process exits.
std::mutex& g_net_mutex = *new std::mutex;
net_fds_t& g_net = *new net_fds_t;
tcp_carrier_t& g_tcp = *new tcp_carrier_t("tcp user", tcp_max_clients);

bool net_closed() {
  std::lock_guard<std::mutex> lock(g_net_mutex);
  return g_net.closed;
}

int send_to_client(int fd, const uint8_t* data, size_t length) {
  if (fd < 0 || length > user_send_limit) return -1;
  // A peer that went away must not end the process.
  ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
  printf("tcp send:%d\n", static_cast<int>(n));
  return static_cast<int>(n);
}

// Steps the client until tcp_client_step returns false. The descriptor is left open here, since
// g_tcp owns the clients.
void serve_client(int fd, uint64_t id) {
  tcp_client_t client;
  client.fd = fd;
  client.id = id;
  while (tcp_client_step(client)) {
  }
}

bool g_link_state_started = false;  // the TCP thread's own
constexpr int link_state_period_ms = 1000;
constexpr uint8_t broadcast_host = 0xFF;  // the host byte of the /24's broadcast address

// To port 2338 (udp_reply_port) of a.b.c.255, a.b.c the own address's first three octets.
int broadcast_reply(int fd, const uint8_t* data, size_t length) {
  if (fd < 0 || length > user_send_limit) return -1;
  const auto octets = ip_addr_info.Read([](const ip_addr_info_t& i) { return i.octet; });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(udp_reply_port.load());
  to.sin_addr.s_addr = htonl(static_cast<uint32_t>((octets[0] & 0xFF) << 24 | (octets[1] & 0xFF) << 16 |
                                                   (octets[2] & 0xFF) << 8 | broadcast_host));
  return static_cast<int>(sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to));
}

}  // namespace

// --- UDP ---

int udp_user_open(uint16_t port, const char** failure) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *failure = "net control: socket error";
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *failure = "net control: bind error";
    close(fd);
    return -1;
  }
  int on = 1;
  // Without SO_BROADCAST the kernel refuses a sendto to a broadcast address, and every reply goes
  // to one.
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    *failure = "net control: setsockopt fail";
    close(fd);
    return -1;
  }
  return fd;
}

// Handles one datagram and returns false when nothing was received, which includes an empty
// datagram. The parser lives in udp, so its state carries over from one datagram to the next.
bool udp_user_step(udp_user_t& udp) {
  if (udp.fd < 0) return false;
  uint8_t buf[user_udp_datagram_bytes];
  ssize_t n = recv(udp.fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  std::span<const uint8_t> rest(buf, static_cast<size_t>(n));
  while (!rest.empty()) {
    user_feed got;
    // feed_some returns how many bytes it used and reports one result, so a datagram holding two
    // whole frames goes round at least twice and gets two replies.
    rest = rest.subspan(udp.parser.feed_some(rest, got));
    if (got != user_feed::frame) continue;
    const user_reply r = user_private_execute(udp.parser.frame());
    broadcast_reply(udp.fd, r.bytes.data(), r.size);
  }
  return true;
}

void udp_user_control_fun() {
  const char* failure = nullptr;
  const int fd = udp_user_open(user_udp_port, &failure);
  if (fd < 0) {
    fprintf(stderr, "%s: %s\n", failure, strerror(errno));
    exit(1);
  }
  printf("net control init succeed\n");
  udp_user_serve(fd);
}

void udp_user_serve(int fd) {
  udp_user_t udp;
  udp.fd = fd;
  {
    std::lock_guard<std::mutex> lock(g_net_mutex);
    // The close may have come before this thread registered its socket. The closer then found no
    // descriptor to shut down, so the socket has to be closed here.
    if (g_net.closed) {
      close(fd);
      return;
    }
    g_net.udp = fd;
  }
  for (;;) {
    const bool got = udp_user_step(udp);
    // A failed receive alone does not end the loop, because an empty datagram or a passing error
    // gives the same result. It ends only when the closed flag is set too.
    if (!got && net_closed()) break;
    // Also keeps a receive that fails again and again from spinning the thread.
    common::SleepMs(user_udp_wait_ms);
  }
  {
    std::lock_guard<std::mutex> lock(g_net_mutex);
    // Withdrawn under the lock before the close, so udp_private_send and the closer can't use a
    // descriptor number that the process has since reused.
    g_net.udp = -1;
  }
  close(fd);
}

// Returns -1 while no UDP thread has its socket registered, since g_net.udp is then -1.
int udp_private_send(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(g_net_mutex);  // the socket stays open while it is used here
  return broadcast_reply(g_net.udp, data, length);
}

// --- TCP ---

int tcp_user_open(uint16_t port, const char** failure) {
  tcp_open_step failed;
  const int fd = tcp_listen_open(port, tcp_listen_backlog, &failed);
  if (fd < 0) {
    switch (failed) {
      case tcp_open_step::socket:
        *failure = "net tcp control: socket error";
        break;
      case tcp_open_step::bind:
        *failure = "tcp bind failed:";
        break;
      case tcp_open_step::listen:
        *failure = "tcp listen failed:";
        break;
    }
  }
  return fd;
}

void tcp_client_prepare(int fd, int idle_ms) { tcp_set_timeouts(fd, idle_ms, tcp_send_timeout_ms); }

bool tcp_client_step(tcp_client_t& client) {
  uint8_t buf[user_tcp_read_bytes];
  // Until the first whole frame the limit counts from the accept, afterwards from the last whole
  // frame. Bytes that complete no frame don't move either start, so a client sending scraps is
  // still closed on time.
  if (!client.answered ? !tcp_wait_progress(client.fd, client.accepted, tcp_first_frame_timeout_ms.load())
                       : !tcp_wait_progress(client.fd, client.last_frame, tcp_client_idle_timeout_ms.load())) {
    LOGF("tcp user: client sent no whole frame in time, closed");
    return false;
  }
  ssize_t n = recv(client.fd, buf, sizeof buf, 0);
  if (n == 0) return false;
  if (n < 0) {
    // An interrupted receive is no failure: the next step waits again, against the same start
    // time.
    if (errno == EINTR) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) LOGF("tcp user: client silent too long, closed");
    return false;
  }
  std::span<const uint8_t> rest(buf, static_cast<size_t>(n));
  while (!rest.empty()) {
    user_feed got;
    rest = rest.subspan(client.parser.feed_some(rest, got));
    switch (got) {
      case user_feed::none:
        break;
      case user_feed::frame: {
        client.answered = true;
        client.last_frame = std::chrono::steady_clock::now();
        g_tcp.active(client.id);
        // Prints the size of the whole read, not of the frame: two frames in one 60-byte read
        // print 60 twice.
        printf("recv_tcp:%d\n", static_cast<int>(n));
        const auto f = client.parser.frame();
        const user_reply r = user_private_execute(f);
        send_to_client(client.fd, r.bytes.data(), r.size);
        break;
      }
      case user_feed::rejected:
        // Dropped silently: the client stays served, and one that never sends a whole good
        // frame still goes at its first-frame limit.
        break;
    }
  }
  printf("\n");
  return true;
}

void net_link_fun() {
  for (;;) {
    printf("link state\n");
    common::SleepMs(link_state_period_ms);
  }
}

void tcp_user_control_fun() {
  const char* failure = nullptr;
  const int listener = tcp_user_open(user_tcp_port, &failure);
  if (listener < 0) {
    // Saved first, because the calls below may change errno.
    const int err = errno;
    // The step that failed is told by its text, so this string must stay equal to the one
    // tcp_user_open sets. No socket at all ends the process; a failed bind or listen ends only
    // this carrier.
    if (strcmp(failure, "net tcp control: socket error") == 0) {
      fprintf(stderr, "%s: %s\n", failure, strerror(err));
      exit(1);
    }
    printf("%s\n", failure);
    LOGF("tcp user: %s, the TCP carrier stops", strerror(err));
    return;
  }
  tcp_user_serve(listener);
}

void tcp_user_serve(int listener) {
  g_tcp.serve(
      listener, [](int fd) { tcp_client_prepare(fd, tcp_client_idle_timeout_ms.load()); }, serve_client,
      [] {
        if (g_link_state_started) return;
        // Set before the thread is created, so a failed creation is reported once and not tried
        // again.
        g_link_state_started = true;
        try {
          std::thread(net_link_fun).detach();
        } catch (const std::system_error& e) {
          printf("net_link_fun create failed code %d\n", e.code().value());
        }
      });
}

int tcp_private_send(const uint8_t* data, size_t length) {
  return g_tcp.send_newest([&](int fd) { return send_to_client(fd, data, length); });
}

void close_net_control_fd() {
  g_tcp.close();
  std::lock_guard<std::mutex> lock(g_net_mutex);
  // Set before the shutdown and under the same lock, so the woken UDP thread finds the flag set
  // and leaves its loop.
  g_net.closed = true;
  if (g_net.udp >= 0) shutdown(g_net.udp, SHUT_RDWR);
}

// Forgets the UDP descriptor without closing it and clears the closed flag, so the UDP thread must
// have ended first; one still running would miss the close and keep serving.
void reset_user_net() {
  g_tcp.reset();
  std::lock_guard<std::mutex> lock(g_net_mutex);
  g_net = net_fds_t{};
}

}  // namespace mountd::user
