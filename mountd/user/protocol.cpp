/*
 * Executes one decoded request frame against the records shared with the rest of the daemon and
 * builds the reply to it. user_private_execute takes the attitude, the position or encoder block,
 * the command and the demands in that order, then reads the records back for the reply, so the
 * answer already reflects what the frame changed. Commands go through a table of handlers, which
 * write parameters into a record and post a code for other code to act on. g_state carries what
 * must be compared between frames, and g_mutex makes frames from different carriers run one after
 * another. Valid MAVLink data, reported through replaceable hooks, takes precedence over the
 * attitude and position in a frame.
 */
#include "mountd/user/protocol.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "common/log.h"
#include "mountd/core/addresses.h"
#include "mountd/core/housekeeping.h"
#include "mountd/core/payload.h"
#include "mountd/core/system_time.h"
#include "mountd/lens/zoom_plan.h"

namespace mountd::user {

using namespace core;

namespace {

// Stands in when no MAVLink check is installed, so the hooks can be called without a null test.
bool never_valid() { return false; }

constexpr uint8_t calibrate_request_code = 206;
constexpr uint8_t user_calibration_running = 2;
constexpr int yaw_full_turn = 36000;
constexpr int yaw_half_turn = 18000;
constexpr double deg_per_e7 = 1e-7;  // position words are degrees x 1e7
constexpr uint16_t bitrate_min = 1024;
constexpr uint16_t bitrate_max = 20480;
constexpr int box_scale = 10000;
// Command 37's zoom value: negative values are the factor in tenths; 1 .. 10000 span 1 to the
// largest zoom.
constexpr float zoom_value_tenths = 10.0f;
constexpr float zoom_value_span = 9999.0f;

constexpr uint8_t cmd_clears_permit = 0x10;  // commands with this bit clear gaze_permit_b

// What the executor remembers between frames, shared by the three carriers. Guarded by
// g_mutex; held for one frame's execution, never while its reply is sent.
struct remembered_t {
  // Zero means the previous frame had no command, so the next command runs even if it is the same
  // as the one before.
  uint8_t last_cmd = 0;
  // demand_none marks an axis with no remembered demand: the next valid demand counts as changed
  // and is written.
  int16_t last_demand[3] = {demand_none, demand_none, demand_none};
  bool prev_demand = false;
  // 255 stands for no filter request seen yet, so a first request of 0 or 1 is carried out.
  uint8_t last_ircut = 255;
  // Echo and result outlive the frame that set them. A command held over many frames runs once,
  // yet each reply still reports its outcome.
  uint8_t echo = 0;
  uint8_t result = 0;
  uint8_t ack_channel = 0;  // the last encoder block's channel and accepted flags
  uint8_t ack_flags = 0;
};

// The mutex is not recursive: a handler runs with it held and must not call user_forget_demands or
// reset_user_private.
std::mutex g_mutex;
remembered_t g_state;

// Commands that run again when repeated in consecutive frames.
bool repeats(uint8_t code) {
  return code == user_cmd_track || code == user_cmd_zoom_to || code == user_cmd_ir_cut || code == user_cmd_osd ||
         code == user_cmd_pip || code == user_cmd_light;
}

bool lens_present() {
  return af_ae_control.Read([](const af_ae_control_t& a) { return (a.lens_flags & lens_present_bit) != 0; });
}

// A request whose parameters live in payload_control: the code is posted inside the same update.
void post_with(uint8_t code, void (*set)(payload_control_t&, int), int value) {
  payload_control.Update([&](payload_control_t& p) {
    set(p, value);
    cmd_post(code);
  });
}

// Command handlers: each sets echo and result.
struct command_ctx {
  const user_request& q;
  remembered_t& s;
};

// The user side keeps its calibration state in user_status (the gimbal's result replaces the
// running state there); calibrate_result is the wf side's and stays untouched.
void do_calibrate(command_ctx& c) {
  payload_control.Update([](payload_control_t& p) { p.calibrate_request = calibrate_request_code; });
  user_status.Update([](user_status_t& u) { u.calibrate_state = user_calibration_running; });
  c.s.echo = user_cmd_calibrate;
  c.s.result = user_calibration_running;
}

void do_centre(command_ctx& c) {
  payload_control.Update([](payload_control_t& p) {
    p.gimbal_cmd = gimbal_request_centre;
    p.centre_axes = centre_all_axes;
  });
  printf("mid:%d\n", centre_all_axes);
  c.s.echo = user_cmd_centre;
  c.s.result = 0;
}

void do_time_zone(command_ctx& c) {
  // The byte is signed: 0xFB means -5 hours, and without the cast it would be 251 and be refused.
  const int hours = static_cast<int8_t>(c.q.p8(user_param_zone_hours));
  c.s.echo = user_cmd_time_zone;
  if (hours < zone_min_hours || hours > zone_max_hours) {
    LOGF("user: time zone %d is outside %d..%d, refused", hours, zone_min_hours, zone_max_hours);
    c.s.result = 1;
    return;
  }
  c.s.result = 0;
  const int current = system_status.Read([](const system_status_t& s) { return int{s.time_zone}; });
  // Asking for the zone already in use succeeds without moving the clock.
  if (hours == current) return;
  printf("user_set:%d\n", hours);
  const int64_t before = move_time_zone(hours);
  printf("当前时间: %ld\n", static_cast<long>(before));
}

// Gimbal work mode of each mode command.
uint8_t mode_of(uint8_t code) {
  switch (code) {
    case user_cmd_angle_lock:
      return gimbal_mode_angle_lock;
    case user_cmd_follow:
      return gimbal_mode_follow;
    case user_cmd_rate_lock:
      return gimbal_mode_rate_lock;
    case user_cmd_look_down:
      return gimbal_mode_look_down;
    case user_cmd_user_angles:
      return gimbal_mode_user_angles;
    case user_cmd_point_direct:
      return gimbal_mode_point_direct;
    case user_cmd_angle_steps:
      return gimbal_mode_angle_steps;
    case user_cmd_follow_unzoomed:
      return gimbal_mode_follow_unzoomed;
    // The command table sends no other code here. A new table row with do_mode but no case above
    // would silently select rate lock.
    default:
      return gimbal_mode_rate_lock;
  }
}

void do_mode(command_ctx& c) {
  const uint8_t mode = mode_of(c.q.cmd);
  payload_control.Update([&](payload_control_t& p) {
    p.gimbal_cmd = gimbal_request_mode;
    p.gimbal_mode = mode;
  });
  c.s.echo = c.q.cmd;
  c.s.result = 0;
}

void do_geo_check(command_ctx& c) {
  const bool pos_valid = carrier_status.Read([](const carrier_status_t& s) { return s.pos_valid != 0; });
  const uint8_t gaze = gaze_control.Read([](const gaze_control_t& g) { return g.gaze_flags; });
  const int pitch = gimbal_status.Read([](const gimbal_status_t& g) { return int{g.pitch}; });
  // Refused without a valid position, without a valid aim, with neither permit A nor the
  // above-home flag, or with the pitch inside the band around level, limits included.
  // take_position sets the above-home flag. A refusal shows in the echo, while the result stays 0.
  const bool refused = !pos_valid || !(gaze & gaze_aim_valid) || !(gaze & (gaze_permit_a | gaze_above_home)) ||
                       (pitch >= -geo_pitch_level && pitch <= geo_pitch_level);
  // The geo capture itself is the SBUS switch's; here the conditions are only reported.
  c.s.echo = refused ? user_cmd_geo_check + refused_bit : user_cmd_geo_check;
  c.s.result = 0;
}

void do_track(command_ctx& c) {
  c.s.result = 0;
  const bool available = detect_status.Read([](const detect_status_t& d) { return d.tracking_available != 0; });
  if (!available) {
    c.s.echo = user_cmd_track + refused_bit;
    return;
  }
  if (c.q.p8(user_param_track_on) == 0) {
    cmd_post(cmd_track_stop);
    c.s.echo = user_cmd_track;
    return;
  }
  const int x1 = c.q.p16(user_param_box_x1), y1 = c.q.p16(user_param_box_y1);
  const int x2 = c.q.p16(user_param_box_x2), y2 = c.q.p16(user_param_box_y2);
  // This check has to come before the size is computed, because a negative width would not fit the
  // unsigned 16-bit value. Equal corners pass and give a size of 0.
  if (x2 < x1 || y2 < y1) {
    LOGF("user: tracking box %d,%d %d,%d has its corners swapped, refused", x1, y1, x2, y2);
    c.s.echo = user_cmd_track + refused_bit;
    return;
  }
  const auto res = camera_status.Read([](const camera_status_t& s) { return std::pair{s.res_x, s.res_y}; });
  // Corners are in ten-thousandths of the picture: x1 = 2000 and x2 = 4000 give a centre of 6000 /
  // 20000 = 0.3 and, at 1920 pixels across, a width of 384. The centre stays a fraction while the
  // size becomes pixels.
  const float cx = static_cast<float>(x1 + x2) / (2.0f * box_scale);
  const float cy = static_cast<float>(y1 + y2) / (2.0f * box_scale);
  const auto w = static_cast<uint16_t>(static_cast<double>(x2 - x1) / box_scale * res.first);
  const auto h = static_cast<uint16_t>(static_cast<double>(y2 - y1) / box_scale * res.second);
  request_track_start(cx, cy, w, h);
  printf("track:%f %f %d %d\n", cx, cy, w, h);
  c.s.echo = user_cmd_track;
}

void do_slot(command_ctx& c) {
  // Recording is a toggle, so it must stay out of repeats(): a command held over several frames
  // would otherwise start and stop it in turn.
  cmd_post(c.q.cmd == user_cmd_photo ? cmd_photo : cmd_record_toggle);
  c.s.echo = c.q.cmd;
  c.s.result = 0;
}

void do_zoom_dir(command_ctx& c) {
  // Zoom stop is the remaining case: it stores direction 0 and posts cmd_none instead of cmd_zoom.
  const int dir = c.q.cmd == user_cmd_zoom_in ? 1 : c.q.cmd == user_cmd_zoom_out ? -1 : 0;
  post_with(
      dir == 0 ? cmd_none : cmd_zoom, [](payload_control_t& p, int v) { p.zoom_dir = static_cast<int8_t>(v); }, dir);
  c.s.echo = c.q.cmd;
  c.s.result = 0;
}

void do_zoom_to(command_ctx& c) {
  c.s.echo = user_cmd_zoom_to;
  // Zero is no zoom target. The request's own result byte is then sent back and the zoom is left
  // alone.
  if (static_cast<int16_t>(c.q.p16(user_param_zoom_value)) != 0) {
    user_set_zoom(c.q);
    c.s.result = 0;
  } else {
    c.s.result = c.q.p8(user_param_zoom_result);
  }
}

void do_focus(command_ctx& c) {
  c.s.echo = user_cmd_focus;
  if (!lens_present()) {
    c.s.result = 1;
    return;
  }
  post_with(
      cmd_focus, [](payload_control_t& p, int) { p.focus_dir = 0; }, 0);
  c.s.result = 0;
}

void do_ir_cut(command_ctx& c) {
  c.s.echo = user_cmd_ir_cut;
  if (!lens_present()) {
    c.s.result = 1;
    return;
  }
  c.s.result = 0;
  const uint8_t value = c.q.p8(user_param_ir_cut);
  // This command runs again in each consecutive frame, so the raw byte is compared here to move
  // the filter only on a change. The lens check comes first and leaves last_ircut alone, so a
  // request refused for want of a lens is tried again once there is one.
  if (value == c.s.last_ircut) return;
  c.s.last_ircut = value;
  const bool night = value != 0;
  system_status.Update([&](system_status_t& s) { s.flags = night ? (s.flags | flag_night) : (s.flags & ~flag_night); });
  post_with(
      cmd_ir_cut, [](payload_control_t& p, int v) { p.night = static_cast<int8_t>(v); }, night);
  printf("ir_cut:%d %d\n", value, night ? 1 : 0);
}

void do_osd(command_ctx& c) {
  c.s.echo = user_cmd_osd;
  const auto st = camera_status.Read([](const camera_status_t& s) {
    return std::pair{s.osd_known != 0, s.osd_on != 0};
  });
  const uint8_t zoom_mode = af_ae_control.Read([](const af_ae_control_t& a) { return a.zoom_mode; });
  // Refused until the current overlay state is known, and while a zoom is under way.
  if (!st.first || zoom_mode != zoom_idle) {
    c.s.result = 1;
    return;
  }
  c.s.result = 0;
  const bool wanted = c.q.p8(user_param_switch) != 0;
  // Nothing is posted if the overlay already has the wanted state. Repeated frames post again
  // until osd_on follows.
  if (wanted == st.second) return;
  camera_status.Update([&](camera_status_t& s) { s.osd_wanted = wanted; });
  cmd_post(cmd_osd);
}

void do_pip(command_ctx& c) {
  c.s.echo = user_cmd_pip;
  const bool configured = camera_status.Read([](const camera_status_t& s) { return s.pip_enabled != 0; });
  if (!configured) {
    c.s.result = 1;
    return;
  }
  const uint8_t layout = c.q.p8(user_param_pip_layout);
  // Layouts 1 to 4 are picked directly; another value steps to the next one. The command is in
  // repeats(), so holding such a value posts a step with each frame.
  if (layout >= 1 && layout <= 4)
    post_with(
        cmd_pip_select, [](payload_control_t& p, int v) { p.pip_select = static_cast<uint8_t>(v); }, layout);
  else
    cmd_post(cmd_pip_next);
  c.s.result = 0;
}

void do_light(command_ctx& c) {
  // Off is sent as 2, which keeps it distinct from a light_request of zero.
  post_with(
      cmd_light, [](payload_control_t& p, int v) { p.light_request = static_cast<uint8_t>(v); },
      c.q.p8(user_param_switch) != 0 ? 1 : 2);
  c.s.echo = user_cmd_light;
  c.s.result = 0;
}

struct command_entry {
  uint8_t code;
  void (*run)(command_ctx&);
};

// Every command of the protocol; codes not listed execute as nothing (echo 0).
constexpr command_entry commands[] = {
    {user_cmd_calibrate, do_calibrate},
    {user_cmd_centre, do_centre},
    {user_cmd_time_zone, do_time_zone},
    {user_cmd_angle_lock, do_mode},
    {user_cmd_follow, do_mode},
    {user_cmd_rate_lock, do_mode},
    {user_cmd_look_down, do_mode},
    {user_cmd_user_angles, do_mode},
    {user_cmd_geo_check, do_geo_check},
    {user_cmd_track, do_track},
    {user_cmd_point_direct, do_mode},
    {user_cmd_angle_steps, do_mode},
    {user_cmd_follow_unzoomed, do_mode},
    {user_cmd_photo, do_slot},
    {user_cmd_record, do_slot},
    {user_cmd_zoom_in, do_zoom_dir},
    {user_cmd_zoom_out, do_zoom_dir},
    {user_cmd_zoom_stop, do_zoom_dir},
    {user_cmd_zoom_to, do_zoom_to},
    {user_cmd_focus, do_focus},
    {user_cmd_ir_cut, do_ir_cut},
    {user_cmd_osd, do_osd},
    {user_cmd_pip, do_pip},
    {user_cmd_light, do_light},
};

// A null result means an unknown code, which the caller leaves with an empty echo.
const command_entry* find_command(uint8_t code) {
  for (const command_entry& e : commands)
    if (e.code == code) return &e;
  return nullptr;
}

void take_attitude(const user_request& q) {
  if (!q.attitude_valid() || mavlink_attitude_valid()) return;
  // Yaw arrives as 0 .. 35999; the record holds -18000 .. 17999.
  int yaw = q.att_yaw % yaw_full_turn;
  if (yaw >= yaw_half_turn) yaw -= yaw_full_turn;
  carrier_status.Update([&](carrier_status_t& s) {
    s.roll = q.att_roll;
    s.pitch = q.att_pitch;
    s.yaw = static_cast<int16_t>(yaw);
    s.acc_n = q.acc[0];
    s.acc_e = q.acc[1];
    s.acc_up = q.acc[2];
  });
}

void take_position(const user_request& q) {
  // Done before the MAVLink test, because these fields track whether the user side still sends
  // positions, even when another source supplies the one in use.
  user_status.Update([](user_status_t& u) {
    u.pos_valid = 1;
    u.pos_age = 0;
  });
  if (mavlink_position_valid()) return;
  const double lon = q.lon_e7 * deg_per_e7, lat = q.lat_e7 * deg_per_e7;
  const double alt = q.alt_mm / 1000.0;
  carrier_status.Update([&](carrier_status_t& s) {
    s.lon = lon;
    s.lat = lat;
    s.alt = static_cast<float>(alt);
    s.gps_fix = q.fix;
    s.gps_ms = q.gps_ms;
    s.gps_week = q.gps_week;
    s.rel_alt = q.rel_alt;
  });
  gaze_control.Update([&](gaze_control_t& g) {
    // The first position taken here becomes home if none is set yet. Later ones are compared with
    // its altitude, and climbing more than home_climb_m sets the above-home flag, which is not
    // cleared again here.
    if (!(g.gaze_flags & gaze_home_set)) {
      g.home_lon = lon;
      g.home_lat = lat;
      g.home_alt = alt;
      g.gaze_flags |= gaze_home_set;
    } else if (alt > g.home_alt + home_climb_m) {
      g.gaze_flags |= gaze_above_home;
    }
  });
  // The clock is set only while sets are left, and a GPS time of 0 counts as no time. With valid
  // MAVLink position the early return above skips this too.
  const bool may_set = u2datalink_status.Read([](const u2datalink_status_t& u) { return u.clock_sets_left != 0; });
  if (may_set && q.gps_ms != 0) system_time_set(1, q.gps_week, q.gps_ms);
}

void take_encoder_block(const user_request& q, remembered_t& s) {
  // Any non-zero channel means the RTSP stream and 0 the recorder; new values are compared with
  // that channel's current settings.
  const bool stream = q.enc_channel != 0;
  const encoder_status_t cur = stream ? rtsp_config_status.Get() : dvr_config_status.Get();
  // Each setting is judged alone and accepted if it was asked for, is within limits and differs
  // from the current one. A request for bitrate 4096 and the codec already in use yields only the
  // bitrate flag.
  uint8_t accepted = 0;
  if ((q.enc_flags & user_enc_change_bitrate) && q.enc_bitrate >= bitrate_min && q.enc_bitrate <= bitrate_max &&
      q.enc_bitrate != cur.bitrate)
    accepted |= user_enc_change_bitrate;
  if ((q.enc_flags & user_enc_change_codec) && (q.enc_codec == user_codec_h264 || q.enc_codec == user_codec_h265) &&
      q.enc_codec != cur.codec)
    accepted |= user_enc_change_codec;
  // Size codes start at 1 and index the table as size - 1, so these bounds also protect the lookup
  // below.
  if ((q.enc_flags & user_enc_change_size) && q.enc_size >= 1 && q.enc_size <= encoder_resolutions.size() &&
      q.enc_size != cur.resolution)
    accepted |= user_enc_change_size;
  // Also written when nothing was accepted, which leaves pending false. Refused values are not
  // copied.
  set_config.Update([&](set_config_t& c) {
    c.change_flags = accepted;
    c.pending = accepted != 0;
    c.channel = q.enc_channel;
    if (accepted & user_enc_change_bitrate) c.bitrate = q.enc_bitrate;
    if (accepted & user_enc_change_codec) c.codec = q.enc_codec;
    if (accepted & user_enc_change_size) {
      c.size_code = q.enc_size;
      c.width = encoder_resolutions[q.enc_size - 1].width;
      c.height = encoder_resolutions[q.enc_size - 1].height;
    }
  });
  // Remembered so that this reply, or a later one that selects the acknowledgement block, can
  // report what was accepted.
  s.ack_channel = q.enc_channel;
  s.ack_flags = accepted;
  printf("set:%d %d||%d %d %d||%02x %02x\n", q.enc_channel, accepted != 0, q.enc_bitrate, q.enc_codec, q.enc_size,
         q.enc_flags, accepted);
}

// Writes just the axes whose demand changed, so a steady demand does not overwrite a value set
// from elsewhere. After 100, 0, 0 a frame with 100, 50, 0 touches only pitch_ctrl.
void take_demands(const user_request& q, remembered_t& s) {
  if (q.demand_valid()) {
    int16_t d[3];
    bool changed[3];
    for (int i = 0; i < 3; ++i) {
      changed[i] = q.demand[i] != s.last_demand[i];
      if (changed[i]) s.last_demand[i] = q.demand[i];
      d[i] = q.demand[i];
    }
    payload_control.Update([&](payload_control_t& p) {
      if (changed[0]) p.roll_ctrl = d[0];
      if (changed[1]) p.pitch_ctrl = d[1];
      if (changed[2]) p.yaw_ctrl = d[2];
    });
    // The age restarts even when no axis changed, since a steady demand still shows that the
    // sender is there.
    u2datalink_status.Update([](u2datalink_status_t& u) { u.demand_age = 0; });
  } else if (s.prev_demand) {
    for (int16_t& w : s.last_demand) w = demand_none;
    const uint8_t mode_code = gimbal_status.Read([](const gimbal_status_t& g) { return g.mode_code; });
    if (!is_angle_mode_code(mode_code)) {
      payload_control.Update([](payload_control_t& p) {
        p.roll_ctrl = 0;
        p.pitch_ctrl = 0;
        p.yaw_ctrl = 0;
      });
    }
  }
  // Must follow both branches, which need the previous frame's value.
  s.prev_demand = q.demand_valid();
}

user_reply make_reply(const user_request& q, const remembered_t& s) {
  user_reply_head h;
  const gimbal_status_t g = gimbal_status.Get();
  h.mode_code = g.mode_code;
  h.mounted_inverted = mount_inverted(g.mount);
  for (int i = 0; i < 3; ++i) {
    h.aux_angle[i] = g.aux_angle[i];
    h.aux_word[i] = g.aux_word[i];
  }
  h.roll = g.roll;
  h.pitch = g.pitch;
  h.yaw = g.yaw;
  h.tracking_running = track_control.Read([](const track_control_t& t) { return track_running(t); });
  const camera_status_t cam = camera_status.Get();
  h.night_sent = cam.night_sent != 0;
  const payload_control_t pc = payload_control.Get();
  h.light_on = pc.light_on != 0;

  user_reply_block b;
  // An explicit reply selection wins; otherwise the reply uses the type of the request's own
  // block. Types without a case below get the address block.
  b.type = q.reply_select != 0 ? q.reply_select : q.block_type;
  switch (b.type) {
    case user_block_status: {
      const system_status_t sys = system_status.Get();
      b.model_code = g.model_code;
      b.gimbal_fault = (sys.fault & fault_gimbal) != 0;
      b.position_invalid = carrier_status.Read([](const carrier_status_t& c) { return c.pos_valid == 0; });
      b.total_zoom = cam.total_zoom;
      b.pip_type = cam.pip_type;
      b.recording = cam.recording != 0;
      b.osd_on = cam.osd_on != 0;
      b.visiond_tracking = detect_status.Read([](const detect_status_t& d) { return d.visiond_tracking != 0; });
      b.time_zone = sys.time_zone;
      break;
    }
    case user_block_encoder_ack:
      // The acknowledgement comes from remembered state, whereas the query below reads the
      // channel's current settings.
      b.channel = s.ack_channel;
      b.accepted_flags = s.ack_flags;
      break;
    case user_block_encoder_query: {
      b.channel = q.enc_channel;
      const encoder_status_t e = q.enc_channel != 0 ? rtsp_config_status.Get() : dvr_config_status.Get();
      b.bitrate = e.bitrate;
      b.codec = e.codec;
      b.resolution = e.resolution;
      break;
    }
    default: {
      const auto octets = ip_addr_info.Read([](const ip_addr_info_t& i) { return i.octet; });
      for (int i = 0; i < 4; ++i) b.ip[i] = static_cast<uint8_t>(octets[i]);
      break;
    }
  }
  uint8_t result = s.result;
  // The calibration state of command 1 follows the gimbal's result once it arrives.
  if (s.echo == user_cmd_calibrate) result = user_status.Read([](const user_status_t& u) { return u.calibrate_state; });
  user_reply r;
  // The echo also fixes the reply's length, so the builder returns the size and the rest of the
  // buffer is not part of the reply.
  r.size = build_user_reply(h, b, s.echo, result, r.bytes);
  return r;
}

}  // namespace

namespace {

// Atomic because a hook may be replaced while a frame is being executed. The stored pointer is
// never null.
std::atomic<bool (*)()> g_mavlink_attitude{never_valid};
std::atomic<bool (*)()> g_mavlink_position{never_valid};

}  // namespace

bool mavlink_attitude_valid() { return g_mavlink_attitude.load()(); }
bool mavlink_position_valid() { return g_mavlink_position.load()(); }

// A null argument puts the default back, after which frames supply that data again. The two hooks
// are stored one after the other, not as a pair.
void set_mavlink_validity(bool (*attitude)(), bool (*position)()) {
  g_mavlink_attitude.store(attitude ? attitude : never_valid);
  g_mavlink_position.store(position ? position : never_valid);
}

user_reply user_private_execute(std::span<const uint8_t> frame) {
  const user_request q = decode_user_request(frame);
  std::lock_guard<std::mutex> lock(g_mutex);
  remembered_t& s = g_state;

  // Clearing last_cmd here lets a sender repeat a one-shot command by sending one frame without a
  // command in between.
  if (!q.has_command()) s.last_cmd = 0;
  const bool user_was_lost = u2datalink_status.Update([](u2datalink_status_t& u) {
    const bool lost = u.user_lost != 0;
    u.user_age = 0;
    return lost;
  });
  // After a loss of the link the first demands must be written even if they equal those from
  // before it, so each axis is made to look changed.
  if (user_was_lost)
    for (int16_t& w : s.last_demand) w = demand_none;

  take_attitude(q);
  // Only the low four bits belong to this demand flag; the high four are kept as they are.
  payload_control.Update([&](payload_control_t& p) {
    p.angle_ctrl_valid = static_cast<uint8_t>((p.angle_ctrl_valid & 0xF0) | (q.demand_valid() ? 1 : 0));
  });
  user_status.Update([&](user_status_t& u) {
    u.att_valid = q.attitude_valid();
    u.att_age = 0;
  });
  if (q.block_type == user_block_position) take_position(q);
  if (q.block_type == user_block_encoder_ack) take_encoder_block(q, s);

  // New codes run once, and those in repeats() run with each frame that carries them.
  if (q.has_command() && (q.cmd != s.last_cmd || repeats(q.cmd))) {
    if (q.cmd & cmd_clears_permit) gaze_control.Update([](gaze_control_t& g) { g.gaze_flags &= ~gaze_permit_b; });
    // Cleared before the lookup, so an unknown code answers with an empty echo instead of that of
    // the command before it. The code is still remembered.
    s.echo = user_cmd_none;
    s.last_cmd = q.cmd;
    command_ctx ctx{q, s};
    if (const command_entry* e = find_command(q.cmd)) e->run(ctx);
  }

  take_demands(q, s);

  // Outside the run-once test on purpose: do_mode selects the mode a single time, while the target
  // point and cmd_count are updated with each frame that carries the command.
  if (q.has_command() && q.cmd == user_cmd_point_direct) {
    const uint16_t px = q.p16(user_param_point_x), py = q.p16(user_param_point_y);
    payload_control.Update([&](payload_control_t& p) {
      ++p.cmd_count;
      p.point_x = px;
      p.point_y = py;
    });
  }
  // The reply is built with the mutex still held, so echo and result belong to this frame; the
  // caller sends it after the lock is released.
  return make_reply(q, s);
}

// Uses neither g_state nor g_mutex, which is why do_zoom_to can call it while the mutex is held.
void user_set_zoom(const user_request& q) {
  const int v = static_cast<int16_t>(q.p16(user_param_zoom_value));
  const bool lens = lens_present();
  const auto cam = camera_status.Read([](const camera_status_t& s) {
    struct z {
      float max_optical, max_digital, total;
    };
    // A reported digital limit below 1 is replaced by 8, so z_max cannot drop to zero.
    return z{static_cast<float>(s.max_optical), static_cast<float>(s.max_digital < 1 ? 8 : s.max_digital),
             s.total_zoom};
  });
  const float max_optical = cam.max_optical < 1 ? 1 : cam.max_optical;
  const float z_max = lens ? max_optical * cam.max_digital : cam.max_digital;
  // With a largest zoom of 80, -25 gives 2.5, 1 gives 1, 5000 gives about 40.5 and 10000 gives 80.
  // A value of 0 lands just below 1 and is raised to 1 below.
  float f = v < 0 ? -v / zoom_value_tenths : static_cast<float>(v - 1) / zoom_value_span * (z_max - 1) + 1;
  // Outside 1 .. the largest zoom no lens or digital stage can go.
  if (f > z_max) f = z_max;
  if (f < 1) f = 1;

  // These two serve only the log line; they start as the case without a lens, where the digital
  // stage does all the zoom.
  float optical_target = 1, digital_target = f;
  if (!lens) {
    lens::start_digital_zoom(f);
  } else {
    const lens::zoom_plan_t plan = lens::plan_zoom(f, max_optical, cam.max_digital, cam.total);
    lens::start_zoom_plan(f, plan);
    optical_target = plan.optical_target;
    digital_target = plan.digital_target;
  }
  printf("usart user set:%02x %02x %d||%.1f %.1f||%d %.2f\n", q.p8(user_param_zoom_value),
         q.p8(user_param_zoom_value + 1), v, z_max, f, static_cast<int>(optical_target), digital_target);
}

// The next frame with valid demands then writes all three axes, even with unchanged numbers. The
// control values already in payload_control stay.
void user_forget_demands() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int16_t& w : g_state.last_demand) w = demand_none;
}

void reset_user_private() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Puts back the start values, including the remembered command, echo and filter request. The
  // shared records and the MAVLink hooks are not touched.
  g_state = remembered_t{};
}

}  // namespace mountd::user
