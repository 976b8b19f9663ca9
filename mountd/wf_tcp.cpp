/*
 * Serves wf frames over TCP with one detached thread for each admitted client, and keeps the
 * register of all wf sockets, UDP included. wf_tcp_fun opens the listener, wf_tcp_serve accepts
 * and admits, and each client thread repeats wf_tcp_client_step until it returns false.
 * close_wf_control_fd marks the register closed and shuts the sockets down, which ends these
 * loops; their owners then close the descriptors. The closed mark stays until reset_wf_control,
 * which must run before serving again.
 */
#include "mountd/wf_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/connection_budget.h"
#include "common/log.h"
#include "mountd/wf_udp.h"

// Atomic because they can be changed while the server runs. A new idle limit reaches the receive
// timeout of later clients only, whereas the first-frame limit is read afresh in each step.
std::atomic<int> wf_tcp_idle_timeout_ms{wf_tcp_idle_ms};
std::atomic<int> wf_tcp_first_frame_timeout_ms{wf_tcp_first_frame_ms};

namespace {

// The wf sockets as close_wf_control_fd sees them. Each descriptor is closed by its owner; the
// closer only shuts them down, which wakes that owner.
struct wf_fds_t {
  int udp = -1;
  int listener = -1;
  // Keyed by a running id and not by descriptor, because the kernel hands a closed descriptor's
  // number out again.
  std::map<uint64_t, int> clients;
  uint64_t next_id = 1;
  bool closed = false;
};
// Never destroyed: client tasks are detached and may still be ending while the process exits.
std::mutex& g_mutex = *new std::mutex;
wf_fds_t& g_fds = *new wf_fds_t;
common::ConnectionBudget& g_budget = *new common::ConnectionBudget(
    {.maxOpen = wf_tcp_max_clients, .maxIdlePerPeer = wf_tcp_max_idle_per_peer, .firstRequestTimeout = {}});
// The carrier's duplicate memory and 8-bit answer counter, shared by its clients.
std::mutex& g_carrier_mutex = *new std::mutex;
wf_command_memory_t g_memory;
uint8_t g_sequence = 0;
// The accept loop alone uses these two, so they have no lock.
common::ConnectionBudget::Clock::time_point g_refusal_logged{};
uint64_t g_refusals = 0;

void sleep_ms(int ms) {
  // An interrupted nanosleep writes the time left back into pause, so the loop sleeps the
  // remainder and not the whole time again.
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

void forget_client(uint64_t id) {
  g_budget.Closed(id);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fds.clients.erase(id);
}

void serve_client(std::unique_ptr<wf_tcp_client_t> c) {
  while (wf_tcp_client_step(*c)) {
  }
  // The client leaves the register before its descriptor is closed. The other way round,
  // close_wf_control_fd could shut down an unrelated socket that had just received the same
  // number.
  forget_client(c->id);
  close(c->fd);
}

}  // namespace

void wf_register_udp(int fd) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // A socket that comes after the closing is shut at once, so its reader does not wait forever. It
  // is still stored, for wf_unregister_udp to close.
  if (g_fds.closed) shutdown(fd, SHUT_RDWR);
  g_fds.udp = fd;
}

// The lock is held across sendto, so wf_unregister_udp cannot close the descriptor between the
// test and the send. Returns -1 when no socket is registered or the carriers are closed.
ssize_t wf_udp_send(const uint8_t* data, size_t size, const sockaddr_in& to) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_fds.udp < 0 || g_fds.closed) return -1;
  return sendto(g_fds.udp, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void wf_unregister_udp() {
  int fd;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    fd = g_fds.udp;
    // Taken out of the register before the close, so no other thread can pick up a stale number; a
    // second call finds -1 and does nothing.
    g_fds.udp = -1;
  }
  if (fd >= 0) close(fd);
}

void close_wf_control_fd() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fds.closed = true;
  if (g_fds.udp >= 0) shutdown(g_fds.udp, SHUT_RDWR);
  if (g_fds.listener >= 0) shutdown(g_fds.listener, SHUT_RDWR);
  for (const auto& [id, fd] : g_fds.clients) shutdown(fd, SHUT_RDWR);
}

bool wf_control_closed() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_fds.closed;
}

// Forgets the descriptors without closing them, so the server should have ended first. The budget
// is told of each client because ids start again at 1 and would otherwise meet old entries.
void reset_wf_control() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& [id, fd] : g_fds.clients) g_budget.Closed(id);
    g_fds = wf_fds_t{};
  }
  std::lock_guard<std::mutex> lock(g_carrier_mutex);
  g_memory = {};
  g_sequence = 0;
}

