/*
 * Turns stick and switch channels into gimbal rate demands and one-off commands. SBUS frames and
 * RC_CHANNELS messages end in the same ch_out values of sbus_status; RC_CHANNELS writes them only
 * while SBUS is lost, and the next good SBUS frame takes over again. The decoders send the rates
 * to payload_control themselves, whereas switches wait for sbus_control, which reads ch_out on the
 * housekeeping thread. Each change of source loads a resync count, during which switch positions
 * are learnt without acting.
 */
#include "mountd/sbus/link.h"

#include <cstdlib>
#include <mutex>

#include "mountd/core/payload.h"
#include "mountd/sbus/frame.h"

namespace mountd::sbus {

using namespace core;

namespace {

constexpr int sbus_centre = 1024;
constexpr int sbus_min = 1;
constexpr int sbus_max = 2047;
constexpr int dead_band = 49;
constexpr int dead_band_shift = 50;
// From 2201 up or below 800 the whole message is rejected; short of that, from 2001 up or below
// 1000, only the one channel is replaced by the centre.
constexpr uint16_t rc_reject_high_us = 2201;
constexpr uint16_t rc_reject_low_us = 800;
constexpr uint16_t rc_clip_high_us = 2001;
constexpr uint16_t rc_clip_low_us = 1000;
constexpr uint16_t rc_centre_us = 1514;
constexpr uint8_t age_cap = 200;
constexpr uint8_t lost_ticks = 40;
constexpr uint8_t resync_ticks = 5;
constexpr uint8_t rc_wait_after_loss = 5;
constexpr int switch_filter = 30;
// Switch positions of a centred value: a five-way switch parts at -505, -101, 99 and 503 (the
// boundaries belong to the lower position), a three-way one at -505 and 505, a two-way one at 505.
constexpr int switch_low_edge = -505;
constexpr int switch_mid_low_edge = -101;
constexpr int switch_mid_high_edge = 99;
constexpr int switch_high_edge = 503;
constexpr int switch_upper_edge = 505;
constexpr int switch_samples = 2;  // a position counts after more than this many samples
constexpr uint8_t ch_pitch = 1, ch_yaw = 2;
constexpr float track_box_fraction = 0.075f;

// Remembered values of the two paths and the switches. Written by the serial link's thread
// (SBUS, RC_CHANNELS) and the housekeeping thread (switches); guarded by g_mutex, never held
// while another record's lock is taken from inside a record callback.
struct switch_state_t {
  // Starts far outside the stick range, so the first sample differs by more than switch_filter and
  // is taken.
  int filtered = 20000;
  // Samples in a row at each position; a sample at one position clears the other four.
  uint8_t counter[5] = {};
  uint8_t state = 0;
  // The state last acted on or learnt; an action needs `state` to differ from it.
  uint8_t acted = 0;
};
struct sbus_private_t {
  // Demands last sent from SBUS. The none value matches no real demand, so the next frame sends
  // both again.
  int16_t last_pitch = sbus_value_none;
  int16_t last_yaw = sbus_value_none;
  int16_t rc_prev[sbus_channels];
  switch_state_t sw[sbus_switch_count];
  sbus_private_t() {
    // A braced initialiser would set only the first element and leave the others 0, which is a
    // valid stick value.
    for (int16_t& v : rc_prev) v = rc_value_none;
  }
};
std::mutex g_mutex;
sbus_private_t g;

// Switch kinds: how a value becomes a position index.
enum class sw_kind : uint8_t { five, two_centre, three };

int position_of(sw_kind k, int v) {
  switch (k) {
    case sw_kind::five:
      if (v <= switch_low_edge) return 0;
      if (v <= switch_mid_low_edge) return 1;
      if (v <= switch_mid_high_edge) return 2;
      if (v <= switch_high_edge) return 3;
      return 4;
    case sw_kind::two_centre:
      // Here 505 itself belongs to the upper position, unlike the five-way edges, where 503 still
      // gives 3 and 504 gives 4.
      return v < switch_upper_edge ? 0 : 1;
    case sw_kind::three:
      if (v <= switch_low_edge) return 0;
      if (v < switch_upper_edge) return 1;
      return 2;
  }
  return 0;
}

void mode_change(uint8_t mode) {
  payload_control.Update([&](payload_control_t& p) {
    p.gimbal_cmd = gimbal_request_mode;
    p.gimbal_mode = mode;
  });
}

bool tracking_available() {
  return detect_status.Read([](const detect_status_t& d) { return d.tracking_available != 0; });
}

// State 3 asks for a track at the picture centre, its box 7.5 % of each side: 1920 x 1080 gives
// 144 x 81. State 2, the three middle positions, does nothing.
void act_track(uint8_t state) {
  if (!tracking_available()) return;
  if (state == 1) return mode_change(gimbal_mode_follow);
  if (state != 3) return;
  const auto res = camera_status.Read([](const camera_status_t& s) { return std::pair{s.res_x, s.res_y}; });
  request_track_start(0.5f, 0.5f, static_cast<uint16_t>(res.first * track_box_fraction),
                      static_cast<uint16_t>(res.second * track_box_fraction));
}

void act_mode0(uint8_t state) {
  if (state == 1) mode_change(gimbal_mode_rate_lock);
  if (state == 2) mode_change(gimbal_mode_follow);
}

void act_mode1(uint8_t state) {
  if (state == 2) return mode_change(gimbal_mode_follow);
  if (state == 1) {
    mode_change(gimbal_mode_look_down);
    std::lock_guard<std::mutex> lock(g_mutex);
    // -1 differs from the demand 0 of a resting stick, so the next SBUS frame sends the rates
    // again after the mode change.
    g.last_pitch = g.last_yaw = -1;
    return;
  }
  if (state != 3) return;
  const carrier_status_t car = carrier_status.Get();
  const int16_t pitch = gimbal_status.Read([](const gimbal_status_t& s) { return s.pitch; });
  // The target is taken from the aim point only with a valid carrier position, a valid aim, one of
  // the two permitting flags and a pitch outside the band around level. Copying inside one update
  // keeps the three coordinates from the same aim.
  const bool captured = gaze_control.Update([&](gaze_control_t& z) {
    if (!car.pos_valid || !(z.gaze_flags & gaze_aim_valid) || !(z.gaze_flags & (gaze_permit_a | gaze_above_home)) ||
        (pitch >= -geo_pitch_level && pitch <= geo_pitch_level))
      return false;
    z.target_lon = z.aim_lon;
    z.target_lat = z.aim_lat;
    z.target_alt = z.aim_alt;
    return true;
  });
  // The mode is requested last, when the target is already in place; without a capture the gimbal
  // keeps its mode.
  if (captured) mode_change(gimbal_mode_geo);
}

void act_centre(uint8_t state) {
  if (state != 2) return;
  payload_control.Update([](payload_control_t& p) {
    p.gimbal_cmd = gimbal_request_centre;
    p.centre_axes = centre_all_axes;
  });
}

void act_zoom(uint8_t state) {
  int8_t dir = 0;
  uint8_t code = cmd_none;
  if (state == 2)
    code = cmd_none, dir = 0;
  else if (state == 3)
    code = cmd_zoom, dir = 1;
  else if (state == 1)
    code = cmd_zoom, dir = -1;
  else
    return;
  payload_control.Update([&](payload_control_t& p) {
    // Set before the command is posted, so whoever takes the zoom command finds its direction.
    p.zoom_dir = dir;
    if (code == cmd_none)
      cmd_finish(cmd_zoom);  // stop: only a zoom of ours is cleared
    else
      cmd_post(code);
  });
}

void act_camera(uint8_t state) {
  if (state == 1) cmd_post(cmd_record_toggle);
  if (state == 3) cmd_post(cmd_photo);
}

void act_colour(uint8_t state) {
  if (state != 3) return;
  if (camera_status.Read([](const camera_status_t& s) { return s.pip_enabled != 0; })) cmd_post(cmd_pip_next);
}

void act_ir_cut(uint8_t state) {
  if (state != 1 && state != 2) return;
  if (!af_ae_control.Read([](const af_ae_control_t& a) { return (a.lens_flags & lens_present_bit) != 0; })) return;
  const bool night = state == 2;
  // Night is kept twice: as a system flag for status and as the argument of the command posted
  // below.
  system_status.Update([&](system_status_t& s) { s.flags = night ? (s.flags | flag_night) : (s.flags & ~flag_night); });
  payload_control.Update([&](payload_control_t& p) {
    p.night = night ? 1 : 0;
    cmd_post(cmd_ir_cut);
  });
}

void act_light(uint8_t state) {
  if (state != 1 && state != 2) return;
  payload_control.Update([&](payload_control_t& p) {
    // The state is itself the request value, which is why the table gives this switch 2 at the low
    // end and 1 at the high end.
    p.light_request = state;
    cmd_post(cmd_light);
  });
}

struct switch_def {
  uint8_t channel;
  sw_kind kind;
  // A position with state 0 triggers nothing in the actions, but it still replaces `acted`, so
  // returning to the earlier position acts again.
  uint8_t states[5];  // by position index
  void (*act)(uint8_t state);
};

// `channel` counts from 0 in ch_out, after mapping and reversal. The row number also selects the
// remembered state in g.sw.
constexpr switch_def switches[sbus_switch_count] = {
    {3, sw_kind::five, {1, 2, 2, 2, 3}, act_track},  {0, sw_kind::five, {1, 0, 2, 0, 3}, act_mode0},
    {10, sw_kind::five, {1, 0, 2, 0, 3}, act_mode1}, {11, sw_kind::two_centre, {0, 2}, act_centre},
    {4, sw_kind::five, {1, 0, 2, 0, 3}, act_zoom},   {6, sw_kind::five, {1, 0, 0, 0, 3}, act_camera},
    {7, sw_kind::five, {1, 0, 0, 0, 3}, act_colour}, {9, sw_kind::three, {1, 0, 2}, act_ir_cut},
    {8, sw_kind::three, {2, 0, 1}, act_light},
};

}  // namespace

int16_t sbus_dead_band(int c) {
  // Shifting by 50 rather than 49 avoids a jump at the edge: 49 and 50 give 0, 51 gives 1, 1023
  // gives 973.
  if (c >= -dead_band && c <= dead_band) return 0;
  return static_cast<int16_t>(c > 0 ? c - dead_band_shift : c + dead_band_shift);
}

void sbus_data_decode(const uint8_t* payload, size_t length) {
  std::array<uint16_t, sbus_frame_channels> raw;
  if (!sbus_unpack(std::span<const uint8_t>(payload, length), raw)) return;
  uint16_t src[sbus_channels];
  for (int i = 0; i < sbus_frame_channels; ++i) src[i] = raw[i];
  // A frame carries sixteen channels; the last two sources read as centred.
  src[16] = src[17] = sbus_centre;

  // A good frame ends both a loss and the use of RC_CHANNELS at once, with no waiting period.
  const bool was_away = sbus_status.Update([](sbus_status_t& s) {
    const bool away = s.sbus_lost || s.rc_in_use;
    s.sbus_age = 0;
    if (away) s.resync = resync_ticks;
    s.sbus_lost = 0;
    s.rc_in_use = 0;
    return away;
  });
  const sbus_status_t out = sbus_status.Update([&](sbus_status_t& s) {
    for (int i = 0; i < sbus_channels; ++i) {
      const uint8_t m = s.ch_map[i];
      int16_t v = 0;
      // An unmapped channel or a raw 0 puts out 0, while sbus_value keeps its earlier reading.
      // Reversed, 1811 becomes 1024 - 1811 = -787, then -737 after the dead band.
      if (m < sbus_channels && src[m] >= sbus_min && src[m] <= sbus_max) {
        const int c = s.ch_reverse[i] ? sbus_centre - src[m] : src[m] - sbus_centre;
        s.sbus_value[i] = static_cast<int16_t>(c);
        v = sbus_dead_band(c);
      }
      s.ch_out[i] = v;
    }
    return s;
  });
  bool set_pitch = false, set_yaw = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The other source may have written different rates meanwhile, so both are sent again even if
    // the stick has not moved.
    if (was_away) g.last_pitch = g.last_yaw = sbus_value_none;
    if (out.ch_out[ch_pitch] != g.last_pitch) g.last_pitch = out.ch_out[ch_pitch], set_pitch = true;
    if (out.ch_out[ch_yaw] != g.last_yaw) g.last_yaw = out.ch_out[ch_yaw], set_yaw = true;
  }
  if (set_pitch || set_yaw)
    payload_control.Update([&](payload_control_t& p) {
      if (set_pitch) p.pitch_ctrl = out.ch_out[ch_pitch];
      if (set_yaw) p.yaw_ctrl = out.ch_out[ch_yaw];
    });
}

