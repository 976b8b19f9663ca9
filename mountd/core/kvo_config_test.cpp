/*
 * Drives mountd's start-up readers with small files and compares what they leave in the shared
 * records. Apart from the check on plain names, which calls a pure function, the tests follow one
 * order: build a fresh_root, write a file at its device path or leave it out, call one check_
 * function, then read the records back as copies through Get(). The return value is tested
 * together with the records, because a reader that returns -1 still has to leave usable defaults
 * behind.
 */
#include "mountd/core/kvo_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/clock.h"
#include "mountd/core/payload.h"
#include "mountd/testing/fresh_root.h"

using namespace mountd::core;
using namespace mountd::testing;

namespace {

// One row of the key table. The check takes no arguments and fetches the records itself, so it has
// to run after the reader; the name labels its failures through SCOPED_TRACE.
struct KeyCase {
  const char* name;
  const char* json;
  std::function<void()> check;
};

// The loop at the end writes each row's text, expects 0 from the reader and then runs the row's
// check. A file without keys gives -1, which is why the row for the defaults carries the unknown
// key Foo instead of an empty object.
TEST(CamConf, KeysLandInTheRecordsByCjsonsRules) {
  const KeyCase cases[] = {
      {"an unknown key alone keeps every default", R"({"Foo": 1})",
       [] {
         gimbal_status_t g = gimbal_status.Get();
         camera_status_t c = camera_status.Get();
         af_ae_control_t a = af_ae_control.Get();
         EXPECT_EQ(g.model_code, 31);
         EXPECT_EQ(g.port, 3);
         EXPECT_EQ(g.pitch_up_limit, -100);
         EXPECT_EQ(g.pitch_down_limit, 140);
         EXPECT_EQ(g.yaw_limit_pos, 155);
         // Derived, not read: the one Psilimit value fills both yaw limits, so 155 gives 155 and
         // -155.
         EXPECT_EQ(g.yaw_limit_neg, -155);
         // cam_conf holds doubles and the record floats, so the values are compared at float
         // precision.
         EXPECT_FLOAT_EQ(c.fovh, 54.7f);
         EXPECT_FLOAT_EQ(c.fovv, 30.2f);
         EXPECT_FLOAT_EQ(c.ir_fovh, 17.5f);
         EXPECT_FLOAT_EQ(c.ir_fovv, 13.2f);
         EXPECT_FLOAT_EQ(c.fovh_coef, 1);
         EXPECT_EQ(c.res_x, 2560u);
         EXPECT_EQ(c.res_y, 1440u);
         EXPECT_EQ(c.max_optical, 10);
         EXPECT_EQ(c.max_lens_steps, 1824u);
         EXPECT_EQ(c.max_digital, 8);
         EXPECT_EQ(c.max_digital_cfg, 8u);
         EXPECT_EQ(c.pip_chn, 2);
         // The channel number and the enable flag are separate. The default channel 2 is stored,
         // but without a PipOpchn key the picture stays off.
         EXPECT_EQ(c.pip_enabled, 0);
         EXPECT_EQ(c.optical, 0);
         EXPECT_EQ(c.at_wide_end, 1);  // no lens: pinned at both ends
         EXPECT_EQ(c.at_tele_end, 1);
         EXPECT_EQ(c.isp_switch, 0);
         EXPECT_EQ(c.ext_track, 0);
         EXPECT_EQ(c.osd_known, 0);
         EXPECT_EQ(c.lens_init_pending, 1);
         // 2 means no request. A 0 here would ask for the channel to be set upright.
         for (uint8_t v : c.inv_set) EXPECT_EQ(v, 2);
         // Masked because the same byte also carries the focus and exposure flags.
         EXPECT_EQ(a.lens_flags & lens_present_bit, 0);
         EXPECT_EQ(a.min_ae, 70);
         EXPECT_EQ(a.max_ae, 128);
         EXPECT_EQ(a.ae_reduce, 600000u);
         EXPECT_EQ(a.ae_increase, 400000u);
         EXPECT_EQ(a.ae_full, 100u);
         EXPECT_EQ(detect_status.Get().tracking_available, 0);
         EXPECT_EQ(dis_status.Get().dis_present, 0);
         EXPECT_EQ(sensor_config, "/opt/bin/kvo/ipc/imx415.json");
       }},
      {"IspSwitch given as 1 is off", R"({"IspSwitch": 1})", [] { EXPECT_EQ(camera_status.Get().isp_switch, 0); }},
      {"IspSwitch given as true is on", R"({"IspSwitch": true})", [] { EXPECT_EQ(camera_status.Get().isp_switch, 1); }},
      {"Opticalenable given as true enables the lens", R"({"Opticalenable": true})",
       [] {
         // An integer key reads true as 1, so this enables the lens, whereas IspSwitch above takes
         // the literal true and ignores 1.
         camera_status_t c = camera_status.Get();
         EXPECT_EQ(c.optical, 1);
         EXPECT_EQ(c.at_wide_end, 0);
         EXPECT_EQ(c.at_tele_end, 0);
         EXPECT_EQ(af_ae_control.Get().lens_flags & lens_present_bit, lens_present_bit);
       }},
      {"Opticalenable 2 pins the zoom", R"({"Opticalenable": 2})",
       [] {
         // Only the value 1 counts as a lens. With 2 the zoom is pinned at both ends, as it is
         // with no lens.
         camera_status_t c = camera_status.Get();
         EXPECT_EQ(c.optical, 0);
         EXPECT_EQ(c.at_wide_end, 1);
         EXPECT_EQ(c.at_tele_end, 1);
       }},
      {"PipOpchn 255 is off", R"({"PipOpchn": 255})",
       [] {
         // The number is still stored and just the flag goes off. In the next row 511 is 0x1FF,
         // whose low byte 0xFF is the same 255.
         EXPECT_EQ(camera_status.Get().pip_chn, 255);
         EXPECT_EQ(camera_status.Get().pip_enabled, 0);
       }},
      {"PipOpchn 511 has the low byte 255 and is off", R"({"PipOpchn": 511})",
       [] { EXPECT_EQ(camera_status.Get().pip_enabled, 0); }},
      {"PipOpchn 7 is on", R"({"PipOpchn": 7})",
       [] {
         EXPECT_EQ(camera_status.Get().pip_chn, 7);
         EXPECT_EQ(camera_status.Get().pip_enabled, 1);
       }},
      {"InvSetchn reading stops at the first gap", R"({"InvSetchn0": true, "InvSetchn2": false, "InvSetchn3": true})",
       [] {
         // InvSetchn1 is missing, so reading ends after channel 0 and the values given for
         // channels 2 and 3 are not taken.
         camera_status_t c = camera_status.Get();
         EXPECT_EQ(c.inv_set[0], 1);
         EXPECT_EQ(c.inv_set[1], 2);
         EXPECT_EQ(c.inv_set[2], 2);
         EXPECT_EQ(c.inv_set[3], 2);
       }},
      {"InvSetchn null and numbers ask for nothing",
       R"({"InvSetchn0": false, "InvSetchn1": null, "InvSetchn2": true, "InvSetchn3": 1})",
       [] {
         // A null key is present, so reading goes on past it to channel 2. Neither null nor the
         // number 1 is a JSON boolean, so both leave 2.
         camera_status_t c = camera_status.Get();
         EXPECT_EQ(c.inv_set[0], 0);
         EXPECT_EQ(c.inv_set[1], 2);
         EXPECT_EQ(c.inv_set[2], 1);
         EXPECT_EQ(c.inv_set[3], 2);
       }},
      {"ExternTrack with Enable 1", R"({"ExternTrack": {"Enable": 1, "VisiableInv": 3, "IrInv": 5}})",
       [] {
         camera_status_t c = camera_status.Get();
         EXPECT_EQ(c.ext_track, 1);
         // VisiableInv 3 fills the low nibble and IrInv 5 the high one: 5 << 4 | 3 is 0x53.
         EXPECT_EQ(c.ext_inv, 0x53);
         EXPECT_EQ(c.ext_inv_pending, 1);
         EXPECT_EQ(c.ext_stream_pending, 1);
         EXPECT_EQ(c.osd_known, 1);
         EXPECT_EQ(c.optical_zoom_free, 1);
         EXPECT_EQ(detect_status.Get().tracking_available, 1);
       }},
      {"ExternTrack with Enable 2 selects the camera but not the rest", R"({"ExternTrack": {"Enable": 2}})",
       [] {
         // Enable is stored as given, but the pending inversion, the known overlay state and
         // tracking need exactly 1. The free optical zoom depends on the object being present, as
         // the next row shows with no Enable at all.
         camera_status_t c = camera_status.Get();
         EXPECT_EQ(c.ext_track, 2);
         EXPECT_EQ(c.ext_inv_pending, 0);
         EXPECT_EQ(c.osd_known, 0);
         EXPECT_EQ(c.optical_zoom_free, 1);
         EXPECT_EQ(detect_status.Get().tracking_available, 0);
       }},
      {"an empty ExternTrack object frees the optical zoom only", R"({"ExternTrack": {}})",
       [] {
         EXPECT_EQ(camera_status.Get().ext_track, 0);
         EXPECT_EQ(camera_status.Get().optical_zoom_free, 1);
       }},
      {"AeConfig keys replace only what they name", R"({"AeConfig": {"MinAe": 60, "AeFullValue": 50}})",
       [] {
         af_ae_control_t a = af_ae_control.Get();
         EXPECT_EQ(a.min_ae, 60);
         EXPECT_EQ(a.max_ae, 128);
         EXPECT_EQ(a.ae_full, 50u);
         EXPECT_EQ(a.ae_reduce, 600000u);
       }},
      {"numbers, reals and keys in any case",
       R"({"cameratype": 72, "Psilimit": 170, "Fovh": 60.5, "Gimbalchn": 1, "DisMeasure": 1, "Maxdigital": 0,
           "TrackOpchn": 1, "ZoomOpchn": 2, "DvrOpchn": 3, "OSDOpchn": 1, "PhotoOpchn": 2})",
       [] {
         gimbal_status_t g = gimbal_status.Get();
         camera_status_t c = camera_status.Get();
         // The file spells the key "cameratype", so 72 arriving here shows the match without
         // regard to case.
         EXPECT_EQ(g.model_code, 72);
         EXPECT_EQ(g.yaw_limit_pos, 170);
         EXPECT_EQ(g.yaw_limit_neg, -170);
         EXPECT_EQ(g.port, 1);
         EXPECT_FLOAT_EQ(c.fovh, 60.5f);
         EXPECT_EQ(c.max_digital, 0);  // stored as given; the executor caps it
         EXPECT_EQ(c.track_chn, 1);
         EXPECT_EQ(c.zoom_chn, 2);
         EXPECT_EQ(c.dvr_chn, 3);
         EXPECT_EQ(c.osd_chn, 1);
         EXPECT_EQ(c.photo_chn, 2);
         EXPECT_EQ(dis_status.Get().dis_present, 1);
       }},
      {"integers beyond what the links can negate or scale are clamped",
       R"({"Psilimit": -3e9, "Pitchuplimit": 40000, "Pitchdownlimit": 2147483647})",
       [] {
         // cJSON saturates -3e9 to the smallest int, and the clamp then makes it -32767. The range
         // stops there because -32768 negated does not fit an int16_t; the mirrored limit becomes
         // 32767.
         gimbal_status_t g = gimbal_status.Get();
         EXPECT_EQ(g.yaw_limit_pos, -32767);
         EXPECT_EQ(g.yaw_limit_neg, 32767);
         EXPECT_EQ(g.pitch_up_limit, 32767);
         EXPECT_EQ(g.pitch_down_limit, 32767);
       }},
      {"a plain Configname names visiond's file", R"({"Configname": "imx678.json"})",
       [] { EXPECT_EQ(sensor_config, "/opt/bin/kvo/ipc/imx678.json"); }},
      {"a Configname with a path keeps the default", R"({"Configname": "../../etc/shadow"})",
       [] { EXPECT_EQ(sensor_config, "/opt/bin/kvo/ipc/imx415.json"); }},
      {"a Configname that is not text keeps the default", R"({"Configname": 5})",
       [] { EXPECT_EQ(sensor_config, "/opt/bin/kvo/ipc/imx415.json"); }},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop, so it lives for one row and is destroyed after that row's check.
    fresh_root root;
    root.write(kvo_config_path, c.json);
    EXPECT_EQ(check_cam_conf_json(), 0);
    c.check();
  }
}

