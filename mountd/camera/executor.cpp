/*
 * Drives visiond's HTTP API from one loop: each step picks at most one request from the shared
 * command slot, the digital zoom mode, a pending encoder change or the idle schedule, in that
 * order, sends it and waits for the answer. Configuration and recording answers are parsed back
 * into the shared status, and the zoom read there is the base of the next zoom step. The loop's
 * own state is in ex_camera_t, which ex_camera_start must prepare before the first ex_camera_step.
 */
#include "mountd/camera/executor.h"

#include <cjson/cJSON.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/sleep.h"
#include "mountd/camera/curl_socket.h"
#include "mountd/camera/streams.h"
#include "mountd/core/payload.h"
#include "mountd/core/threads.h"
#include "mountd/lens/link.h"

namespace mountd::camera {

using namespace core;

namespace {

constexpr int channels_with_inv = 4;
constexpr uint32_t send_flag_wrap = 160;
// A multiple of idle_period, so the wrap from 399 to 0 falls on a round's end and no round is cut
// short.
constexpr uint32_t idle_wrap = 400;
constexpr uint32_t idle_period = 40;
constexpr uint32_t idle_config_at = 10;
constexpr uint32_t idle_record_at = 30;
constexpr uint32_t idle_inv_at = 35;
constexpr uint32_t stepping_zoom_every = 20;
constexpr uint32_t stepping_config_every = 10;
constexpr float user_step_value = 0.01f;
constexpr float reduced_zoom_step = 0.25f;
constexpr float first_zoom_step = 0.1f;
// Half of user_step_value: with a target of 3.00, a zoom of 2.99 is still short and 3.00 has
// arrived.
constexpr float zoom_reached = 0.005f;
constexpr int after_request_ms = 100;
constexpr int after_request_stepping_ms = 5;
constexpr int after_config_stepping_ms = 2;
constexpr int idle_wait_ms = 5;
constexpr int stepping_wait_ms = 2;
constexpr int stepping_wait_high_ms = 1;
constexpr int at_limit_wait_ms = 30;
constexpr int zoom_restore_wait_ms = 10;
constexpr int size_change_wait_ms = 1000;

constexpr uint8_t change_bitrate = 0x01;
constexpr uint8_t change_codec = 0x02;
constexpr uint8_t change_size = 0x04;

// Collects the whole body up to the cap; more bytes are taken and dropped (the connection stays
// usable) and the reply counts as not whole.
size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<camera_reply_t*>(user);
  const size_t n = size * count;
  const size_t room = camera_reply_max - std::min(camera_reply_max, reply->body.size());
  if (n > room) reply->overflow = true;
  reply->body.append(data, std::min(n, room));
  return n;
}

size_t header_callback(char*, size_t size, size_t count, void*) { return size * count; }

enum class kind { plain, config, recording, photo, save };

// What the cycle asks of visiond; path empty for no request.
struct plan {
  std::string path;
  kind what = kind::plain;
  bool stepping = false;
};

void perform(ex_camera_t& e, const plan& p) {
  e.last_request = camera_address(p.path);
  e.reply = camera_reply_t{};  // nothing of the last reply reaches this one
  CURL* c = e.curl.get();
  curl_easy_setopt(c, CURLOPT_URL, e.last_request.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, p.what == kind::photo ? camera_photo_timeout_ms : camera_request_timeout_ms);
  CURLcode rc;
  if (p.what == kind::save) {
    // visiond writes its configuration file now: not while a toggle rewrites it.
    std::lock_guard<std::mutex> lock(visiond_config_lock());
    rc = curl_easy_perform(c);
  } else {
    rc = curl_easy_perform(c);
  }
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  e.reply.ok = rc == CURLE_OK && status == 200 && !e.reply.overflow;
  printf("trans:%d %ld %s\n", int(rc), status, e.last_request.c_str());
}

std::string fmt(const char* f, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, f, v);
  return buf;
}

