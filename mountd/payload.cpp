#include "mountd/payload.h"

namespace {

// The command slot of payload_control. Links post with an exchange, servers finish with a
// compare-and-exchange; parameters are published before the code (sequentially consistent
// atomics), so a server that sees a code also sees the parameters written before it.
std::atomic<uint8_t> g_cmd{cmd_none};

}  // namespace

shared_record<payload_control_t> payload_control;
shared_record<track_control_t> track_control;
shared_record<gimbal_status_t> gimbal_status;
shared_record<camera_status_t> camera_status;
shared_record<system_status_t> system_status;
shared_record<carrier_status_t> carrier_status;
shared_record<gaze_control_t> gaze_control;
shared_record<af_ae_control_t> af_ae_control;
shared_record<detect_status_t> detect_status;
shared_record<encoder_status_t> dvr_config_status;
shared_record<encoder_status_t> rtsp_config_status;
shared_record<set_config_t> set_config;
shared_record<dis_status_t> dis_status;
shared_record<sbus_status_t> sbus_status;
shared_record<u2datalink_status_t> u2datalink_status;
shared_record<user_status_t> user_status;
shared_record<wrenfield_status_t> wrenfield_status;

uint8_t cmd_peek() { return g_cmd.load(); }

uint8_t cmd_post(uint8_t code) { return g_cmd.exchange(code); }

bool cmd_finish(uint8_t served, uint8_t next) { return g_cmd.compare_exchange_strong(served, next); }

void reset_shared_state() {
  payload_control.set({});
  track_control.set({});
  gimbal_status.set({});
  camera_status.set({});
  system_status.set({});
  carrier_status.set({});
  gaze_control.set({});
  af_ae_control.set({});
  detect_status.set({});
  dvr_config_status.set({});
  rtsp_config_status.set({});
  set_config.set({});
  dis_status.set({});
  sbus_status.set({});
  u2datalink_status.set({});
  user_status.set({});
  wrenfield_status.set({});
  g_cmd.store(cmd_none);
}
