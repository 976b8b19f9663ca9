/*
 * Turns inbound frames into device actions and, where one is due, a sealed answer in the caller's
 * buffer. wf_handle_frame picks the path by message type: queries read state, settings writes may
 * change the network and the sbus map, and commands pass a repeat filter before a table of
 * handlers runs them. The handlers mostly leave requests in shared status blocks such as
 * payload_control for other code to act on. Angle words are remembered in g_words under a mutex,
 * so that a repeated word is not written twice. A network change or reset closes the LAN sockets,
 * runs its commands, syncs the disks and ends in wf_restart_hook.
 */
#include "mountd/wf/service.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/device_file.h"
#include "common/log.h"
#include "common/proc.h"
#include "common/settings.h"
#include "common/sleep.h"
#include "mountd/core/addresses.h"
#include "mountd/core/housekeeping.h"
#include "mountd/core/kvo_config.h"
#include "mountd/core/payload.h"
#include "mountd/core/restart.h"
#include "mountd/gimbal/link.h"
#include "mountd/lens/zoom_plan.h"
#include "mountd/user/carriers.h"
#include "mountd/wf/sockets.h"
#include "mountd/wf/status.h"

namespace mountd::wf {

using namespace core;

// The last step of both a network change and reset_net_param. Being a pointer, it can be replaced;
// if the hook returns, its caller carries on and reports success.
void (*wf_restart_hook)() = mountd_restart;
// Pause in milliseconds after a network command, and before the disk sync in the settings and
// reset paths. It is a variable, so it can be changed at run time.
int wf_net_step_wait_ms = wf_net_step_ms;

namespace {

// Either bit is enough for do_gimbal_mode to accept a switch to geo mode.
constexpr uint8_t gaze_target_bits = gaze_permit_a | gaze_above_home;
constexpr uint8_t gaze_wf_capture = gaze_capture;
constexpr float box_unit = 0.01f;  // single precision, as the ground's box percentages are scaled
constexpr double step_divisor = 1.5;
constexpr mode_t ip_info_mode = 0755;
constexpr const common::NetConfig default_net{{192, 168, 144, 108}, 24, {192, 168, 144, 1}};

std::mutex g_words_mutex;
// The last words taken in the rate modes, in the order roll, pitch, yaw. wf_no_word marks an empty
// place, so after a reset the next word is taken even if it equals the one before.
std::array<int16_t, 3> g_words = {wf_no_word, wf_no_word, wf_no_word};

// A payload no shorter than its layout: fields beyond the frame's length read as zero.
// The payload length of a message of the codec's table.
constexpr size_t layout_of(::wf::msg_type type) {
  for (const ::wf::msg_info& m : ::wf::msg_table)
    if (m.type == type) return m.size;
  // A type that is not in the table gives 0, with which padded leaves the payload at its own
  // length.
  return 0;
}

std::vector<uint8_t> padded(std::span<const uint8_t> payload, size_t layout) {
  std::vector<uint8_t> p(payload.begin(), payload.end());
  // Only short payloads grow; a longer one keeps its tail. Decoders can then read up to the
  // layout's end without a length test of their own.
  if (p.size() < layout) p.resize(layout, 0);
  return p;
}

template <class M>
size_t seal(::wf::cipher& enc, std::span<uint8_t> out, uint16_t sequence, const M& m) {
  return ::wf::seal_message(enc, out, sequence, m);
}

size_t answer_query(wf_carrier carrier, uint16_t selector, uint16_t sequence, ::wf::cipher& enc,
                    std::span<uint8_t> out) {
  using ::wf::query_selector;
  // The carriers differ on unknown selectors: udp answers them with the aircraft status, the other
  // path returns 0, which means no answer.
  if (carrier == wf_carrier::udp) {
    if (selector == uint16_t(query_selector::settings)) return seal(enc, out, sequence, wf_settings(false));
    if (selector == uint16_t(query_selector::stream_address)) return seal(enc, out, sequence, wf_stream_address());
    return seal(enc, out, sequence, wf_aircraft_status());
  }
  switch (static_cast<query_selector>(selector)) {
    case query_selector::device_info:
      return seal(enc, out, sequence, wf_device_info());
    case query_selector::gimbal_status:
      return seal(enc, out, sequence, wf_gimbal_status(false));
    case query_selector::aircraft_status:
      return seal(enc, out, sequence, wf_aircraft_status());
    case query_selector::system_status:
      return seal(enc, out, sequence, wf_system_status());
    case query_selector::settings:
      return seal(enc, out, sequence, wf_settings(false));
    case query_selector::stream_address:
      return seal(enc, out, sequence, wf_stream_address());
  }
  return 0;
}

// The status blocks hold octets as 32-bit integers; they are narrowed to bytes here so that they
// can be compared with a NetConfig address.
common::NetOctets octets_of(const std::array<int32_t, 4>& o) {
  common::NetOctets a{};
  for (size_t i = 0; i < 4; ++i) a[i] = static_cast<unsigned char>(o[i]);
  return a;
}

int write_ip_info(const common::NetConfig& c) {
  const int err = common::WriteDeviceFile(ip_info_path, wf_ip_info_text(c));
  if (err) printf("Error  opening  file: %s\n", strerror(err));
  return err;
}

void run_net_commands(const std::vector<common::NetCommand>& cmds) {
  for (const common::NetCommand& cmd : cmds) {
    // A failure is logged and the remaining commands still run, so a route that was already gone
    // does not keep the new address from being set.
    if (int err = common::RunNetCommand(cmd)) LOGF("wf: network command %s failed (%d)", cmd[0].c_str(), err);
    common::SleepMs(wf_net_step_wait_ms);
  }
}

void close_lan_sockets() {
  close_wf_control_fd();
  user::close_net_control_fd();
}

// Network part of a settings write. True when the network changed (the process restarts).
bool apply_network(const ::wf::settings_msg& m) {
  const common::NetConfig next = wf_net_config(m);
  const common::NetOctets mask = common::PrefixNetmask(next.prefixBits);
  printf("recv_ip:%d.%d.%d.%d net:%d gw:%d.%d.%d.%d||%d %d %d %d\n", next.address[0], next.address[1], next.address[2],
         next.address[3], next.prefixBits, next.gateway[0], next.gateway[1], next.gateway[2], next.gateway[3], mask[0],
         mask[1], mask[2], mask[3]);
  const auto ip = ip_addr_info.Get();
  const auto gw = gateway_info.Get();
  const common::NetOctets old_addr = octets_of(ip.octet), old_gw = octets_of(gw.octet);
  // Compared with the published values, not with the file. Without this test a settings write that
  // repeats the current address would still restart the process.
  const bool changed = next.address != old_addr || next.gateway != old_gw || next.prefixBits != ip.netmask_bits;
  if (!changed) return false;
  // A bad address would cut the device off the LAN until someone reaches its serial line.
  if (std::string why = common::CheckNetConfig(next); !why.empty()) {
    LOGF("wf: network settings %s/%d via %s refused: %s", common::DottedText(next.address).c_str(), next.prefixBits,
         common::DottedText(next.gateway).c_str(), why.c_str());
    // Refusal counts as no change: settings_write goes on to the sbus map and answers with the
    // settings in force.
    return false;
  }
  const std::string text = wf_ip_info_text(next);
  printf("net config: %s\n", text.c_str());
  const std::string addr = common::DottedText(next.address), mask_text = common::DottedText(mask);
  printf("ip_cmd: %s\n", ("ifconfig eth0 " + addr + " netmask " + mask_text + "\n").c_str());
  printf("gate_way_del_cmd: %s\n", ("route del default gw " + common::DottedText(old_gw) + "\n").c_str());
  printf("gate_way_add_cmd: %s\n", ("route add default gw " + common::DottedText(next.gateway) + "\n").c_str());
  // The sockets are closed before the address changes under them. Nothing here opens them again,
  // so this point may be reached only when a restart follows.
  close_lan_sockets();
  const int err = write_ip_info(next);
  printf("result:%d\nnet config:%s\n", err, text.c_str());
  run_net_commands(common::NetChangeCommands(next, old_gw));
  // The start-up runs ip_info: executable by its owner, writable by nobody else.
  if (err == 0 && chmod(common::DevicePath(ip_info_path).c_str(), ip_info_mode) != 0)
    LOGF("wf: cannot make %s executable: %s", ip_info_path, strerror(errno));
  common::SleepMs(wf_net_step_wait_ms);
  // The start-up takes the network from ip_info, so the file has to reach storage before the hook
  // restarts the process.
  common::SyncFilesystems();
  common::SleepMs(wf_net_settle_ms);
  wf_restart_hook();
  return true;
}

void apply_sbus_map(const ::wf::settings_msg& m) {
  printf("sbus set: ");
  for (int i = 0; i < ::wf::sbus_output_channels; ++i) printf("%d ", m.sbus_map[size_t(i)]);
  printf("\n");
  std::array<uint8_t, 2 * sbus_channels> file{};
  // Comparing, storing and filling the file image happen in one Update, so the bytes written below
  // match the map that was stored. Channel i takes two bytes, the source at 2i and the reverse
  // flag at 2i+1. With sbus_reverse 5 (binary 101), channels 0 and 2 are reversed.
  const bool changed = sbus_status.Update([&](sbus_status_t& s) {
    bool any = false;
    for (int i = 0; i < sbus_channels; ++i) {
      const uint8_t src = m.sbus_map[size_t(i)];
      const uint8_t rev = (m.sbus_reverse >> i) & 1u;
      if (s.ch_map[i] != src || s.ch_reverse[i] != rev) {
        s.ch_map[i] = src;
        s.ch_reverse[i] = rev;
        any = true;
      }
      file[size_t(2 * i)] = s.ch_map[i];
      file[size_t(2 * i + 1)] = s.ch_reverse[i];
    }
    return any;
  });
  // An unchanged map costs no file write, no waiting and no resync, so a ground station may repeat
  // its settings freely.
  if (!changed) return;
  if (common::WriteDeviceFile(sbus_config_path,
                              std::string_view(reinterpret_cast<const char*>(file.data()), file.size())) != 0) {
    printf("Error open sbus  file\n");
    return;
  }
  common::SleepMs(wf_net_step_wait_ms);
  common::SyncFilesystems();
  // Asked for only after the new map has been written and synced; a failed write returns before
  // this.
  sbus_status.Update([](sbus_status_t& s) { s.resync = 5; });
}

size_t settings_write(std::span<const uint8_t> payload, uint16_t sequence, ::wf::cipher& enc, std::span<uint8_t> out,
                      bool& restart) {
  const auto p = padded(payload, layout_of(::wf::msg_type::settings));
  const auto m = ::wf::decode_settings(p);
  if (!m) return 0;
  // The network part goes first and ends the call when it changes something: the sbus map in the
  // same frame is then not applied, and the caller gets the restart flag with no answer.
  if (apply_network(*m)) {
    restart = true;
    return 0;
  }
  apply_sbus_map(*m);
  return seal(enc, out, sequence, wf_settings(false));
}

bool tracking_available() {
  return detect_status.Read([](const detect_status_t& d) { return d.tracking_available != 0; });
}

void zoom_to(int16_t word) {
  // The word is in tenths: 45 asks for a zoom of 4.5.
  const float t = static_cast<float>(word) / 10.0f;
  // The four values come from one Read, so the plan is not built from two different states of the
  // camera.
  const auto cam = camera_status.Read([](const camera_status_t& s) {
    struct z {
      bool optical;
      float max_optical, max_digital, current;
    };
    return z{s.optical != 0, static_cast<float>(s.max_optical), static_cast<float>(s.max_digital), s.total_zoom};
  });
  // Without optical zoom there is nothing to split between lens and picture, so the whole request
  // goes to the digital zoom and no plan is made.
  if (!cam.optical) {
    lens::start_digital_zoom(t);
    printf("wf user set:%d||%d %d %d %.1f\n", 0, 0, static_cast<int>(cam.max_optical), 0, 0.0);
    return;
  }
  // The current zoom as the gimbal status reports it (P42-43, a tenth).
  const float z = static_cast<float>(::wf::zoom_x10(cam.current)) / 10.0f;
  const lens::zoom_plan_t plan = lens::plan_zoom(t, cam.max_optical, cam.max_digital, z);
  lens::start_zoom_plan(t, plan);
  printf("wf user set:%d||%d %d %d %.1f\n", plan.phase, 1, static_cast<int>(cam.max_optical),
         static_cast<int>(plan.optical_target), plan.digital_target);
}

// Command handlers, one per sub-command: P2 is the main argument of most.
using ::wf::sub_command;

// Zoom kinds of sub-command 9 (P2).
constexpr uint8_t zoom_kind_rate = 0;
constexpr uint8_t zoom_kind_to_value = 3;

// Track actions of sub-command 17 (P6).
constexpr uint8_t track_action_free = 0;
constexpr uint8_t track_action_stop = 1;
constexpr uint8_t track_action_box = 2;
constexpr int32_t track_start_delay_cycles = 5;

// P2 bits of sub-command 14.
constexpr uint8_t detect_change_bit = 0x08;
constexpr uint8_t zone_change_bit = 0x20;

// Posts the sub-command's own number as the command code, which is why one handler serves both
// photo and record_toggle.
void do_slot(const ::wf::command_msg& c) { cmd_post(c.sub); }

void do_night(const ::wf::command_msg& c) {
  const uint8_t p2 = c.arg(2);
  system_status.Update([&](system_status_t& s) { s.flags = p2 ? (s.flags | flag_night) : (s.flags & ~flag_night); });
  // The post comes after p.night is stored, inside the same Update, so the request does not go out
  // ahead of its argument. The other handlers that post with an argument keep this order.
  payload_control.Update([&](payload_control_t& p) {
    p.night = static_cast<int8_t>(p2);
    cmd_post(cmd_ir_cut);
  });
}

void do_light(const ::wf::command_msg& c) {
  payload_control.Update([&](payload_control_t& p) {
    // Off is coded as 2, not 0.
    p.light_request = c.arg(2) ? 1 : 2;
    cmd_post(cmd_light);
  });
}

void do_rangefinder(const ::wf::command_msg& c) {
  const uint8_t p2 = c.arg(2);
  printf("laser:%d\n", p2);
  // The request is 1 for on and 2 for off, so P2 = 0 becomes 2. A P2 above 1 is printed and
  // otherwise ignored.
  if (p2 <= 1) dis_status.Update([&](dis_status_t& d) { d.dis_request = p2 == 0 ? 2 : 1; });
}

// Three paths. Tracking mode, when tracking is available, only arms the tracker; the box comes
// later through do_track_box. Geo mode needs a valid carrier position and a gaze target. Other
// modes, and tracking mode while tracking is unavailable, are passed on as given with P3 as the
// axes to centre.
void do_gimbal_mode(const ::wf::command_msg& c) {
  const uint8_t p2 = c.arg(2), p3 = c.arg(3);
  if (p2 == gimbal_mode_tracking && tracking_available()) {
    payload_control.Update([](payload_control_t& p) {
      p.gimbal_cmd = gimbal_request_mode;
      p.gimbal_mode = gimbal_mode_track_armed;
      p.track_armed = 1;
      ++p.cmd_count;
    });
    return;
  }
  if (p2 == gimbal_mode_geo) {
    const bool linked = carrier_status.Read([](const carrier_status_t& s) { return s.pos_valid != 0; });
    const bool target =
        gaze_control.Read([](const gaze_control_t& g) { return (g.gaze_flags & gaze_target_bits) != 0; });
    if (linked && target) {
      // The capture flag and counter are set before geo mode is requested, so the gaze side has
      // its request by the time the gimbal is told to follow it.
      gaze_control.Update([](gaze_control_t& g) {
        g.gaze_flags |= gaze_wf_capture;
        ++g.gaze_counter;
      });
      payload_control.Update([](payload_control_t& p) {
        p.gimbal_cmd = gimbal_request_mode;
        p.gimbal_mode = gimbal_mode_geo;
      });
    }
    // Runs whether or not the conditions held. Without a position or target the gimbal mode stays
    // as it was, but tracking is still disarmed.
    payload_control.Update([](payload_control_t& p) {
      p.track_armed = 0;
      ++p.cmd_count;
    });
    return;
  }
  payload_control.Update([&](payload_control_t& p) {
    p.gimbal_cmd = gimbal_request_mode;
    p.gimbal_mode = p2;
    p.centre_axes = p3;
    p.track_armed = 0;
    ++p.cmd_count;
  });
}

void do_zoom(const ::wf::command_msg& c) {
  const uint8_t kind = c.arg(2);
  if (kind == zoom_kind_rate) {
    const int16_t speed = c.arg_i16(3);
    payload_control.Update([&](payload_control_t& p) {
      // The low byte keeps the sign of a small speed: -3 is 0xFFFD, its low byte 0xFD, which is -3
      // again as int8_t.
      p.zoom_dir = static_cast<int8_t>(speed & 0xFF);
      p.wf_aux1 = 1;  // zoom rate valid
      p.wf_aux2 = 0;  // zoom kind: continuous
      cmd_post(speed == 0 ? cmd_none : cmd_zoom);
    });
    // A rate command puts the zoom mode back to idle; do_osd ignores its requests while the mode
    // is anything else.
    af_ae_control.Update([](af_ae_control_t& a) { a.zoom_mode = zoom_idle; });
  } else if (kind == zoom_kind_to_value) {
    zoom_to(c.arg_i16(3));
  }
}

void do_pip(const ::wf::command_msg& c) {
  if (!camera_status.Read([](const camera_status_t& s) { return s.pip_enabled != 0; })) return;
  const uint8_t p2 = c.arg(2);
  // P2 from 1 to 4 selects a picture layout directly; any other value steps to the next one.
  if (p2 >= 1 && p2 <= 4)
    payload_control.Update([&](payload_control_t& p) {
      p.pip_select = p2;
      cmd_post(cmd_pip_select);
    });
  else
    cmd_post(cmd_pip_next);
}

void do_focus(const ::wf::command_msg& c) {
  payload_control.Update([&](payload_control_t& p) {
    p.focus_dir = static_cast<int8_t>(c.arg(2));
    cmd_post(cmd_focus);
  });
}

void do_detect_and_zone(const ::wf::command_msg& c) {
  const uint8_t p2 = c.arg(2), p6 = c.arg(6);
  if (p2 & detect_change_bit)
    detect_status.Update([&](detect_status_t& d) {
      // A restart is asked for only when the wanted state differs from the current one: with
      // tracking available at 1, P6 = 1 gives 0 and P6 = 0 gives 1.
      d.restart_request = d.tracking_available != p6;
      d.detect_request = p6;
    });
  if (p2 & zone_change_bit) {
    // P8 is a signed byte, so zones west are possible: 0xFB means -5 hours.
    const int hours = static_cast<int8_t>(c.arg(8));
    printf("user_set:%d %d\n", (p2 >> 5) & 1, hours);
    const int64_t before = move_time_zone(hours);
    printf("当前时间: %ld\n", static_cast<long>(before));
  }
}

void do_centre(const ::wf::command_msg&) {
  payload_control.Update([](payload_control_t& p) {
    p.gimbal_cmd = gimbal_request_centre;
    p.centre_axes = centre_all_axes;
  });
}

void do_track_box(const ::wf::command_msg& c) {
  if (!tracking_available()) return;
  const uint8_t action = c.arg(6);
  if (action == track_action_box) {
    const float x1 = c.arg(2), y1 = c.arg(3), x2 = c.arg(4), y2 = c.arg(5);
    // A box given right to left or bottom to top has no size to ask for: refused, as the
    // user protocol refuses it.
    if (x2 < x1 || y2 < y1) {
      LOGF("wf: tracking box %g,%g %g,%g with swapped corners refused", x1, y1, x2, y2);
      return;
    }
    const auto res = camera_status.Read([](const camera_status_t& s) { return std::pair{s.res_x, s.res_y}; });
    // Corners are percentages of the picture, and 0.005 is half of a hundredth, so this gives the
    // centre as a fraction: x1 = 20 and x2 = 60 give 80 * 0.005 = 0.4.
    const float cx = (x1 + x2) * 0.005f, cy = (y1 + y2) * 0.005f;
    // The size is in pixels, scaled by 0.8 and cut to a whole number. box_unit lies slightly below
    // 0.01, which shows after the cut: a box 25 percent wide on 1920 pixels gives 383.99999 and so
    // 383, where a double 0.01 would give 384.
    const auto w = static_cast<uint16_t>(static_cast<double>(res.first) * 0.8 * (x2 - x1) * double{box_unit});
    const auto h = static_cast<uint16_t>(static_cast<double>(res.second) * 0.8 * (y2 - y1) * double{box_unit});
    request_track_start(cx, cy, w, h, track_start_delay_cycles);
  } else if (action == track_action_stop) {
    cmd_post(cmd_track_stop);
  } else if (action == track_action_free) {
    // Free also puts the gimbal back into follow mode; stop, above, leaves the mode alone.
    payload_control.Update([](payload_control_t& p) {
      p.gimbal_mode = gimbal_mode_follow;
      cmd_post(cmd_track_stop);
    });
  }
}

void do_point_angles(const ::wf::command_msg& c) {
  payload_control.Update([&](payload_control_t& p) {
    p.gimbal_cmd = gimbal_request_point;
    p.gimbal_mode = gimbal_mode_point;
    // Clears axes left by an earlier centring request, which shares this field.
    p.centre_axes = 0;
    // The signed angle is stored as its 16-bit pattern: -100 becomes 65436, and a reader has to
    // convert it back to int16_t.
    p.point_x = static_cast<uint16_t>(c.arg_i16(2));
    p.point_y = static_cast<uint16_t>(c.arg_i16(4));
    ++p.cmd_count;
  });
}

void do_osd(const ::wf::command_msg& c) {
  const bool known = camera_status.Read([](const camera_status_t& s) { return s.osd_known != 0; });
  const bool zooming = af_ae_control.Read([](const af_ae_control_t& a) { return a.zoom_mode != zoom_idle; });
  // Dropped, not queued: the sender has to ask again once the OSD state is known and the zoom is
  // idle.
  if (!known || zooming) return;
  camera_status.Update([&](camera_status_t& s) { s.osd_wanted = c.arg(2) != 0; });
  cmd_post(cmd_osd);
}

void do_isp_profile(const ::wf::command_msg& c) {
  const uint8_t p2 = c.arg(2);
  camera_status.Update([&](camera_status_t& s) {
    // Profile 0 means no choice. Asking for the profile already in use makes no request, so a
    // repeat does not switch the camera again.
    if (s.isp_switch && p2 != 0 && p2 != s.isp_profile) {
      s.isp_request = 1;
      s.isp_wanted = p2;
    }
  });
}

void do_fs_sync(const ::wf::command_msg&) {
  common::SyncFilesystems();
  printf("system sync\n");
}

void do_calibrate(const ::wf::command_msg&) {
  payload_control.Update([](payload_control_t& p) {
    p.calibrate_request = wf_calibrate_value;
    // command_frame reads and clears this right after the handler returns, so the frame that
    // starts a calibration is itself answered with state 1.
    p.calibrate_result = 1;
    ++p.cmd_count;
  });
}

void do_net_reset(const ::wf::command_msg&) { reset_net_param(); }

struct command_entry {
  sub_command sub;
  void (*run)(const ::wf::command_msg&);
};

// Every sub-command that does something; 15 (camera flags) and codes not listed do nothing.
constexpr command_entry commands[] = {
    {sub_command::photo, do_slot},
    {sub_command::record_toggle, do_slot},
    {sub_command::night, do_night},
    {sub_command::light, do_light},
    {sub_command::rangefinder, do_rangefinder},
    {sub_command::gimbal_mode, do_gimbal_mode},
    {sub_command::zoom, do_zoom},
    {sub_command::pip, do_pip},
    {sub_command::focus, do_focus},
    {sub_command::detect_and_zone, do_detect_and_zone},
    {sub_command::gimbal_request, do_centre},
    {sub_command::track_box, do_track_box},
    {sub_command::point_angles, do_point_angles},
    {sub_command::osd, do_osd},
    {sub_command::isp_profile, do_isp_profile},
    {sub_command::fs_sync, do_fs_sync},
    {sub_command::calibrate, do_calibrate},
    {sub_command::net_reset, do_net_reset},
};

void run_command(const ::wf::command_msg& c) {
  for (const command_entry& e : commands)
    if (uint8_t(e.sub) == c.sub) return e.run(c);
}

// Angle words of a command frame: steps for the angle-stepping gimbals, rates otherwise.
void apply_angle_words(const ::wf::command_msg& c) {
  const std::array<int16_t, 3> w = {c.roll_word, c.pitch_word, c.yaw_word};
  // Done before the mode is looked at, so a frame whose words are then ignored still counts as a
  // recent one.
  wrenfield_status.Update([](wrenfield_status_t& s) { s.angle_age = 0; });
  const auto g = gimbal_status.Get();
  // These two modes take no angle words. Forgetting the stored ones makes the first words after
  // leaving the mode count as new.
  if (g.mode_code == mode_code_angle_lock || g.mode_code == mode_code_angles) {
    wf_forget_angle_words();
    return;
  }
  if (g.mode_code == mode_code_angle_steps) {
    wf_forget_angle_words();
    // The zoom the gimbal link puts into its command frame: the picture the gimbal points with.
    const double frame_zoom = gimbal::gimbal_frame_zoom(g.mode, camera_status.Get());
    // A step shrinks as the zoom grows, so the picture moves by a similar amount. At zoom 2, k is
    // 3 and a word of 30 moves 10; a zoom below 1 counts as 1, so k is at least 1.5 and is never
    // zero.
    const double k = step_divisor * (frame_zoom >= 1 ? frame_zoom : 1.0);
    payload_control.Update([&](payload_control_t& p) {
      if (w[0] != 0) p.roll_ctrl = static_cast<int16_t>(p.roll_ctrl + w[0] / k);
      const double pn = p.pitch_ctrl + w[1] / k;
      const bool inverted = mount_inverted(g.mount);
      // Limits are in degrees, the control values in hundredths of a degree.
      const double up = g.pitch_up_limit * 100.0, down = g.pitch_down_limit * 100.0;
      // Only the limit on the side of the movement is tested, so an axis already outside its range
      // can still be brought back. With an up limit of -30 and a down limit of 90, upright allows
      // -9000 to 3000 and inverted -3000 to 9000. A step that would cross the limit is dropped
      // whole, not shortened: from -8995, a step of -20 leaves the pitch at -8995.
      const bool ok = inverted ? (w[1] <= 0 ? pn > up : pn < down) : (w[1] <= 0 ? pn > -down : pn < -up);
      if (ok) p.pitch_ctrl = static_cast<int16_t>(pn);
      double yn = p.yaw_ctrl + w[2] / k;
      const int psi = g.yaw_limit_pos;
      // Below 181 degrees the yaw has stops, taken as equal on both sides, and is tested like the
      // pitch.
      if (psi < 181) {
        if ((w[2] <= 0 && yn > -psi * 100.0) || (w[2] > 0 && yn < psi * 100.0)) p.yaw_ctrl = static_cast<int16_t>(yn);
      } else {
        // A yaw without stops wraps at half a turn: 17990 plus 20 is 18010, which becomes -17990.
        // This also keeps the value within int16_t.
        if (yn > 18000) yn -= 36000;
        if (yn < -18000) yn += 36000;
        p.yaw_ctrl = static_cast<int16_t>(yn);
      }
    });
    return;
  }
  // In the remaining modes a word is a rate and is written only when it differs from the last one
  // taken. With 100, 0, 0 remembered, a frame with 100, 50, 0 writes the pitch alone, so a roll
  // value set by other code in the meantime survives.
  std::array<bool, 3> take{};
  {
    std::lock_guard<std::mutex> lock(g_words_mutex);
    for (size_t i = 0; i < 3; ++i)
      if (w[i] != g_words[i]) {
        g_words[i] = w[i];
        take[i] = true;
      }
  }
  // The mutex is released by now; take carries the decision, so g_words stays unlocked while
  // payload_control is updated.
  payload_control.Update([&](payload_control_t& p) {
    if (take[0]) p.roll_ctrl = w[0];
    if (take[1]) p.pitch_ctrl = w[1];
    if (take[2]) p.yaw_ctrl = w[2];
  });
}

size_t command_frame(wf_command_memory_t& memory, std::span<const uint8_t> payload, uint16_t frame_sequence,
                     uint16_t sequence, ::wf::cipher& enc, std::span<uint8_t> out) {
  const auto p = padded(payload, layout_of(::wf::msg_type::command));
  const auto c = ::wf::decode_command(p);
  if (!c) return 0;
  printf("wf cmd:%02x %d %d %d\n", c->sub, c->arg(2), c->arg(3), c->count);
  // A sender may repeat a frame to get it through. The handler runs only when the sub-command or
  // its count differs from the frame before: sub-command 9 with counts 4, 4, 5 runs twice. The
  // caller has to keep memory between frames for this to work.
  const bool fresh = c->sub != memory.last_sub || c->count != memory.last_count;
  memory.last_sub = c->sub;
  memory.last_count = c->count;
  if (fresh) run_command(*c);
  if (c->sub == uint8_t(sub_command::calibrate)) {
    // Reading and clearing in one Update means a result is reported once. Repeats of the calibrate
    // frame are not run again but still come here, so they serve to poll for the next state.
    const uint8_t state = payload_control.Update([](payload_control_t& pc) {
      const uint8_t s = pc.calibrate_result;
      pc.calibrate_result = 0;
      return s;
    });
    // An answered frame ends here, and its angle words are not applied.
    if (state != 0) return seal(enc, out, sequence, ::wf::calibration_reply_msg{frame_sequence, state});
    // State 0: no answer; the angle words still count below.
  }
  // Outside the repeat filter, so angle words take effect even in a frame whose command is a
  // repeat. A frame without angles clears the memory, and the next word then counts as new.
  if (c->has_angles)
    apply_angle_words(*c);
  else
    wf_forget_angle_words();
  return 0;
}

}  // namespace

void wf_forget_angle_words() {
  std::lock_guard<std::mutex> lock(g_words_mutex);
  g_words = {wf_no_word, wf_no_word, wf_no_word};
}

std::array<int16_t, 3> wf_angle_words() {
  std::lock_guard<std::mutex> lock(g_words_mutex);
  return g_words;
}

// Copies without checking; apply_network passes the result to CheckNetConfig before using it.
common::NetConfig wf_net_config(const ::wf::settings_msg& m) {
  common::NetConfig c;
  for (size_t i = 0; i < 4; ++i) {
    c.address[i] = m.address[i];
    c.gateway[i] = m.gateway[i];
  }
  c.prefixBits = m.prefix_bits;
  return c;
}

// Two shell lines for the start-up to run, the address first because the route needs an interface
// that can reach the gateway. A prefix of 24 is written as netmask 255.255.255.0.
std::string wf_ip_info_text(const common::NetConfig& c) {
  const std::string addr = common::DottedText(c.address),
                    mask = common::DottedText(common::PrefixNetmask(c.prefixBits));
  return "ifconfig eth0 " + addr + " netmask " + mask + "\nroute add default gw " + common::DottedText(c.gateway) +
         "\n";
}

// sequence numbers the answer, while frame.sequence is the number the received frame came with.
// Only a settings write can set r.restart, and an unknown type returns the outcome untouched.
wf_outcome wf_handle_frame(wf_carrier carrier, wf_command_memory_t& memory, const ::wf::inner_view& frame,
                           uint16_t sequence, ::wf::cipher& enc, std::span<uint8_t> out) {
  wf_outcome r;
  switch (frame.type) {
    case uint16_t(::wf::msg_type::query): {
      // An empty payload reads as selector 0. The low byte comes first: 05 01 is 0x0105.
      const auto p = padded(frame.payload, 2);
      const uint16_t selector = static_cast<uint16_t>(p[0] | p[1] << 8);
      r.answer_size = answer_query(carrier, selector, sequence, enc, out);
      break;
    }
    case uint16_t(::wf::msg_type::settings):
      r.answer_size = settings_write(frame.payload, sequence, enc, out, r.restart);
      break;
    case uint16_t(::wf::msg_type::command):
      // The calibration reply carries the carrier's counter and, in its payload, the frame's own
      // sequence number.
      r.answer_size = command_frame(memory, frame.payload, frame.sequence, sequence, enc, out);
      break;
    default:
      break;
  }
  return r;
}

bool reset_net_param() {
  const int err = common::WriteDeviceFile(ip_info_path, wf_ip_info_text(default_net));
  // The file is written before anything is closed or changed, so a failure leaves the running
  // network and its sockets as they were.
  if (err) {
    LOGF("wf: cannot write %s (%s), network reset not done", ip_info_path, strerror(err));
    return false;
  }
  close_lan_sockets();
  // The gateway in use now, which is the route that has to be removed.
  const auto gw = gateway_info.Get();
  std::vector<common::NetCommand> cmds = common::NetChangeCommands(default_net, octets_of(gw.octet));
  // The route removal first, then the default address and route.
  std::rotate(cmds.begin(), cmds.begin() + 1, cmds.begin() + 2);
  run_net_commands(cmds);
  common::SyncFilesystems();
  common::SleepMs(wf_net_step_wait_ms);
  // Comes after the sync, so that the restarted process finds the default settings on disk.
  wf_restart_hook();
  return true;
}

}  // namespace mountd::wf