// A limit below 1 counts as not given: 0 yields 8.0, while 30 yields 30.0.
float max_value_of(int32_t max_digital) { return max_digital < 1 ? 8.0f : float(max_digital); }

camera_status_t cam() { return camera_status.Get(); }

std::string zoom_prefix() { return "set_zoom?chn=" + std::to_string(cam().zoom_chn) + "&zoom="; }

plan config_request() { return {"get_config?chn=-1", kind::config}; }

plan continuous_zoom(ex_camera_t& e) {
  const auto pc = payload_control.Update([](payload_control_t& p) {
    const payload_control_t before = p;
    if (p.zoom_step_reset > 0) --p.zoom_step_reset;
    return before;
  });
  if (pc.zoom_step_reset > 0) {
    e.zoom_step = e.reduced ? reduced_zoom_step : first_zoom_step;
    // Becomes 1 just below, an odd turn, so the zoom and its limits are read afresh before a new
    // zoom is sent.
    e.send_flag = 0;
  }
  e.send_flag = (e.send_flag + 1) % send_flag_wrap;
  if (e.send_flag % 2 == 1) {
    printf("get camera config!\n");
    return config_request();
  }
  const bool free = cam().digital_zoom_free == 1;
  // At a limit nothing is sent, but the next turn is odd again and asks for get_config, whose
  // answer may free the digital zoom.
  if ((e.start_zoom_state <= 1 && pc.zoom_dir < 0) || (e.start_zoom_state >= e.max_value && pc.zoom_dir > 0) || !free) {
    common::SleepMs(at_limit_wait_ms);
    return {};
  }
  e.start_zoom_state = std::clamp(e.start_zoom_state + float(pc.zoom_dir) * e.zoom_step, 1.0f, e.max_value);
  return {zoom_prefix() + fmt("%.1f", e.start_zoom_state)};
}

// Walks start_zoom_state towards digital_target by 0.01 times digital_dir a cycle and sends it on
// every 20th. In the reduced executor with digital_dir 1, the 19 cycles between two sends make
// them 0.19 apart. The full executor also asks for get_config at counts 1 and 11 of each 20, and a
// good answer sets start_zoom_state to the reported zoom.
plan digital_stepping(ex_camera_t& e) {
  const auto a = af_ae_control.Update([&](af_ae_control_t& s) {
    if (std::fabs(s.digital_target - e.start_zoom_state) < zoom_reached) {
      // choose matches neither of the two new modes, so this is the last stepping cycle.
      s.zoom_mode = s.zoom_mode == zoom_digital_then_optical ? zoom_optical : zoom_idle;
      // Counts up to 20 below, which makes this last cycle a sending one: the final value goes out
      // at once.
      e.forbid_lag_count = stepping_zoom_every - 1;
    }
    return s;
  });
  ++e.forbid_lag_count;
  plan p;
  p.stepping = true;
  if (e.forbid_lag_count % stepping_zoom_every != 0) {
    e.start_zoom_state = std::clamp(e.start_zoom_state + float(a.digital_dir) * user_step_value, 1.0f, e.max_value);
    if (e.reduced) {
      common::SleepMs(stepping_wait_ms);
      return p;
    }
    common::SleepMs(e.start_zoom_state > 2 ? stepping_wait_high_ms : stepping_wait_ms);
    if (e.forbid_lag_count % stepping_config_every == 1) {
      p.path = "get_config?chn=-1";
      p.what = kind::config;
    }
  } else {
    p.path = zoom_prefix() + fmt("%.2f", e.start_zoom_state);
  }
  if (!p.path.empty()) printf("check:%u|%.2f|%s\n", e.forbid_lag_count, double(e.start_zoom_state), p.path.c_str());
  return p;
}

bool lens_present() {
  return af_ae_control.Read([](const af_ae_control_t& a) { return (a.lens_flags & lens_present_bit) != 0; });
}

