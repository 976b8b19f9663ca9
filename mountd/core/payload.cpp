/*
 * Holds the shared records and the command slot through which mountd's threads pass requests.
 * Records are copied in and out under their own mutexes, while the slot is a separate atomic,
 * reached from outside through the functions below. A request stores its parameters before it
 * posts its code, as request_track_start does.
 */
#include "mountd/core/payload.h"

namespace mountd::core {

namespace {

// The command slot of payload_control. Links post with an exchange, servers finish with a
// compare-and-exchange; parameters are published before the code (sequentially consistent
// atomics), so a server that sees a code also sees the parameters written before it.
std::atomic<uint8_t> g_cmd{cmd_none};

}  // namespace

common::Guarded<payload_control_t> payload_control;
common::Guarded<track_control_t> track_control;
common::Guarded<gimbal_status_t> gimbal_status;
common::Guarded<camera_status_t> camera_status;
common::Guarded<system_status_t> system_status;
common::Guarded<carrier_status_t> carrier_status;
common::Guarded<gaze_control_t> gaze_control;
common::Guarded<af_ae_control_t> af_ae_control;
common::Guarded<detect_status_t> detect_status;
common::Guarded<encoder_status_t> dvr_config_status;
common::Guarded<encoder_status_t> rtsp_config_status;
common::Guarded<set_config_t> set_config;
common::Guarded<dis_status_t> dis_status;
common::Guarded<sbus_status_t> sbus_status;
common::Guarded<u2datalink_status_t> u2datalink_status;
common::Guarded<user_status_t> user_status;
common::Guarded<wrenfield_status_t> wrenfield_status;

uint8_t cmd_peek() { return g_cmd.load(); }

uint8_t cmd_post(uint8_t code) { return g_cmd.exchange(code); }

// A failed exchange writes the current code into `served`, which is a by-value copy, so the caller
// learns just that it failed.
bool cmd_finish(uint8_t served, uint8_t next) { return g_cmd.compare_exchange_strong(served, next); }

// Set({}) restores the member initialisers, not plain zeros: sbus_age returns to 255. A new record
// needs its own line here.
void reset_shared_state() {
  payload_control.Set({});
  track_control.Set({});
  gimbal_status.Set({});
  camera_status.Set({});
  system_status.Set({});
  carrier_status.Set({});
  gaze_control.Set({});
  af_ae_control.Set({});
  detect_status.Set({});
  dvr_config_status.Set({});
  rtsp_config_status.Set({});
  set_config.Set({});
  dis_status.Set({});
  sbus_status.Set({});
  u2datalink_status.Set({});
  user_status.Set({});
  wrenfield_status.Set({});
  g_cmd.store(cmd_none);
}

void request_track_start(float cx, float cy, uint16_t w, uint16_t h, int32_t start_delay_cycles) {
  payload_control.Update([](payload_control_t& p) {
    p.gimbal_mode = gimbal_mode_tracking;
    ++p.cmd_count;
  });
  track_control.Update([&](track_control_t& t) {
    t.req_cx = cx;
    t.req_cy = cy;
    t.req_w = w;
    t.req_h = h;
    if (start_delay_cycles >= 0) t.start_delay = start_delay_cycles;
    // Posted while the record is still locked, so a server that sees the code and then reads
    // track_control waits for the complete box.
    cmd_post(cmd_track_start);
  });
}

}  // namespace mountd::core
