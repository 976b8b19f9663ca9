/*
 * Keeps long-lived HTTP links to visiond open and, on request, edits visiond's configuration and
 * runs the camera service script. A link thread loops in run_camera_link: it checks that visiond
 * runs, holds one curl transfer until it ends, marks the link as down, waits and tries again.
 * Incoming bytes pass through a line_collector to the apply functions, which write the shared
 * status records; uploads go the other way, with curl asking for lines built from those records.
 * Two polling threads take a request flag, rewrite the file under visiond_config_lock, and run the
 * script after releasing the lock.
 */
#include "mountd/camera/streams.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/child.h"
#include "common/device_file.h"
#include "common/log.h"
#include "common/proc.h"
#include "common/settings.h"
#include "common/sleep.h"
#include "mountd/camera/curl_socket.h"
#include "mountd/core/kvo_config.h"
#include "mountd/core/payload.h"
#include "mountd/user/carriers.h"
#include "mountd/wf/sockets.h"

namespace mountd::camera {

using namespace core;

namespace {

constexpr size_t lens_line_max = 256;
constexpr size_t uav_line_max = 1024;
constexpr int toggle_period_ms = 200;
constexpr int after_sync_ms = 100;
// The first probe goes out after 5 s without traffic and further ones every 2 s. How many may go
// unanswered before the connection is dropped is left to the system's setting.
constexpr long stream_keepalive_idle_s = 5;
constexpr long stream_keepalive_interval_s = 2;
constexpr long stream_max_redirects = 3;
constexpr const char* shell_program = "/bin/sh";

// Waits up to `ms`, in short steps so a stop request is seen soon.
void wait_or_stop(int ms, const std::atomic<bool>& stop) {
  constexpr int step = 50;
  // The last step is shortened to what is left: 120 ms is slept as 50, 50 and 20. A stop is
  // therefore noticed after at most about one step.
  for (int waited = 0; waited < ms && !stop.load(); waited += step) common::SleepMs(std::min(step, ms - waited));
}

struct curl_deleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The text between `from` and the next `sep` (or the end), trimmed of a trailing "\r".
std::string_view token(std::string_view line, size_t& from, char sep, bool& found) {
  const size_t end = line.find(sep, from);
  found = end != std::string_view::npos;
  std::string_view t = line.substr(from, found ? end - from : std::string_view::npos);
  from = found ? end + 1 : line.size();
  return t;
}

// A fraction of the frame as 1/10000 units; false unless a finite number in the 16-bit range.
bool frame_units(std::string_view text, uint16_t& out) {
  std::string s(text);
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  // The check for empty text is needed because strtod would read nothing from it and leave `end`
  // on the terminator, which the next test would take for a whole number of value 0.
  if (s.empty()) return false;
  char* end = nullptr;
  const double v = strtod(s.c_str(), &end);
  // strtod accepts "nan" and "inf", so they are refused here, as is text after the number. The
  // range check then has to come before the cast, because converting a double that does not fit
  // uint16_t is undefined. The cast cuts off the fraction: 0.12345 becomes 1234.
  if (*end != '\0' || !std::isfinite(v)) return false;
  const double units = v * 10000;
  if (units < 0 || units > 65535) return false;
  out = static_cast<uint16_t>(units);
  return true;
}

// The leading decimal number of a report line, at most `max`.
bool leading_number(std::string_view line, unsigned long long max, unsigned long long& out) {
  std::string s(line.substr(0, 32));
  // strtoull would skip leading blanks and accept a minus sign, turning -1 into a huge value, so
  // the line must begin with a digit. Text after the digits is ignored: "123,4" gives 123. With a
  // maximum of UINT32_MAX, 5000000000 gives 4294967295, while a number too large for 64 bits is
  // refused.
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(s.c_str(), &end, 10);
  if (errno == ERANGE) return false;
  out = std::min(v, max);
  return true;
}

struct link_info {
  const char* tag;  // "track", "af", ...
  bool upload;
};

link_info info_of(camera_link which) {
  switch (which) {
    case camera_link::track:
      return {"track", false};
    case camera_link::af:
      return {"af", false};
    case camera_link::ae:
      return {"ae", false};
    case camera_link::osd:
      return {"osd", true};
    case camera_link::lens:
      break;
  }
  return {"lens", true};
}

std::string path_of(camera_link which) {
  switch (which) {
    case camera_link::track:
      // The channel is read each time a connection is made, so a change of track_chn takes effect
      // on the next reconnect and not on a stream that is already open.
      return "register_tracking?chn=" +
             std::to_string(camera_status.Read([](const camera_status_t& c) { return c.track_chn; }));
    case camera_link::af:
      return "register_report_af?chn=0&freq=15";
    case camera_link::ae:
      return "register_report_ae?chn=0&freq=10";
    case camera_link::osd:
      return "upload_uavinfo";
    case camera_link::lens:
      break;
  }
  return "upload_lens_info?chn=0";
}

// Lives on the stack of run_transfer for a single connection. The collector thus starts empty each
// time, and half a line left by a broken connection is not joined to the start of the next one.
struct transfer_ctx {
  camera_link which;
  const std::atomic<bool>* stop;
  line_collector lines;
};

size_t stream_write(char* data, size_t size, size_t count, void* user) {
  auto* ctx = static_cast<transfer_ctx*>(user);
  const size_t n = size * count;
  std::string last;
  bool got = false;
  // Curl may deliver several reports at once, and just the newest complete one is applied.
  // Returning a count other than n makes curl end the transfer, which leads to a fresh connection.
  if (!ctx->lines.add(std::string_view(data, n), last, got)) return 0;  // ends the stream
  if (!got) return n;
  switch (ctx->which) {
    case camera_link::track:
      apply_track_line(last);
      break;
    case camera_link::af:
      apply_af_line(last);
      break;
    default:
      apply_ae_line(last);
      break;
  }
  return n;
}

// Each call hands curl one freshly built line. The sleep sets the pace of the upload, and a stop
// is seen at the next call. Both line builders end their text with a line feed, so the result is
// never 0, which curl would take as the end of the body.
size_t upload_read(char* buffer, size_t size, size_t count, void* user) {
  auto* ctx = static_cast<transfer_ctx*>(user);
  if (ctx->stop->load()) return CURL_READFUNC_ABORT;
  std::string line = ctx->which == camera_link::osd ? uav_info_line() : lens_info_line();
  // The limit includes the size of curl's own buffer, so the copy below cannot run past it.
  const size_t cap = std::min(size * count, ctx->which == camera_link::osd ? uav_line_max : lens_line_max);
  if (line.size() > cap) line.resize(cap);
  memcpy(buffer, line.data(), line.size());
  common::SleepMs(upload_line_period_ms);
  return line.size();
}

// Curl calls this regularly even when no data flows, so a stop also ends a stream that has gone
// quiet and no longer reaches stream_write. A result other than 0 aborts the transfer.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<transfer_ctx*>(user)->stop->load() ? 1 : 0;
}

// Returning the full size tells curl that the bytes were taken. Without such a function for the
// upload's reply body, curl would write it to standard output.
size_t ignore_header(char*, size_t size, size_t count, void*) { return size * count; }

// One connection of a link thread, until it ends.
void run_transfer(camera_link which, const std::atomic<bool>& stop) {
  const link_info li = info_of(which);
  std::unique_ptr<CURL, curl_deleter> handle(curl_easy_init());
  if (!handle) {
    printf("%s: curl init failed\n", li.tag);
    return;
  }
  CURL* c = handle.get();
  transfer_ctx ctx{which, &stop, {}};
  const std::string url = camera_address(path_of(which));
  curl_close_on_exec(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Several link threads use curl at the same time, and without this option curl may use signals
  // for its time-outs, which is not fit for a program with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
  // No total time-out: the transfer lasts as long as visiond; keep-alive probes find a peer gone
  // without a word.
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, stream_keepalive_idle_s);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, stream_keepalive_interval_s);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, ignore_header);
  // Curl leaves the progress function uncalled unless this is set to 0, and the stop check depends
  // on it.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  curl_slist* headers = nullptr;
  if (li.upload) {
    // A header name with nothing after the colon removes that header. Curl then sends the body
    // without first waiting for a "100 Continue" answer.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);  // the upload's exchange on standard error
    curl_easy_setopt(c, CURLOPT_READFUNCTION, upload_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &ctx);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ignore_header);  // the reply body is not read
  } else {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, stream_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
    if (which != camera_link::track) {
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, stream_max_redirects);
    }
  }
  const CURLcode rc = curl_easy_perform(c);
  // Curl keeps a pointer to this list and does not copy it, so it may be freed only after the
  // transfer has ended.
  if (headers) curl_slist_free_all(headers);
  if (rc != CURLE_OK && !stop.load())
    printf("%s init curl_easy_perform() failed: %s\n", li.tag, curl_easy_strerror(rc));
}

