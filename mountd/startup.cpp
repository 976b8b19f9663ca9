/*
 * Brings the process up in a fixed order and then keeps it running. mountd_startup prepares the
 * shared status records, the logs and the mux wiring while no link thread exists yet;
 * start_link_threads then reads camera_status and af_ae_control to choose which links run;
 * mountd_main finally gives its own thread to housekeeping. The constant tables hold the choices:
 * which threads start, who parses port 0, who receives the other ports, and the gate functions
 * that read the shared records when called.
 */
#include "mountd/startup.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/device_file.h"
#include "common/log.h"
#include "common/proc.h"
#include "common/sleep.h"
#include "mountd/camera/executor.h"
#include "mountd/core/addresses.h"
#include "mountd/core/device_serial.h"
#include "mountd/core/housekeeping.h"
#include "mountd/core/kvo_config.h"
#include "mountd/core/payload.h"
#include "mountd/core/threads.h"
#include "mountd/ext_tracker/link.h"
#include "mountd/gimbal/link.h"
#include "mountd/mavlink/link.h"
#include "mountd/mux/link.h"
#include "mountd/rangefinder/link.h"
#include "mountd/sbus/link.h"
#include "mountd/user/carriers.h"
#include "mountd/user/serial.h"
#include "mountd/wf/keys.h"
#include "mountd/wf/tcp.h"
#include "mountd/wf/twin.h"
#include "mountd/wf/udp.h"

