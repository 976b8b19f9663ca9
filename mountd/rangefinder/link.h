// The laser rangefinder on port 2 of the mux line: configured at start, switched on and off on
// request (dis_status.dis_request, written by the wf service), its distance kept in dis_status.
// `dis_fun` owns the schedule; replies arrive on the mux link's thread through dis_data_process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "mountd/rangefinder/frame.h"

namespace mountd::rangefinder {

constexpr int dis_period_ms = 200;

// The schedule's own state; used from dis_fun's thread (or a test) only.
struct dis_link_t {
  uint32_t step = 0;  // configuration steps made: even ones configure, odd ones query
};

// The start of the thread: laser off, configuration pending.
void dis_start(dis_link_t& link);

// One 200 ms cycle: chooses the request, updates dis_status and system_status as the switching
// steps say, and sends the request in a mux frame of port 2, device 0x30. Returns the request
// sent, nullopt when the laser is on and nothing is due.
std::optional<range_request> dis_step(dis_link_t& link);

// One reply payload from port 2. Bad replies are dropped without a word. Called on the mux
// link's thread.
void dis_data_process(const uint8_t* payload, size_t length);

// The rangefinder thread: dis_start, then dis_step every 200 ms for ever.
void dis_fun();

}  // namespace mountd::rangefinder
