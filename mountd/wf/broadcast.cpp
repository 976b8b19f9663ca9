/*
 * Builds and broadcasts the periodic wf status frames. After each sleep the thread advances the
 * cycle counter, takes the message for that position from the shared records, seals it into the
 * buffer of wf_broadcast_t and sends it. The built frame is a view into that buffer, so it holds
 * only until the next build.
 */
#include "mountd/wf/broadcast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>

#include "common/sleep.h"
#include "mountd/wf/sockets.h"
#include "mountd/wf/status.h"
#include "protocols/wf/wf_messages.h"

namespace mountd::wf {

using namespace core;

uint8_t wf_broadcast_type(int counter) {
  if (counter == wf_device_info_position) return static_cast<uint8_t>(::wf::msg_type::device_info);
  if (counter == wf_system_status_position) return static_cast<uint8_t>(::wf::msg_type::system_status);
  return static_cast<uint8_t>(::wf::msg_type::gimbal_status);
}

std::span<const uint8_t> wf_udp_scheduling_build(wf_broadcast_t& b) {
  b.frame.fill(0);
  // From 50 the counter wraps to 0. It moves before anything can fail, so a frame that cannot be
  // built still uses up its position.
  b.counter = b.counter + 1 >= wf_broadcast_cycle ? 0 : b.counter + 1;
  if (!b.enc) return {};
  const uint16_t sequence = static_cast<uint16_t>(b.counter);
  size_t size = 0;
  switch (static_cast<::wf::msg_type>(wf_broadcast_type(b.counter))) {
    case ::wf::msg_type::device_info:
      size = ::wf::seal_message(*b.enc, b.frame, sequence, wf_device_info());
      break;
    case ::wf::msg_type::system_status:
      size = ::wf::seal_message(*b.enc, b.frame, sequence, wf_system_status());
      break;
    default:
      // The argument selects the broadcast form, in which the rangefinder bits hold only the on
      // flag.
      size = ::wf::seal_message(*b.enc, b.frame, sequence, wf_gimbal_status(true));
      break;
  }
  return std::span<const uint8_t>(b.frame).first(size);
}

size_t wf_udp_scheduling_step(wf_broadcast_t& b, int fd) {
  const auto frame = wf_udp_scheduling_build(b);
  if (frame.empty()) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(wf_broadcast_port);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  // Sent whole in one datagram; the result is not examined, the next frame comes anyway.
  // fd < 0: the service's own socket, used under its registry's lock so a closed descriptor is
  // never written.
  ssize_t sent =
      fd >= 0 ? sendto(fd, frame.data(), frame.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to)
              : wf_udp_send(frame.data(), frame.size(), to);
  // A failed send gives -1, which equals no frame size once both sides are signed.
  return sent == static_cast<ssize_t>(frame.size()) ? frame.size() : 0;
}

void wf_udp_scheduling_fun(std::unique_ptr<wf_broadcast_t> b) {
  for (;;) {
    common::SleepUs(wf_broadcast_period_us);
    wf_udp_scheduling_step(*b, -1);
  }
}

}  // namespace mountd::wf
