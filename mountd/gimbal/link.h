// mountd's gimbal link: one command frame (visiond/gbc) to the gimbal board per cycle of about
// 18 ms, and one reply frame read back. The link turns the requested work mode and the demands
// of payload_control into the frame's fields, computes point-to-follow angles for tracking and
// point requests, enforces the mode rules (tracking grace, armed tracking, geo-pointing
// admission, centring), reports the current mode, and on every good reply updates
// gimbal_status and runs the geo-pointing update.
//
// The thread owns its port, its logs and its state; it is the only writer of gimbal_status
// (except link_count, counted by the housekeeping) and of the mode indication bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "mountd/core/payload.h"
#include "protocols/gbc/gbc.h"

namespace mountd::gimbal {

constexpr const char* gimbal_port_prefix = "/dev/ttyS";
constexpr int gimbal_baud = 115200;
constexpr int gimbal_reply_wait_ms = 18;
constexpr size_t gimbal_buffer_size = 128;
constexpr const char* gimbal_sd_device = "/dev/mmcblk1";
constexpr const char* gimbal_log_path = "/mnt/mmc/gimbal_data.txt";
constexpr const char* watch_log_path = "/mnt/mmc/watch_data.txt";
constexpr uint8_t gimbal_start_mode = 15;  // forces a mode change on the first cycle

// The link's own state (the thread's statics). Used from the gimbal thread only.
struct gimbal_link_t {
  int fd = -1;          // the serial port, -1 when it could not be opened
  int gimbal_log = -1;  // /mnt/mmc/gimbal_data.txt, -1 without card
  int watch_log = -1;   // /mnt/mmc/watch_data.txt
  std::array<uint8_t, gimbal_buffer_size> send_buf{};
  std::array<uint8_t, gimbal_buffer_size> recv_buf{};
  size_t received = 0;  // bytes of recv_buf read in the last cycle

  uint8_t old_mode = gimbal_start_mode;      // the current work mode
  uint8_t maybe_set_mode = 0;                // the mode selected in this cycle
  uint8_t the_wk_mode = 1, the_op_type = 1;  // pitch axis settings
  uint8_t psi_wk_mode = 1, psi_op_type = 1;  // yaw axis settings
  uint8_t mode_value = gbc::GBC_CMD_NORMAL;
  uint8_t mode_code = 0;
  uint16_t temp_button_statue = 0;  // mode indication bits
  float target_ange[2] = {};        // point-to-follow angles, degrees
  bool point_to_follow_valid = false;
  uint8_t init_mid_flag = 1;                      // centre all axes once at a first run after boot
  uint8_t phi_mid = 0, the_mid = 0, psi_mid = 0;  // centring counters, roll, pitch, yaw
  uint8_t quit_track_mode_count = 0;
  double ptf_max_angle_h = 0, ptf_max_angle_v = 0;        // tangents of the visible picture
  double ir_ptf_max_angle_h = 0, ir_ptf_max_angle_v = 0;  // and of the infrared picture
  double ir_bound_h = 5000, ir_bound_v = 5000;            // infrared window half sizes

  gbc::PktTx pkt;  // the frame of this cycle
  gbc::Frame frame{};

  // Failure reporting: a failure that repeats is logged when it starts, then at most once a
  // second with a count, and when it ends.
  int bad_kind = 0;                      // 0 none, else the failure that started the run
  std::array<uint64_t, 4> bad_counts{};  // failed cycles of the run by kind
  int64_t bad_logged_ms = 0;
  uint64_t cycles = 0;
};

// Start: opens "/dev/ttyS" + Gimbalchn raw at 115200 baud (a failure is logged and the link
// runs on, its writes and reads failing), clears the geo permits and the attitude-valid flag,
// creates the SD-card logs when a card is present, and, when this is not the first run after
// boot, skips the initial centring and requests mode 1.
void gimbal_start(gimbal_link_t& g, int gimbalchn);

// The mode rules and the command frame of one cycle (steps up to the CRC and the gimbal log
// line), without I/O on the port. The frame is also kept in g.frame.
gbc::Frame gimbal_make_frame(gimbal_link_t& g);

// Takes what was read after a frame: a good reply (all 26 bytes, CRC right) updates
// gimbal_status, the fault bit, a calibration result and the geo-pointing; anything else is
// dropped and counted. Returns true for a good reply.
bool gimbal_take_reply(gimbal_link_t& g, std::span<const uint8_t> bytes);

// One cycle: the frame, its write, an 18 ms wait, the read and the reply.
void gimbal_step(gimbal_link_t& g);

// The link thread: start, then cycles for ever.
[[noreturn]] void gimbal_fun();

// Point-to-follow angle in degrees of a position in 1/10000 of the frame (5000 = centre) for a
// picture whose half field of view has tangent `tangent`.
double ptf_angle_deg(double pos, double tangent);

// The zoom factor the command frame carries in work mode `mode`: the infrared picture's in
// tracking on it or while it is the picture used for pointing, 1 in mode 11, else fov_zoom.
double gimbal_frame_zoom(uint8_t mode, const core::camera_status_t& cam);

// Tangent of half a field of view (degrees) at a zoom factor; a zoom below 1 (or not a number)
// counts as 1, and a non-finite field of view gives 0.
double half_fov_tangent(double fov_deg, double zoom);

}  // namespace mountd::gimbal