// Runs after a connection that ended by itself, whether it failed at once or streamed for a long
// time. For af and ae the last value stays in the record, and the cleared live bit tells readers
// that it is no longer being refreshed.
void after_end(camera_link which) {
  switch (which) {
    case camera_link::track:
      track_control.Update([](track_control_t& t) { set_track_running(t, false); });
      printf("track init failed,retry!!\n");
      break;
    case camera_link::af:
      af_ae_control.Update([](af_ae_control_t& a) { a.lens_flags &= ~af_live_bit; });
      printf("af init failed,retry!!\n");
      break;
    case camera_link::ae:
      af_ae_control.Update([](af_ae_control_t& a) { a.lens_flags &= ~ae_live_bit; });
      printf("ae init failed,retry!!\n");
      break;
    case camera_link::osd:
      printf("retry osd init\n");
      break;
    case camera_link::lens:
      printf("retry lens info init\n");
      break;
  }
}

const std::atomic<bool> never_stop{false};

// The camera service script through the shell, as the device runs it: a script without a "#!"
// line is read by the shell itself. The path is ours and reaches the shell as "$0", never as
// command text. Its output goes straight to ours, so the wait ends with the script even when a
// program it restarts in the background keeps that output open.
void run_camera_service() {
  // The new configuration is flushed to storage before the script runs, since the script may
  // restart programs that read it.
  common::SyncFilesystems();
  common::SleepMs(after_sync_ms);
  wf::close_wf_control_fd();
  user::close_net_control_fd();
  const std::string script = common::DevicePath(camera_service_script);
  // Text still in our buffer would otherwise come out after the script's own output, as both write
  // to the same place.
  fflush(stdout);
  common::Child child;
  if (int err = child.Spawn(shell_program, {"-c", "\"$0\"", script})) {
    LOGF("camera service: cannot start %s: %s", script.c_str(), strerror(err));
    return;
  }
  // Blocks the calling toggle thread until the script ends, so a further request to the same
  // toggle is taken up after that.
  const int status = child.Wait();
  printf("camera service: %s\n", common::WaitStatusText(status).c_str());
}

