// The wf status broadcast: one wf frame about every 18.5 ms from the wf UDP socket to
// 255.255.255.255:2340, where Wrenfield and reflasher listen. A cycle of 51 frames carries the
// device-info message at position 0, the system status at 25 and the gimbal status at every
// other position; the position is the frame's sequence number.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "protocols/wf/wf_frame.h"

namespace mountd::wf {

constexpr int wf_broadcast_period_us = 18500;  // a fixed sleep per frame, not a schedule
constexpr int wf_broadcast_cycle = 51;
constexpr int wf_device_info_position = 0;
constexpr int wf_system_status_position = 25;
constexpr uint16_t wf_broadcast_port = 2340;
constexpr size_t wf_broadcast_buffer_size = 1024;

// The broadcaster's own state, owned by its thread.
struct wf_broadcast_t {
  int counter = 0;  // 0..50; advanced before each frame, so the first frame carries 1
  std::array<uint8_t, wf_broadcast_buffer_size> frame{};
  std::unique_ptr<::wf::cipher> enc;  // keyed by the UDP service before the thread starts
};

// The message type sent at a cycle position.
uint8_t wf_broadcast_type(int counter);

// One frame without the sleep: clear the buffer, advance the counter, build the message of the
// new position from the shared records and seal it. Returns the frame (empty when it could not
// be built: a stream text too long for the buffer, or a cipher failure).
std::span<const uint8_t> wf_udp_scheduling_build(wf_broadcast_t& b);

// One cycle of the thread without the sleep: build, then send to 255.255.255.255:2340 on `fd`,
// or with fd -1 on the service's registered UDP socket (wf_udp_send). A failed send is ignored. Returns the frame's
// size, 0 when none was sent.
size_t wf_udp_scheduling_step(wf_broadcast_t& b, int fd);

// The thread body: for ever, sleep 18.5 ms and step, on the wf UDP socket as it is at the time
// (after close_wf_control_fd its sends fail silently). Takes ownership of `b`.
[[noreturn]] void wf_udp_scheduling_fun(std::unique_ptr<wf_broadcast_t> b);

}  // namespace mountd::wf
