/*
 * Answers user-protocol frames over UDP and TCP. Received bytes go to a parser kept per UDP socket
 * or per TCP client; each whole frame is run by user_private_execute, and the reply is broadcast
 * on UDP or sent back to the same TCP client. The two serving threads and the detached client
 * tasks share g_net under g_net_mutex. A thread registers its descriptor there before using it and
 * removes it before closing it, so whoever holds the lock can use a registered descriptor.
 * Shutdown goes through close_net_control_fd, which wakes the blocked threads and leaves the
 * closing to them.
 */
#include "mountd/user_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "common/connection_budget.h"
#include "common/log.h"
#include "mountd/net_info.h"
#include "mountd/user_private.h"

std::atomic<uint16_t> udp_reply_port{user_udp_reply_port};
// Read when a client is accepted, and again in each step before its first frame; a change does not
// alter the receive timeout already set on an open client's socket.
std::atomic<int> tcp_client_idle_timeout_ms{tcp_client_idle_ms};
std::atomic<int> tcp_first_frame_timeout_ms{tcp_first_frame_ms};

namespace {

// The sockets of the carriers as close_net_control_fd sees them. Each descriptor is owned and
// closed by its own thread; the closer only shuts them down, which wakes that thread.
struct net_fds_t {
  int udp = -1;
  int listener = -1;
  int current_client = -1;  // the most recently accepted client, for tcp_private_send
  std::set<int> clients;
  std::map<uint64_t, int> client_by_id;  // the budget's numbers of the open clients
  // Also used up by refused connections. Unlike a descriptor, a number is not given again to a
  // later client until reset_user_net.
  uint64_t next_id = 1;
  bool closed = false;  // close_net_control_fd ran: nothing is received any more
};
// Never destroyed: client tasks are detached and may still be ending while the process exits.
std::mutex& g_net_mutex = *new std::mutex;
net_fds_t& g_net = *new net_fds_t;
// The limit for the first frame is not handed to the budget; tcp_client_step enforces it.
common::ConnectionBudget& g_budget = *new common::ConnectionBudget(
    {.maxOpen = tcp_max_clients, .maxIdlePerPeer = tcp_max_idle_per_peer, .firstRequestTimeout = {}});
// Refusals during a flood are logged when they start, then at most once a second.
common::ConnectionBudget::Clock::time_point g_refusal_logged{};
// Refusals since the last logged line; touched only by the accepting thread, so it needs no lock.
uint64_t g_refusals = 0;

// Takes g_net_mutex itself, so it must not be called with that lock held.
bool net_closed() {
  std::lock_guard<std::mutex> lock(g_net_mutex);
  return g_net.closed;
}

void sleep_ms(int ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  // A signal ends nanosleep early and leaves the remaining time in pause, so the loop sleeps just
  // the rest.
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

int send_to_client(int fd, const uint8_t* data, size_t length) {
  if (fd < 0 || length > user_send_limit) return -1;
  // A peer that went away must not end the process.
  ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
  printf("tcp send:%d\n", static_cast<int>(n));
  return static_cast<int>(n);
}

// Must run before the descriptor is closed: after close the kernel may give the same number to a
// new client, and the erase would then remove that client's entry.
void forget_client(int fd, uint64_t id) {
  g_budget.Closed(id);
  std::lock_guard<std::mutex> lock(g_net_mutex);
  g_net.clients.erase(fd);
  g_net.client_by_id.erase(id);
  // A newer client may have become the current one and then stays so. Otherwise no older client
  // takes the place, and tcp_private_send fails until the next accept.
  if (g_net.current_client == fd) g_net.current_client = -1;
}

void serve_client(int fd, uint64_t id) {
  tcp_client_t client;
  client.fd = fd;
  client.id = id;
  while (tcp_client_step(client)) {
  }
  forget_client(fd, id);
  close(fd);
}

bool g_link_state_started = false;  // the TCP thread's own

// To port 2338 (udp_reply_port) of a.b.c.255, a.b.c the own address's first three octets.
int broadcast_reply(int fd, const uint8_t* data, size_t length) {
  if (fd < 0 || length > user_send_limit) return -1;
  const auto octets = ip_addr_info.Read([](const ip_addr_info_t& i) { return i.octet; });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(udp_reply_port.load());
  to.sin_addr.s_addr = htonl(
      static_cast<uint32_t>((octets[0] & 0xFF) << 24 | (octets[1] & 0xFF) << 16 | (octets[2] & 0xFF) << 8 | 0xFF));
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
  // Without SO_BROADCAST the kernel refuses sends to a broadcast address, so every reply would
  // fail.
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    *failure = "net control: setsockopt fail";
    close(fd);
    return -1;
  }
  return fd;
}

// Handles at most one datagram. False means that nothing was received, not that the socket is
// finished: an error, a shutdown and an empty datagram all look alike here.
bool udp_user_step(udp_user_t& udp) {
  if (udp.fd < 0) return false;
  uint8_t buf[user_udp_datagram_bytes];
  ssize_t n = recv(udp.fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  std::span<const uint8_t> rest(buf, static_cast<size_t>(n));
  while (!rest.empty()) {
    user_feed got;
    // feed_some returns how many bytes it took, so several frames in one datagram are each
    // answered in turn. The parser lives in udp and keeps its state between datagrams.
    rest = rest.subspan(udp.parser.feed_some(rest, got));
    // A rejected frame is only skipped here, while on TCP it ends the connection.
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

// Takes over fd and closes it on every way out.
void udp_user_serve(int fd) {
  udp_user_t udp;
  udp.fd = fd;
  {
    std::lock_guard<std::mutex> lock(g_net_mutex);
    // close_net_control_fd may have run before this socket was registered; it could not shut it
    // down then, so the thread has to notice by itself.
    if (g_net.closed) {
      close(fd);
      return;
    }
    g_net.udp = fd;
  }
  for (;;) {
    const bool got = udp_user_step(udp);
    // A failed receive ends the loop only after closing was requested; other failures are retried.
    if (!got && net_closed()) break;
    // Runs after failures too, which keeps a lasting receive error from spinning the thread.
    sleep_ms(user_udp_wait_ms);
  }
  {
    std::lock_guard<std::mutex> lock(g_net_mutex);
    g_net.udp = -1;
  }
  close(fd);
}

int udp_private_send(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(g_net_mutex);  // the socket stays open while it is used here
  return broadcast_reply(g_net.udp, data, length);
}

// --- TCP ---

int tcp_user_open(uint16_t port, const char** failure) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *failure = "net tcp control: socket error";
    return -1;
  }
  int on = 1;
  // Lets a restarted process bind while connections of the previous one are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *failure = "tcp bind failed:";
    close(fd);
    return -1;
  }
  // A backlog of one makes the kernel drop connection requests during any burst, and a dropped
  // request is retried only a second later: a flood would delay every client by seconds.
  if (listen(fd, tcp_listen_backlog) != 0) {
    *failure = "tcp listen failed:";
    close(fd);
    return -1;
  }
  return fd;
}

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. The send
// limit matters beyond the one client, because tcp_private_send holds g_net_mutex while it sends.
void tcp_client_prepare(int fd, int idle_ms) {
  timeval idle{idle_ms / 1000, (idle_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  timeval send_limit{tcp_send_timeout_ms / 1000, (tcp_send_timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
}

// Does one read and answers every frame it completes. Returns false when the connection is to end;
// serve_client then unregisters and closes it.
bool tcp_client_step(tcp_client_t& client) {
  uint8_t buf[user_tcp_read_bytes];
  if (!client.answered) {
    // Until its first whole frame a client is held to the first-frame limit, however it trickles
    // its bytes.
    const auto left = client.accepted + std::chrono::milliseconds(tcp_first_frame_timeout_ms.load()) -
                      std::chrono::steady_clock::now();
    const long left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (left_ms <= 0) {
      LOGF("tcp user: client sent no whole frame in time, closed");
      return false;
    }
    pollfd p{client.fd, POLLIN, 0};
    const int idle_ms = tcp_client_idle_timeout_ms.load();
    // Waits for the shorter of the two limits: with 700 ms left and an idle limit of 5000 ms it
    // waits 700 ms.
    const int ready = poll(&p, 1, static_cast<int>(std::min<long>(left_ms, idle_ms)));
    if (ready == 0) {
      LOGF("tcp user: client sent no whole frame in time, closed");
      return false;
    }
  }
  ssize_t n = recv(client.fd, buf, sizeof buf, 0);
  // The peer closed its side, or an eviction or close_net_control_fd shut the socket down.
  if (n == 0) return false;
  if (n < 0) {
    if (errno == EINTR) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) LOGF("tcp user: client silent too long, closed");
    return false;
  }
  bool keep = true;
  std::span<const uint8_t> rest(buf, static_cast<size_t>(n));
  while (!rest.empty() && keep) {
    user_feed got;
    rest = rest.subspan(client.parser.feed_some(rest, got));
    switch (got) {
      // The parser belongs to the client, so a frame split over several reads is continued by the
      // next step.
      case user_feed::none:
        break;
      case user_feed::frame: {
        if (!client.answered) {
          client.answered = true;
          // Only a whole frame counts as activity for the budget; trickled or bad bytes do not.
          g_budget.Active(client.id);
        }
        printf("recv_tcp:%d\n", static_cast<int>(n));
        const auto f = client.parser.frame();
        const user_reply r = user_private_execute(f);
        // The result is not checked: a failed send does not end the connection here, the next recv
        // decides.
        send_to_client(client.fd, r.bytes.data(), r.size);
        break;
      }
      case user_feed::rejected:
        LOGF("tcp user: a bad frame from the client, connection closed");
        keep = false;
        break;
    }
  }
  printf("\n");
  return keep;
}

void net_link_fun() {
  for (;;) {
    printf("link state\n");
    sleep_ms(1000);
  }
}

void tcp_user_control_fun() {
  const char* failure = nullptr;
  const int listener = tcp_user_open(user_tcp_port, &failure);
  if (listener < 0) {
    // Saved at once, since the output calls below may change errno.
    const int err = errno;
    // Only a failed socket call ends the process; after a bind or listen failure just this thread
    // returns. The text must stay identical to the one set in tcp_user_open.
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
  {
    std::lock_guard<std::mutex> lock(g_net_mutex);
    if (g_net.closed) {
      close(listener);
      return;
    }
    g_net.listener = listener;
  }
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Shutting the listener down makes accept4 fail, which is how this loop learns that it
      // should end.
      if (net_closed()) break;
      if (errno != EINTR) sleep_ms(10);  // out of descriptors and the like: try again soon
      continue;
    }
    char peer_text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);
    bool refused = false;
    uint64_t id = 0;
    {
      // Admission and registration happen under one lock, so close_net_control_fd either finds the
      // new client in the set and shuts it down, or has already set closed and the client is
      // refused.
      std::lock_guard<std::mutex> lock(g_net_mutex);
      id = g_net.next_id++;
      // Clients shut down for a newcomer still hold a task and a descriptor until they end: all
      // of them together stay under twice the limit.
      const bool room = !g_net.closed && g_net.client_by_id.size() < 2 * static_cast<size_t>(tcp_max_clients);
      // Without room the budget is not asked at all, so it does not count the newcomer.
      const common::ConnectionBudget::Admission a =
          room ? g_budget.Admit(id, peer_text, common::ConnectionBudget::Clock::now())
               : common::ConnectionBudget::Admission{};
      // Evicted clients are woken by a shutdown; their own tasks close them.
      for (uint64_t gone : a.close) {
        auto it = g_net.client_by_id.find(gone);
        // The descriptor still belongs to that client, because its task removes the entry under
        // this lock before closing.
        if (it != g_net.client_by_id.end()) shutdown(it->second, SHUT_RDWR);
      }
      if (!a.accepted) {
        refused = true;
      } else {
        g_net.clients.insert(fd);
        g_net.client_by_id[id] = fd;
        g_net.current_client = fd;
      }
    }
    if (refused) {
      close(fd);  // no task has it yet
      ++g_refusals;
      const auto now = common::ConnectionBudget::Clock::now();
      // If 40 clients are refused within a second of a logged line, they are only counted; the
      // first refusal after that second reports them together with itself.
      if (now - g_refusal_logged >= std::chrono::seconds(1)) {
        LOGF("tcp user: %d clients are served already, %llu new ones refused", tcp_max_clients,
             static_cast<unsigned long long>(g_refusals));
        g_refusal_logged = now;
        g_refusals = 0;
      }
      continue;
    }
    // Set before the task starts, so that its first recv is already bounded.
    tcp_client_prepare(fd, tcp_client_idle_timeout_ms.load());
    try {
      // From here the task owns fd. If the thread cannot be created, ownership stays here and the
      // handler cleans up in the same order as serve_client.
      std::thread(serve_client, fd, id).detach();
    } catch (const std::system_error& e) {
      LOGF("tcp user: no task for a new client (%s), closed", e.what());
      forget_client(fd, id);
      close(fd);
      continue;
    }
    if (!g_link_state_started) {
      // Set before the attempt, so a failed start is not tried again with the next client.
      g_link_state_started = true;
      try {
        std::thread(net_link_fun).detach();
      } catch (const std::system_error& e) {
        printf("net_link_fun create failed code %d\n", e.code().value());
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_net_mutex);
    g_net.listener = -1;
  }
  close(listener);
}

int tcp_private_send(const uint8_t* data, size_t length) {
  // Held during the send, so the client's task cannot close the descriptor meanwhile.
  std::lock_guard<std::mutex> lock(g_net_mutex);
  if (g_net.closed || g_net.current_client < 0) return -1;
  return send_to_client(g_net.current_client, data, length);
}

void close_net_control_fd() {
  std::lock_guard<std::mutex> lock(g_net_mutex);
  // Set under the same lock as the shutdowns, so a woken thread that asks net_closed sees true.
  g_net.closed = true;
  for (int fd : g_net.clients) shutdown(fd, SHUT_RDWR);
  if (g_net.listener >= 0) shutdown(g_net.listener, SHUT_RDWR);
  if (g_net.udp >= 0) shutdown(g_net.udp, SHUT_RDWR);
  g_net.current_client = -1;
}

// Closes no descriptor and stops no thread, so the serving threads must have ended before. The
// budget has to drop the open numbers first, because next_id starts at 1 again and would reuse
// them.
void reset_user_net() {
  std::lock_guard<std::mutex> lock(g_net_mutex);
  for (const auto& [id, fd] : g_net.client_by_id) g_budget.Closed(id);
  g_net = net_fds_t{};
}
