/*
 * Reads the start-up configuration from JSON and plain files and spreads it over the shared status
 * records. check_cam_conf_json fills a cam_conf from defaults and the file, and apply_cam_conf
 * copies it into the records and builds the sensor_config path. check_sensor_conf opens that path
 * and can switch local tracking on, while apply_cam_conf switches it off, so the sensor check has
 * to come after the camera check. The SBUS map and the time zone are read on their own. A missing
 * file leaves defaults in the records.
 */
#include "mountd/core/kvo_config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/clock.h"
#include "common/device_file.h"
#include "common/log.h"
#include "common/proc.h"
#include "mountd/core/payload.h"

namespace mountd::core {

std::string sensor_config = std::string(sensor_config_dir) + "imx415.json";

namespace {

// Configuration files are a few KiB; anything this large is not one of them.
constexpr size_t max_json_file_bytes = 4 << 20;
constexpr int zone_min_hours = -12;
constexpr int zone_max_hours = 14;

// The lookup ignores letter case and gives null when the key is absent.
const cJSON* item(const cJSON* object, const char* key) { return cJSON_GetObjectItem(object, key); }

void print_ae(const char* what, const cam_conf& c) {
  printf("ae config %s:%d,%d,%d,%d,%d\n", what, c.min_ae, c.max_ae, c.ae_increase, c.ae_reduce, c.ae_full);
}

}  // namespace

// Null stands for an unreadable, empty or malformed file alike; the caller owns the tree through
// the returned pointer, and items taken from it are valid just as long.
json_ptr GetJsonObject(std::string_view path) {
  std::optional<std::string> text = common::ReadDeviceFile(path, max_json_file_bytes);
  if (!text) {
    LOGF("json: open file error");
    return nullptr;
  }
  if (text->empty()) {
    LOGF("json: file len is 0");
    return nullptr;
  }
  // The parser is given the bytes read and their length: it never reads past the last one.
  json_ptr root(cJSON_ParseWithLength(text->data(), text->size()));
  if (!root) LOGF("json: parse json file error");
  return root;
}

// Lets no slash through, so a name added to a directory path stays directly in that directory; the
// two dot names are refused for the same reason.
bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

// Integer and real keys of the top level: read as cJSON gives them (valueint, valuedouble).
// Integers are then clamped to +-limit, so the negations and the products with 100 or a zoom
// factor that the links make of them never overflow (cJSON hands out INT_MIN for -3e9).
constexpr int int_key_limit = 1000000;
// The range is symmetric so that a negated limit still fits: -(-32767) is 32767, while the
// negation of -32768 would not fit in int16.
constexpr int angle_key_limit = 32767;  // stored as int16 words
struct int_key {
  const char* name;
  int cam_conf::*field;
  int limit = int_key_limit;
};
struct real_key {
  const char* name;
  double cam_conf::*field;
};
constexpr int_key top_int_keys[] = {
    {"Cameratype", &cam_conf::cameratype},
    {"Gimbalchn", &cam_conf::gimbalchn},
    {"Pitchuplimit", &cam_conf::pitch_up_limit, angle_key_limit},
    {"Pitchdownlimit", &cam_conf::pitch_down_limit, angle_key_limit},
    {"Psilimit", &cam_conf::psi_limit, angle_key_limit},
    {"TrackOpchn", &cam_conf::track_opchn},
    {"DisMeasure", &cam_conf::dis_measure},
    {"Resolutionx", &cam_conf::resolution_x},
    {"Resolutiony", &cam_conf::resolution_y},
    {"Opticalenable", &cam_conf::optical_enable},
    {"Maxoptical", &cam_conf::max_optical},
    {"Maxopticalstep", &cam_conf::max_optical_step},
    {"Maxdigital", &cam_conf::max_digital},
    {"DvrOpchn", &cam_conf::dvr_opchn},
    {"PhotoOpchn", &cam_conf::photo_opchn},
    {"ZoomOpchn", &cam_conf::zoom_opchn},
    {"OSDOpchn", &cam_conf::osd_opchn},
};
constexpr int_key extern_track_keys[] = {
    {"Enable", &cam_conf::extern_enable},
    {"VisiableInv", &cam_conf::visiable_inv},
    {"IrInv", &cam_conf::ir_inv},
};
constexpr int_key ae_config_keys[] = {
    {"MinAe", &cam_conf::min_ae},
    {"MaxAe", &cam_conf::max_ae},
    {"AeReduceValue", &cam_conf::ae_reduce},
    {"AeIncreaseValue", &cam_conf::ae_increase},
    {"AeFullValue", &cam_conf::ae_full},
};
constexpr real_key top_real_keys[] = {
    {"Fovh", &cam_conf::fovh},
    {"Fovv", &cam_conf::fovv},
    {"FovhCoef", &cam_conf::fovh_coef},
    {"FovvCoef", &cam_conf::fovv_coef},
    {"IrFovh", &cam_conf::ir_fovh},
    {"IrFovv", &cam_conf::ir_fovv},
    {"IrFovhCoef", &cam_conf::ir_fovh_coef},
    {"IrFovvCoef", &cam_conf::ir_fovv_coef},
};

// A key that is absent leaves its field alone, which keeps the default that c came in with.
template <size_t N>
void read_ints(const cJSON* object, const int_key (&keys)[N], cam_conf& c) {
  for (const int_key& k : keys) {
    const cJSON* j = item(object, k.name);
    if (!j) continue;
    // Psilimit 40000 becomes 32767 and is logged; DvrOpchn 40000 stays, since its limit is
    // 1000000.
    const int v = std::clamp(j->valueint, -k.limit, k.limit);
    if (v != j->valueint) LOGF("conf: %s %d is out of range, taken as %d", k.name, j->valueint, v);
    c.*k.field = v;
  }
}

}  // namespace