// A null object gives null, so lookups can be chained through sections that may be absent without
// a test at each level.
cJSON* item_of(cJSON* obj, const char* name) { return obj ? cJSON_GetObjectItemCaseSensitive(obj, name) : nullptr; }

// Writes the edited configuration (lock held) and prints its text; false when it cannot be written.
bool save_edited(cJSON* root, bool detec_line) {
  std::unique_ptr<char, decltype(&free)> text(cJSON_Print(root), free);
  if (!text) return false;
  const int err = write_visiond_config(text.get());
  if (detec_line) printf("detec:%d|||%s\n", err == 0 ? int(strlen(text.get())) : -1, text.get());
  if (err) {
    LOGF("json: open file error");
    return false;
  }
  return true;
}

}  // namespace

// Has to be held from reading the file to writing it back. Otherwise the detection and ISP toggles
// could both read the same text, and the later write would drop the other's edit.
std::mutex& visiond_config_lock() {
  static std::mutex m;
  return m;
}

// The two parts are joined as they are, so visiondUrl has to end in a slash and the path must not
// start with one.
std::string camera_address(std::string_view path) { return common::GetSettings().visiondUrl + std::string(path); }

bool is_program_running(std::string_view name) { return common::IsProcessRunning(name); }

bool visiond_running() { return is_program_running(common::GetSettings().visiondName); }

// Joins pieces until a line is complete and returns the last complete one. With "12" kept from
// before, the piece "3\n45\n6" gives "123\n45\n6": the last line is "45", "123" is dropped as
// outdated, and "6" is kept for the next call.
bool line_collector::add(std::string_view piece, std::string& last, bool& got) {
  got = false;
  partial_.append(piece);
  const size_t end = partial_.rfind('\n');
  if (end != std::string::npos) {
    size_t from = 0;
    // With the line feed at position 0, end - 1 would wrap round to the largest size_t and the
    // search would find that same line feed again. The line is then simply empty, and got is still
    // set.
    if (end > 0) {
      const size_t before = partial_.rfind('\n', end - 1);
      if (before != std::string::npos) from = before + 1;
    }
    last.assign(partial_, from, end - from);
    if (!last.empty() && last.back() == '\r') last.pop_back();
    got = true;
    partial_.erase(0, end + 1);
  }
  // The limit applies to the unfinished rest, after complete lines have been taken out. A single
  // large piece made of many short lines therefore passes.
  if (partial_.size() > stream_line_max) {
    partial_.clear();
    return false;
  }
  return true;
}

