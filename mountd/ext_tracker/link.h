// The external tracking camera on port 1 of the mux line (ExternTrack.Enable). `ex_track_fun`
// turns the command slot into tracker commands every 50 ms and otherwise polls the camera and
// feeds it telemetry; its replies (tracking offsets, status, acknowledgements, stream address)
// arrive on the mux link's thread through ex_track_recv_decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mountd::ext_tracker {

constexpr const char* detect_config_path = "/opt/bin/kvo/detect_config";
constexpr int ex_track_period_ms = 50;
constexpr size_t ex_track_recv_limit = 256;  // longer port-1 payloads are ignored

// The schedule's own state; used from ex_track_fun's thread (or a test) only.
struct ex_track_link_t {
  uint32_t step = 0;  // idle steps: odd ones poll, even ones send set-up or telemetry
};

// The start of the thread: detection state from detect_config (created holding "0" when
// missing), then a detection change pending so the state is sent once.
void ex_track_start(ex_track_link_t& link);

// One 50 ms cycle: chooses the frame, serves the slot code it answers, sends the frame in a mux
// frame of port 1, device 0x20. Returns the frame sent (empty when nothing was sent).
std::vector<uint8_t> ex_track_step(ex_track_link_t& link);

// Port-1 payloads: the reply parser's state lives between calls. Called on the mux link's thread.
void ex_track_recv_decode(const uint8_t* payload, size_t length);

// One good reply frame of L bytes.
void ex_track_recv_process(const uint8_t* frame, size_t length);

// The tracker command for a box centre (fractions of the picture): x and y offsets in pixels of
// the camera's picture, as command 0x69 carries them. Pure.
int16_t ex_track_box_x(float cx);
int16_t ex_track_box_y(float cy);

// GPS week and milliseconds of week of the telemetry from the device clock `seconds`; the GPS
// epoch offset is taken off once the aircraft's time has been set (no clock settings left). Pure.
struct gps_time_t {
  int16_t week;
  int32_t ms;
};
gps_time_t ex_track_gps_time(int64_t seconds, bool aircraft_time);

// Puts the reply parser and the remembered status values back to their start (tests).
void reset_ex_track();

// The external-tracker thread: ex_track_start, then ex_track_step every 50 ms for ever.
void ex_track_fun();

}  // namespace mountd::ext_tracker