// Changes at most the fields whose keys are present, apart from inv_count, which is counted anew.
void parse_cam_conf(const cJSON* root, cam_conf& c) {
  read_ints(root, top_int_keys, c);
  for (const real_key& k : top_real_keys)
    if (const cJSON* j = item(root, k.name)) c.*k.field = j->valuedouble;
  if (const cJSON* j = item(root, "Configname")) {
    if (cJSON_IsString(j) && is_plain_file_name(j->valuestring)) {
      c.configname = j->valuestring;
    } else {
      LOGF("conf: Configname is not a plain file name, keeping %s", c.configname.c_str());
    }
  }
  // Anything but a JSON true, the number 1 included, switches it off.
  if (const cJSON* j = item(root, "IspSwitch")) c.isp_switch = cJSON_IsTrue(j);
  if (const cJSON* ext = item(root, "ExternTrack")) {
    // Noted even for an empty object: its presence alone makes apply_cam_conf set
    // optical_zoom_free.
    c.extern_present = true;
    read_ints(ext, extern_track_keys, c);
  }
  if (const cJSON* j = item(root, "PipOpchn")) {
    c.pip_opchn = j->valueint;
    // Only the low byte is stored later as the channel, and 255 there marks it as absent: 255 and
    // 511 both give false, 256 gives true.
    c.pip_present = (c.pip_opchn & 0xFF) != 255;
  }
  // The keys must run without a gap from InvSetchn0: with 0 and 2 present but 1 absent the count
  // is 1, and inv_set keeps its defaults from index 1 on.
  c.inv_count = 0;
  for (int i = 0; i < 4; ++i) {
    char key[16];
    snprintf(key, sizeof key, "InvSetchn%d", i);
    const cJSON* j = item(root, key);
    if (!j) break;
    // true 1, false 0; null, or anything that is not a boolean, asks for nothing.
    c.inv_set[i] = cJSON_IsTrue(j) ? 1 : cJSON_IsFalse(j) ? 0 : 2;
    c.inv_count = i + 1;
  }
  if (const cJSON* ae = item(root, "AeConfig")) read_ints(ae, ae_config_keys, c);
}

