/*
 * Drives the camera from two threads that meet in shared state records and one atomic flag. On the
 * schedule's side a cycle picks at most one frame by priority: a command slot code, a zoom, a
 * pending detection change, then idle traffic that alternates polls with set-up or telemetry. On
 * the mux link's side, reply bytes pass through the parser to a handler chosen by message id,
 * which updates the records that later cycles read. Set-up requests stay pending in those records
 * until a reply clears them, so they are repeated. The start routine must run before the first
 * cycle, because it loads the stored detection state and raises the first detection request.
 */
#include "mountd/ext_tracker/link.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "common/byte_cursor.h"
#include "common/clock.h"
#include "common/device_file.h"
#include "common/log.h"
#include "common/proc.h"
#include "mountd/core/addresses.h"
#include "mountd/core/payload.h"
#include "mountd/ext_tracker/frame.h"
#include "mountd/mux/frame.h"
#include "mountd/mux/link.h"

namespace mountd::ext_tracker {

using namespace core;

namespace {

constexpr uint8_t ex_track_port = 1;

// Command ids.
constexpr uint8_t id_track = 0x69;
constexpr uint8_t id_layout = 0x9B;
constexpr uint8_t id_photo = 0x93;
constexpr uint8_t id_video = 0x94;
constexpr uint8_t id_osd = 0x9C;
constexpr uint8_t id_zoom = 0x70;
constexpr uint8_t id_detect = 0x84;
constexpr uint8_t id_poll = 0xA5;
constexpr uint8_t id_inversion = 0xA3;
constexpr uint8_t id_stream = 0xC0;
constexpr uint8_t id_telemetry = 0xA4;

constexpr uint8_t track_begin = 1, track_end = 2;
constexpr uint8_t zoom_in_code = 27, zoom_out_code = 28;

// The camera's picture, in which the box centre is given: the half-widths differ on each side.
constexpr double half_w_left_px = 960, half_w_right_px = 940;
constexpr double half_h_top_px = 540, half_h_bottom_px = 520;
// Offsets of replies are in a 1920 x 1080 picture from its centre; targets in 1/10000.
constexpr double offset_centre_x_px = 960, offset_centre_y_px = 540;
// 1920 / 10000 and 1080 / 10000, so 5000 units is 960 px across or 540 px down, the centre of the
// reply picture.
constexpr double px_per_unit_x = 0.192, px_per_unit_y = 0.108;
constexpr uint16_t target_centre = 5000;
constexpr uint16_t target_max = 10000;

// The GPS epoch is 315964800 in Unix time; this is 18 s less because GPS time runs ahead of UTC by
// the leap seconds.
constexpr int64_t gps_epoch_offset_s = 315964782;
constexpr int64_t seconds_per_week = 604800;
constexpr int32_t heading_wrap_cdeg = 36000;
constexpr double deg_to_e7 = 1e7;
constexpr double m_to_mm = 1000;

// Saturating truncation: out-of-range or NaN values never reach an integer conversion.
template <class I>
I sat(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  if (v <= double(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (v >= double(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

// Reply side, on the mux link's thread.
track_reply_parser g_parser;
int g_last_recording = -1;  // remembered values of the status message; -1 until the first
int g_last_layout = -1;
// Written by the reply side, read by the schedule: the current layout tracks on the infrared.
std::atomic<bool> g_layout_ir{false};

using frame_t = std::vector<uint8_t>;

// The buffer has room for the parameters plus the five framing bytes. When the builder returns 0
// the resize leaves an empty frame, which ex_track_step takes as nothing to send.
frame_t command(uint8_t id, std::span<const uint8_t> params) {
  frame_t f(params.size() + track_frame_min);
  f.resize(track_build_command(id, params, f));
  return f;
}

// The writer fills 7 of the 11 parameter bytes and the last four stay zero, which makes a frame of
// 16 bytes. The offsets are signed pixels from the picture centre.
frame_t track_command(uint8_t action, int16_t x, int16_t y) {
  std::array<uint8_t, 11> p{};
  common::ByteWriter w(p);
  w.U8(action);
  w.I16Le(x);
  w.I16Le(y);
  w.U8(1);
  w.U8(4);
  return command(id_track, p);
}

frame_t one_byte(uint8_t id, uint8_t value) { return command(id, std::array<uint8_t, 1>{value}); }

// Takes our pip_type but returns the camera's layout number, and the two numberings differ.
// Through the mapping in apply_status, pip 1 asks for layout 1 (pip 2), pip 2 for layout 3 (pip
// 3), pip 3 for layout 0 (pip 4), and the default for layout 2 (pip 1), so repeated use visits all
// four.
uint8_t next_layout(uint8_t pip_type) {
  switch (pip_type) {
    case 2:
      return 3;
    case 3:
      return 0;
    case 1:
      return 1;
    default:
      return 2;
  }
}

// The inverse of the mapping in apply_status: selecting 1, 2 or 3 asks for the layout that comes
// back as that same pip_type, and other values ask for layout 0, which comes back as 4. Change the
// two together.
uint8_t selected_layout(uint8_t pip_select) {
  switch (pip_select) {
    case 2:
      return 1;
    case 3:
      return 3;
    case 1:
      return 2;
    default:
      return 0;
  }
}

// The slot codes the camera serves; nullopt for codes it leaves to others.
std::optional<frame_t> slot_frame(uint8_t code) {
  switch (code) {
    case cmd_track_start: {
      const auto [cx, cy] = track_control.Read([](const track_control_t& t) { return std::pair(t.req_cx, t.req_cy); });
      const bool ir = g_layout_ir.load();
      // Records which picture this tracking was started on; apply_status does not touch
      // ir_tracking when the layout changes later.
      camera_status.Update([&](camera_status_t& c) { c.ir_tracking = ir; });
      printf("CMD_TRACK!\n");
      return track_command(track_begin, ex_track_box_x(cx), ex_track_box_y(cy));
    }
    case cmd_track_stop:
      printf("CMD_QUIT_TRACK!\n");
      return track_command(track_end, 0, 0);
    case cmd_pip_next: {
      // pip_type is not advanced here. It moves when the camera reports the new layout, so a
      // second request before that report asks for the same layout again.
      const uint8_t pip = camera_status.Read([](const camera_status_t& c) { return c.pip_type; });
      printf("CMD_PIP_SWITCH!\n");
      return one_byte(id_layout, next_layout(pip));
    }
    case cmd_pip_select: {
      const uint8_t sel = payload_control.Read([](const payload_control_t& p) { return p.pip_select; });
      printf("CMD_PIP_APPOINTMENT!\n");
      return one_byte(id_layout, selected_layout(sel));
    }
    case cmd_photo:
      printf("CMD_PHOTO!\n");
      return one_byte(id_photo, 1);
    case cmd_record_toggle: {
      const bool rec = camera_status.Read([](const camera_status_t& c) { return c.recording != 0; });
      printf("CMD_VIDEO\n");
      return command(id_video, std::array<uint8_t, 2>{uint8_t(rec ? 0 : 1), 0});
    }
    case cmd_osd: {
      const uint8_t want = camera_status.Read([](const camera_status_t& c) { return c.osd_wanted; });
      printf("CMD_OSD_SWITCH\n");
      return one_byte(id_osd, want);
    }
    default:
      return std::nullopt;
  }
}

// Packs 61 parameter bytes, a 66-byte frame in all. Fields have fixed positions, so a changed
// width or fill shifts all that follow; a parameter at index n lies at frame offset n + 4, which
// puts the longitude at 5 and the roll at 27.
frame_t telemetry() {
  const carrier_status_t car = carrier_status.Get();
  const gimbal_status_t g = gimbal_status.Get();
  const float zoom = camera_status.Read([](const camera_status_t& c) { return c.total_zoom; });
  const uint16_t distance = dis_status.Read([](const dis_status_t& d) { return d.distance; });
  const gaze_control_t gaze = gaze_control.Get();
  const bool aircraft_time =
      u2datalink_status.Read([](const u2datalink_status_t& u) { return u.clock_sets_left == 0; });
  const gps_time_t t = ex_track_gps_time(common::ClockNow(), aircraft_time);

  std::array<uint8_t, 61> p{};
  common::ByteWriter w(p);
  w.U8(0);
  // Degrees x 1e7: 113.5 becomes 1135000000. A longitude of 180 still fits in 32 bits, and values
  // beyond about 214.7 saturate.
  w.I32Le(sat<int32_t>(car.lon * deg_to_e7));
  w.I32Le(sat<int32_t>(car.lat * deg_to_e7));
  w.I32Le(sat<int32_t>(double(car.alt) * m_to_mm));
  w.Fill(0, 10);
  w.I16Le(g.roll);
  w.I16Le(g.pitch);
  // Hundredths of a degree; a negative heading is moved up one turn to fit the unsigned field, so
  // -9000 is sent as 27000.
  w.U16Le(static_cast<uint16_t>(g.heading < 0 ? g.heading + heading_wrap_cdeg : g.heading));
  w.U16Le(sat<uint16_t>(double(zoom) * 100));
  w.Fill(0, 2);
  w.I16Le(static_cast<int16_t>(distance));
  w.I16Le(t.week);
  w.I32Le(t.ms);
  w.I32Le(sat<int32_t>(gaze.target_lon * deg_to_e7));
  w.I32Le(sat<int32_t>(gaze.target_lat * deg_to_e7));
  w.I32Le(sat<int32_t>(gaze.target_alt * m_to_mm));
  w.Fill(0, 8);
  return command(id_telemetry, p);
}

// Uses the high nibble of ext_inv, so 0x30 gives 3. Mounted inverted, the nibble is sent as it is;
// mounted upright, it is reduced to its opposite, 1 for a zero nibble and 0 for any other.
uint8_t inversion_byte() {
  const uint8_t ir_inv = camera_status.Read([](const camera_status_t& c) { return uint8_t(c.ext_inv >> 4); });
  const bool inverted = gimbal_status.Read([](const gimbal_status_t& s) { return mount_inverted(s.mount); });
  if (inverted) return ir_inv;
  return ir_inv == 0 ? 1 : 0;
}

// Stores the detection state in detect_config; false when the file cannot be written.
bool write_detect_config(uint8_t state) {
  if (int err = common::WriteDeviceFile(detect_config_path, state ? "1" : "0")) {
    LOGF("ex_track: cannot write %s: %s; the detection change is not sent", detect_config_path, strerror(err));
    return false;
  }
  // Flushes the file before the caller goes on to build the command, so the stored state is ahead
  // of what the camera is told.
  common::SyncFilesystems();
  return true;
}

// The pending detection change, when there is one: its frame, or an empty one when the state
// could not be stored.
std::optional<frame_t> detection_frame() {
  // Copies the state and clears the request in one Update, so a request raised afterwards is left
  // for the next cycle.
  const auto d = detect_status.Update([](detect_status_t& s) {
    const detect_status_t before = s;
    s.restart_request = 0;
    return before;
  });
  if (!d.restart_request) return std::nullopt;
  // The file is written on a real change. After ex_track_start both values are equal, so the state
  // is sent without another write.
  if (d.detect_request != d.tracking_available) {
    // An empty frame, unlike nullopt, ends the choice in choose_frame, so this cycle sends
    // nothing. tracking_available keeps its old value, and the request is already cleared, so a
    // new one is needed to try again.
    if (!write_detect_config(d.detect_request)) return frame_t{};
    detect_status.Update([&](detect_status_t& s) { s.tracking_available = d.detect_request; });
  }
  printf("detect:%d\n", d.detect_request);
  return one_byte(id_detect, d.detect_request);
}

// The counter moves before it is tested, so the first idle step polls. Cycles that send a command
// do not come here and leave the alternation where it was.
frame_t idle_frame(ex_track_link_t& link) {
  const uint32_t step = ++link.step;
  if (step % 2 == 1) return command(id_poll, {});
  const auto [inv, stream] = camera_status.Read(
      [](const camera_status_t& c) { return std::pair(c.ext_inv_pending != 0, c.ext_stream_pending != 0); });
  // Inversion goes ahead of the stream request, and either one takes the telemetry's turn until
  // its flag is cleared by a reply.
  if (inv) return one_byte(id_inversion, inversion_byte());
  if (stream) return command(id_stream, {});
  return telemetry();
}

frame_t choose_frame(ex_track_link_t& link) {
  const uint8_t code = cmd_peek();
  if (auto f = slot_frame(code)) {
    cmd_finish(code);
    return *f;
  }
  if (code == cmd_zoom) {
    const uint8_t pip = camera_status.Read([](const camera_status_t& c) { return c.pip_type; });
    // Infrared layouts. On other layouts the zoom code is left in the slot and this cycle goes on
    // to detection or idle traffic.
    if (pip == 2 || pip == 3) {
      const int8_t dir = payload_control.Read([](const payload_control_t& p) { return p.zoom_dir; });
      // Direction 0 ends the zoom: the slot is freed and nothing is sent. With any other direction
      // the code stays in the slot, so the zoom command is repeated in the following cycles.
      if (dir == 0) {
        cmd_finish(code);
        return {};
      }
      return command(id_zoom, std::array<uint8_t, 3>{uint8_t(dir > 0 ? zoom_in_code : zoom_out_code), 1, 0});
    }
  }
  if (auto f = detection_frame()) return *f;
  return idle_frame(link);
}

void apply_target(const track_target_msg& m) {
  track_control.Update([&](track_control_t& t) {
    // Any well-formed target message clears the count, even one whose status changes nothing else.
    t.link_count = 0;
    if (m.status >= track_target_held_first && m.status <= track_target_held_last) {
      // Moves the origin from the centre to the corner, then scales: x = 192 gives (192 + 960) /
      // 0.192 = 6000. The clamp comes before the cast, so offsets outside the picture end at 0 or
      // 10000.
      t.target_x =
          static_cast<uint16_t>(std::clamp((m.x + offset_centre_x_px) / px_per_unit_x, 0.0, double(target_max)));
      t.target_y =
          static_cast<uint16_t>(std::clamp((m.y + offset_centre_y_px) / px_per_unit_y, 0.0, double(target_max)));
      set_track_running(t, true);
    } else if (m.status == track_target_lost) {
      t.target_x = target_centre;
      t.target_y = target_centre;
      set_track_running(t, false);
    }
    if (m.status >= track_target_held_first && m.status <= track_target_lost) set_target_state(t, m.status);
  });
}

// Recording and layout are written when they differ from the last message, so a value set
// elsewhere survives repeated identical reports. The remembered -1 matches no real value, which
// makes the first message count as a change.
void apply_status(const track_status_msg& m) {
  if (int(m.recording) != g_last_recording) {
    g_last_recording = m.recording;
    camera_status.Update([&](camera_status_t& c) { c.recording = m.recording; });
    system_status.Update(
        [&](system_status_t& s) { s.flags = m.recording ? (s.flags | flag_recording) : (s.flags & ~flag_recording); });
  }
  if (int(m.layout) != g_last_layout) {
    g_last_layout = m.layout;
    uint8_t pip = 4;
    bool ir = false;
    // Layouts 2, 1 and 3 become pip 1, 2 and 3; layout 0 and the unlisted 4 to 7 become pip 4.
    switch (m.layout) {
      case 2:
        pip = 1;
        break;
      case 1:
        pip = 2, ir = true;
        break;
      case 3:
        pip = 3, ir = true;
        break;
      default:
        break;
    }
    g_layout_ir.store(ir);
    camera_status.Update([&](camera_status_t& c) { c.pip_type = pip; });
  }
  camera_status.Update([&](camera_status_t& c) { c.ir_zoom = float(m.ir_zoom) * 0.1f; });
}

void apply_stream(const track_stream_msg& m) {
  const bool wanted = camera_status.Update([&](camera_status_t& c) {
    // The pending flag is tested and cleared in the same Update, so one address is taken per
    // request and later or unasked ones are ignored.
    if (!c.ext_stream_pending) return false;
    for (int i = 0; i < 4; ++i) c.stream_ip[i] = m.ip[i];
    c.ext_stream_pending = 0;
    return true;
  });
  if (!wanted) return;
  char text[40];
  snprintf(text, sizeof text, "rtsp://%d.%d.%d.%d\n", m.ip[0], m.ip[1], m.ip[2], m.ip[3]);
  str_stream1.Set(text);
  printf("ex_track stream:%s", text);
}

}  // namespace

// The two halves scale differently: 0.25 gives -0.25 x 2 x 960 = -480, while 1.0 gives 0.5 x 2 x
// 940 = 940.
int16_t ex_track_box_x(float cx) {
  const double d = double(cx) - 0.5;
  return sat<int16_t>(d * 2 * (d < 0 ? half_w_left_px : half_w_right_px));
}

int16_t ex_track_box_y(float cy) {
  const double d = double(cy) - 0.5;
  return sat<int16_t>(d * 2 * (d < 0 ? half_h_top_px : half_h_bottom_px));
}

// Times before the epoch are held at week 0, 0 ms. Example: 604801 s without the offset gives week
// 1 and 1000 ms. The largest remainder, 604799000 ms, fits in 32 bits.
gps_time_t ex_track_gps_time(int64_t seconds, bool aircraft_time) {
  if (aircraft_time) seconds -= gps_epoch_offset_s;
  if (seconds < 0) seconds = 0;
  return {static_cast<int16_t>(seconds / seconds_per_week), static_cast<int32_t>((seconds % seconds_per_week) * 1000)};
}

void ex_track_start(ex_track_link_t& link) {
  link = {};
  detect_status.Update([](detect_status_t& d) {
    d.restart_request = 0;
    d.tracking_available = 0;
  });
  const auto text = common::ReadDeviceFile(detect_config_path, 7);
  if (text) {
    // Text that does not start with a number reads as 0, detection off.
    const uint8_t state = static_cast<uint8_t>(atoi(text->c_str()));
    detect_status.Update([&](detect_status_t& d) {
      d.tracking_available = state;
      d.detect_request = state;
    });
    printf("detec state:%d|%s\n", state, text->c_str());
    printf("ex detec state:%d|%d|%s\n", state, state, text->c_str());
  } else {
    if (int err = common::WriteDeviceFile(detect_config_path, "0"))
      LOGF("ex_track: cannot create %s: %s", detect_config_path, strerror(err));
    detect_status.Update([](detect_status_t& d) {
      d.tracking_available = 0;
      d.detect_request = 0;
    });
    common::SyncFilesystems();
  }
  // detect_request already equals tracking_available here, so the first cycle with no slot command
  // to serve sends the state and leaves the file alone.
  detect_status.Update([](detect_status_t& d) { d.restart_request = 1; });
}

std::vector<uint8_t> ex_track_step(ex_track_link_t& link) {
  frame_t f = choose_frame(link);
  if (!f.empty())
    mux::mux_send_payload(ex_track_port, mux::mux_device_user, f);  // failures are logged by the send path
  return f;
}

void ex_track_recv_decode(const uint8_t* payload, size_t length) {
  if (length > ex_track_recv_limit) return;
  g_parser.feed(std::span<const uint8_t>(payload, length),
                [](std::span<const uint8_t> f) { ex_track_recv_process(f.data(), f.size()); });
}

void ex_track_recv_process(const uint8_t* frame, size_t length) {
  const std::span<const uint8_t> f(frame, length);
  // Guards the read of f[3] for direct callers; frames from the parser have at least five bytes.
  if (f.size() < track_frame_min) return;
  switch (f[3]) {
    case track_msg_target:
      if (auto m = track_parse_target(f)) apply_target(*m);
      break;
    case track_msg_status:
      if (auto m = track_parse_status(f)) apply_status(*m);
      break;
    case track_msg_ack:
      // Acknowledgements of other commands are ignored. A non-zero result leaves the flag set, so
      // idle steps go on sending the inversion.
      if (auto m = track_parse_ack(f); m && m->command == id_inversion && m->result == 0)
        camera_status.Update([](camera_status_t& c) { c.ext_inv_pending = 0; });
      break;
    case track_msg_stream:
      if (auto m = track_parse_stream(f)) apply_stream(*m);
      break;
    default:
      break;
  }
}

// The parser and the remembered values have no lock, so this must not run while the link's thread
// is feeding replies.
void reset_ex_track() {
  g_parser = track_reply_parser{};
  g_last_recording = -1;
  g_last_layout = -1;
  g_layout_ir.store(false);
}

void ex_track_fun() {
  ex_track_link_t link;
  ex_track_start(link);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    ex_track_step(link);
    // The deadline advances by a fixed period, so the time a step takes does not add up: after a
    // step of 8 ms the thread sleeps about 42.
    next += std::chrono::milliseconds(ex_track_period_ms);
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // late (a blocked line): no burst of catch-up frames
    std::this_thread::sleep_until(next);
  }
}

}  // namespace mountd::ext_tracker
