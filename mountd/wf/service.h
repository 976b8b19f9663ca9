// The wf service's handling of checked frames, shared by the UDP and TCP carriers: queries and
// their answers, the settings write (network change or SBUS map), the commands with their
// duplicate memory, calibration, the time zone, and the network reset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/net_apply.h"
#include "protocols/wf/wf_frame.h"
#include "protocols/wf/wf_messages.h"

namespace mountd::wf {

enum class wf_carrier : uint8_t { udp, tcp };

constexpr const char* ip_info_path = "/opt/bin/kvo/ip_info";
constexpr const char* wf_log_path = "/tmp/wf.log";
constexpr int16_t wf_no_word = 0x7FFF;  // remembered angle word: nothing remembered
constexpr int wf_net_step_ms = 100;
constexpr int wf_net_settle_ms = 200;
constexpr uint8_t wf_calibrate_value = 206;

// The duplicate memory of one carrier: the last sub-command and count of a command frame.
// Owned by the carrier's thread.
struct wf_command_memory_t {
  uint8_t last_sub = 0;
  uint8_t last_count = 0;
};

// What a frame asks of its carrier once it has been handled.
struct wf_outcome {
  size_t answer_size = 0;  // a sealed wf frame in the caller's buffer when nonzero
  bool restart = false;    // the network was changed or reset: the process restarts
};

// Handles one checked inner frame received on `carrier`, whose answer sequence counter is
// `sequence` (already counted for this frame). An answer is sealed with `enc` into `out`.
// Network changes and resets run their commands and end in the restart hook.
wf_outcome wf_handle_frame(wf_carrier carrier, wf_command_memory_t& memory, const ::wf::inner_view& frame,
                           uint16_t sequence, ::wf::cipher& enc, std::span<uint8_t> out);

// Remembered angle words (roll, pitch, yaw), shared by both carriers: all wf_no_word.
void wf_forget_angle_words();
std::array<int16_t, 3> wf_angle_words();

// The settings of a settings write as the network change takes them.
common::NetConfig wf_net_config(const ::wf::settings_msg& m);
// The start-up text of /opt/bin/kvo/ip_info for a configuration.
std::string wf_ip_info_text(const common::NetConfig& c);

// The network reset: writes the default start-up file, closes the LAN sockets, removes the
// current gateway, applies 192.168.144.108/24 via 192.168.144.1, syncs and restarts. Returns
// only when the file could not be opened (false: nothing was done) or the restart failed (true).
bool reset_net_param();

// What ends a network change or reset: mountd_restart by default; tests replace it.
extern void (*wf_restart_hook)();
// The pause between the network change's steps; tests shorten it.
extern int wf_net_step_wait_ms;

}  // namespace mountd::wf