// Expects four fields: running, lost, x and y. "true,false,0.5,0.25" sets running, marks the
// target as seen and stores 5000 and 2500. The last field takes the rest of the line, so a fifth
// value makes y unreadable and the line not whole.
void apply_track_line(std::string_view line) {
  size_t at = 0;
  bool f1 = false, f2 = false, f3 = false, f4 = false;
  const std::string_view running = token(line, at, ',', f1);
  const std::string_view lost = f1 ? token(line, at, ',', f2) : std::string_view{};
  const std::string_view x = f2 ? token(line, at, ',', f3) : std::string_view{};
  const std::string_view y = f3 ? token(line, at, '\n', f4) : std::string_view{};
  uint16_t tx = 0, ty = 0;
  const bool whole = f3 && frame_units(x, tx) && frame_units(y, ty);
  track_control.Update([&](track_control_t& t) {
    // A line that is not whole counts as no tracking and no target. The last position and
    // link_count stay as they were.
    if (!whole) {
      set_track_running(t, false);
      set_target_seen(t, 0);
      set_target_state(t, 0);
      return;
    }
    t.link_count = 0;
    t.target_x = tx;
    t.target_y = ty;
    set_track_running(t, running.find("true") != std::string_view::npos);
    const uint8_t seen = lost.find("true") != std::string_view::npos ? 0 : 1;
    set_target_seen(t, seen);
    set_target_state(t, seen);
  });
}

// A line that does not start with a number changes nothing, not even the live bit. Value and bit
// are written in one update, so a reader that sees the bit set also sees a value from the stream.
void apply_af_line(std::string_view line) {
  unsigned long long v = 0;
  if (!leading_number(line, UINT32_MAX, v)) return;
  af_ae_control.Update([&](af_ae_control_t& a) {
    a.af_value = static_cast<uint32_t>(v);
    a.lens_flags |= af_live_bit;
  });
}

void apply_ae_line(std::string_view line) {
  unsigned long long v = 0;
  if (!leading_number(line, UINT32_MAX, v)) return;
  af_ae_control.Update([&](af_ae_control_t& a) {
    a.ae_value = static_cast<uint32_t>(v);
    a.lens_flags |= ae_live_bit;
  });
}

// The four records are read one after another, so the values may come from slightly different
// moments. The stored integers are scaled for the text: a distance of 123 becomes 12.3, and a
// pitch of 1234 becomes 12.3 after rounding.
std::string uav_info_line() {
  const carrier_status_t cs = carrier_status.Get();
  const gimbal_status_t g = gimbal_status.Get();
  const gaze_control_t gz = gaze_control.Get();
  const uint16_t distance = dis_status.Read([](const dis_status_t& d) { return d.distance; });
  char buf[uav_line_max];
  snprintf(buf, sizeof buf, "%.7f,%.7f,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,%.7f,%.7f,%.1f\n", cs.lon, cs.lat, double(cs.alt),
           distance * 0.1, g.pitch * 0.01, g.heading * 0.01, g.roll * 0.01, g.yaw * 0.01, gz.aim_lon, gz.aim_lat,
           gz.aim_alt);
  return buf;
}

// Just the first of the three numbers follows the lens; the other two are fixed at 1.0. A zoom of
// 3.5 gives "3.5,1.0,1.0".
std::string lens_info_line() {
  const float zoom = camera_status.Read([](const camera_status_t& c) { return c.optical_zoom; });
  char buf[lens_line_max];
  snprintf(buf, sizeof buf, "%.1f,%.1f,%.1f\n", double(zoom), 1.0, 1.0);
  return buf;
}

