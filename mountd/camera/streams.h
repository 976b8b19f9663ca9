// The long-lived connections to visiond's camera control API, each on a thread of its own: the
// tracking, AF and AE report streams (parsed line by line into track_control and af_ae_control),
// the endless chunked uploads of UAV info and lens info lines (one line every 100 ms), and the
// detection and ISP toggles that edit visiond's configuration file and run the camera service
// script. A stream connects only while a visiond process is listed and is reopened 2 s after it
// ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace mountd::camera {

constexpr const char* camera_service_script = "/opt/bin/kvo/ipc/camera_kvo.sh";
constexpr const char* isp_default_profile = "/opt/bin/kvo/ipc/isp/sc200ai_default.bin";
constexpr const char* isp_overexposed_profile = "/opt/bin/kvo/ipc/isp/sc200ai_overexposed.bin";
constexpr size_t stream_line_max = 1024;
constexpr int camera_link_retry_ms = 2000;
constexpr int upload_line_period_ms = 100;

// Held while visiond's configuration file changes: by the toggles rewriting it and by the
// executor's save requests (visiond writes it then).
std::mutex& visiond_config_lock();

// The address of a request path ("register_tracking?chn=0") at visiond.
std::string camera_address(std::string_view path);

// True when a visiond process is listed (the name comes from the settings).
bool is_program_running(std::string_view name);
bool visiond_running();

// Reassembles a stream's pieces into lines. A line may arrive over several pieces; a piece may
// hold several lines, of which the last complete one is the state to keep.
class line_collector {
 public:
  // Adds a piece. Returns false when an unfinished line outgrows stream_line_max (the stream is
  // then ended). `last` gets the last complete line of what has arrived (without its line
  // break) and `got` says whether there was one.
  bool add(std::string_view piece, std::string& last, bool& got);
  void clear() { partial_.clear(); }

 private:
  std::string partial_;
};

// One tracking state line "running,lost,x,y" into track_control.
void apply_track_line(std::string_view line);
// One AF or AE report line: its leading decimal number into af_value or ae_value and the live
// bit. A line without a number in range is dropped.
void apply_af_line(std::string_view line);
void apply_ae_line(std::string_view line);

// The upload lines from the shared records.
std::string uav_info_line();
std::string lens_info_line();

// What a camera link thread is.
enum class camera_link { track, af, ae, osd, lens };

// The loop of a link thread: waits for visiond, runs the stream or upload, reports its end, waits
// 2 s, again; until `stop` (tests; the threads never stop).
void run_camera_link(camera_link which, const std::atomic<bool>& stop);

void track_ctrl_fun();
void af_ctrl_fun();
void ae_ctrl_fun();
void osd_ctrl_fun();
void lens_show_fun();

// The toggles: one pass (tests) and their threads (every 200 ms for ever).
bool detec_ctrl_step();
bool isp_ctrl_step();
void detec_ctrl_fun();
void ISP_ctrl_fun();

// Writes `text` as visiond's configuration file through a temporary file in the same folder and
// a rename, so visiond never reads half a file. Call with visiond_config_lock held. Returns 0 or
// the errno value.
int write_visiond_config(const std::string& text);

}  // namespace mountd::camera