// Whether a thread other than this executor will take the code out of the slot: the lens thread
// serves IR-cut, light and focus, and runs only with a lens.
bool served_elsewhere(uint8_t code) {
  return (code == cmd_ir_cut || code == cmd_light || code == cmd_focus) && lens_present();
}

// A pending encoder change: the first flagged change in the order codec, size, bitrate; with none
// left, the save. Returns false when the cycle goes on to the idle poll.
bool encoder_change(uint8_t code, plan& out) {
  // Handles one change a cycle from a snapshot. With all three flags set, 0x07 becomes 0x05 after
  // the codec, 0x01 after the size and 0 after the bitrate; the fourth cycle then tries to put
  // cmd_save_config in the slot.
  const set_config_t sc = set_config.Get();
  if (!sc.pending) return false;
  const std::string chn = std::to_string(sc.channel);
  if (sc.change_flags & change_codec) {
    // Only this bit is cleared, inside Update, so a flag another thread has just set survives. It
    // goes before the request is sent, so a failed request is not repeated.
    set_config.Update([](set_config_t& s) { s.change_flags &= ~change_codec; });
    if (sc.codec == encoder_codec_h264 || sc.codec == encoder_codec_h265)
      out = {"set_type?chn=" + chn + "&type=" + (sc.codec == encoder_codec_h264 ? "h264" : "h265")};
    return true;
  }
  if (sc.change_flags & change_size) {
    set_config.Update([](set_config_t& s) { s.change_flags &= ~change_size; });
    if (sc.channel != 0) common::SleepMs(size_change_wait_ms);
    out = {"set_size?chn=" + chn + "&width=" + std::to_string(sc.width) + "&height=" + std::to_string(sc.height)};
    return true;
  }
  if (sc.change_flags & change_bitrate) {
    set_config.Update([](set_config_t& s) { s.change_flags &= ~change_bitrate; });
    out = {"set_bitrate?chn=" + chn + "&bitrate=" + std::to_string(sc.bitrate)};
    return true;
  }
  // A code the lens thread will serve is not overwritten: the save waits for it while the idle
  // poll goes on. A code nobody serves is replaced by the save, as any newer code replaces it.
  if (served_elsewhere(code) || !cmd_finish(code, cmd_save_config)) return false;
  // Cleared only once the slot has taken the save; until then later cycles come back here. The
  // save itself is sent by full_code in a later cycle.
  set_config.Update([](set_config_t& s) { s.pending = 0; });
  return true;
}

// Spreads the background requests over rounds of 40 cycles: the configuration at 10, the recording
// state at 30 and one-off settings at 35. The other cycles wait 5 ms each, so a round takes at
// least 37 x 5 = 185 ms.
plan idle_poll(ex_camera_t& e) {
  e.normal_send_count = (e.normal_send_count + 1) % idle_wrap;
  e.send_flag = 0;
  const uint32_t at = e.normal_send_count % idle_period;
  if (at == idle_config_at) return config_request();
  if (at == idle_record_at && !e.reduced) return {"is_recording?chn=" + std::to_string(cam().dvr_chn), kind::recording};
  if (at == idle_inv_at) {
    if (e.need_inv_init) {
      // Taken as done without looking at the answer: read_upside_down sets it again if the next
      // configuration still differs.
      e.need_inv_init = 0;
      return {"set_upsidedown?chn=" + std::to_string(e.need_inv_chn) +
              "&upsidedown=" + (e.need_inv_state ? "true" : "false")};
    }
    if (e.need_night_init > 0) {
      --e.need_night_init;
      return {"set_night_mode?chn=0&night=false"};
    }
  }
  common::SleepMs(idle_wait_ms);
  return {};
}

std::string record_path(bool start) {
  return std::string(start ? "start_record?chn=" : "stop_record?chn=") + std::to_string(cam().dvr_chn);
}

