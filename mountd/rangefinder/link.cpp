/*
 * Sends a rangefinder one request per cycle at most and folds its replies into a shared record.
 * The sending side picks each request from dis_status and the receiving side updates that same
 * record, so the two meet there and not through calls. Configuration comes first: until a reply
 * confirms it, switch requests wait and measurements are ignored. dis_start has to run before the
 * first step.
 */
#include "mountd/rangefinder/link.h"

#include <chrono>
#include <span>
#include <thread>

#include "mountd/core/payload.h"
#include "mountd/mux/frame.h"
#include "mountd/mux/link.h"

namespace mountd::rangefinder {

using namespace core;

namespace {

constexpr uint8_t dis_switch_on = 1;
constexpr uint8_t dis_switch_off = 2;
// Stored in dis_request after the first send, so that the next cycle sends the same switch request
// again.
constexpr uint8_t dis_switch_on_again = 241;
constexpr uint8_t dis_switch_off_again = 242;
constexpr uint8_t range_port = 2;
constexpr uint8_t config_done_bit = 0x10;
constexpr uint8_t no_target_a = 0x80;
constexpr uint8_t no_target_b = 0x81;

// The request of this cycle by the switching state; nullopt for nothing.
std::optional<range_request_kind> choose_request(dis_link_t& link) {
  std::optional<range_request_kind> kind;
  bool laser_on_now = false, laser_off_now = false;
  dis_status.Update([&](dis_status_t& d) {
    if (d.dis_config_pending) {
      // Steps 0, 1, 2 send configure, query, configure. A waiting dis_request stays untouched
      // meanwhile.
      kind = link.step % 2 == 0 ? range_request_kind::configure : range_request_kind::query;
      ++link.step;
      return;
    }
    switch (d.dis_request) {
      case 0:
        // With the laser on and no request waiting, kind stays empty and the cycle sends nothing.
        if (!d.dis_on) kind = range_request_kind::poll;
        return;
      case dis_switch_on:
        kind = range_request_kind::switch_on;
        d.dis_request = dis_switch_on_again;
        return;
      case dis_switch_on_again:
        laser_on_now = true;
        // Set on the second send: request 1 becomes 241 in one cycle, and the next sets dis_on and
        // clears the request.
        d.dis_on = 1;
        kind = range_request_kind::switch_on;
        d.dis_request = 0;
        return;
      case dis_switch_off:
        kind = range_request_kind::switch_off;
        d.dis_request = dis_switch_off_again;
        return;
      case dis_switch_off_again:
        laser_off_now = true;
        d.dis_on = 0;
        d.dis_valid = 0;
        d.distance = 0;
        kind = range_request_kind::switch_off;
        d.dis_request = 0;
        return;
      default:
        // Cleared, so an unknown value causes one empty frame and not one per cycle.
        d.dis_request = 0;
        kind = range_request_kind::empty;
        return;
    }
  });
  // Runs after the dis_status update has returned, so the two updates are never nested.
  if (laser_on_now) system_status.Update([](system_status_t& s) { s.flags |= flag_laser; });
  if (laser_off_now) system_status.Update([](system_status_t& s) { s.flags &= ~flag_laser; });
  return kind;
}

}  // namespace

void dis_start(dis_link_t& link) {
  link = {};
  dis_status.Update([](dis_status_t& d) {
    d.dis_on = 0;
    d.dis_config_pending = 1;
  });
}

std::optional<range_request> dis_step(dis_link_t& link) {
  const auto kind = choose_request(link);
  if (!kind) return std::nullopt;
  const range_request r = range_build_request(*kind);
  mux::mux_send_payload(range_port, mux::mux_device_range, r.payload());  // failures are logged by the send path
  return r;
}

void dis_data_process(const uint8_t* payload, size_t length) {
  const auto r = range_parse_reply(std::span<const uint8_t>(payload, length));
  if (!r) return;
  dis_status.Update([&](dis_status_t& d) {
    // Any reply with a good check resets the age, whatever its type.
    d.dis_age = 0;
    if (d.dis_config_pending) {
      if (r->type == range_reply_config && r->byte3 && (*r->byte3 & config_done_bit)) d.dis_config_pending = 0;
      return;
    }
    if (r->type != range_reply_measurement || !r->byte3) return;
    // Tested before the distance, since a no-target reply may end after byte 3.
    if (*r->byte3 == no_target_a || *r->byte3 == no_target_b) {
      d.dis_valid = 0;
      d.distance = 0;
      return;
    }
    if (!r->distance) return;  // too short for the distance it announces
    // A measurement that arrives after switching off stays invalid with distance 0. With the laser
    // on, bytes 01 2C give 300, which is 30.0 m.
    d.dis_valid = d.dis_on;
    d.distance = d.dis_on ? *r->distance : 0;
  });
}

void dis_fun() {
  dis_link_t link;
  dis_start(link);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    dis_step(link);
    // Counts from the planned time, so time spent sending does not lengthen the period.
    next += std::chrono::milliseconds(dis_period_ms);
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // late (a blocked line): no burst of catch-up requests
    std::this_thread::sleep_until(next);
  }
}

}  // namespace mountd::rangefinder
