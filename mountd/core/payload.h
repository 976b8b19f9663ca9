// mountd's shared payload state: the global records in which the link threads meet, and the
// one-byte command slot. A link that receives a request writes it here; the thread that owns the
// device concerned picks it up on its next cycle. Requests to a device travel only this way.
// Links do call each other for hand-overs, always downwards: the mux line gives each port's bytes
// to the receiver start-up's table names, which answers through mux_send_payload; the camera
// executor starts the lens thread with the AF and AE report streams; the MAVLink link gives the
// user protocol its validity checks, makes it forget its demand words and runs the SBUS control
// on its own thread; the wf service and the user protocol move the time zone through the
// housekeeping; a network change closes the LAN carriers (close_net_control_fd,
// close_wf_control_fd) before it runs. And links share helpers: gimbal_frame_zoom, plan_zoom,
// and request_track_start below, which writes a tracking start the same way for every link.
//
// Rules of access:
// - Every record is a common::Guarded: one mutex per record, held only for the copy in or out
//   (Get, Set, or an Update/Read callback), never while a device, socket or file call is made.
//   Never lock one record inside another's callback.
// - The command slot is an atomic byte of its own. Writers set the parameter fields first and
//   post the code last; a request whose parameters live in payload_control posts the code inside
//   the same update callback. Servers peek the code, then read the parameters, and end with
//   cmd_finish, a compare-and-exchange from the code they served: a code written meanwhile by a
//   link stays in the slot.
// - Angles are in 0.01 degree unless a field says otherwise.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "common/guarded.h"