// Reverse of type_of in read_full_items: select 2 yields mode 3, and mode 3 is shown as type 2. A
// select outside 2 to 4 yields mode 0.
int pip_mode_of_select(uint8_t select) {
  switch (select) {
    case 2:
      return 3;
    case 3:
      return 2;
    case 4:
      return 1;
    default:
      return 0;
  }
}

// The codes only the full executor serves; false for the others.
bool full_code(ex_camera_t& e, uint8_t code, plan& p) {
  // Each case below gives up or replaces its code before the request goes out, so a command that
  // arrives during the transfer is left in the slot. True with an empty path ends the cycle
  // without a request.
  const camera_status_t c = cam();
  switch (code) {
    case cmd_save_then_zoom:
      cmd_finish(code, cmd_zoom_restore);
      p = {"save_config", kind::save};
      return true;
    case cmd_zoom_restore:
      common::SleepMs(zoom_restore_wait_ms);
      cmd_finish(code);
      p = {"set_zoom?chn=" + std::to_string(c.zoom_chn) + "&zoom=" + fmt("%.1f", e.after_save_zoom_set_value)};
      return true;
    case cmd_save_config:
      cmd_finish(code);
      p = {"save_config", kind::save};
      return true;
    case cmd_photo:
      cmd_finish(code);
      p = {"takephoto?chn=" + std::to_string(c.photo_chn) + "&save=true&try=2", kind::photo};
      return true;
    case cmd_record_toggle:
      cmd_finish(code);
      // The path is built from the state before the flip. record_state changes without waiting for
      // visiond; the next is_recording answer corrects it.
      p = {record_path(!e.record_state)};
      e.record_state = !e.record_state;
      return true;
    case cmd_record_start:
    case cmd_record_stop: {
      const bool start = code == cmd_record_start;
      cmd_finish(code);
      if (e.record_state != start) {
        p = {record_path(start)};
        e.record_state = start;
      }
      return true;
    }
    case cmd_track_start: {
      // Read before cmd_finish: once the slot is free, a new command may bring other values.
      const track_control_t t = track_control.Get();
      char buf[160];
      snprintf(buf, sizeof buf, "start_tracking?chn=%d&x=%.2f&y=%.2f&w=%d&h=%d", c.track_chn, double(t.req_cx),
               double(t.req_cy), t.req_w, t.req_h);
      cmd_finish(code);
      p = {buf};
      return true;
    }
    case cmd_track_stop:
      cmd_finish(code);
      p = {"stop_tracking?chn=" + std::to_string(c.track_chn)};
      return true;
    case cmd_pip_next:
      cmd_finish(code);
      p = {"set_pip_mode?chn=" + std::to_string(c.pip_chn) + "&pip_mode=" + std::to_string(e.cycle_pip_type)};
      return true;
    case cmd_pip_select: {
      const uint8_t select = payload_control.Read([](const payload_control_t& pc) { return pc.pip_select; });
      cmd_finish(code);
      if (c.pip_enabled)
        p = {"set_pip_mode?chn=" + std::to_string(c.pip_chn) +
             "&pip_mode=" + std::to_string(pip_mode_of_select(select))};
      else
        common::SleepMs(idle_wait_ms);
      return true;
    }
    case cmd_osd:
      // Starts a chain over three cycles: set_info_osd here, save_config under cmd_save_then_zoom,
      // then set_zoom under cmd_zoom_restore with the zoom kept on the next line.
      cmd_finish(code, cmd_save_then_zoom);
      e.after_save_zoom_set_value = c.digital_zoom;
      p = {"set_info_osd?chn=" + std::to_string(c.osd_chn) + "&enable=" + (c.osd_wanted ? "true" : "false")};
      return true;
    default:
      return false;
  }
}