namespace mountd {

using namespace core;

namespace {

// The version text has 13 + 11 + 1 + 8 = 33 characters, 41 with the four spaces on either side, so
// a 42 character rule spans it.
constexpr int version_frame_width = 42;

// Link threads in start order. Each entry's pause applies when it is chosen.
const link_thread link_threads[] = {
    {"gimbal_fun", gimbal::gimbal_fun, link_start::always, 0},
    {"curl_ex_track_camera_fun", camera::curl_ex_track_camera_fun, link_start::external_camera, 3000},
    {"curl_camera_fun", camera::curl_camera_fun, link_start::local_camera, 3000},
    // The lens thread with its AF and AE streams, at the executor's start; the executor calls
    // af_ae_init too, which starts them once only.
    {"af_ae_init", camera::af_ae_init, link_start::lens_present, 0},
    {"user_usart_fun", mux::user_usart_fun, link_start::always, 0},
    {"udp_user_control_fun", user::udp_user_control_fun, link_start::always, 0},
    {"tcp_user_control_fun", user::tcp_user_control_fun, link_start::always, 0},
    {"wf_udp_fun", wf::wf_udp_fun, link_start::always, 0},
    {"wf_tcp_fun", wf::wf_tcp_fun, link_start::always, 0},
};

// What the mux line carries. Port 0: each payload byte to the user private parser, MAVLink's
// and the wf twin's.
const mux::port0_parser port0_parsers[] = {
    {"user private", user::user_private_port0, user::reset_user_private_port0},
    {"mavlink", mavlink::mavlink_port0, nullptr},  // MAVLink frame parser of channel 0, then mavlink_control
    {"wf twin", wf::usart_wf_check, wf::reset_wf_twin},
};

bool external_tracker_on() {
  return camera_status.Read([](const camera_status_t& s) { return s.ext_track == 1; });
}
// Looser than external_tracker_on: with ext_track at 2 this is true and that one false, so the
// ex_track_fun entry passes its gate while the port 1 receiver does not. start_link_threads uses
// the same nonzero test.
bool external_tracker_configured() {
  return camera_status.Read([](const camera_status_t& s) { return s.ext_track != 0; });
}
bool rangefinder_on() {
  return dis_status.Read([](const dis_status_t& d) { return d.dis_present != 0; });
}

// The receivers of the ports; ports 4-7 have none.
const mux::port_receiver mux_ports[mux::mux_port_count] = {
    {"user", mux::user_data_decode, nullptr},
    {"external tracker", ext_tracker::ex_track_recv_decode, external_tracker_on},
    {"rangefinder", rangefinder::dis_data_process, rangefinder_on},
    {"sbus", sbus::sbus_data_decode, nullptr},
    {"port 4", nullptr, nullptr},
    {"port 5", nullptr, nullptr},
    {"port 6", nullptr, nullptr},
    {"port 7", nullptr, nullptr},
};

// The threads that hang off the line, started once it is open.
const mux::line_thread line_threads[] = {
    {"mavlink_setting_fun", mavlink::mavlink_setting_fun, nullptr, false},
    {"dis_fun", rangefinder::dis_fun, rangefinder_on, true},
    {"ex_track_fun", ext_tracker::ex_track_fun, external_tracker_configured, true},
};

// Has static lifetime because wire_mux_line hands out its address rather than a copy.
const mux::line_table mux_line{port0_parsers, mux_ports, line_threads};

}  // namespace

// The date and time are fixed when this source file is compiled, so rebuilding other files alone
// leaves the text unchanged.
std::string version_text() { return std::string("sub version: ") + __DATE__ + " " + __TIME__; }

void version_log() {
  const std::string text = version_text();
  const std::string frame(version_frame_width, '=');
  printf("%s\n    %s    \n%s\n", frame.c_str(), text.c_str(), frame.c_str());
  if (common::WriteDeviceFile(version_log_path, text + "\n") == 0) return;
  if (int err = common::AppendDeviceLog(version_log_fallback_path, text + "\n"))
    LOGF("version: cannot write %s either: %s", version_log_fallback_path, strerror(err));
}

bool is_first_run(long uptime_s) { return uptime_s < 0 || uptime_s <= first_run_max_uptime_s; }

void first_running_check() {
  long up = common::UptimeSeconds();
  bool first = is_first_run(up);
  system_status.Update([&](system_status_t& s) { s.first_run = first; });
  char line[48];
  // An uptime of 20 gives "20 1" and one of 31 gives "31 0". A 64-bit long needs at most 20
  // characters, so with the space, the flag and the terminator 23 of the 48 bytes are used.
  snprintf(line, sizeof line, "%ld %d", up, first ? 1 : 0);
  common::AppendDeviceLog(first_start_log_path, std::string(line) + "\n");
  printf("first running:%s\n", line);
}

int mountd_startup(int argc, char** argv) {
  // Console lines reach a pipe or log file as they happen.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  common::SaveArguments(argc, argv);

  // Logged ahead of the serial check, so a start that stops there still leaves its start line and
  // version behind.
  common::AppendDeviceLog(kvo_log_path, "start at " + uptime_text() + "\n");
  version_log();
  first_running_check();
  // Stops before the configuration is read or a link thread starts; mountd_main returns the 1 as
  // its own result.
  if (!read_device_serial()) {
    LOGF("uid: cannot read the chip's unique id from %s, stopping", uid_path);
    return 1;
  }
  // The configuration has to be read before start_link_threads, whose choices depend on ext_track
  // and the lens flags.
  check_cam_conf_json();
  check_sensor_conf();
  check_sbus_conf_json();
  check_zone_conf();
  wf::load_wf_keys();

  // Comes after the configuration checks, so these starting values replace whatever those fields
  // held before.
  camera_status.Update([](camera_status_t& s) {
    s.ir_zoom = 1;
    s.digital_zoom = 1;
    s.fov_zoom = 1;
    s.total_zoom = 1;
    s.ir_tracking = 0;
  });
  payload_control.Update([](payload_control_t& p) { p.angle_ctrl_valid = 0; });
  // Keeps the bits of mount_inverted_mask as they stand and clears the other bits of mount.
  gimbal_status.Update([](gimbal_status_t& g) { g.mount &= mount_inverted_mask; });

  learn_stream_address();
  get_gw_info();
  // The table has to be in place before start_link_threads starts user_usart_fun, the mux thread.
  wire_mux_line();
  return 0;
}

void wire_mux_line() { mux::set_line_table(&mux_line); }

// Both conditions are read once, before the loop, so a change during one of the pauses does not
// alter which threads are chosen.
void start_link_threads() {
  const bool external = camera_status.Read([](const camera_status_t& s) { return s.ext_track != 0; });
  const bool lens = af_ae_control.Read([](const af_ae_control_t& a) { return (a.lens_flags & lens_present_bit) != 0; });
  for (const link_thread& t : link_threads) {
    bool chosen = t.when == link_start::always || (t.when == link_start::external_camera && external) ||
                  (t.when == link_start::local_camera && !external) || (t.when == link_start::lens_present && lens);
    if (!chosen) continue;
    // The pause holds up the entries after it as well. The external and local camera conditions
    // exclude each other, so a start waits 3000 ms once, not twice.
    if (t.wait_before_ms > 0) common::SleepMs(t.wait_before_ms);
    if (int rc = start_detached(t.name, t.fun)) LOGF("%s create failed code %d", t.name, rc);
  }
}

int mountd_main(int argc, char** argv) {
  if (int rc = mountd_startup(argc, argv)) return rc;
  start_link_threads();
  housekeeping_fun();
}

}  // namespace mountd
