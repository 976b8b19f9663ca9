// The HTTP executors: one thread turns the command codes of the slot into one-shot requests to
// visiond's camera control API, one at a time over one kept-alive connection, and polls visiond's
// configuration and recording state while the slot is idle.
//
// Two variants share this code. The full executor (curl_camera_fun) serves every camera code and
// starts the stream, upload and toggle threads. The reduced one (curl_ex_track_camera_fun) is used
// when an external tracking camera takes photos, recording, tracking, picture-in-picture and the
// overlay (those codes go to ex_track_fun): it serves zoom (codes 9 and 128, the digital stepping
// of the lens's zoom-to-value phases) and night mode (code 250), and reads back only the zoom and
// the upside-down state.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>

namespace mountd::camera {

constexpr size_t camera_reply_max = 16384;

// Time-outs of one-shot requests: a visiond that hangs costs a cycle, not the executor.
constexpr long camera_connect_timeout_ms = 1000;
constexpr long camera_request_timeout_ms = 5000;
constexpr long camera_photo_timeout_ms = 15000;

struct curl_handle_deleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The reply of the last request. Its body is used only when the transfer succeeded with
// status 200 and the whole body fitted in camera_reply_max bytes.
struct camera_reply_t {
  std::string body;
  bool overflow = false;  // more bytes came than the cap
  bool ok = false;        // transfer done, status 200, body whole
};

// The executor's state; used from its own thread (or a test) only.
struct ex_camera_t {
  bool reduced = true;  // false: the full executor
  std::unique_ptr<CURL, curl_handle_deleter> curl;
  camera_reply_t reply;
  float start_zoom_state = 1;
  float zoom_step = 0.25f;
  uint32_t send_flag = 0;
  float max_value = 8;
  int32_t max_digital_seen = 0;
  uint32_t forbid_lag_count = 0;
  uint32_t normal_send_count = 0;
  uint8_t need_inv_init = 0, need_inv_chn = 0, need_inv_state = 0;
  uint8_t need_night_init = 2;
  bool record_state = false;   // recording believed on
  uint8_t cycle_pip_type = 0;  // the mode the next code 10 sends
  float after_save_zoom_set_value = 1.0f;
  std::string last_request;  // the address of the last request made (empty when none)
};

// Creates the client handle and the start state of the variant. Returns false when the handle
// cannot be made.
bool ex_camera_start(ex_camera_t& e, bool reduced = true);

// One executor cycle: chooses the request from the slot or the idle poll, makes it, reads a
// configuration or recording reply, and waits as the cycle says. Returns the request's address,
// empty when none was made.
std::string ex_camera_step(ex_camera_t& e);

// Reads a get_config reply (a JSON array of channel records) into the shared records. Returns
// false when it does not parse.
bool ex_camera_read_config(ex_camera_t& e, const std::string& reply);

// Reads an is_recording reply: recording only for a decimal number above 0 in a good reply.
void ex_camera_read_recording(ex_camera_t& e, const camera_reply_t& reply);

// The full executor thread: starts the UAV-info uploader, the detection toggle, the ISP toggle
// (IspSwitch), the tracking stream (tracking configured in visiond) and, with a lens, the lens
// threads and the lens-info uploader; then runs ex_camera_step for ever. Ends only when the
// client handle cannot be created.
void curl_camera_fun();

// The reduced executor thread: starts the lens threads when the lens is present, then runs
// ex_camera_step for ever. Ends only when the client handle cannot be created.
void curl_ex_track_camera_fun();

// The lens threads: sets lens_flags bits 4 and 5 (auto focus, zoom moved), clears the lens start
// byte of payload_control and starts the lens thread (lens_ctrl_fun) with the AF and AE report
// streams that feed it. The threads start once per process; a later call only sets the bits.
// Called by the executors when the lens is present, and by start-up.
void af_ae_init();

}  // namespace mountd::camera