// A code that no branch serves, such as one for the lens thread, does not hold up the loop:
// stepping, encoder changes and the idle poll still get their turn. The reduced executor treats
// the codes of full_code the same way, and skips encoder changes.
plan choose(ex_camera_t& e) {
  const uint8_t code = cmd_peek();
  switch (code) {
    case cmd_zoom:
      return continuous_zoom(e);
    case cmd_zoom_to: {
      const float target = payload_control.Read([](const payload_control_t& p) { return p.zoom_target; });
      cmd_finish(code);
      return {zoom_prefix() + fmt("%.1f", std::clamp(target, 1.0f, e.max_value))};
    }
    case cmd_night_to_visiond: {
      const int8_t night = payload_control.Read([](const payload_control_t& p) { return p.night; });
      camera_status.Update([&](camera_status_t& c) { c.night_sent = static_cast<uint8_t>(night); });
      cmd_finish(code);
      return {"set_night_mode?chn=0&night=" + std::to_string(night)};
    }
    default:
      break;
  }
  plan p;
  if (!e.reduced && full_code(e, code, p)) return p;
  const uint8_t zoom_mode = af_ae_control.Read([](const af_ae_control_t& a) { return a.zoom_mode; });
  if (zoom_mode == zoom_digital || zoom_mode == zoom_digital_then_optical) return digital_stepping(e);
  if (!e.reduced && encoder_change(code, p)) return p;
  return idle_poll(e);
}

const cJSON* key(const cJSON* item, const char* name) {
  return item ? cJSON_GetObjectItemCaseSensitive(item, name) : nullptr;
}

// An integer value in [lo, hi], or false.
bool int_in(const cJSON* v, double lo, double hi, long& out) {
  // The range is checked on the double, since casting one that does not fit a long is undefined. A
  // fraction is cut off: 1024.7 becomes 1024.
  if (!cJSON_IsNumber(v) || !std::isfinite(v->valuedouble) || v->valuedouble < lo || v->valuedouble > hi) return false;
  out = long(v->valuedouble);
  return true;
}

// Takes the reported zoom as the base for both ways of zooming and decides which zoom may move. A
// missing or unusable value leaves the last state as it was.
void read_zoom_item(ex_camera_t& e, const cJSON* item) {
  const cJSON* z = key(item, "DigitalZoom");
  if (!cJSON_IsNumber(z) || !std::isfinite(z->valuedouble) || z->valuedouble < 0 || z->valuedouble > 1000) {
    printf(item ? "zoom json err\n" : "get config json err\n");
    return;
  }
  const float zoom = float(z->valuedouble);
  const bool lens = af_ae_control.Read([](const af_ae_control_t& a) { return (a.lens_flags & lens_present_bit) != 0; });
  const int8_t dir = payload_control.Read([](const payload_control_t& p) { return p.zoom_dir; });
  camera_status.Update([&](camera_status_t& c) {
    c.digital_zoom = zoom;
    if (!lens) c.total_zoom = c.fov_zoom = zoom;
    // Zooming out, digital goes first: at 3.0 only digital is free, and optical joins once zoom is
    // down to 1. Zooming in, optical is free and digital joins at the tele end. With no direction
    // both are held.
    if (dir < 0) {
      c.digital_zoom_free = 1;
      c.optical_zoom_free = zoom <= 1;
    } else if (dir == 0) {
      c.digital_zoom_free = c.optical_zoom_free = 0;
    } else {
      c.optical_zoom_free = 1;
      c.digital_zoom_free = c.at_tele_end;
    }
  });
  e.start_zoom_state = zoom;
  // The full executor's step grows with the zoom, 0.2 at 3.0 and 0.4 at 6.0, and is 0.1 again
  // above 8.
  if (e.reduced)
    e.zoom_step = reduced_zoom_step;
  else
    e.zoom_step = zoom <= 2 ? 0.1f : zoom <= 4 ? 0.2f : zoom <= 8 ? 0.4f : 0.1f;
}

