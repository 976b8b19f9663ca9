/*
 * Opens and times sockets, and runs an accept loop over common::TcpListener with a fixed client
 * budget. The thread that calls serve() stays in that loop until close() is called elsewhere, and
 * listener events come back through a hook that logs them. Client tasks and senders reach the same
 * listener through active() and send_newest().
 */
#include "mountd/core/tcp_carrier.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.h"

namespace mountd::core {

namespace {

constexpr auto kAcceptRetry = std::chrono::milliseconds(10);

// The remainder becomes microseconds, so 2500 ms gives 2 s and 500000 us; 0 gives a zero timeval,
// which these socket options take as no limit.
timeval timeval_of(int ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

}  // namespace

int tcp_listen_open(uint16_t port, int backlog, tcp_open_step* failed) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // A deep backlog: the kernel drops connection requests beyond it during a burst, and a dropped
  // request is retried only a second later, so a flood would delay every client by seconds.
  return common::TcpListen(reinterpret_cast<const sockaddr*>(&a), sizeof a, backlog, failed);
}

void tcp_set_timeouts(int fd, int idle_ms, int send_ms) {
  const timeval idle = timeval_of(idle_ms);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  const timeval send_limit = timeval_of(send_ms);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
}

// The deadline is counted from `since`, so repeated calls do not extend it: with a limit of 5000
// and 4000 ms gone, 1000 ms remain.
bool tcp_wait_progress(int fd, std::chrono::steady_clock::time_point since, int limit_ms) {
  return common::WaitInput(fd, since + std::chrono::milliseconds(limit_ms)) != common::Input::timedOut;
}

tcp_carrier_t::tcp_carrier_t(const char* name, size_t max_clients)
    : name_(name),
      max_clients_(max_clients),
      listener_({.budget = {.maxOpen = max_clients,
                            .maxPerPeer = 1,
                            .idleTimeout = {}},  // each client's task holds it to its own time
                 .exhaustedPause = kAcceptRetry,
                 .faultEnds = false,  // out of descriptors and the like: try again soon
                 .maxTasks = 2 * max_clients,
                 .oneEndingPerPeer = true}) {}

void tcp_carrier_t::serve(int listener, const std::function<void(int fd)>& prepare,
                          std::function<void(int fd, uint64_t id)> serve, const std::function<void()>& first_task) {
  bool first = true;
  common::TcpListener::Hooks hooks;
  hooks.serve = std::move(serve);
  hooks.prepare = prepare;
  // Captures locals by reference, so they must outlive the accept loop; Run returns before they go
  // out of scope.
  hooks.report = [&](common::TcpListener::Event e, const char* detail) {
    switch (e) {
      case common::TcpListener::Event::started:
        if (first && first_task) first_task();
        first = false;
        break;
      case common::TcpListener::Event::refused:
        log_refusal();
        break;
      case common::TcpListener::Event::noTask:
        LOGF("%s: no task for a new client (%s), closed", name_, detail);
        break;
      // Not logged, as a shortage can recur at every 10 ms retry and would flood the log.
      case common::TcpListener::Event::exhausted:
        break;
    }
  };
  listener_.Run(listener, hooks);
  ::close(listener);
}

void tcp_carrier_t::log_refusal() {
  // Counted before the time check so that unlogged refusals carry over: after a line at 0 s, 50
  // refusals by 0.9 s print nothing and one at 1.2 s reports 51.
  ++refusals_;
  const auto now = common::TcpListener::Clock::now();
  if (now - refusal_logged_ < std::chrono::seconds(1)) return;
  LOGF("%s: no room for a new client (one per address, %zu in all), %llu refused", name_, max_clients_,
       static_cast<unsigned long long>(refusals_));
  refusal_logged_ = now;
  refusals_ = 0;
}

void tcp_carrier_t::active(uint64_t id) { listener_.Active(id); }

int tcp_carrier_t::send_newest(const std::function<int(int fd)>& send) { return listener_.WithNewest(send); }

void tcp_carrier_t::close() { listener_.Stop(); }

bool tcp_carrier_t::closed() const { return listener_.Stopped(); }

void tcp_carrier_t::reset() { listener_.Reset(); }

}  // namespace mountd::core
