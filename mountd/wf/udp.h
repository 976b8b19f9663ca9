// The wf service's UDP carrier: the wf key setting, the socket on port 2339 (shared with the
// status broadcast), the start of the broadcaster and the receive loop with the frame checks.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "mountd/wf/service.h"
#include "protocols/wf/wf_frame.h"

// Outside /opt/bin, which an upgrade empties and whose kvo folder it opens to everyone: the
// site key stays where it was put, with the mode it was given.
constexpr const char* wf_key_path = "/opt/site/wf_key";
// Where the site key lived before; a key found only there is copied to wf_key_path once, so the
// next upgrade does not take it away.
constexpr const char* wf_legacy_key_path = "/opt/bin/kvo/wf_key";
constexpr uint16_t wf_udp_port = 2339;
constexpr int wf_broadcaster_delay_ms = 1000;
constexpr size_t wf_udp_max_datagram = 4095;
constexpr int wf_recv_retry_ms = 20;

// The wf key and initialisation vector. Written by start-up (load_wf_keys) before any thread;
// read-only afterwards.
extern std::array<uint8_t, 16> key;
extern std::array<uint8_t, 16> iv;

// Reads the key file (see protocols/wf/wf_keys.h for its form; it must be mode 0600 or stricter)
// into key and iv; the built-in pair when there is none or it is refused, with a log line
// saying why. Never logs the values. A key that is only at wf_legacy_key_path is used and copied
// to wf_key_path (mode 0600).
void load_wf_keys();
// key and iv as the codec takes them.
wf::keys wf_keys();

// The UDP socket of the wf service, -1 while there is none. Written by wf_udp_fun (and by
// whoever closes the wf sockets); read by the broadcaster and the receive loop.
extern std::atomic<int> wf_udp_fd;

// The UDP carrier's own state, owned by its thread.
struct wf_udp_t {
  std::unique_ptr<wf::cipher> dec;
  std::unique_ptr<wf::cipher> enc;                     // the UDP answers' context; the broadcaster has its own
  uint16_t sequence = 0;                               // frames that passed the checks (16 bits, wrapping)
  std::array<uint32_t, wf::verdict_count> verdicts{};  // checks' outcomes, for the log
  std::array<uint8_t, wf::max_frame_size> work{};
  std::array<uint8_t, wf::max_frame_size> answer{};
  wf_command_memory_t memory;  // the UDP carrier's duplicate memory
  uint8_t send_failures = 0;
};

// One received datagram: the link watch sees it, then the frame checks; a frame that passes
// counts one in the sequence. Returns the verdict; `out` points into u.work.
wf::verdict wf_udp_receive_step(wf_udp_t& u, std::span<const uint8_t> datagram, wf::inner_view& out);

// One received datagram handled whole: the checks, then the frame's effect; an answer goes by
// broadcast to 255.255.255.255:2340 (a failed send is counted into /tmp/wf.log). Returns what
// the frame asked.
wf_outcome wf_udp_handle_step(wf_udp_t& u, std::span<const uint8_t> datagram);

// The UDP socket's registration: the UDP thread registers its socket; senders use it under the
// registry's lock, so a closed descriptor is never used again.
void wf_register_udp(int fd);
// Sends one datagram on the wf UDP socket to `to`; -1 when there is none or it is shut down.
ssize_t wf_udp_send(const uint8_t* data, size_t size, const struct sockaddr_in& to);
// The UDP thread's end: forgets the socket and closes it.
void wf_unregister_udp();
// close_wf_control_fd's part: the socket is shut down (its owner sees the end) and one
// registered later is shut down at once; reset_wf_control's part: all forgotten.
void wf_udp_shut_down();
void wf_udp_reset();

// Opens the socket on UDP port 2339 (all addresses, broadcasting on) or ends mountd with
// status 1; 1 s later starts the status broadcast; then receives datagrams for ever.
void wf_udp_fun();