namespace mountd::core {

// Command codes of the slot: what each asks, who writes it and who serves it.
enum cmd_code : uint8_t {
  cmd_none = 0,                // empty; the executor polls visiond
  cmd_photo = 1,               // wf, user, SBUS, MAVLink -> executor / external tracker; then 0
  cmd_record_toggle = 2,       // wf, user, SBUS -> executor / external tracker; then 0
  cmd_ir_cut = 4,              // wf, user, SBUS, lens -> lens thread; then 250
  cmd_light = 5,               // wf, user, SBUS -> lens thread; then 0 (4 with model code 72)
  cmd_zoom = 9,                // continuous zoom per zoom_dir; kept until replaced
  cmd_pip_next = 10,           // next picture-in-picture layout; then 0
  cmd_focus = 11,              // focus per focus_dir -> lens thread; 0 after three lens commands
  cmd_track_start = 17,        // track the box of track_control; then 0
  cmd_osd = 21,                // overlay per osd_wanted; then 244 (executor) or 0 (external)
  cmd_zoom_to = 128,           // zoom to zoom_target -> executor; then 0
  cmd_record_start = 176,      // MAVLink -> executor; then 0
  cmd_record_stop = 177,       // MAVLink -> executor; then 0
  cmd_save_config = 243,       // executor -> executor; then 0
  cmd_save_then_zoom = 244,    // executor -> executor; then 245
  cmd_zoom_restore = 245,      // executor -> executor; then 0
  cmd_night_to_visiond = 250,  // lens thread -> executor; then 0
  cmd_pip_select = 253,        // layout pip_select -> executor / external tracker; then 0
  cmd_track_stop = 254,        // wf, user, gimbal link -> executor / external tracker; then 0
};

// The code in the slot now (0 = empty).
uint8_t cmd_peek();
// A link posts a request code; a newer code replaces one not yet served (there is no queue).
// Returns the code it replaced, 0 when the slot was empty.
uint8_t cmd_post(uint8_t code);
// A server ends serving `served`: the slot becomes `next` (0 clears it; another code hands the
// next step to its consumer) only while it still holds `served`. Returns false when a newer code
// had been written meanwhile; that code stays.
bool cmd_finish(uint8_t served, uint8_t next = cmd_none);

// Gimbal work modes: the values of payload_control.gimbal_mode (requested) and gimbal_status.mode
// (current). The gimbal link gives each its frame form and the code it reports (in brackets).
enum gimbal_work_mode : uint8_t {
  gimbal_mode_rate_lock = 0,         // rate demands, yaw work mode 0 (18)
  gimbal_mode_follow = 1,            // rate demands, yaw work mode 1; where fallbacks return (17)
  gimbal_mode_look_down = 2,         // pitch held straight down (19)
  gimbal_mode_tracking = 3,          // follows the tracked target (23)
  gimbal_mode_geo = 4,               // looks at the geo target (22)
  gimbal_mode_point = 5,             // point-to-follow, taken only from mode 1 (17)
  gimbal_mode_mount_angles = 6,      // MAVLink's mount target angles (20)
  gimbal_mode_angle_steps = 7,       // angle demands in work mode 2 (28)
  gimbal_mode_user_angles = 8,       // angle demands while the user sends them, else still (20)
  gimbal_mode_angle_lock = 9,        // angle demands, yaw work mode 0 (16)
  gimbal_mode_point_direct = 10,     // point-to-follow, taken from any mode (17)
  gimbal_mode_follow_unzoomed = 11,  // as mode 1, with zoom 1 in the frame (29)
  gimbal_mode_track_armed = 240,     // tracking lost, waiting to resume; then mode 1 (23)
};

// Mode codes the gimbal reports for its work modes (gimbal_status.mode_code, the bracketed codes
// above); the user protocol's mode commands carry the same numbers.
enum gimbal_mode_code : uint8_t {
  mode_code_angle_lock = 16,
  mode_code_follow = 17,
  mode_code_rate_lock = 18,
  mode_code_look_down = 19,
  mode_code_angles = 20,
  mode_code_geo = 22,
  mode_code_tracking = 23,
  mode_code_angle_steps = 28,
  mode_code_follow_unzoomed = 29,
};

// Zoom-to-value phases (af_ae_control.zoom_mode): which stage moves next, and what follows.
enum zoom_phase : uint8_t {
  zoom_idle = 0,
  zoom_optical = 1,               // the lens to the optical target (lens thread); then idle
  zoom_optical_then_digital = 2,  // the lens to its largest zoom (lens thread); then zoom_digital
  zoom_digital = 3,               // digital zoom steps to its target (executor); then idle
  zoom_digital_then_optical = 4,  // digital zoom steps down first (executor); then zoom_optical
};

// Requests of payload_control.gimbal_cmd to the gimbal link.
enum gimbal_request : uint8_t {
  gimbal_request_none = 0,
  gimbal_request_mode = 7,     // a mode change (gimbal_mode)
  gimbal_request_centre = 16,  // centre the axes of centre_axes
  gimbal_request_point = 18,   // point-to-follow (point_x, point_y)
};

// Bits of payload_control.centre_axes.
constexpr uint8_t centre_roll_bit = 0x01;
constexpr uint8_t centre_pitch_bit = 0x02;
constexpr uint8_t centre_yaw_bit = 0x04;
constexpr uint8_t centre_all_axes = centre_roll_bit | centre_pitch_bit | centre_yaw_bit;

// payload_control: pending requests and demands. Written by every link, read by the gimbal link,
// the lens thread and the executors. The command slot belongs here but is the atomic above.
struct payload_control_t {
  uint8_t angle_ctrl_valid = 0;  // low 4 bits: 1 while the user protocol sends angle words
  int16_t roll_ctrl = 0;         // demands: rate or angle by gimbal mode
  int16_t pitch_ctrl = 0;
  int16_t yaw_ctrl = 0;
  int8_t zoom_dir = 0;          // continuous zoom: positive in, negative out, 0 stop
  uint8_t wf_aux1 = 0;          // the wf service's own byte
  uint8_t zoom_step_reset = 0;  // digital zoom restarts pending
  float zoom_target = 0;        // total zoom factor wanted (code 128)
  uint8_t gimbal_cmd = 0;       // gimbal_request
  uint8_t gimbal_mode = 0;      // requested gimbal_work_mode
  uint8_t centre_axes = 0;      // with gimbal_request_centre: bit 0 roll, bit 1 pitch, bit 2 yaw
  uint16_t point_x = 0;         // point-to-follow target, 1/10000 of the frame (5000 centre)
  uint16_t point_y = 0;
  uint16_t cmd_count = 0;  // bumped per tracking start or point request; low 3 bits trigger
  uint8_t calibrate_request = 0;
  uint8_t calibrate_result = 0;  // result code + 1, 0 none
  uint8_t track_armed = 0;       // a lost track returns to mode 240
  uint8_t pip_select = 0;        // layout 1-4 for code 253
  int8_t focus_dir = 0;          // positive far, negative near, 0 automatic
  uint8_t lens_start_byte = 0;   // cleared when the lens threads start
  int8_t night = 0;              // night mode wanted (1) or day (0)
  uint8_t light_on = 0;
  uint8_t light_request = 0;       // 1 on, 2 off (consumed by the lens thread)
  uint8_t wf_aux2 = 0;             // the wf service's own byte
  uint8_t angle_mode_request = 0;  // asks the gimbal link for mode 6
  float mount_roll = 0;            // MAVLink target angles, degrees (pitch and yaw sign-inverted)
  float mount_pitch = 0;
  float mount_yaw = 0;
};

// track_control: tracking state. Written by the tracking stream, the external tracker, the links
// that start tracking and the gimbal link; link_count counted by the housekeeping.
struct track_control_t {
  uint8_t link_count = 0;   // ticks since the last tracking report
  uint8_t track_state = 0;  // see the track_* masks below
  uint16_t target_x = 0;    // tracked target centre, 1/10000 of the frame
  uint16_t target_y = 0;
  float req_cx = 0;  // centre of the box asked to track, fractions of the frame
  float req_cy = 0;
  uint16_t req_w = 0;  // its size in pixels of Resolutionx x Resolutiony
  uint16_t req_h = 0;
  int32_t start_delay = 0;  // gimbal cycles before a new target counts as valid
  int32_t track_grace = 0;  // gimbal cycles tracking mode survives without a running target
  float track_angle_h = 0;  // last point-to-follow angles in tracking mode, degrees
  float track_angle_v = 0;
};

// Fields of track_control.track_state.
constexpr uint8_t track_local_mask = 0x03;  // 1 = visiond's first channel has tracking enabled
constexpr uint8_t target_seen_mask = 0x0C;  // 1 = target not lost
constexpr uint8_t track_running_bit = 0x10;
constexpr uint8_t target_state_mask = 0xE0;  // 1 held, 2 and 3 external camera, 0 lost
constexpr int target_seen_shift = 2;
constexpr int target_state_shift = 5;

inline uint8_t track_local(const track_control_t& t) { return t.track_state & track_local_mask; }
inline bool track_running(const track_control_t& t) { return t.track_state & track_running_bit; }
inline uint8_t target_seen(const track_control_t& t) { return (t.track_state & target_seen_mask) >> target_seen_shift; }
inline uint8_t target_state(const track_control_t& t) {
  return (t.track_state & target_state_mask) >> target_state_shift;
}
inline void set_track_local(track_control_t& t, uint8_t v) {
  t.track_state = (t.track_state & ~track_local_mask) | (v & track_local_mask);
}
inline void set_track_running(track_control_t& t, bool on) {
  t.track_state = on ? (t.track_state | track_running_bit) : (t.track_state & ~track_running_bit);
}
inline void set_target_seen(track_control_t& t, uint8_t v) {
  t.track_state = (t.track_state & ~target_seen_mask) | ((v << target_seen_shift) & target_seen_mask);
}
inline void set_target_state(track_control_t& t, uint8_t v) {
  t.track_state = (t.track_state & ~target_state_mask) | ((v << target_state_shift) & target_state_mask);
}

// Fields of gimbal_status.mount: the low nibble is set once the gimbal has answered, the high
// nibble holds the reply's inverted bit.
constexpr uint8_t mount_answered_mask = 0x0F;
constexpr uint8_t mount_inverted_mask = 0xF0;
constexpr int mount_inverted_shift = 4;
inline bool mount_answered(uint8_t mount) { return (mount & mount_answered_mask) != 0; }
inline bool mount_inverted(uint8_t mount) { return (mount & mount_inverted_mask) != 0; }

// gimbal_status: the gimbal board's state. Written by the gimbal link; link_count counted by the
// housekeeping; the configured fields set at start.
struct gimbal_status_t {
  uint8_t link_count = 0;  // ticks since the last good gimbal reply
  uint8_t mode = 0;        // current gimbal_work_mode
  uint8_t mode_code = 0;   // reported mode code (gimbal_mode_code; see is_angle_mode_code)
  int16_t roll = 0;        // attitude, reply bytes 12-17
  int16_t pitch = 0;
  int16_t yaw = 0;
  int16_t heading = 0;         // reply bytes 22-23
  int16_t aux_angle[3] = {};   // reply bytes 18-23
  int16_t aux_word[3] = {};    // reply bytes 6-11
  uint8_t model_code = 0;      // Cameratype
  uint8_t board_info = 0;      // reply byte 2
  uint8_t port = 0;            // Gimbalchn
  uint8_t mount = 0;           // low nibble: answered once; high nibble: mounted inverted
  int16_t pitch_up_limit = 0;  // degrees
  int16_t pitch_down_limit = 0;
  int16_t yaw_limit_pos = 0;  // +Psilimit
  int16_t yaw_limit_neg = 0;  // -Psilimit
};

// camera_status: camera configuration and live camera state. Configured fields set at start;
// live fields written by the executors, the lens thread and the external tracker.
struct camera_status_t {
  uint32_t max_lens_steps = 0;  // Maxopticalstep
  float ir_zoom = 0;
  float digital_zoom = 0;
  float optical_zoom = 0;
  float fov_zoom = 0;    // digital zoom x the lens's field-of-view factor
  float total_zoom = 0;  // digital zoom x optical zoom
  uint8_t recording = 0;
  uint8_t osd_on = 0;
  uint8_t osd_wanted = 0;   // code 21
  int32_t max_digital = 0;  // cap of digital zoom requests (below 1 counts as 8)
  uint32_t max_digital_cfg = 0;
  uint32_t res_x = 0;  // Resolutionx, Resolutiony
  uint32_t res_y = 0;
  float fovh = 0, fovv = 0, fovh_coef = 0, fovv_coef = 0;  // degrees and factors
  float ir_fovh = 0, ir_fovv = 0, ir_fovh_coef = 0, ir_fovv_coef = 0;
  uint8_t pip_mode = 0;  // visiond's PipMode last read
  uint8_t pip_type = 0;  // layout code 1-4; 2 and 3: the infrared picture points
  uint8_t osd_known = 0;
  uint8_t optical = 0;  // Opticalenable is 1
  int32_t max_optical = 0;
  uint8_t zoom_chn = 0, dvr_chn = 0, track_chn = 0, pip_chn = 0, photo_chn = 0, osd_chn = 0;
  uint8_t inv_set[4] = {};  // wanted upside-down state of channels 0-3: 0, 1, 2 nothing to do
  uint8_t pip_enabled = 0;
  uint8_t at_wide_end = 0;  // (or no lens)
  uint8_t at_tele_end = 0;  // (or no lens)
  uint8_t digital_zoom_free = 0;
  uint8_t optical_zoom_free = 0;
  uint8_t lens_reply_kind = 0;
  uint8_t ext_track = 0;  // ExternTrack.Enable
  uint8_t ext_inv_pending = 0;
  uint8_t ext_stream_pending = 0;
  uint8_t ext_inv = 0;  // low nibble VisiableInv, high nibble IrInv
  uint8_t ir_tracking = 0;
  uint8_t stream_ip[4] = {};  // address of the announced stream
  uint8_t night_sent = 0;
  uint8_t wf_aux[2] = {};   // the wf service's own bytes
  uint8_t isp_switch = 0;   // IspSwitch
  uint8_t isp_profile = 0;  // 1 "default", 2 "exposed", 0 other
  uint8_t isp_request = 0;
  uint8_t isp_wanted = 0;  // 1 default, 2 overexposed
  uint32_t record_seconds = 0;
  uint8_t lens_init_pending = 0;
};

// Bits of system_status.flags (bits 0-7 and 12-15 are the gimbal link's mode indication).
constexpr uint32_t flag_recording = 1u << 8;
constexpr uint32_t flag_night = 1u << 9;
constexpr uint32_t flag_light = 1u << 10;
constexpr uint32_t flag_laser = 1u << 11;
constexpr uint32_t flag_mode_bits = 0xF0FFu;
constexpr uint8_t fault_gimbal = 0x80;  // system_status.fault bit 7

// system_status: device flags and housekeeping values. cpu_temp and sd_free written by the
// housekeeping; the zone by the links that change it; flags by several links.
struct system_status_t {
  uint32_t flags = 0;
  uint8_t fan_off = 0;      // forces the fan off
  int16_t cpu_temp = 0;     // degrees Celsius x 10
  float sd_free = 0;        // GiB, -1 without card
  uint8_t fault = 0;        // bit 7: gimbal fault
  int8_t time_zone = 0;     // hours
  uint8_t zone_save = 0;    // nonzero: deferred save countdown of the zone
  uint8_t first_run = 0;    // started within 30 s of boot
  uint32_t ms_counter = 0;  // +50 per MAVLink tick; the MAVLink boot time
};

// carrier_status: the aircraft. Written by the user protocol and MAVLink.
struct carrier_status_t {
  uint8_t pos_valid = 0;
  uint8_t att_valid = 0;
  int16_t acc_n = 0, acc_e = 0, acc_up = 0;  // cm/s^2 or the user protocol's words
  int16_t roll = 0, pitch = 0, yaw = 0;      // yaw folded to -18000..17999
  double lon = 0, lat = 0;                   // degrees
  float alt = 0;                             // metres
  uint8_t gps_fix = 0;
  uint32_t gps_ms = 0;
  int32_t gps_week = 0;
  int32_t rel_alt = 0;  // metres
};

// Bits of gaze_control.gaze_flags.
constexpr uint8_t gaze_home_set = 0x01;
constexpr uint8_t gaze_aim_valid = 0x02;
constexpr uint8_t gaze_permit_a = 0x04;  // bits 2 and 4: geo-pointing permits of the wf service
constexpr uint8_t gaze_above_home = 0x08;
constexpr uint8_t gaze_permit_b = 0x10;
constexpr uint8_t gaze_capture = 0x20;  // take the next aim point as the target
// Higher above home than this (metres) sets gaze_above_home, from whichever link gives the position.
constexpr double home_climb_m = 20;
// Geo capture also needs the gimbal looking down: a pitch within +-0.99 degree is level.
constexpr int geo_pitch_level = 99;

// gaze_control: geo-pointing. Written by the gimbal link's gaze update, the position sources,
// the wf service and SBUS.
struct gaze_control_t {
  double aim_lon = 0, aim_lat = 0, aim_alt = 0;           // where the camera looks
  double target_lon = 0, target_lat = 0, target_alt = 0;  // geo-pointing target
  double home_lon = 0, home_lat = 0, home_alt = 0;        // first valid aircraft position
  uint8_t gaze_flags = 0;  // bit 0 home set; 1 aim valid; 2, 4 wf permits; 3 above home; 5 capture
  int16_t gaze_pitch = 0;  // demands for the gimbal in mode 4
  int16_t gaze_yaw = 0;
  uint8_t gaze_counter = 0;  // the wf service's request counter
};

// Bits of af_ae_control.lens_flags.
constexpr uint8_t lens_present_bit = 0x01;
constexpr uint8_t af_live_bit = 0x04;
constexpr uint8_t ae_live_bit = 0x08;
constexpr uint8_t auto_focus_bit = 0x10;

// af_ae_control: lens, auto-focus and auto-exposure. Written by the lens thread, the AF and AE
// streams, the executors and the links that ask for a zoom value.
struct af_ae_control_t {
  uint8_t lens_flags = 0;  // bit 0 lens; 2 AF live; 3 AE live; 4 auto focus; 6-7 focus triggers
  uint32_t af_value = 0;
  uint32_t ae_value = 0;
  uint8_t zoom_mode = zoom_idle;  // zoom_phase
  float optical_target = 0;
  uint16_t lens_target_pos = 0;  // 0xFFFF none
  float digital_target = 0;
  int8_t digital_dir = 0;  // +1 or -1
  uint8_t min_ae = 0, max_ae = 0;
  uint32_t ae_increase = 0, ae_reduce = 0, ae_full = 0;
};

// detect_status: detection and tracking availability (four bytes).
struct detect_status_t {
  uint8_t restart_request = 0;     // [0] a detection change to apply
  uint8_t detect_request = 0;      // [1] requested detection state
  uint8_t tracking_available = 0;  // [2] tracking configured (external camera: its detection)
  uint8_t visiond_tracking = 0;    // [3] tracking enabled in visiond's first channel
};

// dvr_config_status and rtsp_config_status: encoder settings of visiond's channel 0 and 1 as
// last read back by the executor.
struct encoder_status_t {
  uint16_t bitrate = 0;
  uint8_t codec = 0;       // 1 H.264, 2 H.265, 0 other
  uint8_t resolution = 0;  // 1 1280, 2 1920, 3 2560, 4 2688, 5 3840 wide, 0 other
};
constexpr uint8_t encoder_codec_h264 = 1;
constexpr uint8_t encoder_codec_h265 = 2;
// The resolution codes (encoder_status_t.resolution, the user protocol's size codes): code i + 1
// is entry i.
struct encoder_resolution {
  uint16_t width, height;
};
constexpr std::array<encoder_resolution, 5> encoder_resolutions = {
    {{1280, 720}, {1920, 1080}, {2560, 1440}, {2688, 1520}, {3840, 2160}}};

// set_config: a pending encoder change (user protocol writes, executor serves).
struct set_config_t {
  uint8_t pending = 0;
  uint8_t channel = 0;
  uint8_t change_flags = 0;  // bit 0 bitrate, 1 codec, 2 size
  uint16_t bitrate = 0;
  uint8_t codec = 0;
  uint8_t size_code = 0;
  uint16_t width = 0;
  uint16_t height = 0;
};

// dis_status: the laser rangefinder.
struct dis_status_t {
  uint8_t dis_valid = 0;
  uint8_t dis_on = 0;
  uint8_t dis_present = 0;  // DisMeasure is 1
  uint8_t dis_age = 0;
  uint8_t dis_request = 0;  // 1 on, 2 off, 241 and 242 their second steps
  uint16_t distance = 0;    // 0.1 m
  uint8_t dis_config_pending = 1;
};

constexpr int sbus_channels = 18;

// sbus_status: the SBUS receiver and the RC_CHANNELS fallback. The map is read at start.
struct sbus_status_t {
  uint8_t rc_in_use = 0;
  uint8_t rc_all_lost = 1;
  uint8_t sbus_age = 255;
  uint8_t sbus_lost = 1;
  uint8_t rc_age = 255;
  uint8_t rc_lost = 1;
  uint8_t rc_wait = 5;
  uint8_t ch_map[sbus_channels] = {};  // source channel of each output channel, 255 none
  uint8_t ch_reverse[sbus_channels] = {};
  int16_t sbus_value[sbus_channels] = {};
  int16_t rc_value[sbus_channels] = {};
  int16_t ch_out[sbus_channels] = {};  // dead-banded values the control uses
  uint8_t resync = 5;
};

// u2datalink_status: ages and loss of the user and MAVLink links (six bytes, [0]..[5]).
struct u2datalink_status_t {
  uint8_t user_age = 255;       // [0]
  uint8_t user_lost = 1;        // [1]
  uint8_t demand_age = 0;       // [2]
  uint8_t mav_age = 255;        // [3]
  uint8_t mav_lost = 1;         // [4]
  uint8_t clock_sets_left = 2;  // [5] clock settings still allowed
};

// user_status: the user protocol's position and attitude validity and their ages.
struct user_status_t {
  uint8_t pos_valid = 0;
  uint8_t att_valid = 0;
  uint8_t pos_age = 0;
  uint8_t att_age = 0;
  uint8_t calibrate_state = 0;       // user calibration state; the gimbal link stores its result
  uint8_t calibrate_reply_code = 0;  // 1 once the gimbal link has stored a result
};

// wrenfield_status: the wf link watch, shared by the wf service and the housekeeping.
struct wrenfield_status_t {
  uint8_t udp_age = 255;  // [0] ticks since the last UDP datagram, counted to 20
  uint8_t link_lost = 1;  // [1] no datagram for more than 10 ticks
  uint8_t angle_age = 0;  // [2] ticks since the last frame with angle words, counted to 20
};

extern common::Guarded<payload_control_t> payload_control;
extern common::Guarded<track_control_t> track_control;
extern common::Guarded<gimbal_status_t> gimbal_status;
extern common::Guarded<camera_status_t> camera_status;
extern common::Guarded<system_status_t> system_status;
extern common::Guarded<carrier_status_t> carrier_status;
extern common::Guarded<gaze_control_t> gaze_control;
extern common::Guarded<af_ae_control_t> af_ae_control;
extern common::Guarded<detect_status_t> detect_status;
extern common::Guarded<encoder_status_t> dvr_config_status;
extern common::Guarded<encoder_status_t> rtsp_config_status;
extern common::Guarded<set_config_t> set_config;
extern common::Guarded<dis_status_t> dis_status;
extern common::Guarded<sbus_status_t> sbus_status;
extern common::Guarded<u2datalink_status_t> u2datalink_status;
extern common::Guarded<user_status_t> user_status;
extern common::Guarded<wrenfield_status_t> wrenfield_status;

// Puts every record of this file and the command slot back to its start values (tests). Call
// only while no link thread runs.
void reset_shared_state();

// A tracking start, as every link that starts tracking asks it: gimbal mode 3 and a new
// cmd_count, then the box (centre in fractions of the frame, size in pixels) and slot code 17,
// posted inside the track_control update. A `start_delay_cycles` of 0 or more also sets
// the start delay; a negative one keeps it.
void request_track_start(float cx, float cy, uint16_t w, uint16_t h, int32_t start_delay_cycles = -1);

// Gimbal mode codes under which angle words step the demands instead of being rates.
inline bool is_angle_mode_code(uint8_t mode_code) {
  return mode_code == mode_code_angle_lock || mode_code == mode_code_angles || mode_code == mode_code_angle_steps;
}

}  // namespace mountd::core
