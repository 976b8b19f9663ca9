// The reduced HTTP executor, used when an external tracking camera takes photos, recording,
// tracking, picture-in-picture and the overlay (those slot codes go to ex_track_fun). It serves
// visiond's zoom (codes 9 and 128, the digital stepping of the lens's zoom-to-value phases) and
// night mode (code 250) through the camera control API, and polls visiond's configuration for
// the zoom value and the upside-down state of channels 0-3.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>

constexpr size_t camera_reply_max = 16384;

struct curl_handle_deleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The executor's state; used from its own thread (or a test) only.
struct ex_camera_t {
  std::unique_ptr<CURL, curl_handle_deleter> curl;
  std::string reply;  // the last piece of the last reply, at most 16384 bytes
  float start_zoom_state = 1;
  float zoom_step = 0.25f;
  uint32_t send_flag = 0;
  float max_value = 8;
  int32_t max_digital_seen = 0;
  uint32_t forbid_lag_count = 0;
  uint32_t normal_send_count = 0;
  uint8_t need_inv_init = 0, need_inv_chn = 0, need_inv_state = 0;
  uint8_t need_night_init = 2;
  std::string last_request;  // the address of the last request made (empty when none)
};

// Creates the client handle and the start state. Returns false when the handle cannot be made.
bool ex_camera_start(ex_camera_t& e);

// One executor cycle: chooses the request from the slot or the idle poll, makes it, reads a
// configuration reply, and waits as the cycle says. Returns the request's address, empty when
// none was made.
std::string ex_camera_step(ex_camera_t& e);

// Reads a get_config reply (a JSON array of channel records) into the zoom and upside-down
// state. Returns false when it does not parse.
bool ex_camera_read_config(ex_camera_t& e, const std::string& reply);

// The reduced executor thread: starts the lens threads when the lens is present, then runs
// ex_camera_step for ever. Ends only when the client handle cannot be created.
void curl_ex_track_camera_fun();