// Covers truncated text, a zero-length file, an object without keys, an array in place of an
// object, and no file. The truncated text names Cameratype 72, so model code 31 shows that nothing
// of a broken file is used.
TEST(CamConf, ABrokenOrEmptyFileKeepsTheDefaults) {
  const char* files[] = {"{ \"Cameratype\": 72", "", "{}", "[1, 2]", nullptr};
  for (const char* text : files) {
    SCOPED_TRACE(text ? text : "(missing)");
    fresh_root root;
    // A null pointer means no file is written, while "" writes an empty one.
    if (text) root.write(kvo_config_path, text);
    EXPECT_EQ(check_cam_conf_json(), -1);
    EXPECT_EQ(gimbal_status.Get().model_code, 31);
    // The record type starts this field at 0, and max_ae too, so 1 and 128 are the reader's own
    // defaults, applied on the failing path as well.
    EXPECT_EQ(camera_status.Get().at_wide_end, 1);
    EXPECT_EQ(af_ae_control.Get().max_ae, 128);
  }
}

// The good names cover letters, digits and the three allowed signs. The bad ones include
// separators that would lead out of the folder the name is appended to.
TEST(CamConf, PlainFileNames) {
  for (const char* good : {"imx415.json", "a_b-c.1", "X"}) EXPECT_TRUE(is_plain_file_name(good)) << good;
  for (const char* bad : {"", ".", "..", "a/b", "/etc/passwd", "a b", "a\\b", "$(reboot)"})
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
}

