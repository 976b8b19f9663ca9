// A TCP carrier of mountd (the user protocol's on port 2332, the wf service's on port 2343): a
// listening socket whose clients are each served on a task of their own, under a connection
// budget (common::ConnectionBudget) so that no host on the LAN can lock others out: one client
// per address (a newcomer from it replaces its older one), at most `max_clients` open, and when
// full a newcomer from another address replaces the least recently active client (one that has
// sent no whole frame yet first). The one client a peer may expect is thus always reachable.
// A client replaced or shut down still holds a task and a descriptor until it ends: at most one
// such per address, and all of them together stay under twice `max_clients`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/tcp_listener.h"

namespace mountd::core {

using tcp_open_step = common::ListenStep;

// A listening stream socket with address reuse on `port` of every address (0: any free port).
// Returns the descriptor, or -1 with errno of the failing step, which is named in `failed`.
int tcp_listen_open(uint16_t port, int backlog, tcp_open_step* failed);

// Sets a client socket's read time-out (a client silent this long is closed) and send time-out
// (a client that stops reading cannot hold an answer).
void tcp_set_timeouts(int fd, int idle_ms, int send_ms);

// Progress is a whole request, not a byte: a client must complete one within `limit_ms` of
// `since` (its acceptance, or its last whole request), however it trickles its bytes. Waits for
// input up to what is left of that time; false when it ran out without input.
bool tcp_wait_progress(int fd, std::chrono::steady_clock::time_point since, int limit_ms);

// One carrier's listener and clients (common::TcpListener) with mountd's budget and log lines.
// Each descriptor is owned and closed by its own task; close() only shuts them down, which wakes
// that task. Thread-safe; made once and never destroyed (client tasks are detached and may be
// ending as the process exits).
class tcp_carrier_t {
 public:
  // `name` begins the carrier's log lines ("tcp user").
  tcp_carrier_t(const char* name, size_t max_clients);

  // Accepts clients on `listener` (owned) until close(), then closes it. An admitted client is
  // given to `prepare` on the accepting thread, then served by `serve(fd, id)` on a detached task
  // of its own, after which it is forgotten and closed. `first_task` runs once, after the first
  // client's task started. A closed carrier closes the listener at once.
  void serve(int listener, const std::function<void(int fd)>& prepare, std::function<void(int fd, uint64_t id)> serve,
             const std::function<void()>& first_task = {});

  // Client `id` completed a whole request: it is now the most recently active.
  void active(uint64_t id);

  // Runs `send(fd)` on the most recently accepted client still open, under the registry's lock
  // so that its descriptor stays open meanwhile. -1 when there is none or the carrier is closed.
  int send_newest(const std::function<int(int fd)>& send);

  // Shuts the listener and every client down for good: their tasks wake and close what they own.
  void close();
  bool closed() const;
  // Forgets every client and reopens after close() (tests).
  void reset();

 private:
  void log_refusal();

  const char* const name_;
  const size_t max_clients_;
  common::TcpListener listener_;
  // Refusals during a flood are logged when they start, then at most once a second. The
  // accepting thread's.
  common::TcpListener::Clock::time_point refusal_logged_{};
  uint64_t refusals_ = 0;
};

}  // namespace mountd::core
