/*
 * Runs the serial conversation with the gimbal board. gimbal_start opens the port and logs once;
 * after that gimbal_step repeats one cycle: build a command frame from the shared records, write
 * it, wait, and read one reply. gimbal_make_frame runs its numbered steps in a set order, because
 * later ones use the mode, the angles and the centring counters settled by earlier ones.
 * gimbal_take_reply publishes a good reply and then runs the gaze update, whose demands go into
 * the next geo-pointing frame. What must survive from cycle to cycle is kept in gimbal_link_t.
 */
#include "mountd/gimbal/link.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/device_file.h"
#include "common/log.h"
#include "common/serial_port.h"
#include "common/sleep.h"
#include "mountd/core/payload.h"
#include "mountd/gimbal/geo_pointing.h"
#include "mountd/gimbal/reply.h"

namespace mountd::gimbal {

using namespace core;

namespace {

constexpr int follow_sensitivity = 24;
// Counted in cycles. Each running cycle reloads this value, so tracking that stops is held for
// five more cycles and the mode is left on the sixth.
constexpr int32_t tracking_grace_running = 5;
// The longer grace for tracking that has been requested but has not yet started.
constexpr int32_t tracking_grace_entry = 30;
constexpr int32_t tracking_start_delay = 8;
// Compared with a counter of cycles using "greater than", so armed tracking is dropped on the
// 201st cycle without tracking.
constexpr uint8_t quit_armed_after = 200;
// The counters drop by one before the frame is built, and an axis is asked to centre when its
// counter is odd. A start of 3 is seen as 2, 1, 0, which gives one centring frame, in the second
// cycle.
constexpr uint8_t centre_request_count = 3;
// A start of 4 is seen as 3, 2, 1, 0: centring is asked for in the first cycle and again in the
// third.
constexpr uint8_t centre_first_run_count = 4;
constexpr double visible_track_factor = 0.8;
constexpr int16_t straight_down_cdeg = -9000;
constexpr double frame_half = 5000;  // positions in 1/10000 of the frame
constexpr int write_retries = 5;
constexpr int64_t repeat_log_ms = 1000;

// Failure kinds counted by the repeat log.
constexpr int fail_short = 1, fail_crc = 2, fail_write = 3;  // indexes of bad_counts

// Work mode entry settings: reported code, indication bits and the axis settings that the
// common frame form uses. A setting of -1 keeps its value.
struct mode_entry {
  uint8_t mode;
  uint8_t code;
  uint16_t bits;
  // The first pair goes to the pitch axis and the second to the yaw axis, as work mode and
  // operation type.
  int8_t the_wk, the_op, psi_wk, psi_op;
};
// Looking down keeps the yaw work mode of the mode before it; count_centring later reads that
// value to decide which mode to return to. Rows with four times -1 belong to modes for which
// set_axes does not use these settings.
constexpr mode_entry mode_table[] = {
    {gimbal_mode_rate_lock, mode_code_rate_lock, 0x0002, 1, 1, 0, 1},
    {gimbal_mode_follow, mode_code_follow, 0x0001, 1, 1, 1, 1},
    {gimbal_mode_look_down, mode_code_look_down, 0x0004, 1, 0, -1, 1},
    {gimbal_mode_tracking, mode_code_tracking, 0x0008, -1, -1, 1, -1},
    {gimbal_mode_geo, mode_code_geo, 0x0010, -1, -1, -1, -1},
    {gimbal_mode_point, mode_code_follow, 0x2000, -1, -1, 1, -1},
    {gimbal_mode_mount_angles, mode_code_angles, 0x0040, -1, -1, -1, -1},
    {gimbal_mode_angle_steps, mode_code_angle_steps, 0x1000, -1, -1, -1, -1},
    {gimbal_mode_user_angles, mode_code_angles, 0x0040, -1, -1, -1, -1},
    {gimbal_mode_angle_lock, mode_code_angle_lock, 0x0020, -1, -1, -1, -1},
    {gimbal_mode_point_direct, mode_code_follow, 0x2000, -1, -1, 1, -1},
    {gimbal_mode_follow_unzoomed, mode_code_follow_unzoomed, 0x0001, 1, 1, 1, 1},
    {gimbal_mode_track_armed, mode_code_tracking, 0x0008, 1, 1, 1, 1},
};
static_assert(std::size(mode_table) == 13);

// The steady clock does not jump when the system time is set, so the spacing of repeated log lines
// holds.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* fail_text(int kind) {
  switch (kind) {
    case fail_short:
      return "no whole reply, cycle dropped";
    case fail_crc:
      return "reply CRC error, frame dropped";
    case fail_write:
      return "command frame not written";
  }
  return "?";
}

// Logs a failure when a run of failed cycles starts, then at most once a second with the
// counts of the run, and when a good reply ends it.
void note_failure(gimbal_link_t& g, int kind) {
  // bad_kind doubles as the mark that a run of failures is open, and it keeps the first kind until
  // a good reply. The counts go on for every failure, including those that are not logged.
  const int64_t now = now_ms();
  ++g.bad_counts[kind];
  if (g.bad_kind == 0) {
    g.bad_kind = kind;
    g.bad_logged_ms = now;
    LOGF("gimbal: %s", fail_text(kind));
    return;
  }
  if (now - g.bad_logged_ms >= repeat_log_ms) {
    g.bad_logged_ms = now;
    LOGF("gimbal: %s; so far %llu without a whole reply, %llu CRC errors, %llu frames not written", fail_text(kind),
         static_cast<unsigned long long>(g.bad_counts[fail_short]),
         static_cast<unsigned long long>(g.bad_counts[fail_crc]),
         static_cast<unsigned long long>(g.bad_counts[fail_write]));
  }
}

void note_success(gimbal_link_t& g) {
  if (g.bad_kind == 0) return;
  uint64_t total = 0;
  for (uint64_t c : g.bad_counts) total += c;
  LOGF("gimbal: replies good again after %llu failed cycles", static_cast<unsigned long long>(total));
  g.bad_kind = 0;
  g.bad_counts = {};
}

bool is_point_mode(uint8_t mode) { return mode == gimbal_mode_point || mode == gimbal_mode_point_direct; }

bool is_ir_picture(uint8_t pip_type) { return pip_type == 2 || pip_type == 3; }

int16_t clamp_i16(double v) { return static_cast<int16_t>(gbc::ClampToInt(v, -32768, 32767)); }

// Step 3: what a change of work mode does.
void enter_mode(gimbal_link_t& g, uint8_t from, uint8_t to) {
  // The tracker is told to stop on any way out of tracking, whoever asked for the change.
  if (from == gimbal_mode_tracking) cmd_post(cmd_track_stop);
  const bool from_angle =
      from == gimbal_mode_angle_steps || from == gimbal_mode_user_angles || from == gimbal_mode_angle_lock;
  const bool to_rate = to == gimbal_mode_rate_lock || to == gimbal_mode_follow || to == gimbal_mode_look_down ||
                       to == gimbal_mode_follow_unzoomed;
  // The same control fields carry angles in one group of modes and rates in the other. Left alone,
  // a yaw angle of 9000 would be sent as a yaw rate of 9000 in the first frame of the new mode.
  if (from_angle && to_rate) {
    payload_control.Update([](payload_control_t& p) {
      p.roll_ctrl = 0;
      p.pitch_ctrl = 0;
      p.yaw_ctrl = 0;
    });
    printf("angle to rate ,need zero ctrl signal\n");
  }
  // Everything tied to the old mode is cleared before the table is applied. This is also what ends
  // a calibration command, since nothing else puts mode_value back to normal.
  g.mode_value = gbc::GBC_CMD_NORMAL;
  g.point_to_follow_valid = false;
  g.target_ange[0] = g.target_ange[1] = 0;
  g.temp_button_statue = 0;
  const mode_entry* e = nullptr;
  for (const mode_entry& m : mode_table)
    if (m.mode == to) e = &m;
  if (e) {
    g.mode_code = e->code;
    g.temp_button_statue = e->bits;
    if (e->the_wk >= 0) g.the_wk_mode = static_cast<uint8_t>(e->the_wk);
    if (e->the_op >= 0) g.the_op_type = static_cast<uint8_t>(e->the_op);
    if (e->psi_wk >= 0) g.psi_wk_mode = static_cast<uint8_t>(e->psi_wk);
    if (e->psi_op >= 0) g.psi_op_type = static_cast<uint8_t>(e->psi_op);
  } else {
    g.psi_wk_mode = 1;  // any other mode: code unchanged, no indication
  }
  // Placed after the reset above, which would otherwise wipe out the special command values.
  if (to == gimbal_mode_tracking) g.mode_value = gbc::GBC_CMD_TRACK;
  if (is_point_mode(to)) g.mode_value = gbc::GBC_CMD_POINT_FOLLOW;
  g.old_mode = to;
}

// Clears the whole word first, so no bit of an earlier setting remains under the new ones.
void set_axis(gbc::Gbc& axis, bool go_zero, uint8_t work_mode, uint8_t op_type, int16_t value) {
  axis.raw = 0;
  axis.SetGoZero(go_zero);
  axis.SetWorkMode(work_mode);
  axis.SetOpType(op_type);
  axis.OpValue = value;
}

void write_gimbal_log(const gimbal_link_t& g) {
  if (g.gimbal_log < 0) return;
  const gimbal_status_t s = gimbal_status.Get();
  const gbc::Uav& u = g.pkt.Uav;
  char line[256];
  int n = snprintf(line, sizeof line, "g,%d,%.2f,%.2f,%.2f,%d,%d,%d,%d,%d,%d,%d,%d,%d\n", u.Valid() ? 1 : 0,
                   u.Angle[0] * 0.01, u.Angle[1] * 0.01, u.Angle[2] * 0.01, u.Accel[0], u.Accel[1], u.Accel[2], s.roll,
                   s.pitch, s.yaw, s.aux_angle[0], s.aux_angle[1], s.aux_angle[2]);
  // snprintf reports the length it wanted, so the write is limited to what the buffer holds
  // without its terminating zero.
  if (n > 0) {
    ssize_t w = write(g.gimbal_log, line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
    (void)w;  // a full card loses log lines, nothing else
  }
}

// Writes the whole frame or reports failure; a short write is completed within a few retries.
bool write_frame(int fd, const uint8_t* data, size_t size) {
  if (fd < 0) return false;
  size_t done = 0;
  // Tries 0 to 5 allow six write calls. After each one that gets nothing through, the loop waits
  // up to 1 ms for room, so a stuck port delays the cycle by a few milliseconds and then counts as
  // a failure.
  for (int tries = 0; done < size && tries <= write_retries; ++tries) {
    ssize_t n = write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A full buffer or an interrupted call is worth another try; any other error ends the attempt
    // at once.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 1);
  }
  return done == size;
}

}  // namespace

// While tracking, the picture being tracked decides the zoom; in the other modes it is the picture
// selected for display. The unzoomed follow mode reports 1 whatever the lens does.
double gimbal_frame_zoom(uint8_t mode, const camera_status_t& cam) {
  if (mode == gimbal_mode_tracking) return cam.ir_tracking ? cam.ir_zoom : cam.fov_zoom;
  if (mode == gimbal_mode_follow_unzoomed) return 1;
  return is_ir_picture(cam.pip_type) ? cam.ir_zoom : cam.fov_zoom;
}

// Zoom narrows the picture by dividing the tangent, not the angle: 60 degrees at zoom 2 gives
// tan(30 degrees) / 2 = 0.289. A field of view that is not finite gives 0, and with it a pointing
// angle of 0.
double half_fov_tangent(double fov_deg, double zoom) {
  if (!std::isfinite(fov_deg)) return 0;
  if (!(zoom >= 1)) zoom = 1;  // a divisor: at least 1, NaN too
  return std::tan(fov_deg / 2 * rad_per_deg) / zoom;
}

// The distance from the picture's centre, as a share of the half width, scales the tangent. With a
// tangent of 0.289, position 5000 gives 0 degrees and the edge at 10000 gives about 16.1.
double ptf_angle_deg(double pos, double tangent) {
  double a = std::atan((pos - frame_half) / frame_half * tangent) * deg_per_rad;
  return std::isfinite(a) ? a : 0;
}

void gimbal_start(gimbal_link_t& g, int gimbalchn) {
  const std::string port = gimbal_port_prefix + std::to_string(gimbalchn);
  g.fd = common::OpenSerialPort(port, gimbal_baud);
  if (g.fd < 0) {
    // Saved before the first log call, which may change errno.
    int err = errno;
    LOGF("gimbal usart init failed!");
    LOGF("gimbal: cannot open %s: %s; the link runs on without a port", port.c_str(), strerror(err));
  }
  // Geo-pointing stays refused until a permit is set again after the start, and the attitude
  // counts as invalid until it is next marked valid.
  gaze_control.Update([](gaze_control_t& z) { z.gaze_flags &= ~gaze_permits; });
  carrier_status.Update([](carrier_status_t& c) { c.att_valid = 0; });
  if (g.fd >= 0) printf("gimbal usart init succeed!\n");

  if (common::DeviceFileExists(gimbal_sd_device)) {
    printf("create gimbal&watch log\n");
    for (auto [path, fd] : {std::pair{gimbal_log_path, &g.gimbal_log}, std::pair{watch_log_path, &g.watch_log}}) {
      // The log is opened for appending after the file itself could be written. A negative
      // descriptor is enough to switch that log off, because both writers test for it.
      if (common::WriteDeviceFile(path, "") == 0) *fd = common::OpenAppendLog(path);
      if (*fd < 0) LOGF("gimbal: cannot create %s: %s", path, strerror(errno));
    }
  } else {
    printf("sd card not exsit\n");
  }

  // After a restart in flight the gimbal should not swing to its centre: the centring flag is
  // cleared and the mode is set to follow. On a first run both are left as they are.
  const bool first_run = system_status.Read([](const system_status_t& s) { return s.first_run != 0; });
  if (!first_run) {
    g.init_mid_flag = 0;
    payload_control.Update([](payload_control_t& p) { p.gimbal_mode = gimbal_mode_follow; });
  }
}

namespace {

// The records a cycle reads once, at its start.
struct cycle_inputs {
  // Copied once, so that every step of a frame works with the same camera and aircraft values even
  // if other threads update the records meanwhile.
  camera_status_t cam;
  carrier_status_t car;
  uint8_t gaze_flags;
};

// Step 1: frame start.
void start_frame(gimbal_link_t& g) {
  // A new packet each cycle, so no field can carry over from the frame before.
  g.pkt = gbc::PktTx{};
  g.pkt.Aux.SetFollowSensitivity(follow_sensitivity);
}

// Step 2: the mode of this cycle. Point-to-follow waits for mode 1; MAVLink's angle request
// takes mode 6 and keeps it requested; geo-pointing needs a position and a permit.
uint8_t select_mode(gimbal_link_t& g, const cycle_inputs& in) {
  const uint8_t current = g.old_mode;
  uint8_t mode = payload_control.Update([&](payload_control_t& p) -> uint8_t {
    // The request stays in the record while it waits. From rate lock, for example, the link goes
    // on in rate lock until follow has been entered, and the point mode begins on a later cycle.
    // Once in the point mode, current already equals it and is kept.
    if (p.gimbal_mode == gimbal_mode_point)  // waits for mode 1
      return current == gimbal_mode_follow ? uint8_t{gimbal_mode_point} : current;
    // The request flag is used once, but the mode is also stored as the requested one; without
    // that the next cycle would fall back to the earlier request.
    if (p.angle_mode_request) {
      p.angle_mode_request = 0;
      p.gimbal_mode = gimbal_mode_mount_angles;
      return gimbal_mode_mount_angles;
    }
    return p.gimbal_mode;
  });
  // The refused request is left in the record and tried again each cycle, so mode 4 begins as soon
  // as a position and a permit exist. If mode 4 is already running, current is mode 4 and it
  // stays; set_axes then handles a lost position.
  if (mode == gimbal_mode_geo && (!in.car.pos_valid || !(in.gaze_flags & gaze_permits))) mode = current;
  g.maybe_set_mode = mode;
  return mode;
}

// Step 4: the mode, its code and its indication bits to the records.
void report_mode(const gimbal_link_t& g, uint8_t mode) {
  gimbal_status.Update([&](gimbal_status_t& s) {
    s.mode = mode;
    s.mode_code = g.mode_code;
  });
  // Replaces the mode bits and leaves the other bits of flags alone.
  system_status.Update([&](system_status_t& s) { s.flags = (s.flags & ~flag_mode_bits) | g.temp_button_statue; });
}

// Step 5: a pending calibration overrides the command value.
void take_calibration(gimbal_link_t& g) {
  // The calibration command stays in mode_value until the mode is entered again, which
  // gimbal_take_reply brings about when the result arrives.
  if (payload_control.Read([](const payload_control_t& p) { return p.calibrate_request != 0; }))
    g.mode_value = gbc::GBC_CMD_CALIBRATE;
}

// Step 6 in tracking: the angles of the tracked target, or the grace running out.
void track_angles(gimbal_link_t& g, uint8_t mode, const camera_status_t& cam) {
  struct track_view {
    bool running;
    int32_t start_delay;
    uint8_t target_state;
    uint16_t x, y;
    int32_t grace;
  };
  const bool ir = cam.ir_tracking != 0;
  // The tangents are worked out before track_control is locked, which keeps the locked part short.
  const double th = ir ? half_fov_tangent(cam.ir_fovh, cam.ir_zoom) : half_fov_tangent(cam.fovh, cam.fov_zoom);
  const double tv = ir ? half_fov_tangent(cam.ir_fovv, cam.ir_zoom) : half_fov_tangent(cam.fovv, cam.fov_zoom);
  const double factor = ir ? 1.0 : visible_track_factor;
  double h = 0, v = 0;
  track_view t = track_control.Update([&](track_control_t& tc) {
    // The view holds the grace as it was before this cycle's decrement. With 5 left, five cycles
    // see 5 down to 1 and the next sees 0 and leaves tracking. During that time the last angles
    // stay in the link and are sent again.
    track_view r{track_running(tc), 0, target_state(tc), tc.target_x, tc.target_y, tc.track_grace};
    if (!r.running) {
      if (tc.track_grace != 0) --tc.track_grace;
      return r;
    }
    // Counted down before it is copied, so a start delay of 8 reaches 0 in the eighth running
    // cycle.
    if (tc.start_delay > 0) --tc.start_delay;
    h = ptf_angle_deg(tc.target_x, th) * factor;
    v = ptf_angle_deg(tc.target_y, tv) * factor;
    tc.track_angle_h = static_cast<float>(h);
    tc.track_angle_v = static_cast<float>(v);
    tc.track_grace = tracking_grace_running;
    r.start_delay = tc.start_delay;
    return r;
  });
  if (t.running) {
    if (ir) {
      g.ir_ptf_max_angle_h = th;
      g.ir_ptf_max_angle_v = tv;
    } else {
      g.ptf_max_angle_h = th;
      g.ptf_max_angle_v = tv;
    }
    g.mode_value = gbc::GBC_CMD_TRACK;
    g.target_ange[0] = static_cast<float>(h);
    g.target_ange[1] = static_cast<float>(v);
    // The angles are filled in from the first running cycle on, but the board is told to follow
    // them once the delay is over and the target state is 1.
    g.point_to_follow_valid = t.start_delay == 0 && t.target_state == 1;
    printf("track_ctrl:%d|%6.1f %6.1f|%d %d||%d||%d %d\n", mode, h, v, t.x, t.y, t.start_delay,
           g.point_to_follow_valid ? 1 : 0, t.target_state);
  } else if (t.grace == 0) {
    // This changes the requested mode; the present frame still goes out in tracking form, and
    // select_mode picks up the change in the next cycle.
    payload_control.Update(
        [](payload_control_t& p) { p.gimbal_mode = p.track_armed ? gimbal_mode_track_armed : gimbal_mode_follow; });
  }
}

// Before tracking starts: the grace and start delay it will begin with.
void arm_tracking_counters() {
  // Called in each cycle outside tracking, so the counters are full at whatever moment tracking
  // begins. While tracking it is not called, which lets them run down.
  track_control.Update([](track_control_t& tc) {
    tc.track_grace = tracking_grace_entry;
    tc.start_delay = tracking_start_delay;
  });
}

// Step 6 in the point modes: the angles of the point asked for, in the picture in use.
void point_angles(gimbal_link_t& g, const camera_status_t& cam) {
  struct point_view {
    uint16_t x, y;
  };
  point_view pt = payload_control.Update([](payload_control_t& p) {
    // A control demand or a centring request ends the point mode. The frame being built still
    // carries the point, since the mode was chosen earlier in the cycle.
    if (p.pitch_ctrl != 0 || p.yaw_ctrl != 0 || p.gimbal_cmd == gimbal_request_centre)
      p.gimbal_mode = gimbal_mode_follow;
    return point_view{p.point_x, p.point_y};
  });
  g.point_to_follow_valid = true;
  double h = 0, v = 0;
  if (is_ir_picture(cam.pip_type)) {
    g.ir_ptf_max_angle_h = half_fov_tangent(cam.ir_fovh, cam.ir_zoom);
    g.ir_ptf_max_angle_v = half_fov_tangent(cam.ir_fovv, cam.ir_zoom);
    // Points too far from the centre of the infrared picture are ignored. With a coefficient of 2
    // the bound is 2500, so 2501 to 7499 is accepted in both directions; outside it both angles
    // stay 0 and the gimbal is not sent off target.
    g.ir_bound_h = frame_half / cam.ir_fovh_coef;
    g.ir_bound_v = frame_half / cam.ir_fovv_coef;
    if (std::fabs(pt.x - frame_half) < g.ir_bound_h && std::fabs(pt.y - frame_half) < g.ir_bound_v) {
      h = ptf_angle_deg(pt.x, g.ir_ptf_max_angle_h) * cam.ir_fovh_coef;
      v = ptf_angle_deg(pt.y, g.ir_ptf_max_angle_v) * cam.ir_fovv_coef;
    }
  } else {
    g.ptf_max_angle_h = half_fov_tangent(cam.fovh, cam.fov_zoom);
    g.ptf_max_angle_v = half_fov_tangent(cam.fovv, cam.fov_zoom);
    h = ptf_angle_deg(pt.x, g.ptf_max_angle_h) * cam.fovh_coef;
    v = ptf_angle_deg(pt.y, g.ptf_max_angle_v) * cam.fovv_coef;
  }
  g.target_ange[0] = static_cast<float>(h);
  g.target_ange[1] = static_cast<float>(v);
  // Tracking may start directly from a chosen point, so its counters are kept ready here too.
  arm_tracking_counters();
}

// Step 6: point-to-follow angles by mode.
void follow_angles(gimbal_link_t& g, uint8_t mode, const camera_status_t& cam) {
  if (mode == gimbal_mode_tracking) {
    track_angles(g, mode, cam);
  } else if (is_point_mode(mode)) {
    point_angles(g, cam);
  } else {
    arm_tracking_counters();
    g.point_to_follow_valid = false;
  }
}

// Step 7: armed tracking that does not resume falls back to mode 1.
void watch_armed_tracking(gimbal_link_t& g, uint8_t mode) {
  // Runs in one Update, so the flag tested and the mode written belong together. One cycle of
  // tracking, or disarming, sets the count back to zero.
  payload_control.Update([&](payload_control_t& p) {
    if (p.track_armed == 1 && mode != gimbal_mode_tracking) {
      // Held at 255, because an 8-bit counter would otherwise wrap round to 0 and start the wait
      // again.
      if (g.quit_track_mode_count < 255) ++g.quit_track_mode_count;
      if (g.quit_track_mode_count > quit_armed_after) {
        p.track_armed = 0;
        p.gimbal_mode = gimbal_mode_follow;
      }
    } else {
      g.quit_track_mode_count = 0;
    }
  });
}

// Step 8: centring requests and the first run's centring set the counters; each counts down.
void count_centring(gimbal_link_t& g, uint8_t mode) {
  payload_control.Update([&](payload_control_t& p) {
    if (p.gimbal_cmd == gimbal_request_centre) {
      if (p.centre_axes & centre_roll_bit) g.phi_mid = centre_request_count;
      if (p.centre_axes & centre_pitch_bit) g.the_mid = centre_request_count;
      if (p.centre_axes & centre_yaw_bit) g.psi_mid = centre_request_count;
      // Cleared in the same Update that reads it, so one request starts the counters once.
      p.gimbal_cmd = gimbal_request_none;
      // Looking down holds pitch at a fixed angle, so a centring request also leaves that mode.
      // The yaw work mode tells where it came from: 1 goes back to follow, 0 to rate lock.
      if (mode == gimbal_mode_look_down)
        p.gimbal_mode = g.psi_wk_mode == 1 ? gimbal_mode_follow : gimbal_mode_rate_lock;
    } else if (g.init_mid_flag) {
      // Used once per start. If a centring request is pending in the first cycle it goes first,
      // and the first-run centring follows in the next one.
      g.init_mid_flag = 0;
      g.phi_mid = g.the_mid = g.psi_mid = centre_first_run_count;
    }
  });
  // The decrement happens in the same cycle that sets a counter, so the frame sees the value
  // already lowered.
  for (uint8_t* c : {&g.phi_mid, &g.the_mid, &g.psi_mid})
    if (*c) --*c;
}

// Step 10: the three axes in the frame form of the mode.
void set_axes(gimbal_link_t& g, uint8_t mode, const payload_control_t& pc, const carrier_status_t& car) {
  gbc::Gbc& roll = g.pkt.Gbc[gbc::kRoll];
  gbc::Gbc& pitch = g.pkt.Gbc[gbc::kPitch];
  gbc::Gbc& yaw = g.pkt.Gbc[gbc::kYaw];
  switch (mode) {
    case gimbal_mode_geo: {
      // These demands come from the update after the last good reply. If replies stop, the same
      // angles are sent again.
      const auto [gp, gy] = gaze_control.Read([](const gaze_control_t& z) {
        return std::pair{z.gaze_pitch, z.gaze_yaw};
      });
      set_axis(roll, false, 1, 0, 0);
      set_axis(pitch, false, 1, 0, gp);
      set_axis(yaw, false, 1, 0, gy);
      // The mode is given up when the position is lost. This frame still holds the last demands,
      // and follow takes over in the next cycle.
      if (!car.pos_valid) {
        payload_control.Update([](payload_control_t& p) {
          p.gimbal_cmd = gimbal_request_mode;
          p.gimbal_mode = gimbal_mode_follow;
        });
      }
      break;
    }
    case gimbal_mode_mount_angles:
      // The record holds degrees and the frame hundredths: 45.5 becomes 4550. Values beyond the
      // 16-bit range are clamped at about 327 degrees rather than wrapped.
      set_axis(roll, false, 1, 0, clamp_i16(pc.mount_roll * 100.0));
      set_axis(pitch, false, 1, 0, clamp_i16(pc.mount_pitch * 100.0));
      set_axis(yaw, false, 0, 0, clamp_i16(pc.mount_yaw * 100.0));
      // Clears old operator demands, so that none is waiting to act as a rate when this mode ends.
      // That is why enter_mode need not count this mode among the angle modes.
      payload_control.Update([](payload_control_t& p) {
        p.roll_ctrl = 0;
        p.pitch_ctrl = 0;
        p.yaw_ctrl = 0;
      });
      break;
    case gimbal_mode_angle_steps:
      set_axis(roll, false, 2, 0, pc.roll_ctrl);
      set_axis(pitch, false, 2, 0, pc.pitch_ctrl);
      set_axis(yaw, false, 2, 0, pc.yaw_ctrl);
      break;
    case gimbal_mode_user_angles: {
      const bool angles = pc.angle_ctrl_valid != 0;
      // Until the angles are marked valid, the axes get a rate of zero, and leftover field values
      // are not taken for angles.
      const uint8_t op = angles ? 0 : 1;
      set_axis(roll, false, 1, op, angles ? pc.roll_ctrl : 0);
      set_axis(pitch, false, 1, op, angles ? pc.pitch_ctrl : 0);
      set_axis(yaw, false, 1, op, angles ? pc.yaw_ctrl : 0);
      break;
    }
    case gimbal_mode_angle_lock:
      set_axis(roll, false, 1, 0, pc.roll_ctrl);
      set_axis(pitch, false, 1, 0, pc.pitch_ctrl);
      set_axis(yaw, false, 0, 0, pc.yaw_ctrl);
      break;
    default:  // the common form
      // Roll takes no operator demand in this form; its value is 0 and the one thing requested of
      // it is centring.
      set_axis(roll, g.phi_mid & 1, 1, 0, 0);
      // The look-down row of mode_table sets the operation type to 0, so -9000 is read as an
      // angle. In the rate modes the same field carries the operator's demand.
      set_axis(pitch, g.the_mid & 1, g.the_wk_mode, g.the_op_type,
               mode == gimbal_mode_look_down ? straight_down_cdeg : pc.pitch_ctrl);
      set_axis(yaw, g.psi_mid & 1, g.psi_wk_mode, g.psi_op_type, pc.yaw_ctrl);
      break;
  }
}

// Step 11: field of view, zoom and target of the picture in use.
void set_cam(gimbal_link_t& g, uint8_t mode, const camera_status_t& cam) {
  const bool ir_fov = cam.pip_enabled && is_ir_picture(cam.pip_type);
  // The field of view is sent unzoomed with the zoom beside it, as two separate values.
  g.pkt.SetVertFov1x(ir_fov ? cam.ir_fovv : cam.fovv);
  g.pkt.SetZoomValue(gimbal_frame_zoom(mode, cam));
  if (g.point_to_follow_valid)
    g.pkt.TrackStart();
  else
    g.pkt.TrackStop();
  g.pkt.TrackTarget(g.target_ange[0], g.target_ange[1]);
}

// Step 12: the aircraft's attitude.
void set_uav(gimbal_link_t& g, const carrier_status_t& car) {
  // The angles are filled in even when the attitude is not valid; this flag is what tells the
  // board whether to use them.
  g.pkt.Uav.SetValid(car.att_valid != 0);
  g.pkt.Uav.Angle = {car.roll, car.pitch, car.yaw};
  g.pkt.Uav.Accel = {car.acc_n, car.acc_e, car.acc_up};
}

}  // namespace

gbc::Frame gimbal_make_frame(gimbal_link_t& g) {
  ++g.cycles;
  // Taken before any step runs. The payload_control copy, in contrast, is read after the steps
  // that change it, so the frame reflects a request consumed or a mode changed in this same cycle.
  const cycle_inputs in{camera_status.Get(), carrier_status.Get(),
                        gaze_control.Read([](const gaze_control_t& z) { return z.gaze_flags; })};
  start_frame(g);
  const uint8_t mode = select_mode(g, in);
  // mode_value, the axis settings and the indication bits must be those of the new mode before the
  // following steps report or override them.
  if (mode != g.old_mode) enter_mode(g, g.old_mode, mode);  // step 3
  report_mode(g, mode);
  take_calibration(g);
  follow_angles(g, mode, in.cam);
  watch_armed_tracking(g, mode);
  count_centring(g, mode);
  // Step 9, Cmd: the link's own command value, the requesters' trigger counter.
  const payload_control_t pc = payload_control.Get();
  // The trigger field takes the low three bits of the counter, so 7 is followed by 0 and a count
  // of 9 is sent as 1.
  g.pkt.Cmd.Assign(g.mode_value, static_cast<uint8_t>(pc.cmd_count & 7));
  set_axes(g, mode, pc, in.car);
  set_cam(g, mode, in.cam);
  set_uav(g, in.car);
  // Steps 13 and 14: CRC and the gimbal log.
  g.frame = g.pkt.Marshal();
  std::copy(g.frame.begin(), g.frame.end(), g.send_buf.begin());
  write_gimbal_log(g);
  return g.frame;
}

bool gimbal_take_reply(gimbal_link_t& g, std::span<const uint8_t> bytes) {
  gimbal_reply_t r;
  const gimbal_reply_check check = parse_gimbal_reply(bytes, r);
  // A rejected reply changes no shared record; the last good attitude stays, and neither the gaze
  // update nor its log line runs.
  if (check != gimbal_reply_check::good) {
    note_failure(g, check == gimbal_reply_check::crc_error ? fail_crc : fail_short);
    return false;
  }
  note_success(g);
  gimbal_status.Update([&](gimbal_status_t& s) {
    s.link_count = 0;
    s.board_info = r.board_info;
    for (int i = 0; i < 3; ++i) {
      s.aux_word[i] = r.aux_word[i];
      s.aux_angle[i] = r.aux_angle[i];
    }
    s.roll = r.roll;
    s.pitch = r.pitch;
    s.yaw = r.yaw;
    s.heading = r.aux_angle[2];
    // Moves the inverted bit to its place in the record and sets the lowest bit with each good
    // reply.
    s.mount = static_cast<uint8_t>(((r.mount_byte & gimbal_inverted_bit) << mount_inverted_shift) | 1);
  });
  // The fault bit follows the latest reply in both directions, and other fault bits are kept.
  system_status.Update(
      [&](system_status_t& s) { s.fault = r.fault ? (s.fault | fault_gimbal) : (s.fault & ~fault_gimbal); });
  // Zero means there is no result yet, and the request stays pending. A result clears the request,
  // and is stored one higher in payload_control than in user_status: a result of 1 is kept as 2.
  if (int result = gimbal_calibration_result(r.calibration)) {
    payload_control.Update([&](payload_control_t& p) {
      p.calibrate_request = 0;
      p.calibrate_result = static_cast<uint8_t>(result + 1);
    });
    user_status.Update([&](user_status_t& u) {
      u.calibrate_state = static_cast<uint8_t>(result);
      u.calibrate_reply_code = 1;
    });
    // The forced change of mode runs enter_mode again, which takes the calibration command out of
    // mode_value.
    g.old_mode = gimbal_start_mode;  // the next cycle re-enters the requested mode
  }
  // Must come after the status update above, because the aim point is computed from the attitude
  // just stored.
  gimbal_gaze_update(g.watch_log);
  return true;
}

void gimbal_step(gimbal_link_t& g) {
  gimbal_make_frame(g);
  const bool sent = write_frame(g.fd, g.frame.data(), g.frame.size());
  // With no port there is nothing to report each cycle; the failed open was logged at the start,
  // and the cycles go on building frames.
  if (!sent && g.fd >= 0) note_failure(g, fail_write);
  // Overwrites the previous reply, so old bytes cannot be mistaken for part of the new one.
  std::fill(g.recv_buf.begin(), g.recv_buf.end(), 0xFF);
  // The wait gives the board time to answer, and it also sets the pace of the whole loop, which
  // has no other timer.
  common::SleepMs(gimbal_reply_wait_ms);
  g.received = 0;
  if (g.fd >= 0) {
    // One read per cycle: a reply that has not fully arrived by now is handed on as it is and
    // fails the check, instead of being completed in the next cycle.
    ssize_t n = read(g.fd, g.recv_buf.data(), g.recv_buf.size());
    if (n > 0) g.received = static_cast<size_t>(n);
  }
  if (g.received == 0) {
    if (sent) note_failure(g, fail_short);  // a failed write is counted already
    return;
  }
  gimbal_take_reply(g, std::span<const uint8_t>(g.recv_buf.data(), g.received));
}

void gimbal_fun() {
  // The loop below does not return, so the link state lives as long as the thread. It must be
  // started once, since a second caller would share this same state.
  static gimbal_link_t g;  // the thread's statics
  const int port = gimbal_status.Read([](const gimbal_status_t& s) { return int{s.port}; });
  gimbal_start(g, port);
  for (;;) gimbal_step(g);
}

}  // namespace mountd::gimbal
