/*
 * Answers clear wf frames from the serial link with the settings message and runs a two-step
 * network reset. Bytes go through a collector that keeps partial frames between deliveries; a
 * frame that passes the check is looked at for the reset and, unless a reset ran, answered under
 * its own sequence number. Collector and arm flag have no lock, so they must stay on one thread.
 */
#include "mountd/wf/twin.h"

#include <cstdio>

#include "common/crc16.h"
#include "mountd/mux/frame.h"
#include "mountd/mux/link.h"
#include "mountd/wf/service.h"
#include "mountd/wf/status.h"
#include "protocols/wf/wf_messages.h"

namespace mountd::wf {

int (*wf_twin_send_hook)(const uint8_t* frame, size_t length) = mux::mux_send_date;

namespace {

// The link's thread only.
wf_twin_parser g_parser;
// Once set it stays set, even after a reset that fails, until reset_wf_twin.
bool g_armed = false;

}  // namespace

void reset_wf_twin() {
  g_parser.reset();
  g_armed = false;
}

bool wf_twin_armed() { return g_armed; }

void usart_wf_check(const uint8_t* data, size_t size) {
  if (size > wf_twin_buffer_size) {
    g_parser.reset();
    return;
  }
  g_parser.feed(std::span<const uint8_t>(data, size), [](std::span<const uint8_t> f) {
    ::wf::inner_view v;
    if (::wf::parse_inner(f, v) != ::wf::verdict::ok) return;
    usart_wf_recv_pro(f, v.sequence);
  });
}

void usart_wf_recv_pro(std::span<const uint8_t> frame, uint16_t sequence) {
  const size_t n = size_t{frame[2]} | size_t{frame[3]} << 8;
  // Fields beyond the frame's length read as zero.
  constexpr size_t p0_at = ::wf::inner_header_size;
  // The CRC follows the payload, so without these length checks a short frame's CRC would be taken
  // for P0 or P1. An empty payload gives P0 0 and so arms the reset.
  const uint8_t p0 = n > 0 ? frame[p0_at] : 0, p1 = n > 1 ? frame[p0_at + 1] : 0;
  if (p0 == wf_twin_arm_reset) g_armed = true;
  printf("ip:%d|%02x %02x %02x||%d\n", static_cast<int>(n), p0 | p1 << 8, p0, p1, g_armed ? 1 : 0);
  // A reset that ran ends in the restart: no answer.
  if (g_armed && p0 == wf_twin_do_reset && reset_net_param()) return;
  usart_wf_check_send(sequence);
}

size_t wf_twin_answer(uint16_t sequence, std::span<uint8_t> out) {
  std::array<uint8_t, 128> inner{};
  const size_t size = ::wf::build_message(inner, sequence, wf_settings(true));
  if (size == 0) return 0;
  return mux::mux_build_frame(0, mux::mux_device_user, std::span<const uint8_t>(inner).first(size), out);
}

void usart_wf_check_send(uint16_t sequence) {
  std::array<uint8_t, 160> frame{};
  const size_t n = wf_twin_answer(sequence, frame);
  if (n > 0) wf_twin_send_hook(frame.data(), n);
}

}  // namespace mountd::wf
