// The wf service's TCP carrier on port 2343: each client on a task of its own with a read
// time-out, under a connection budget (its sockets are in the registry of sockets.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "mountd/wf/service.h"
#include "mountd/wf/sockets.h"
#include "protocols/wf/wf_frame.h"

namespace mountd::wf {

constexpr uint16_t wf_tcp_port = 2343;
constexpr size_t wf_tcp_read_bytes = 2048;
constexpr int wf_tcp_idle_ms = 30000;        // a client without a good frame this long is closed
constexpr int wf_tcp_send_timeout_ms = 500;  // a client that stops reading cannot hold an answer
constexpr int wf_tcp_first_frame_ms = 10000;
constexpr int wf_tcp_listen_backlog = 64;

// Time-outs of the clients; tests shorten them.
extern std::atomic<int> wf_tcp_idle_timeout_ms;
extern std::atomic<int> wf_tcp_first_frame_timeout_ms;

// One TCP client: its socket (owned by its task), its duplicate memory, answer counter (8 bits)
// and AES contexts. Used from the client's task.
struct wf_tcp_client_t {
  int fd = -1;
  uint64_t id = 0;
  std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
  bool answered = false;  // a good frame came
  std::chrono::steady_clock::time_point last_frame{};
  std::unique_ptr<::wf::cipher> dec, enc;
  std::array<uint8_t, ::wf::max_frame_size> work{};
  std::array<uint8_t, ::wf::max_frame_size> answer{};
};

// The carrier's shared state: duplicate memory and answer counter are the carrier's, not one
// client's. Guarded inside wf_tcp.cpp.
// One read of up to 2048 bytes taken as one wf frame, handled and answered to this client.
// Returns false when the client is to be closed (ended, failed, no good frame within the
// first-frame time of its connection or within the idle time of its last good one).
bool wf_tcp_client_step(wf_tcp_client_t& client);

// A listening socket with address reuse on `port` (0: any free port), backlog 64. Returns the
// descriptor or -1 with the failing step's text in `failure`.
int wf_tcp_open(uint16_t port, const char** failure);
// Accepts and serves clients on a listening socket (owned) until close_wf_control_fd.
void wf_tcp_serve(int listener);
// The TCP carrier thread.
void wf_tcp_fun();
// Undoes close_wf_control_fd (tests): the socket registry forgotten and reopened, the carrier's
// duplicate memory and answer counter cleared.
void reset_wf_control();

}  // namespace mountd::wf