void sbus_rc_channels(const rc_channels_t& rc) {
  const int count = rc.count < sbus_channels ? rc.count : sbus_channels;
  if (count == 0) {
    // A message without channels counts as a loss immediately, without waiting for the age limit.
    sbus_status.Update([](sbus_status_t& s) {
      s.rc_lost = 1;
      s.rc_in_use = 0;
      s.rc_wait = rc_wait_after_loss;
    });
    return;
  }
  uint16_t v[sbus_channels];
  bool rejected = false;
  for (int i = 0; i < sbus_channels; ++i) v[i] = rc.chan[i];
  for (int i = 0; i < count; ++i) {
    if (v[i] >= rc_reject_high_us || v[i] < rc_reject_low_us) {
      rejected = true;
      break;
    }
    if (v[i] >= rc_clip_high_us || v[i] < rc_clip_low_us) v[i] = rc_centre_us;
  }
  if (rejected) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // With the previous values forgotten, the next decoded channels count as changed and are
    // written again.
    for (int16_t& p : g.rc_prev) p = rc_value_none;
  }
  const bool go_on = sbus_status.Update([&](sbus_status_t& s) {
    if (rejected) s.rc_in_use = 0;
    s.rc_age = 0;
    s.rc_lost = 0;
    // With a wait of 5, five messages are used up here and the sixth may take over. They still
    // reset the age and clear rc_lost.
    if (s.rc_wait) {
      --s.rc_wait;
      return false;
    }
    if (s.sbus_lost && !s.rc_in_use) {
      s.rc_in_use = 1;
      s.resync = resync_ticks;
    }
    return s.rc_in_use != 0;
  });
  if (!go_on) return;
  const sbus_status_t map = sbus_status.Get();
  int16_t c[sbus_channels];
  for (int k = 0; k < sbus_channels; ++k) {
    const uint8_t m = map.ch_map[k];
    // Stays 0, a centred stick, when the map points past the channels received. Otherwise 1614
    // gives 2 * 100 = 200, and 150 after the dead band.
    c[k] = 0;
    // Microseconds about the centre, doubled: the scale of the SBUS values.
    if (m < count)
      c[k] = static_cast<int16_t>(map.ch_reverse[k] ? 2 * (rc_centre_us - v[m]) : 2 * (v[m] - rc_centre_us));
  }
  bool changed[sbus_channels] = {};
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Comparing before the dead band also records moves inside it, though the demand stays 0.
    for (int k = 0; k < sbus_channels; ++k)
      if (c[k] != g.rc_prev[k]) g.rc_prev[k] = c[k], changed[k] = true;
  }
  sbus_status.Update([&](sbus_status_t& s) {
    for (int k = 0; k < sbus_channels; ++k)
      if (changed[k]) {
        s.rc_value[k] = c[k];
        s.ch_out[k] = sbus_dead_band(c[k]);
      }
  });
  if (changed[ch_pitch] || changed[ch_yaw])
    payload_control.Update([&](payload_control_t& p) {
      if (changed[ch_pitch]) p.pitch_ctrl = sbus_dead_band(c[ch_pitch]);
      if (changed[ch_yaw]) p.yaw_ctrl = sbus_dead_band(c[ch_yaw]);
    });
}