// Brings the channels into line one at a time. An inv_set of 1 wants the picture upside down when
// the gimbal is mounted inverted, 0 wants the opposite, and 2 marks a settled channel. If channel
// 0 wants true and reports false, a request is noted for idle_poll; a later configuration showing
// true settles it and the loop moves on to channel 1.
void read_upside_down(ex_camera_t& e, const cJSON* items) {
  const uint8_t mount = gimbal_status.Read([](const gimbal_status_t& g) { return g.mount; });
  std::array<uint8_t, channels_with_inv> inv_set{};
  camera_status.Read(
      [&](const camera_status_t& c) { std::copy(c.inv_set, c.inv_set + channels_with_inv, inv_set.begin()); });
  if (!mount_answered(mount)) return;  // the gimbal has not said how it is mounted
  const bool inverted = mount_inverted(mount);
  for (int i = 0; i < channels_with_inv; ++i) {
    if (inv_set[i] == 2) continue;
    const cJSON* item = cJSON_GetArrayItem(items, i);
    // Fewer items than channels: nothing more can be compared, so a noted request is dropped.
    if (!item) {
      e.need_inv_init = 0;
      return;
    }
    const bool wanted = inverted ? inv_set[i] != 0 : inv_set[i] == 0;
    const bool now = cJSON_IsTrue(key(item, "UpsideDown"));
    printf("inv:%d,%d,%d,%d||%d,%d\n", i, inv_set[i], int(wanted), int(now), mount & mount_answered_mask,
           mount >> mount_inverted_shift);
    if (now == wanted) {
      camera_status.Update([&](camera_status_t& c) { c.inv_set[i] = 2; });
      continue;
    }
    e.need_inv_init = 1;
    e.need_inv_chn = static_cast<uint8_t>(i);
    e.need_inv_state = wanted;
    return;
  }
}

uint8_t codec_of(const cJSON* v) {
  if (!cJSON_IsString(v)) return 0;
  if (strcmp(v->valuestring, "h264") == 0) return encoder_codec_h264;
  if (strcmp(v->valuestring, "h265") == 0) return encoder_codec_h265;
  return 0;
}

// Goes by width alone and returns the table position counted from 1, leaving 0 for a width not in
// encoder_resolutions.
uint8_t resolution_of(const cJSON* v) {
  long w = 0;
  if (!int_in(v, 0, 100000, w)) return 0;
  for (size_t i = 0; i < encoder_resolutions.size(); ++i)
    if (w == encoder_resolutions[i].width) return static_cast<uint8_t>(i + 1);
  return 0;
}

// An unusable bitrate keeps the last one, while an unknown codec or width becomes 0. The bound of
// 65535 is what the uint16_t field holds.
void read_encoder(const cJSON* item, common::Guarded<encoder_status_t>& into) {
  into.Update([&](encoder_status_t& s) {
    long bitrate = 0;
    if (int_in(key(item, "Bitrate"), 0, 65535, bitrate)) s.bitrate = static_cast<uint16_t>(bitrate);
    s.codec = codec_of(key(item, "Type"));
    s.resolution = resolution_of(key(item, "Width"));
  });
}