void run_camera_link(camera_link which, const std::atomic<bool>& stop) {
  const link_info li = info_of(which);
  while (!stop.load()) {
    if (!visiond_running()) {
      printf("%s: visiond program has been crashed\n", li.tag);
    } else {
      run_transfer(which, stop);
      if (stop.load()) break;
      after_end(which);
    }
    // The wait follows each failed or finished attempt, including a clean end, so a visiond that
    // closes the link at once does not make this loop spin.
    wait_or_stop(camera_link_retry_ms, stop);
  }
}

void track_ctrl_fun() { run_camera_link(camera_link::track, never_stop); }
void af_ctrl_fun() { run_camera_link(camera_link::af, never_stop); }
void ae_ctrl_fun() { run_camera_link(camera_link::ae, never_stop); }
void osd_ctrl_fun() { run_camera_link(camera_link::osd, never_stop); }
void lens_show_fun() { run_camera_link(camera_link::lens, never_stop); }

// Writes a second file next to the target and renames it over the old one, so a reader finds
// either the old text or the new one, never half of it. Returns 0 or an errno value. After a
// failure the temporary file is removed and the old configuration is still in place.
int write_visiond_config(const std::string& text) {
  const std::string target = common::DevicePath(sensor_config);
  const std::string temp = target + ".new";
  unlink(temp.c_str());  // a leftover of an interrupted write
  const int fd = common::OpenRegularFile(temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 does not set errno, so a code is chosen here; otherwise the failure
      // could be reported as success.
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    done += size_t(n);
  }
  // The data must reach storage before the rename. In the other order, a power cut could leave the
  // final name pointing at an empty or partial file.
  if (!err && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err) unlink(temp.c_str());
  return err;
}

bool detec_ctrl_step() {
  // The flag is read and cleared in one update, so a request that arrives later is kept for the
  // next round, and detect_request belongs to the same moment as the flag. As the flag is already
  // cleared, a step that fails further on is not repeated by itself.
  const auto d = detect_status.Update([](detect_status_t& s) {
    const detect_status_t before = s;
    s.restart_request = 0;
    return before;
  });
  if (!d.restart_request) return false;
  {
    std::lock_guard<std::mutex> lock(visiond_config_lock());
    json_ptr root = GetJsonObject(sensor_config);
    if (!root) return false;
    cJSON* first = cJSON_GetArrayItem(root.get(), 0);
    for (const char* section : {"Detect", "Track"}) {
      cJSON* s = item_of(first, section);
      // Sections without an "Enable" entry are skipped, not extended. The file is still written
      // and the service still run in that case.
      if (item_of(s, "Enable")) cJSON_ReplaceItemInObjectCaseSensitive(s, "Enable", cJSON_CreateBool(d.detect_request));
    }
    if (!save_edited(root.get(), true)) return false;
  }
  // The lock was released at the end of the block above, so the other toggle can edit the file
  // while the script runs.
  run_camera_service();
  return true;
}

// Works like the detection step but is stricter: without an "IspParams" entry, or with a wanted
// value other than 1 or 2, nothing is written and the service is not run. The request is used up
// all the same.
bool isp_ctrl_step() {
  const auto c = camera_status.Update([](camera_status_t& s) {
    const camera_status_t before = s;
    s.isp_request = 0;
    return before;
  });
  if (!c.isp_request) return false;
  {
    std::lock_guard<std::mutex> lock(visiond_config_lock());
    json_ptr root = GetJsonObject(sensor_config);
    if (!root) return false;
    cJSON* first = cJSON_GetArrayItem(root.get(), 0);
    if (!item_of(first, "IspParams")) return false;
    const char* profile = c.isp_wanted == 1   ? isp_default_profile
                          : c.isp_wanted == 2 ? isp_overexposed_profile
                                              : nullptr;
    if (!profile) return false;
    cJSON_ReplaceItemInObjectCaseSensitive(first, "IspParams", cJSON_CreateString(profile));
    printf("isp:%s\n", profile);
    if (!save_edited(root.get(), false)) return false;
  }
  run_camera_service();
  return true;
}

// Polls the request flag, so a request waits up to about 200 ms, or longer while an earlier one is
// still running the script.
void detec_ctrl_fun() {
  for (;;) {
    detec_ctrl_step();
    common::SleepMs(toggle_period_ms);
  }
}

void ISP_ctrl_fun() {
  for (;;) {
    isp_ctrl_step();
    common::SleepMs(toggle_period_ms);
  }
}

}  // namespace mountd::camera
