// mountd's configuration files, read once at start before any thread runs: the mountd
// configuration file (kvo_config.json), item 0 of visiond's configuration file (its tracking
// flag), the SBUS channel map (sbus_config) and the time-zone file (zone_set). Everything read
// lands in the shared records of payload.h.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <string>
#include <string_view>

namespace mountd::core {

constexpr const char* kvo_config_path = "/opt/bin/kvo/kvo_config.json";
constexpr const char* sbus_config_path = "/opt/bin/kvo/sbus_config";
constexpr const char* zone_set_path = "/opt/bin/kvo/zone_set";
constexpr const char* sensor_config_dir = "/opt/bin/kvo/ipc/";

// Full device path of visiond's configuration file. Written by start-up before any thread;
// read-only afterwards.
extern std::string sensor_config;

struct json_deleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// Reads a whole file (a device path) and parses it as JSON; null on failure, with one of the
// lines "json: open file error", "json: file len is 0", "json: parse json file error".
json_ptr GetJsonObject(std::string_view path);

// The values of kvo_config.json, at their defaults until read.
struct cam_conf {
  int cameratype = 31;
  std::string configname = "imx415.json";
  bool isp_switch = false;
  int gimbalchn = 3;
  int pitch_up_limit = -100;
  int pitch_down_limit = 140;
  int psi_limit = 155;
  int track_opchn = 0;
  bool extern_present = false;  // the ExternTrack object is present
  int extern_enable = 0;
  int visiable_inv = 0;
  int ir_inv = 0;
  int dis_measure = 0;
  double fovh = 54.7, fovv = 30.2, fovh_coef = 1, fovv_coef = 1;
  double ir_fovh = 17.5, ir_fovv = 13.2, ir_fovh_coef = 1, ir_fovv_coef = 1;
  int resolution_x = 2560;
  int resolution_y = 1440;
  int optical_enable = 0;
  int max_optical = 10;
  int max_optical_step = 1824;
  int max_digital = 8;
  int dvr_opchn = 0, photo_opchn = 0, zoom_opchn = 0, osd_opchn = 0;
  int pip_opchn = 2;
  bool pip_present = false;       // PipOpchn present with a low byte other than 255
  int inv_count = 0;              // InvSetchn keys read (reading stops at the first missing one)
  int inv_set[4] = {2, 2, 2, 2};  // 1 true, 0 false, 2 no request
  int min_ae = 70, max_ae = 128;
  int ae_reduce = 600000, ae_increase = 400000, ae_full = 100;
};

// True for a plain file name: letters, digits, '.', '_' and '-', not "." or "..". Configname is
// appended to a folder that mountd rewrites as root, so nothing else is taken.
bool is_plain_file_name(std::string_view name);

// Reads the keys of a parsed mountd configuration object over `conf` (keys matched as cJSON
// does, without regard to case). A key of JSON-true type counts only when it is the literal
// true; integer keys take cJSON's integer value, so true reads as 1. Pure apart from log lines.
void parse_cam_conf(const cJSON* root, cam_conf& conf);

// Writes the configuration and the reader's fixed defaults into the shared records.
void apply_cam_conf(const cam_conf& conf);

// Reads kvo_config.json into the records; 0, or -1 when the file is missing, unparsable or holds
// no keys (the defaults stay).
int check_cam_conf_json();

// Reads item 0 of visiond's configuration file (sensor_config): tracking enabled there makes
// tracking configured and available. Returns the item count, or -1 when the file cannot be read.
int check_sensor_conf();

// Reads the SBUS channel map into sbus_status; identity with every reverse flag set when the
// file cannot be opened. Returns 0, or -1 in that case.
int check_sbus_conf_json();

// Reads the zone offset (whole hours), creating the file with "0" when it is missing or empty,
// and sets the clock to the epoch plus the offset. Returns the offset in use.
int check_zone_conf();

}  // namespace mountd::core
