/*
 * Runs the request cycle against visiond's HTTP API. Each ex_camera_step refreshes the zoom cap,
 * lets choose() turn the command slot, the stepping mode or the idle counter into a plan, sends it
 * with perform() and then waits. A plan marked as a configuration read also feeds the reply back
 * into camera_status and the executor's own zoom and upside-down fields, which later plans build
 * on. ex_camera_start must succeed before the first step, since it creates the handle and points
 * it at the reply buffer.
 */
#include "mountd/ex_camera.h"

#include <cjson/cJSON.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "common/settings.h"
#include "mountd/lens.h"
#include "mountd/payload.h"

namespace {

constexpr int channels_with_inv = 4;
// Even, so the odd/even alternation in continuous_zoom survives the wrap: 159 reads the
// configuration, 0 zooms, 1 reads again.
constexpr uint32_t send_flag_wrap = 160;
// A multiple of idle_period, so the idle slots stay evenly spaced across the wrap.
constexpr uint32_t idle_wrap = 400;
constexpr uint32_t idle_period = 40;
constexpr uint32_t idle_config_at = 10;
constexpr uint32_t idle_inv_at = 35;
constexpr uint32_t stepping_zoom_every = 20;
constexpr float user_step_value = 0.01f;
constexpr float reduced_zoom_step = 0.25f;
constexpr float zoom_reached = 0.005f;
constexpr int after_request_ms = 100;
constexpr int after_request_stepping_ms = 5;
constexpr int idle_wait_ms = 5;
constexpr int stepping_wait_ms = 2;
constexpr int at_limit_wait_ms = 30;

void sleep_ms(int ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep stores the time left in `pause`, so a signal does not shorten the wait.
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Each call replaces the reply, so a reply delivered in several pieces leaves only its last one.
// Returning less than size * count, as happens above camera_reply_max, makes libcurl abort the
// transfer.
size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<std::string*>(user);
  const size_t n = std::min(size * count, camera_reply_max);
  reply->assign(data, n);
  return n;
}

// Returning the full size tells libcurl the header line was taken; any other value fails the
// transfer.
size_t header_callback(char*, size_t size, size_t count, void*) { return size * count; }

// The request path after "localhost/", sent to where visiond is.
std::string address(const std::string& path) { return common::GetSettings().visiondUrl + path; }

void perform(ex_camera_t& e, const std::string& path) {
  e.last_request = address(path);
  // Cleared first, so that after a failed transfer the previous reply is not read as a new one.
  e.reply.clear();
  curl_easy_setopt(e.curl.get(), CURLOPT_URL, e.last_request.c_str());
  curl_easy_perform(e.curl.get());  // failures are not reported: the next cycle goes on
}

std::string fmt(const char* f, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Caps below 1 count as not set: 0 gives 8.0, 30 gives 30.0. The result is at least 1, which the
// std::clamp calls with a lower bound of 1 rely on.
float max_value_of(int32_t max_digital) { return max_digital < 1 ? 8.0f : float(max_digital); }

// What the cycle asks of visiond; path empty for no request.
struct plan {
  std::string path;
  bool config = false;
  bool stepping = false;
};

std::string zoom_prefix() {
  const uint8_t chn = camera_status.Read([](const camera_status_t& c) { return c.zoom_chn; });
  return "set_zoom?chn=" + std::to_string(chn) + "&zoom=";
}

// One cycle of a held zoom: odd counts read the configuration, even counts send a step. The slot
// code is not finished here, so the zoom repeats until the code changes elsewhere.
plan continuous_zoom(ex_camera_t& e) {
  const auto pc = payload_control.Update([](payload_control_t& p) {
    // The values before the countdown are used, so a count of 1 still resets the step in this
    // cycle.
    const payload_control_t before = p;
    if (p.zoom_step_reset > 0) --p.zoom_step_reset;
    return before;
  });
  if (pc.zoom_step_reset > 0) {
    e.zoom_step = reduced_zoom_step;
    // The increment below then gives 1, so a reset cycle is a configuration read.
    e.send_flag = 0;
  }
  e.send_flag = (e.send_flag + 1) % send_flag_wrap;
  if (e.send_flag % 2 == 1) {
    printf("get camera config!\n");
    return {"get_config?chn=-1", true, false};
  }
  const bool free = camera_status.Read([](const camera_status_t& c) { return c.digital_zoom_free == 1; });
  // digital_zoom_free comes from read_zoom_item, so a step depends on an earlier configuration
  // read. At either end, or while digital zoom is not free, the cycle only waits 30 ms.
  if ((e.start_zoom_state <= 1 && pc.zoom_dir < 0) || (e.start_zoom_state >= e.max_value && pc.zoom_dir > 0) || !free) {
    sleep_ms(at_limit_wait_ms);
    return {};
  }
  // From 2.0 with direction 1 the state becomes 2.25, sent with one decimal as 2.2; the state
  // keeps the unrounded value.
  e.start_zoom_state = std::clamp(e.start_zoom_state + float(pc.zoom_dir) * e.zoom_step, 1.0f, e.max_value);
  return {zoom_prefix() + fmt("%.1f", e.start_zoom_state)};
}

// Moves the zoom by 0.01 a cycle and sends it only on every twentieth, so visiond is not asked for
// each small step.
plan digital_stepping(ex_camera_t& e) {
  const auto a = af_ae_control.Update([&](af_ae_control_t& s) {
    if (std::fabs(s.digital_target - e.start_zoom_state) < zoom_reached) {
      // Mode 4 goes on to mode 1 and mode 3 ends in 0. Setting the count to 19 makes the increment
      // below reach 20, so the final value is sent in this same cycle.
      s.zoom_mode = s.zoom_mode == 4 ? 1 : 0;
      e.forbid_lag_count = stepping_zoom_every - 1;
    }
    return s;
  });
  ++e.forbid_lag_count;
  if (e.forbid_lag_count % stepping_zoom_every != 0) {
    e.start_zoom_state = std::clamp(e.start_zoom_state + float(a.digital_dir) * user_step_value, 1.0f, e.max_value);
    sleep_ms(stepping_wait_ms);
    return {"", false, true};
  }
  return {zoom_prefix() + fmt("%.2f", e.start_zoom_state), false, true};
}

// Counts idle cycles and acts on two of every 40: the configuration is read at 10, 50, 90 and so
// on, and pending settings are sent at 35, 75, 115. The other cycles sleep 5 ms.
plan idle_poll(ex_camera_t& e) {
  e.normal_send_count = (e.normal_send_count + 1) % idle_wrap;
  // The next continuous zoom therefore starts with a configuration read, which gives it the
  // current zoom and the free flags.
  e.send_flag = 0;
  const uint32_t at = e.normal_send_count % idle_period;
  if (at == idle_config_at) return {"get_config?chn=-1", true, false};
  if (at == idle_inv_at) {
    // One setting per slot, the upside-down request first. The flag is cleared on sending; a later
    // configuration read sets it again if the channel still differs.
    if (e.need_inv_init) {
      e.need_inv_init = 0;
      return {"set_upsidedown?chn=" + std::to_string(e.need_inv_chn) +
              "&upsidedown=" + (e.need_inv_state ? "true" : "false")};
    }
    if (e.need_night_init > 0) {
      --e.need_night_init;
      return {"set_night_mode?chn=0&night=false"};
    }
  }
  sleep_ms(idle_wait_ms);
  return {};
}

// Slot codes come before digital stepping, and stepping before the idle poll. Codes without a case
// stay in the slot unfinished.
plan choose(ex_camera_t& e) {
  const uint8_t code = cmd_peek();
  switch (code) {
    case cmd_zoom:
      return continuous_zoom(e);
    case cmd_zoom_to: {
      const float target = payload_control.Read([](const payload_control_t& p) { return p.zoom_target; });
      // The target is already copied, so a command posted after this cannot change the request.
      cmd_finish(code);
      return {zoom_prefix() + fmt("%.1f", std::clamp(target, 1.0f, e.max_value))};
    }
    case cmd_night_to_visiond: {
      // An int8_t goes through std::to_string as a number, so 1 is sent as "1" and not as a
      // character.
      const int8_t night = payload_control.Read([](const payload_control_t& p) { return p.night; });
      camera_status.Update([&](camera_status_t& c) { c.night_sent = static_cast<uint8_t>(night); });
      cmd_finish(code);
      return {"set_night_mode?chn=0&night=" + std::to_string(night)};
    }
    default:
      break;
  }
  const uint8_t zoom_mode = af_ae_control.Read([](const af_ae_control_t& a) { return a.zoom_mode; });
  if (zoom_mode == 3 || zoom_mode == 4) return digital_stepping(e);
  return idle_poll(e);
}

// A missing record or a DigitalZoom that is not a number leaves the zoom state as it was.
void read_zoom_item(ex_camera_t& e, const cJSON* item) {
  const cJSON* z = item ? cJSON_GetObjectItemCaseSensitive(item, "DigitalZoom") : nullptr;
  if (!cJSON_IsNumber(z)) {
    printf(item ? "zoom json err\n" : "get config json err\n");
    return;
  }
  const float zoom = float(z->valuedouble);
  const bool lens = af_ae_control.Read([](const af_ae_control_t& a) { return (a.lens_flags & lens_present_bit) != 0; });
  const int8_t dir = payload_control.Read([](const payload_control_t& p) { return p.zoom_dir; });
  camera_status.Update([&](camera_status_t& c) {
    c.digital_zoom = zoom;
    if (!lens) c.total_zoom = c.fov_zoom = zoom;
    // Zooming out uses up the digital zoom first: optical is free only once digital is back at 1.
    // Zooming in is the reverse: digital is free only at the tele end. With no direction neither
    // is free.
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
  // Later steps start from the value visiond reports, not from the one last sent.
  e.start_zoom_state = zoom;
  e.zoom_step = reduced_zoom_step;
}

// Finds the first of the four channels whose UpsideDown differs from what the mount needs and
// leaves one request for idle_poll. An inv_set of 2 marks a channel as settled.
void read_upside_down(ex_camera_t& e, const cJSON* items) {
  const auto [mount, inv_set] = [] {
    uint8_t m = gimbal_status.Read([](const gimbal_status_t& g) { return g.mount; });
    std::array<uint8_t, channels_with_inv> s{};
    camera_status.Read(
        [&](const camera_status_t& c) { std::copy(c.inv_set, c.inv_set + channels_with_inv, s.begin()); });
    return std::pair(m, s);
  }();
  if ((mount & 0x0F) == 0) return;  // the gimbal has not said how it is mounted
  const bool inverted = (mount >> 4) != 0;
  for (int i = 0; i < channels_with_inv; ++i) {
    if (inv_set[i] == 2) continue;
    const cJSON* item = cJSON_GetArrayItem(items, i);
    // With fewer records than channels the check ends here, and a request still pending is
    // dropped.
    if (!item) {
      e.need_inv_init = 0;
      return;
    }
    // An inverted mount turns channels with a nonzero inv_set, an upright one those with 0. Mount
    // 0x11 with inv_set 1 wants true; 0x01 with inv_set 1 wants false.
    const bool wanted = inverted ? inv_set[i] != 0 : inv_set[i] == 0;
    const bool now = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "UpsideDown"));
    printf("inv:%d,%d,%d,%d||%d,%d\n", i, inv_set[i], int(wanted), int(now), mount & 0x0F, mount >> 4);
    if (now == wanted) {
      camera_status.Update([&](camera_status_t& c) { c.inv_set[i] = 2; });
      continue;
    }
    // The channel is not settled yet: only a later configuration read that shows the wanted state
    // sets inv_set to 2.
    e.need_inv_init = 1;
    e.need_inv_chn = static_cast<uint8_t>(i);
    e.need_inv_state = wanted;
    return;
  }
}

}  // namespace

// True means only that the text parsed. An empty array or a value that is not an array changes
// nothing and still returns true.
bool ex_camera_read_config(ex_camera_t& e, const std::string& reply) {
  cJSON* root = cJSON_Parse(reply.c_str());
  if (!root) {
    printf("recv get_config json fail\n");
    return false;
  }
  if (cJSON_IsArray(root) && cJSON_GetArraySize(root) > 0) {
    const uint8_t chn = camera_status.Read([](const camera_status_t& c) { return c.zoom_chn; });
    read_zoom_item(e, cJSON_GetArrayItem(root, chn));
    read_upside_down(e, root);
  }
  cJSON_Delete(root);
  return true;
}

bool ex_camera_start(ex_camera_t& e) {
  // Drops all earlier state and frees an earlier handle, so a restart begins with fresh counters.
  e = ex_camera_t{};
  e.curl.reset(curl_easy_init());
  if (!e.curl) return false;
  CURL* c = e.curl.get();
  curl_easy_setopt(c, CURLOPT_HEADER, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_callback);
  // libcurl keeps this address, so `e` must stay where it is while the handle is in use.
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &e.reply);
  // Keeps libcurl from using signals for its timeouts, as a program with several threads needs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  e.max_digital_seen = camera_status.Read([](const camera_status_t& s) { return s.max_digital; });
  e.max_value = max_value_of(e.max_digital_seen);
  return true;
}

std::string ex_camera_step(ex_camera_t& e) {
  const int32_t md = camera_status.Read([](const camera_status_t& s) { return s.max_digital; });
  if (md != e.max_digital_seen) {
    e.max_digital_seen = md;
    e.max_value = max_value_of(md);
  }
  const plan p = choose(e);
  // The branches that make no request have already done their own wait.
  if (p.path.empty()) return {};
  perform(e, p.path);
  if (p.config) {
    // With CURLOPT_HEADER the piece starts with the head; the JSON follows the blank line.
    const size_t body = e.reply.find("\r\n\r\n");
    ex_camera_read_config(e, body == std::string::npos ? e.reply : e.reply.substr(body + 4));
  }
  sleep_ms(p.stepping ? after_request_stepping_ms : after_request_ms);
  return e.last_request;
}

void curl_ex_track_camera_fun() {
  ex_camera_t e;
  if (!ex_camera_start(e)) return;
  printf("curl camera %p init succeed \n", static_cast<void*>(e.curl.get()));
  if (af_ae_control.Read([](const af_ae_control_t& a) { return (a.lens_flags & lens_present_bit) != 0; })) af_ae_init();
  for (;;) ex_camera_step(e);
}