// The count is returned whether or not tracking is on. An empty array gives 0, which differs from
// the -1 of unparsable text, and tracking enabled in the second item has no effect.
TEST(SensorConf, TrackingInItemZeroMakesTrackingConfiguredAndAvailable) {
  struct Case {
    const char* json;
    int items;
    bool tracking;
  } cases[] = {
      {R"([{"Track": {"Enable": true}}, {"Track": {"Enable": false}}])", 2, true},
      {R"([{"Track": {"Enable": 1}}])", 1, false},
      {R"([{"Src": "dummy://"}, {"Track": {"Enable": true}}])", 2, false},
      {R"([])", 0, false},
      {R"([{"Track": )", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    fresh_root root;
    // The main configuration is not read here, so sensor_config must already hold this default
    // path.
    root.write("/opt/bin/kvo/ipc/imx415.json", c.json);
    EXPECT_EQ(check_sensor_conf(), c.items);
    EXPECT_EQ(track_local(track_control.Get()), c.tracking ? 1 : 0);
    EXPECT_EQ(detect_status.Get().tracking_available, c.tracking ? 1 : 0);
  }
}

TEST(SbusConf, TheFileGivesTheMapAndAMissingFileTheIdentityReversed) {
  {
    // The braces end this root's life before the second part builds its own without a file.
    fresh_root root;
    std::string map;
    for (int i = 0; i < sbus_channels; ++i) {
      // Two bytes per channel, source then reverse flag, so the file begins 17, 0, 16, 1. No
      // channel maps to itself (17 - i never equals i), which keeps this map apart from the
      // identity fallback.
      map.push_back(static_cast<char>(17 - i));
      map.push_back(static_cast<char>(i % 2));
    }
    root.write(sbus_config_path, map);
    EXPECT_EQ(check_sbus_conf_json(), 0);
    sbus_status_t s = sbus_status.Get();
    for (int i = 0; i < sbus_channels; ++i) {
      EXPECT_EQ(s.ch_map[i], 17 - i);
      EXPECT_EQ(s.ch_reverse[i], i % 2);
    }
  }
  {
    fresh_root root;
    EXPECT_EQ(check_sbus_conf_json(), -1);
    sbus_status_t s = sbus_status.Get();
    for (int i = 0; i < sbus_channels; ++i) {
      EXPECT_EQ(s.ch_map[i], i);
      EXPECT_EQ(s.ch_reverse[i], 1);
    }
    EXPECT_EQ(s.rc_all_lost, 1);  // the rest of the record is untouched
  }
}

// Offsets from -12 to 14 are accepted; 15 and -13 just outside count as 0. Such a bad value stays
// in the file, and "0" is written just for an empty or missing one.
TEST(ZoneConf, TheOffsetSetsTheClockAndBadValuesCountAsZero) {
  struct Case {
    const char* file;  // null: missing
    int offset;
    const char* file_after;
  } cases[] = {
      {"-5\n", -5, "-5\n"}, {"8", 8, "8"},     {"14", 14, "14"}, {"-12", -12, "-12"},
      {"15", 0, "15"},      {"-13", 0, "-13"}, {"", 0, "0"},     {nullptr, 0, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(missing)");
    fresh_root root;
    if (c.file) root.write(zone_set_path, c.file);
    EXPECT_EQ(check_zone_conf(), c.offset);
    EXPECT_EQ(system_status.Get().time_zone, c.offset);
    // The virtual clock was asked for the epoch plus the offset.
    int64_t now = common::ClockNow();
    // The clock may run on between setting and reading, so a few seconds are allowed: offset 8
    // must give 28800 to 28805.
    EXPECT_GE(now, c.offset * 3600LL);
    EXPECT_LE(now, c.offset * 3600LL + 5);
    EXPECT_EQ(root.read(zone_set_path), c.file_after);
  }
}

}  // namespace