void sbus_loss_watch() {
  sbus_status.Update([](sbus_status_t& s) {
    // Ages stop at 200, well above the limit of 40, so a long silence keeps reading as a loss.
    // Loss is declared on the 41st tick without a frame, about 1.8 s.
    if (s.sbus_age < age_cap) ++s.sbus_age;
    if (s.rc_age < age_cap) ++s.rc_age;
    if (s.sbus_age > lost_ticks) s.sbus_lost = 1;
    if (s.rc_age > lost_ticks) {
      s.rc_lost = 1;
      // Reloaded on each tick of the silence, so the full wait still lies ahead when messages
      // return.
      s.rc_wait = rc_wait_after_loss;
    }
    s.rc_all_lost = s.sbus_lost && s.rc_lost;
    if (s.rc_all_lost) s.rc_in_use = 0;
  });
}

void sbus_control() {
  const sbus_status_t s = sbus_status.Get();
  for (int i = 0; i < sbus_switch_count; ++i) {
    const switch_def& d = switches[i];
    uint8_t act_state = 0;
    bool act = false;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      switch_state_t& w = g.sw[i];
      const int v = s.ch_out[d.channel];
      // Moves of up to 30 are ignored, so a value resting near an edge does not flicker between
      // positions.
      if (std::abs(v - w.filtered) > switch_filter) w.filtered = v;
      const int p = position_of(d.kind, w.filtered);
      for (int k = 0; k < 5; ++k)
        if (k != p) w.counter[k] = 0;
      // Stops at 3, which is enough to pass the test below: a position counts from its third tick
      // in a row.
      if (w.counter[p] <= switch_samples) ++w.counter[p];
      if (w.counter[p] > switch_samples) w.state = d.states[p];
      // The five resync ticks outlast the three needed to settle a position, so where the switches
      // stand after a change of source is learnt, not acted on.
      if (s.resync) {
        w.acted = w.state;
      } else if (w.state != w.acted) {
        w.acted = w.state;
        act = true;
        act_state = w.state;
      }
    }
    // Called after g_mutex is released, because act_mode1 takes it again and a std::mutex must not
    // be locked twice by one thread.
    if (act) d.act(act_state);
  }
  if (s.resync)
    sbus_status.Update([](sbus_status_t& r) {
      // Tested again on the live record, since `s` is a copy from the start of the tick.
      if (r.resync) --r.resync;
    });
}

void reset_sbus() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g = sbus_private_t{};
}

}  // namespace mountd::sbus
