// The user private protocol on the LAN: datagrams on UDP port 2337 (answers broadcast to port
// 2338 of the own /24), and a TCP server on port 2332 whose clients are each served on their own
// task with a read time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "mountd/user/frame.h"

namespace mountd::user {

constexpr uint16_t user_udp_port = 2337;
constexpr uint16_t user_udp_reply_port = 2338;
constexpr uint16_t user_tcp_port = 2332;
constexpr size_t user_udp_datagram_bytes = 1023;
constexpr size_t user_tcp_read_bytes = 128;
constexpr size_t user_send_limit = 1024;
constexpr int user_udp_wait_ms = 2;
constexpr int tcp_client_idle_ms = 30000;  // a client without a whole frame this long is closed
constexpr int tcp_send_timeout_ms = 500;   // a client that stops reading cannot hold a reply
// Clients at once, one per address (tcp_carrier_t): a newcomer from another address replaces
// the least recently active.
constexpr int tcp_max_clients = 4;
constexpr int tcp_first_frame_ms = 10000;  // a new client without a whole frame this long is closed
constexpr int tcp_listen_backlog = 64;

// Where UDP answers go: port 2338 on the device; tests move it.
extern std::atomic<uint16_t> udp_reply_port;
// How long a TCP client may go without a whole frame before it is closed; tests shorten it.
extern std::atomic<int> tcp_client_idle_timeout_ms;
// How long a new TCP client may take for its first whole frame; tests shorten it.
extern std::atomic<int> tcp_first_frame_timeout_ms;

// --- UDP ---

// A datagram socket bound to `port` on all addresses (0: any free port) with broadcasting
// allowed. Returns the descriptor, or -1 with the failing step's text in `failure`.
int udp_user_open(uint16_t port, const char** failure);

// The UDP carrier's state: its socket and frame parser. Used from the carrier's thread.
struct udp_user_t {
  int fd = -1;
  user_frame_parser parser;
};

// One datagram of up to 1023 bytes and every frame in it (answered by broadcast). Returns false
// when nothing came (time-out or error) or the socket was closed for good.
bool udp_user_step(udp_user_t& udp);

// The UDP carrier thread; a socket set-up failure ends the process with status 1.
void udp_user_control_fun();

// The UDP carrier's loop on an open socket (owned: closed when the loop ends): a datagram at a
// time, 2 ms apart, until close_net_control_fd.
void udp_user_serve(int fd);

// Broadcasts to port 2338 of a.b.c.255 (the own address's first three octets). Nothing is sent
// when the length exceeds 1024 or the socket is not open. Returns the bytes sent or -1.
int udp_private_send(const uint8_t* data, size_t length);

// --- TCP ---

// A listening stream socket with address reuse on `port` (0: any free port).
// Returns the descriptor, or -1 with the failing step's text in `failure`.
int tcp_user_open(uint16_t port, const char** failure);

// One TCP client: its socket (owned, closed by tcp_client_close) and frame parser.
struct tcp_client_t {
  int fd = -1;
  uint64_t id = 0;  // its number in the carrier's connection budget
  std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
  bool answered = false;  // a whole frame came
  std::chrono::steady_clock::time_point last_frame{};
  user_frame_parser parser;
};

// Sets the client's read and send time-outs.
void tcp_client_prepare(int fd, int idle_ms = tcp_client_idle_ms);

// One receive of up to 128 bytes and every frame in it, each answered to this client; a rejected
// frame is dropped. Returns false when the client is to be closed: it ended, failed, or sent no
// whole good frame within tcp_first_frame_timeout_ms of its connection or within
// tcp_client_idle_timeout_ms of its last one (bytes that make no frame do not count).
bool tcp_client_step(tcp_client_t& client);

// The TCP carrier thread: opens the server on port 2332 and serves it.
void tcp_user_control_fun();

// Accepts clients on a listening socket (owned) and serves each on a task of its own, one per
// address and at most tcp_max_clients at once (tcp_carrier_t), until close_net_control_fd.
void tcp_user_serve(int listener);

// Prints "link state" once a second for ever; started with the first TCP client.
void net_link_fun();

// Sends to the current (most recently accepted) TCP client without the broken-pipe signal;
// nothing when the length exceeds 1024 or no server is open. Prints "tcp send:%d". Returns
// the bytes sent or -1.
int tcp_private_send(const uint8_t* data, size_t length);

// Closes the TCP clients, the TCP server and the UDP socket for good (before the camera service
// script runs): their threads wake, close what they own and stop receiving.
void close_net_control_fd();

// Reopens the carriers' bookkeeping after close_net_control_fd (tests).
void reset_user_net();

}  // namespace mountd::user