// Waits for one receive and handles it; false tells serve_client to end the connection.
bool wf_tcp_client_step(wf_tcp_client_t& c) {
  if (!c.answered) {
    // Until its first good frame a client is held to the first-frame limit, however it trickles.
    const auto left = c.accepted + std::chrono::milliseconds(wf_tcp_first_frame_timeout_ms.load()) -
                      std::chrono::steady_clock::now();
    const long left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    pollfd p{c.fd, POLLIN, 0};
    // Waits for the shorter of the time left and the idle limit. The test for left_ms <= 0 comes
    // first because poll takes a negative timeout as no limit.
    if (left_ms <= 0 || poll(&p, 1, static_cast<int>(std::min<long>(left_ms, wf_tcp_idle_timeout_ms.load()))) == 0) {
      LOGF("wf tcp: client sent no good frame in time, closed");
      return false;
    }
  }
  std::array<uint8_t, wf_tcp_read_bytes> buf;
  const ssize_t n = recv(c.fd, buf.data(), buf.size(), 0);
  if (n == 0) return false;
  if (n < 0) {
    if (errno == EINTR) return true;
    // This is how an expired SO_RCVTIMEO, set in wf_tcp_serve, shows itself.
    if (errno == EAGAIN || errno == EWOULDBLOCK) LOGF("wf tcp: client silent too long, closed");
    return false;
  }
  // Bytes that arrived before the shutdown can still be read after it; they must not be carried
  // out any more.
  if (wf_control_closed()) return false;
  wf::inner_view frame;
  const wf::verdict v = c.dec ? wf::open_frame(*c.dec, std::span<const uint8_t>(buf).first(size_t(n)), c.work, frame)
                              : wf::verdict::cipher_failed;
  // A frame that does not open is dropped without an answer. As answered stays false, it does not
  // extend the first-frame limit.
  if (v != wf::verdict::ok) return true;
  if (!c.answered) {
    c.answered = true;
    g_budget.Active(c.id);
  }
  wf_outcome out;
  {
    std::lock_guard<std::mutex> lock(g_carrier_mutex);
    // Counting and handling share one lock, so answer numbers follow the order of handling across
    // clients. The counter wraps from 255 to 0.
    ++g_sequence;
    out = wf_handle_frame(wf_carrier::tcp, g_memory, frame, g_sequence, *c.enc, c.answer);
  }
  // Sent after the lock is released, so a client that reads slowly does not hold up the others.
  if (out.answer_size > 0) send(c.fd, c.answer.data(), out.answer_size, MSG_NOSIGNAL);
  return !out.restart;
}

// Returns a listening socket, or -1 with *failure pointing to a fixed text. Port 0 lets the kernel
// pick one.
int wf_tcp_open(uint16_t port, const char** failure) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *failure = "net tcp control: socket error";
    return -1;
  }
  int on = 1;
  // Lets a restarted program bind while connections of the previous run are still in TIME_WAIT.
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
  // A deep backlog: a dropped connection request is retried only a second later.
  if (listen(fd, wf_tcp_listen_backlog) != 0) {
    *failure = "tcp bind failed:";
    close(fd);
    return -1;
  }
  return fd;
}

// Takes over the listener and closes it on each way out; returns once the carriers are closed.
void wf_tcp_serve(int listener) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // close_wf_control_fd could not have seen this listener, so without the test accept4 would
    // wait with nobody left to wake it.
    if (g_fds.closed) {
      close(listener);
      return;
    }
    g_fds.listener = listener;
  }
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      // A shut-down listener makes accept4 fail; the closed mark tells that apart from passing
      // errors.
      if (wf_control_closed()) break;
      if (errno != EINTR) sleep_ms(10);  // out of descriptors and the like: try again soon
      continue;
    }
    char peer_text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);
    uint64_t id = 0;
    bool refused = false;
    {
      // One lock from the closed test to the entry in clients, so a closing either refuses this
      // client or finds it in the map.
      std::lock_guard<std::mutex> lock(g_mutex);
      id = g_fds.next_id++;
      // Clients shut down for a newcomer hold a task until they end: together under twice the cap.
      const bool room = !g_fds.closed && g_fds.clients.size() < 2 * static_cast<size_t>(wf_tcp_max_clients);
      const auto a = room ? g_budget.Admit(id, peer_text, common::ConnectionBudget::Clock::now())
                          : common::ConnectionBudget::Admission{};
      // The budget may name clients that have to go for the newcomer. They are only shut down
      // here; their own threads remove and close them.
      for (uint64_t gone : a.close) {
        auto it = g_fds.clients.find(gone);
        if (it != g_fds.clients.end()) shutdown(it->second, SHUT_RDWR);
      }
      if (a.accepted)
        g_fds.clients[id] = fd;
      else
        refused = true;
    }
    if (refused) {
      close(fd);
      ++g_refusals;
      const auto now = common::ConnectionBudget::Clock::now();
      // At most one log line a second, carrying the number of refusals since the last one.
      if (now - g_refusal_logged >= std::chrono::seconds(1)) {
        LOGF("wf tcp: %d clients are served already, %llu new ones refused", wf_tcp_max_clients,
             static_cast<unsigned long long>(g_refusals));
        g_refusal_logged = now;
        g_refusals = 0;
      }
      continue;
    }
    const int idle = wf_tcp_idle_timeout_ms.load();
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
    timeval rcv{idle / 1000, (idle % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    timeval snd{wf_tcp_send_timeout_ms / 1000, (wf_tcp_send_timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
    auto c = std::make_unique<wf_tcp_client_t>();
    c->fd = fd;
    c->id = id;
    c->dec = std::make_unique<wf::cipher>(wf_keys(), wf::direction::decrypt);
    c->enc = std::make_unique<wf::cipher>(wf_keys(), wf::direction::encrypt);
    try {
      std::thread(serve_client, std::move(c)).detach();
    } catch (const std::system_error& e) {
      LOGF("wf tcp: no task for a new client (%s), closed", e.what());
      // c has been moved from by now, so the clean-up uses the local id and fd.
      forget_client(id);
      close(fd);
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fds.listener = -1;
  }
  close(listener);
}

void wf_tcp_fun() {
  const char* failure = nullptr;
  const int listener = wf_tcp_open(wf_tcp_port, &failure);
  if (listener < 0) {
    const int err = errno;
    // A socket failure ends the whole process, while a failed bind or listen only leaves it
    // without this carrier. The choice rests on the text, so it must match the one in wf_tcp_open
    // exactly.
    if (strcmp(failure, "net tcp control: socket error") == 0) {
      printf("%s: %s\n", failure, strerror(err));
      fflush(stdout);
      _exit(1);
    }
    printf("%s\n%s\n", failure, strerror(err));
    return;
  }
  wf_tcp_serve(listener);
}