// Runs twice in check_cam_conf_json when the file is good: once with defaults, once with the
// parsed values. The second pass repeats the resets too, such as night, fan_off and local
// tracking, so calling it later would undo changes made since.
void apply_cam_conf(const cam_conf& c) {
  // Exactly 1 enables the lens; other values, such as 2, count as off.
  const bool lens = c.optical_enable == 1;
  const bool ext_one = c.extern_enable == 1;
  sensor_config = std::string(sensor_config_dir) + c.configname;

  gimbal_status.Update([&](gimbal_status_t& g) {
    g.model_code = static_cast<uint8_t>(c.cameratype);
    g.port = static_cast<uint8_t>(c.gimbalchn);
    g.pitch_up_limit = static_cast<int16_t>(c.pitch_up_limit);
    g.pitch_down_limit = static_cast<int16_t>(c.pitch_down_limit);
    g.yaw_limit_pos = static_cast<int16_t>(c.psi_limit);
    // Mirrors one limit to both sides: 150 gives +150 and -150.
    g.yaw_limit_neg = static_cast<int16_t>(-c.psi_limit);
    g.mount &= mount_inverted_mask;  // not answered yet
  });
  camera_status.Update([&](camera_status_t& s) {
    s.isp_switch = c.isp_switch;
    s.track_chn = static_cast<uint8_t>(c.track_opchn);
    s.ext_track = static_cast<uint8_t>(c.extern_enable);
    // Two 4-bit values in one byte: VisiableInv 1 and IrInv 2 give 0x21.
    s.ext_inv = static_cast<uint8_t>((c.visiable_inv & 0x0F) | ((c.ir_inv & 0x0F) << 4));
    s.ext_inv_pending = ext_one;
    s.ext_stream_pending = ext_one;
    s.osd_known = ext_one;
    // Set but never cleared here, so a configuration without ExternTrack leaves the flag as it
    // was.
    if (c.extern_present) s.optical_zoom_free = 1;
    s.fovh = static_cast<float>(c.fovh);
    s.fovv = static_cast<float>(c.fovv);
    s.fovh_coef = static_cast<float>(c.fovh_coef);
    s.fovv_coef = static_cast<float>(c.fovv_coef);
    s.ir_fovh = static_cast<float>(c.ir_fovh);
    s.ir_fovv = static_cast<float>(c.ir_fovv);
    s.ir_fovh_coef = static_cast<float>(c.ir_fovh_coef);
    s.ir_fovv_coef = static_cast<float>(c.ir_fovv_coef);
    s.res_x = static_cast<uint32_t>(c.resolution_x);
    s.res_y = static_cast<uint32_t>(c.resolution_y);
    s.optical = lens;
    // No lens to move: the optical zoom is pinned at both ends. With a lens its replies tell.
    s.at_wide_end = !lens;
    s.at_tele_end = !lens;
    s.max_optical = c.max_optical;
    s.max_lens_steps = static_cast<uint32_t>(c.max_optical_step);
    s.max_digital = c.max_digital;
    s.max_digital_cfg = static_cast<uint32_t>(c.max_digital);
    s.dvr_chn = static_cast<uint8_t>(c.dvr_opchn);
    s.photo_chn = static_cast<uint8_t>(c.photo_opchn);
    s.zoom_chn = static_cast<uint8_t>(c.zoom_opchn);
    s.pip_chn = static_cast<uint8_t>(c.pip_opchn);
    s.pip_enabled = c.pip_present;
    s.osd_chn = static_cast<uint8_t>(c.osd_opchn);
    for (int i = 0; i < 4; ++i) s.inv_set[i] = static_cast<uint8_t>(c.inv_set[i]);
    s.pip_type = 0;
    s.lens_init_pending = 1;
  });
  af_ae_control.Update([&](af_ae_control_t& a) {
    // Changes just the lens bit and keeps the other flags.
    a.lens_flags = lens ? (a.lens_flags | lens_present_bit) : (a.lens_flags & ~lens_present_bit);
    a.min_ae = static_cast<uint8_t>(c.min_ae);
    a.max_ae = static_cast<uint8_t>(c.max_ae);
    a.ae_increase = static_cast<uint32_t>(c.ae_increase);
    a.ae_reduce = static_cast<uint32_t>(c.ae_reduce);
    a.ae_full = static_cast<uint32_t>(c.ae_full);
  });
  // Off until check_sensor_conf finds it enabled.
  track_control.Update([](track_control_t& t) { set_track_local(t, 0); });
  detect_status.Update([&](detect_status_t& d) { d.tracking_available = ext_one; });
  dis_status.Update([&](dis_status_t& d) { d.dis_present = c.dis_measure == 1; });
  system_status.Update([](system_status_t& s) { s.fan_off = 0; });
  payload_control.Update([](payload_control_t& p) { p.night = 0; });
}