void read_full_items(ex_camera_t& e, const cJSON* root) {
  const camera_status_t c = cam();
  const cJSON* first = cJSON_GetArrayItem(root, 0);
  if (c.isp_switch) {
    const cJSON* isp = key(first, "IspParams");
    if (cJSON_IsString(isp)) {
      const uint8_t profile = strstr(isp->valuestring, "default") ? 1 : strstr(isp->valuestring, "exposed") ? 2 : 0;
      camera_status.Update([&](camera_status_t& s) { s.isp_profile = profile; });
    }
  }
  read_encoder(first, dvr_config_status);
  const bool tracking = cJSON_IsTrue(key(key(first, "Track"), "Enable"));
  detect_status.Update([&](detect_status_t& d) { d.visiond_tracking = tracking; });
  if (const cJSON* second = cJSON_GetArrayItem(root, 1)) read_encoder(second, rtsp_config_status);

  read_zoom_item(e, cJSON_GetArrayItem(root, c.zoom_chn));

  const cJSON* osd_item = cJSON_GetArrayItem(root, c.osd_chn);
  const cJSON* osd = key(osd_item, "InfoOsd");
  if (!osd_item) {
    printf("osd json err 1\n");
  } else if (!osd) {
    printf("osd json err 2\n");
  } else {
    const bool on = cJSON_IsTrue(osd) || (cJSON_IsNumber(osd) && osd->valuedouble == 1);
    camera_status.Update([&](camera_status_t& s) {
      s.osd_known = 1;
      s.osd_on = on;
    });
  }

  if (c.pip_enabled) {
    long mode = 0;
    if (!int_in(key(cJSON_GetArrayItem(root, c.pip_chn), "PipMode"), 0, 255, mode)) {
      printf("pip mode json err\n");
    } else {
      static constexpr uint8_t type_of[] = {1, 4, 3, 2};
      // Steps visiond's modes 0, 3, 2, 1 and back to 0, which type_of turns into 1, 2, 3, 4.
      static constexpr uint8_t next_of[] = {3, 0, 1, 2};
      const bool known = mode <= 3;
      camera_status.Update([&](camera_status_t& s) {
        s.pip_type = known ? type_of[mode] : 2;
        s.pip_mode = static_cast<uint8_t>(mode);
      });
      e.cycle_pip_type = known ? next_of[mode] : 0;
    }
  }
}

}  // namespace

// Returns whether the text was JSON at all: an object or an empty array returns true and changes
// nothing. The parsed tree is freed here, so the readers must copy what they keep and hold no
// pointer into it.
bool ex_camera_read_config(ex_camera_t& e, const std::string& reply) {
  cJSON* root = cJSON_ParseWithLength(reply.data(), reply.size());
  if (!root) {
    printf("recv get_config json fail\n");
    return false;
  }
  if (cJSON_IsArray(root) && cJSON_GetArraySize(root) > 0) {
    if (e.reduced)
      read_zoom_item(e, cJSON_GetArrayItem(root, cam().zoom_chn));
    else
      read_full_items(e, root);
    read_upside_down(e, root);
  }
  cJSON_Delete(root);
  return true;
}

void ex_camera_read_recording(ex_camera_t& e, const camera_reply_t& reply) {
  // 64 bits whatever long is: the device's long has 32, too few for the whole unsigned range.
  int64_t seconds = 0;
  // A failed, cut-off or empty answer leaves seconds at 0 and so counts as not recording.
  if (reply.ok && !reply.body.empty()) {
    const std::string& b = reply.body;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success.
    errno = 0;
    const long long v = strtoll(b.c_str(), &end, 10);
    // strtoll alone would accept leading blanks and a sign. A body of 12 and a line end yields 12;
    // -5 and 12x yield 0.
    const bool digits = b[0] >= '0' && b[0] <= '9';
    while (end && (*end == '\r' || *end == '\n' || *end == ' ')) ++end;
    if (digits && errno == 0 && end && *end == '\0' && v > 0 && v <= int64_t{UINT32_MAX}) seconds = v;
  }
  const bool on = seconds > 0;
  camera_status.Update([&](camera_status_t& c) {
    c.recording = on;
    c.record_seconds = static_cast<uint32_t>(seconds);
  });
  system_status.Update(
      [&](system_status_t& s) { s.flags = on ? (s.flags | flag_recording) : (s.flags & ~flag_recording); });
  e.record_state = on;
}

// Prepares e for ex_camera_step; false means there is no handle and e must not be stepped. After
// this e has to stay where it is, because libcurl holds the address of e.reply.
bool ex_camera_start(ex_camera_t& e, bool reduced) {
  e = ex_camera_t{};
  e.reduced = reduced;
  e.zoom_step = reduced ? reduced_zoom_step : first_zoom_step;
  e.curl.reset(curl_easy_init());
  if (!e.curl) return false;
  CURL* c = e.curl.get();
  curl_close_on_exec(c);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &e.reply);
  // Keeps libcurl from using signals for its timeouts, which does not go well with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, camera_connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  e.max_digital_seen = cam().max_digital;
  e.max_value = max_value_of(e.max_digital_seen);
  return true;
}

