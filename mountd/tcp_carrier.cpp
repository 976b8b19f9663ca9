/*
 * Serves TCP clients with one detached thread each, holding one live client per address and a
 * limit overall. serve accepts connections, admit decides on each under mu_, and the client's
 * thread runs the caller's function, then forget, then closes the descriptor. Replacing a client
 * or closing the carrier only shuts its socket down, which wakes the thread that owns it. After
 * close, the carrier takes no clients until reset.
 */
#include "mountd/tcp_carrier.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/sleep.h"

namespace {

constexpr int kAcceptRetryMs = 10;

// 1500 ms becomes 1 s and 500000 µs, since the microsecond field has to stay below a million. Zero
// gives a zero timeval, which the socket options take as no time limit.
timeval timeval_of(int ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

}  // namespace

// Returns the listening descriptor, or -1 with *failed naming the step and errno holding its
// cause. *failed is left untouched on success.
int tcp_listen_open(uint16_t port, int backlog, tcp_open_step* failed) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *failed = tcp_open_step::socket;
    return -1;
  }
  int on = 1;
  // Lets a restarted process bind the port while old connections still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // A deep backlog: the kernel drops connection requests beyond it during a burst, and a dropped
  // request is retried only a second later, so a flood would delay every client by seconds.
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!bound || listen(fd, backlog) != 0) {
    *failed = bound ? tcp_open_step::listen : tcp_open_step::bind;
    // close may overwrite errno, so the cause is saved across it.
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// These limits apply to each socket call, so a peer sending single bytes renews the receive limit
// every time; tcp_wait_progress bounds the total wait.
void tcp_set_timeouts(int fd, int idle_ms, int send_ms) {
  const timeval idle = timeval_of(idle_ms);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  const timeval send_limit = timeval_of(send_ms);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
}

// The limit counts from `since`, not from this call: 400 ms after it, a limit of 1500 leaves 1100
// ms. True also covers a hang-up or a failed poll, so the caller's next read has to find out which
// it was.
bool tcp_wait_progress(int fd, std::chrono::steady_clock::time_point since, int limit_ms) {
  const auto left = since + std::chrono::milliseconds(limit_ms) - std::chrono::steady_clock::now();
  const long left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  // A negative timeout would make poll wait without end.
  if (left_ms <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(left_ms)) != 0;
}

tcp_carrier_t::tcp_carrier_t(const char* name, size_t max_clients)
    : name_(name),
      max_clients_(max_clients),
      budget_({.maxOpen = max_clients,
               .maxPerPeer = 1,
               .maxIdlePerPeer = 1,
               .idleTimeout = {},  // each client's task holds it to its own time
               .replaceLeastRecent = true}) {}

void tcp_carrier_t::serve(int listener, const std::function<void(int fd)>& prepare,
                          std::function<void(int fd, uint64_t id)> serve, const std::function<void()>& first_task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // close may have come before serve; the listener belongs to this method, so it is closed here
    // too.
    if (closed_) {
      ::close(listener);
      return;
    }
    listener_ = listener;
  }
  bool first = true;
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (closed()) break;
      if (errno != EINTR) common::SleepMs(kAcceptRetryMs);  // out of descriptors and the like: try again soon
      continue;
    }
    char peer_text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);
    uint64_t id = 0;
    bool admitted = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Descriptor numbers are reused by the system, so clients are tracked by an id that counts
      // up, refused ones included.
      id = next_id_++;
      admitted = admit(fd, id, peer_text);
    }
    if (!admitted) {
      ::close(fd);  // no task has it yet
      log_refusal();
      continue;
    }
    prepare(fd);
    try {
      std::thread([this, fd, id, serve] {
        serve(fd, id);
        // forget has to come before the close. Otherwise a new client could be given the same
        // descriptor number, and forget would then clear newest_ although it names the newcomer.
        forget(fd, id);
        ::close(fd);
      }).detach();
    } catch (const std::system_error& e) {
      LOGF("%s: no task for a new client (%s), closed", name_, e.what());
      forget(fd, id);
      ::close(fd);
      continue;
    }
    if (first && first_task) first_task();
    first = false;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    listener_ = -1;
  }
  ::close(listener);
}

// The caller holds mu_. Replaced clients stay in clients_ until their threads call forget, so the
// map may hold twice max_clients_ entries: with a limit of 4, an entry count of 8 refuses the
// next.
bool tcp_carrier_t::admit(int fd, uint64_t id, const char* peer) {
  if (closed_ || clients_.size() >= 2 * max_clients_) return false;
  // While the client this address had last is still ending, a newcomer from it waits: a flood
  // from one address then holds two tasks at most, however fast it connects.
  for (const auto& [other, c] : clients_) {
    if (c.shut && c.peer == peer) return false;
  }
  const common::ConnectionBudget::Admission a = budget_.Admit(id, peer, common::ConnectionBudget::Clock::now());
  // Replaced clients are woken by a shutdown; their own tasks close them.
  for (uint64_t gone : a.close) {
    auto it = clients_.find(gone);
    if (it == clients_.end()) continue;
    shutdown(it->second.fd, SHUT_RDWR);
    it->second.shut = true;
    // send_newest must not pick a client that is being shut down.
    if (newest_ == it->second.fd) newest_ = -1;
  }
  if (!a.accepted) return false;
  clients_[id] = client_t{fd, peer, false};
  newest_ = fd;
  return true;
}

void tcp_carrier_t::log_refusal() {
  ++refusals_;
  const auto now = common::ConnectionBudget::Clock::now();
  if (now - refusal_logged_ < std::chrono::seconds(1)) return;
  LOGF("%s: no room for a new client (one per address, %zu in all), %llu refused", name_, max_clients_,
       static_cast<unsigned long long>(refusals_));
  refusal_logged_ = now;
  refusals_ = 0;
}

void tcp_carrier_t::active(uint64_t id) { budget_.Active(id, common::ConnectionBudget::Clock::now()); }

void tcp_carrier_t::forget(int fd, uint64_t id) {
  budget_.Closed(id);
  std::lock_guard<std::mutex> lock(mu_);
  clients_.erase(id);
  if (newest_ == fd) newest_ = -1;
}

// Holding mu_ during the send keeps the descriptor open, as the client's thread cannot get past
// forget to close it. A slow send therefore also delays admissions.
int tcp_carrier_t::send_newest(const std::function<int(int fd)>& send) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || newest_ < 0) return -1;
  return send(newest_);
}

void tcp_carrier_t::close() {
  std::lock_guard<std::mutex> lock(mu_);
  // Set before the shutdown, so when accept4 fails the loop in serve finds the flag and leaves
  // instead of retrying.
  closed_ = true;
  if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
  for (auto& [id, c] : clients_) {
    shutdown(c.fd, SHUT_RDWR);
    c.shut = true;
  }
  newest_ = -1;
}

bool tcp_carrier_t::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

// Call it after serve has returned: clearing closed_ earlier would send the accept loop back to
// retrying. It drops the records without closing descriptors, which remain with their client
// threads.
void tcp_carrier_t::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, c] : clients_) budget_.Closed(id);
  clients_.clear();
  listener_ = -1;
  newest_ = -1;
  closed_ = false;
}