int check_cam_conf_json() {
  cam_conf conf;
  apply_cam_conf(conf);  // defaults first; the file only changes what it names
  print_ae("before", conf);
  json_ptr root = GetJsonObject(kvo_config_path);
  // The defaults applied above stay in force on this return and on the one for an empty object.
  if (!root || !cJSON_IsObject(root.get())) {
    printf("conf: parse fail.\n");
    return -1;
  }
  int keys = cJSON_GetArraySize(root.get());
  printf("config item:%d\n", keys);
  if (keys == 0) return -1;
  parse_cam_conf(root.get(), conf);
  for (int i = 0; i < conf.inv_count; ++i) printf("inv param:%d,%d\n", i, conf.inv_set[i]);
  print_ae("anylysis", conf);
  apply_cam_conf(conf);
  printf("config path:%s\n", sensor_config.c_str());
  return 0;
}

int check_sensor_conf() {
  json_ptr root = GetJsonObject(sensor_config);
  if (!root) return -1;
  int items = cJSON_IsArray(root.get()) ? cJSON_GetArraySize(root.get()) : 0;
  printf("sensor item:%d\n", items);
  // Only the first array entry is looked at; a missing entry, Track or Enable makes the chain null
  // and leaves tracking as apply_cam_conf set it.
  const cJSON* first = items > 0 ? cJSON_GetArrayItem(root.get(), 0) : nullptr;
  const cJSON* track = first ? item(first, "Track") : nullptr;
  const cJSON* enable = track ? item(track, "Enable") : nullptr;
  if (enable && cJSON_IsTrue(enable)) {
    track_control.Update([](track_control_t& t) { set_track_local(t, 1); });
    detect_status.Update([](detect_status_t& d) { d.tracking_available = 1; });
  }
  return items;
}

int check_sbus_conf_json() {
  // Two bytes per channel, map then reverse: a file starting 05 01 maps channel 0 to 5 with
  // reverse 1.
  constexpr size_t map_bytes = 2 * sbus_channels;
  std::optional<std::string> bytes = common::ReadDeviceFile(sbus_config_path, map_bytes);
  sbus_status_t map{};
  int rc = 0;
  if (!bytes) {
    LOGF("SBUS: file open fail");
    // Without a file the channels map to themselves with reverse 1, and the map is still stored
    // although the result is -1.
    for (int i = 0; i < sbus_channels; ++i) {
      map.ch_map[i] = static_cast<uint8_t>(i);
      map.ch_reverse[i] = 1;
    }
    rc = -1;
  } else {
    bytes->resize(map_bytes, '\0');  // a short file leaves the rest of the map zero
    for (int i = 0; i < sbus_channels; ++i) {
      map.ch_map[i] = static_cast<uint8_t>((*bytes)[2 * i]);
      map.ch_reverse[i] = static_cast<uint8_t>((*bytes)[2 * i + 1]);
    }
  }
  std::string line = "SBus channel map: ";
  for (int i = 0; i < sbus_channels; ++i) {
    char pair[16];
    snprintf(pair, sizeof pair, "%d %d ", map.ch_map[i], map.ch_reverse[i]);
    line += pair;
  }
  printf("%s\n", line.c_str());
  // Copies the two maps alone instead of replacing the whole record.
  sbus_status.Update([&](sbus_status_t& s) {
    std::memcpy(s.ch_map, map.ch_map, sizeof s.ch_map);
    std::memcpy(s.ch_reverse, map.ch_reverse, sizeof s.ch_reverse);
  });
  return rc;
}

int check_zone_conf() {
  int offset = 0;
  std::optional<std::string> text = common::ReadDeviceFile(zone_set_path, 64);
  std::string first_line = text ? text->substr(0, text->find('\n')) : std::string();
  if (first_line.empty()) {
    if (common::WriteDeviceFile(zone_set_path, "0") == 0) {
      common::SyncFilesystems();
    } else {
      LOGF("time zone: can not create file");
    }
  } else {
    // Text that does not start with a number gives 0.
    offset = atoi(first_line.c_str());
    if (offset < zone_min_hours || offset > zone_max_hours) {
      LOGF("time zone: offset %d in %s is outside %d..%d hours, using 0", offset, zone_set_path, zone_min_hours,
           zone_max_hours);
      offset = 0;
    }
  }
  // An offset of 8 is stored here and then puts the clock 28800 s past the epoch.
  system_status.Update([&](system_status_t& s) { s.time_zone = static_cast<int8_t>(offset); });
  // The clock keeps local time; the aircraft's real time replaces this when it arrives.
  common::SetClock(static_cast<int64_t>(offset) * 3600);
  printf("time_zone:%d\n", offset);
  return offset;
}

}  // namespace mountd::core
