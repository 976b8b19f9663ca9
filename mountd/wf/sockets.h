// The wf sockets in one registry, used by both carriers and the status broadcast: the TCP
// carrier's listener and clients, the UDP socket, and the mark of close_wf_control_fd, which
// shuts them all down for a network change.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "mountd/core/tcp_carrier.h"

namespace mountd::wf {

// Clients at once, one per address (tcp_carrier_t): a newcomer from another address replaces
// the least recently active.
constexpr int wf_tcp_max_clients = 4;
// The TCP carrier's listener and clients (port 2343).
core::tcp_carrier_t& wf_tcp_clients();

// The UDP socket's registration: the UDP thread registers its socket; senders use it under the
// registry's lock, so a closed descriptor is never used again. One registered after
// close_wf_control_fd is shut down at once.
void wf_register_udp(int fd);
// Sends one datagram on the wf UDP socket to `to`; -1 when there is none or it is shut down.
ssize_t wf_udp_send(const uint8_t* data, size_t size, const struct sockaddr_in& to);
// The UDP thread's end: forgets the socket and closes it.
void wf_unregister_udp();

// Shuts down the wf sockets (UDP, TCP listener, TCP clients): their owners wake, close them and
// stop. Thread-safe.
void close_wf_control_fd();
// True once close_wf_control_fd ran.
bool wf_control_closed();
// Undoes close_wf_control_fd: the mark cleared, every socket forgotten (tests; reset_wf_control
// in tcp.h also clears the TCP carrier's memory).
void wf_sockets_reset();

}  // namespace mountd::wf
