// The wf service's UDP carrier: the socket on port 2339 (shared with the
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

namespace mountd::wf {

constexpr uint16_t wf_udp_port = 2339;
constexpr int wf_broadcaster_delay_ms = 1000;
constexpr size_t wf_udp_max_datagram = 4095;
constexpr int wf_recv_retry_ms = 20;

// The UDP socket of the wf service, -1 while there is none. Written by wf_udp_fun (and by
// whoever closes the wf sockets); read by the broadcaster and the receive loop.
extern std::atomic<int> wf_udp_fd;

// The UDP carrier's own state, owned by its thread.
struct wf_udp_t {
  std::unique_ptr<::wf::cipher> dec;
  std::unique_ptr<::wf::cipher> enc;                     // the UDP answers' context; the broadcaster has its own
  uint16_t sequence = 0;                                 // frames that passed the checks (16 bits, wrapping)
  std::array<uint32_t, ::wf::verdict_count> verdicts{};  // checks' outcomes, for the log
  std::array<uint8_t, ::wf::max_frame_size> work{};
  std::array<uint8_t, ::wf::max_frame_size> answer{};
  wf_command_memory_t memory;  // the UDP carrier's duplicate memory
  uint8_t send_failures = 0;
};

// One received datagram: the link watch sees it, then the frame checks; a frame that passes
// counts one in the sequence. Returns the verdict; `out` points into u.work.
::wf::verdict wf_udp_receive_step(wf_udp_t& u, std::span<const uint8_t> datagram, ::wf::inner_view& out);

// One received datagram handled whole: the checks, then the frame's effect; an answer goes by
// broadcast to 255.255.255.255:2340 (a failed send is counted into /tmp/wf.log). Returns what
// the frame asked.
wf_outcome wf_udp_handle_step(wf_udp_t& u, std::span<const uint8_t> datagram);

// Opens the socket on UDP port 2339 (all addresses, broadcasting on) or ends mountd with
// status 1; 1 s later starts the status broadcast; then receives datagrams for ever.
void wf_udp_fun();

}  // namespace mountd::wf