std::string ex_camera_step(ex_camera_t& e) {
  const int32_t md = cam().max_digital;
  if (md != e.max_digital_seen) {
    e.max_digital_seen = md;
    e.max_value = max_value_of(md);
  }
  const plan p = choose(e);
  if (p.path.empty()) return {};
  perform(e, p);
  if (p.what == kind::config) {
    // A failed configuration keeps the old state, whereas a failed recording answer is passed on
    // below and counts as not recording.
    if (e.reply.ok) ex_camera_read_config(e, e.reply.body);
    if (!e.reduced) common::SleepMs(p.stepping ? after_config_stepping_ms : after_request_ms);
  } else if (p.what == kind::recording) {
    ex_camera_read_recording(e, e.reply);
  }
  if (e.reduced) common::SleepMs(p.stepping ? after_request_stepping_ms : after_request_ms);
  return e.last_request;
}

namespace {

// A thread of the full executor; a failure to create it is printed and the executor goes on.
void start_executor_thread(const char* name, void (*fun)()) {
  if (int rc = start_detached(name, fun)) printf("%s create failed code %d\n", name, rc);
}

// The threads af_ae_init starts: the lens thread and the AF and AE report streams.
struct lens_thread {
  const char* name;  // as "%s create failed code %d" reports it; the thread is "<name>_fun"
  void (*fun)();
};
const lens_thread lens_threads[] = {
    {"lens_ctrl", lens::lens_ctrl_fun},
    {"af_ctrl", af_ctrl_fun},
    {"ae_ctrl", ae_ctrl_fun},
};

std::atomic<bool> lens_threads_started{false};

}  // namespace

// May be called again: the flags and lens_start_byte are set anew each time, while the threads are
// started once. The state is set first, so new threads find it in place.
void af_ae_init() {
  af_ae_control.Update([](af_ae_control_t& a) { a.lens_flags |= auto_focus_bit | lens::lens_zoom_moved_bit; });
  payload_control.Update([](payload_control_t& p) { p.lens_start_byte = 0; });
  if (lens_threads_started.exchange(true)) return;
  for (const lens_thread& t : lens_threads) {
    char thread_name[32];
    snprintf(thread_name, sizeof thread_name, "%s_fun", t.name);
    if (int rc = start_detached(thread_name, t.fun)) printf("%s create failed code %d\n", t.name, rc);
  }
}

// Loops without end, so e stays put on this stack for libcurl. Without a handle it returns at once
// and starts none of the helper threads.
void curl_camera_fun() {
  ex_camera_t e;
  if (!ex_camera_start(e, false)) return;
  printf("curl camera %p init succeed \n", static_cast<void*>(e.curl.get()));
  start_executor_thread("osd_ctrl_fun", osd_ctrl_fun);
  start_executor_thread("detec_ctrl_fun", detec_ctrl_fun);
  if (cam().isp_switch) start_executor_thread("ISP_ctrl_fun", ISP_ctrl_fun);
  if (track_control.Read([](const track_control_t& t) { return track_local(t) != 0; }))
    start_executor_thread("track_ctrl_fun", track_ctrl_fun);
  if (lens_present()) {
    af_ae_init();
    start_executor_thread("lens_show_fun", lens_show_fun);
  }
  for (;;) ex_camera_step(e);
}

// The reduced executor: of the helper threads it starts just those of af_ae_init, and only with a
// lens.
void curl_ex_track_camera_fun() {
  ex_camera_t e;
  if (!ex_camera_start(e, true)) return;
  printf("curl camera %p init succeed \n", static_cast<void*>(e.curl.get()));
  if (lens_present()) af_ae_init();
  for (;;) ex_camera_step(e);
}

}  // namespace mountd::camera
