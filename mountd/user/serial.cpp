/*
 * Cuts the port-0 byte stream into user frames, executes each one and sends its reply back on port
 * 0, all within the call that delivered the bytes.
 */
#include "mountd/user/serial.h"

#include <span>

#include "mountd/mux/frame.h"
#include "mountd/mux/link.h"
#include "mountd/user/frame.h"
#include "mountd/user/protocol.h"

namespace mountd::user {

namespace {

// The parser state of port 0; the mux link's thread only.
user_frame_parser g_port0_user;

}  // namespace

void user_private_port0(const uint8_t* data, size_t length) {
  std::span<const uint8_t> rest(data, length);
  // A payload may hold several frames or only part of one; an unfinished frame stays in the parser
  // for the next call.
  while (!rest.empty()) {
    user_feed r;
    rest = rest.subspan(g_port0_user.feed_some(rest, r));
    if (r != user_feed::frame) continue;
    const auto f = g_port0_user.frame();
    user_private_control(f.data(), f.size());
  }
}

void reset_user_private_port0() { g_port0_user = user_frame_parser{}; }

void user_private_control(const uint8_t* frame, size_t length) {
  const user_reply r = user_private_execute(std::span<const uint8_t>(frame, length));
  mux::mux_send_payload(0, mux::mux_device_user, r.view());
}

}  // namespace mountd::user
