// The external tracking camera: its frames, box scaling, detect_config, and the schedule and
// replies against a peer on the mux line's pseudo-terminal.
#include "mountd/ext_tracker/link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/byte_cursor.h"
#include "common/clock.h"
#include "mountd/core/addresses.h"
#include "mountd/core/payload.h"
#include "mountd/ext_tracker/frame.h"
#include "mountd/testing/fresh_root.h"
#include "mountd/testing/mux_peer.h"
#include "mountd/wf/status.h"

using namespace mountd::core;
using namespace mountd::ext_tracker;
using namespace mountd::wf;
using namespace mountd::testing;

namespace {

using bytes = std::vector<uint8_t>;

// Sums the first n bytes modulo 256; callers pass the size less one to leave out the sum byte
// itself.
uint8_t sum8(const bytes& b, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + b[i]);
  return s;
}

// A reply frame 91 EC L id data... sum.
bytes reply(uint8_t id, const bytes& data) {
  const size_t n = data.size() + 5;
  bytes f(n);
  f[0] = 0x91;
  f[1] = 0xEC;
  f[2] = static_cast<uint8_t>(n);
  f[3] = id;
  std::copy(data.begin(), data.end(), f.begin() + 4);
  f[n - 1] = sum8(f, n - 1);
  return f;
}

// Offsets go low byte first. The cast to uint16_t before the shift keeps the sign bits plain: -960
// is 0xFC40 and is sent as 40 FC.
bytes target(uint8_t status, int16_t x, int16_t y) {
  return reply(63, {status, uint8_t(x), uint8_t(uint16_t(x) >> 8), uint8_t(y), uint8_t(uint16_t(y) >> 8)});
}

// The data starts at frame byte 4, so layout lands on byte 5, zoom on byte 7 and the recording bit
// on byte 8, in a frame of the minimum 10 bytes.
bytes status(uint8_t layout, uint8_t ir_zoom, bool recording) {
  return reply(64, {0, layout, 0, ir_zoom, uint8_t(recording ? 0x20 : 0)});
}

// Covers both halves of both axes, since their scales differ, as well as the centre. The far case
// would be 49.5 x 2 x 940 = 93060 across, well past the 16-bit limit of 32767.
TEST(TrackFrame, BoxCentresScaleToTheCamerasPicture) {
  const struct {
    float cx, cy;
    int16_t x, y;
  } cases[] = {
      {0.25f, 0.75f, -480, 260},      {0.5f, 0.5f, 0, 0}, {0.0f, 1.0f, -960, 520}, {1.0f, 0.0f, 940, -540},
      {50.0f, -50.0f, 32767, -32768},  // far outside: saturated, not wrapped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ex_track_box_x(c.cx), c.x) << c.cx;
    EXPECT_EQ(ex_track_box_y(c.cy), c.y) << c.cy;
  }
}

TEST(TrackFrame, CommandsCarryTheirLengthAndSum) {
  std::array<uint8_t, 16> out{};
  const uint8_t params[] = {1};
  ASSERT_EQ(track_build_command(0x93, params, out), 6u);
  // The sum wraps: 90 + EB + 06 + 93 + 01 is 0x215, of which 0x15 is kept.
  EXPECT_EQ(bytes(out.begin(), out.begin() + 6), (bytes{0x90, 0xEB, 0x06, 0x93, 0x01, 0x15}));
  EXPECT_EQ(track_build_command(0xA5, {}, out), 5u);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 5), (bytes{0x90, 0xEB, 0x05, 0xA5, 0x25}));
  // Twelve parameters need 17 bytes and the buffer has 16.
  EXPECT_EQ(track_build_command(0x93, std::array<uint8_t, 12>{}, out), 0u) << "does not fit";
}

TEST(TrackFrame, TheParserResyncsAndDropsBadFrames) {
  std::vector<bytes> got;
  track_reply_parser p;
  auto feed = [&](const bytes& b) {
    p.feed(b, [&](std::span<const uint8_t> f) { got.emplace_back(f.begin(), f.end()); });
  };
  const bytes good = target(1, 0, 0);
  bytes bad_sum = good;
  bad_sum.back() ^= 1;
  feed({0x00, 0x91, 0x91});  // a repeated 91 keeps the hunt for EC
  // The good frame without its first byte: the last 91 of the previous feed serves as its sync. It
  // is cut again after the id, so the parser must carry its state over three feeds.
  feed(bytes(good.begin() + 1, good.begin() + 4));
  feed(bytes(good.begin() + 4, good.end()));
  feed(bad_sum);
  // The length is rejected as soon as it arrives, and the parser must be hunting again for the
  // next good frame to get through.
  feed({0x91, 0xEC, 0x03});  // a length below 5
  feed(good);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], good);
  EXPECT_EQ(got[1], good);
  EXPECT_EQ(p.stats().sum_errors, 1u);
  EXPECT_EQ(p.stats().bad_length, 1u);

  // Messages shorter than their fields are dropped whole.
  const bytes short_target = reply(63, {1, 0, 0});
  // Three data bytes make a frame of 8, below the 10 a target needs. The cases below are likewise
  // one or two bytes short, and the last one has exactly the 9 bytes of a stream message.
  EXPECT_FALSE(track_parse_target(short_target));
  EXPECT_FALSE(track_parse_status(reply(64, {0, 3, 0})));
  EXPECT_FALSE(track_parse_ack(reply(65, {0xA3})));
  EXPECT_FALSE(track_parse_stream(reply(66, {10, 1, 2})));
  EXPECT_TRUE(track_parse_stream(reply(66, {10, 1, 2, 3})));
}

// Runs the schedule by hand, one step at a time, against a peer at the other end of the line.
// root_ is declared before peer_ because the peer is built from it.
class ExTrack : public ::testing::Test {
 protected:
  void SetUp() override {
    // The parser and the remembered status values are globals, so without this they would carry
    // over from one test to the next.
    reset_ex_track();
    // Replies reach the decoder while ext_track is 1; the target test below sets 2 and sees them
    // ignored.
    camera_status.Update([](camera_status_t& c) { c.ext_track = 1; });
  }

  // One cycle; the frame that reached the peer (checked against what the step says it sent).
  bytes cycle() {
    const bytes sent = ex_track_step(link_);
    if (sent.empty()) {
      EXPECT_TRUE(peer_.quiet());
      return {};
    }
    const auto f = peer_.next();
    if (!f) {
      ADD_FAILURE() << "no frame reached the peer";
      return {};
    }
    EXPECT_EQ(f->port, 1);
    EXPECT_EQ(f->device, 0x20);
    EXPECT_EQ(f->payload, sent);
    EXPECT_EQ(f->payload.size(), f->payload.at(2));
    EXPECT_EQ(f->payload.back(), sum8(f->payload, f->payload.size() - 1));
    return f->payload;
  }
  // An empty or short frame gives 0, which is none of the command ids, so a comparison fails
  // instead of reading out of range.
  static uint8_t id(const bytes& f) { return f.size() > 3 ? f[3] : 0; }
  // Starts with detection off and nothing pending, then takes the one detection frame.
  void start_idle() {
    root_.write(detect_config_path, "0");
    ex_track_start(link_);
    // The detection frame does not advance the idle counter, so after this the next idle cycle is
    // a poll and the one after it set-up or telemetry.
    EXPECT_EQ(id(cycle()), 0x84);
  }

  fresh_root root_;
  mux_peer peer_{root_};
  ex_track_link_t link_;
};

TEST_F(ExTrack, ADetectConfigOfOneSendsDetectionOnOnceAndMakesTrackingAvailable) {
  root_.write(detect_config_path, "1");
  ex_track_start(link_);
  EXPECT_EQ(detect_status.Get().tracking_available, 1);
  EXPECT_TRUE(wf_gimbal_status(true).tracking_available);
  EXPECT_EQ(cycle(), (bytes{0x90, 0xEB, 0x06, 0x84, 0x01, 0x06}));
  // With the request cleared the schedule falls to idle steps: the poll first, then telemetry, as
  // no set-up is pending.
  EXPECT_EQ(id(cycle()), 0xA5) << "sent once";
  EXPECT_EQ(id(cycle()), 0xA4);
  EXPECT_EQ(root_.read(detect_config_path), "1");

  // A change from the links is stored in the file before the camera hears of it.
  detect_status.Update([](detect_status_t& d) {
    // Differs from the tracking_available of 1 set at the start, so this time the file is
    // rewritten before the frame is built.
    d.detect_request = 0;
    d.restart_request = 1;
  });
  EXPECT_EQ(cycle(), (bytes{0x90, 0xEB, 0x06, 0x84, 0x00, 0x05}));
  EXPECT_EQ(root_.read(detect_config_path), "0");
  EXPECT_EQ(detect_status.Get().tracking_available, 0);
}

TEST_F(ExTrack, AMissingDetectConfigIsCreatedHoldingZero) {
  ex_track_start(link_);
  EXPECT_EQ(root_.read(detect_config_path), "0");
  EXPECT_EQ(detect_status.Get().tracking_available, 0);
  // The state is sent even though it is 0 and the file was just made, because the start raises the
  // request on both paths.
  EXPECT_EQ(cycle(), (bytes{0x90, 0xEB, 0x06, 0x84, 0x00, 0x05}));
}

TEST_F(ExTrack, SlotCodesBecomeCameraCommands) {
  start_idle();
  track_control.Update([](track_control_t& t) {
    t.req_cx = 0.25f;
    t.req_cy = 0.75f;
  });
  // Chosen so that the answers can be told apart from defaults: pip 2 moves on to layout 3, a
  // running recording is toggled to 0, and the OSD byte is passed on as it is.
  camera_status.Update([](camera_status_t& c) {
    c.pip_type = 2;
    c.recording = 1;
    c.osd_wanted = 1;
  });
  payload_control.Update([](payload_control_t& p) { p.pip_select = 3; });
  const struct {
    uint8_t code;
    bytes params;
  } cases[] = {
      {cmd_track_start, {0x69, 1, 0x20, 0xFE, 0x04, 0x01, 1, 4, 0, 0, 0, 0}},  // -480, 260
      {cmd_track_stop, {0x69, 2, 0, 0, 0, 0, 1, 4, 0, 0, 0, 0}},
      {cmd_pip_next, {0x9B, 3}},
      {cmd_pip_select, {0x9B, 3}},
      {cmd_photo, {0x93, 1}},
      {cmd_record_toggle, {0x94, 0, 0}},  // recording: stop
      {cmd_osd, {0x9C, 1}},
  };
  for (const auto& c : cases) {
    cmd_post(c.code);
    const bytes f = cycle();
    ASSERT_GE(f.size(), 5u) << int{c.code};
    // Cuts off the sync and length in front and the sum behind, leaving the id and its parameters;
    // cycle() has already checked the rest.
    EXPECT_EQ(bytes(f.begin() + 3, f.end() - 1), c.params) << int{c.code};
    EXPECT_EQ(cmd_peek(), 0) << int{c.code};
  }
  // Codes of the HTTP executor stay in the slot.
  cmd_post(cmd_zoom_to);
  // A poll shows that the code fell through to idle traffic, and that the commands above did not
  // move the idle counter.
  EXPECT_EQ(id(cycle()), 0xA5);
  EXPECT_EQ(cmd_peek(), cmd_zoom_to);
}

TEST_F(ExTrack, ALayoutThreeStatusRoutesZoomAndTracksToTheInfrared) {
  start_idle();
  peer_.send(1, status(3, 25, false));
  camera_status_t c = camera_status.Get();
  EXPECT_EQ(c.pip_type, 3);
  EXPECT_FLOAT_EQ(c.ir_zoom, 2.5f);

  payload_control.Update([](payload_control_t& p) { p.zoom_dir = 1; });
  cmd_post(cmd_zoom);
  // The sum is 90 + EB + 08 + 70 + 1B + 01 = 0x20F, kept as 0F.
  EXPECT_EQ(cycle(), (bytes{0x90, 0xEB, 0x08, 0x70, 27, 1, 0, 0x0F}));
  EXPECT_EQ(cmd_peek(), cmd_zoom) << "the zoom goes on";
  payload_control.Update([](payload_control_t& p) { p.zoom_dir = -1; });
  EXPECT_EQ(cycle()[4], 28);
  payload_control.Update([](payload_control_t& p) { p.zoom_dir = 0; });
  // Direction 0 sends nothing and frees the slot, where the two directions above left the code in
  // it.
  EXPECT_TRUE(cycle().empty());
  EXPECT_EQ(cmd_peek(), 0);

  cmd_post(cmd_track_start);
  EXPECT_EQ(id(cycle()), 0x69);
  EXPECT_EQ(camera_status.Get().ir_tracking, 1);

  // On the visible picture a zoom is the HTTP executor's.
  peer_.send(1, status(2, 10, false));
  EXPECT_EQ(camera_status.Get().pip_type, 1);
  payload_control.Update([](payload_control_t& p) { p.zoom_dir = 1; });
  cmd_post(cmd_zoom);
  EXPECT_NE(id(cycle()), 0x70);
  EXPECT_EQ(cmd_peek(), cmd_zoom);
  // The schedule left the zoom in the slot, so the test takes it out before posting the next code.
  cmd_finish(cmd_zoom);
  cmd_post(cmd_track_start);
  cycle();
  EXPECT_EQ(camera_status.Get().ir_tracking, 0);
}

TEST_F(ExTrack, TheFirstStatusAppliesItsValuesAndLaterOnesOnlyChanges) {
  // apply_status writes values from 1 to 4, so a 9 that is still there shows the field was not
  // written.
  camera_status.Update([](camera_status_t& c) { c.pip_type = 9; });
  peer_.send(1, status(0, 10, false));
  EXPECT_EQ(camera_status.Get().pip_type, 4);
  EXPECT_EQ(camera_status.Get().recording, 0);
  camera_status.Update([](camera_status_t& c) { c.pip_type = 9; });
  peer_.send(1, status(0, 10, true));
  EXPECT_EQ(camera_status.Get().pip_type, 9) << "layout unchanged";
  EXPECT_EQ(camera_status.Get().recording, 1);
  EXPECT_TRUE(system_status.Get().flags & flag_recording);
  peer_.send(1, status(1, 10, false));
  EXPECT_EQ(camera_status.Get().pip_type, 2);
  EXPECT_FALSE(system_status.Get().flags & flag_recording);
}

TEST_F(ExTrack, TargetRepliesBecomeTheTrackingState) {
  // A non-zero start, so that the reset by the target message can be seen.
  track_control.Update([](track_control_t& t) { t.link_count = 9; });
  peer_.send(1, target(1, 0, 0));
  track_control_t t = track_control.Get();
  EXPECT_EQ(t.target_x, 5000);
  EXPECT_EQ(t.target_y, 5000);
  EXPECT_TRUE(track_running(t));
  EXPECT_EQ(target_state(t), 1);
  EXPECT_EQ(t.link_count, 0);

  // The left and bottom edges: (-960 + 960) / 0.192 = 0 and (540 + 540) / 0.108 = 10000.
  peer_.send(1, target(2, -960, 540));
  t = track_control.Get();
  EXPECT_EQ(t.target_x, 0);
  EXPECT_EQ(t.target_y, 10000);
  EXPECT_EQ(target_state(t), 2);

  peer_.send(1, target(0, 100, 100));  // no change but the link count
  EXPECT_EQ(track_control.Get().target_x, 0);

  // Offsets of 100 come with the lost status and must not be used: the target returns to the
  // centre.
  peer_.send(1, target(3, 100, 100));
  t = track_control.Get();
  EXPECT_EQ(t.target_x, 5000);
  EXPECT_FALSE(track_running(t));
  EXPECT_EQ(target_state(t), 3);

  // A short one, a bad sum and one split over two mux frames.
  peer_.send(1, reply(63, {1, 0, 0}));
  bytes bad = target(1, 960, 0);
  bad.back() ^= 0xFF;
  peer_.send(1, bad);
  // The lost status above had stopped tracking, and either bad frame would have started it again
  // had it been accepted.
  EXPECT_FALSE(track_running(track_control.Get()));
  const bytes split = target(1, 192, 0);
  // The cut falls after the status byte, so the offsets arrive in the second mux frame and the
  // parser has to keep the first five bytes between payloads.
  peer_.send(1, bytes(split.begin(), split.begin() + 5));
  peer_.send(1, bytes(split.begin() + 5, split.end()));
  EXPECT_EQ(track_control.Get().target_x, 6000);

  // Ignored while the camera is not the configured one.
  camera_status.Update([](camera_status_t& c) { c.ext_track = 2; });
  // This lost status would stop tracking if it were decoded, so tracking that still runs shows it
  // was ignored.
  peer_.send(1, target(3, 0, 0));
  EXPECT_TRUE(track_running(track_control.Get()));
}

TEST_F(ExTrack, IdleStepsSetUpTheCameraThenFeedItTelemetry) {
  camera_status.Update([](camera_status_t& c) {
    c.ext_inv_pending = 1;
    c.ext_stream_pending = 1;
    c.ext_inv = 0x30;  // IrInv 3
    c.total_zoom = 2.5f;
  });
  start_idle();
  EXPECT_EQ(id(cycle()), 0xA5);
  EXPECT_EQ(cycle(), (bytes{0x90, 0xEB, 0x06, 0xA3, 0x00, 0x24})) << "mounted upright, IrInv set: 0";
  gimbal_status.Update([](gimbal_status_t& g) { g.mount = 0x11; });
  // Skips the poll that takes the odd idle step; the bare cycle() calls below do the same.
  cycle();
  EXPECT_EQ(cycle()[4], 3) << "mounted inverted: the nibble itself";
  peer_.send(1, reply(65, {0xA3, 1}));
  cycle();
  EXPECT_EQ(id(cycle()), 0xA3) << "a failed acknowledgement keeps asking";
  peer_.send(1, reply(65, {0xA3, 0}));
  EXPECT_EQ(camera_status.Get().ext_inv_pending, 0);
  cycle();
  EXPECT_EQ(cycle(), (bytes{0x90, 0xEB, 0x05, 0xC0, 0x40}));

  peer_.send(1, reply(66, {10, 1, 2, 3}));
  EXPECT_EQ(str_stream1.Get(), "rtsp://10.1.2.3\n");
  EXPECT_EQ(wf_stream_address().stream, "rtsp://10.1.2.3\n");
  EXPECT_EQ(camera_status.Get().ext_stream_pending, 0);
  // The request was cleared by the first address, so this second one must leave the stored stream
  // alone.
  peer_.send(1, reply(66, {10, 9, 9, 9}));
  EXPECT_EQ(str_stream1.Get(), "rtsp://10.1.2.3\n") << "asked for once";

  carrier_status.Update([](carrier_status_t& c) {
    c.lon = 113.5;
    c.lat = -22.25;
    c.alt = 120.5f;
  });
  gimbal_status.Update([](gimbal_status_t& g) {
    g.roll = -150;
    g.pitch = -4500;
    g.heading = -9000;
  });
  dis_status.Update([](dis_status_t& d) { d.distance = 500; });
  gaze_control.Update([](gaze_control_t& g) {
    g.target_lon = 113.501;
    g.target_lat = -22.249;
    g.target_alt = 10;
  });
  // Taken before the clock is set, and compared after the telemetry has arrived, so the difference
  // is an upper limit on how far the device clock can have run on.
  const auto clock_set_at = std::chrono::steady_clock::now();
  // Two weeks and 61 s after the GPS epoch offset, which must come out as week 2 and at least
  // 61000 ms once no clock settings are left.
  common::SetClock(315964782 + 2 * 604800 + 61);
  u2datalink_status.Update([](u2datalink_status_t& u) { u.clock_sets_left = 0; });
  cycle();
  const bytes t = cycle();
  const long long since_clock_set_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock_set_at).count();
  ASSERT_EQ(t.size(), 66u);
  EXPECT_EQ(id(t), 0xA4);
  common::ByteReader r(t);
  // Skips the four header bytes and the leading zero parameter to reach the longitude.
  r.Seek(5);
  EXPECT_EQ(r.I32Le(), 1135000000);
  EXPECT_EQ(r.I32Le(), -222500000);
  EXPECT_EQ(r.I32Le(), 120500);
  // Three 4-byte position fields end at 17, and ten zero bytes follow, so the roll is at 27.
  r.Seek(27);
  EXPECT_EQ(r.I16Le(), -150);
  EXPECT_EQ(r.I16Le(), -4500);
  EXPECT_EQ(r.U16Le(), 27000);
  EXPECT_EQ(r.U16Le(), 250);
  // Roll, pitch, heading and zoom end at 35; two zero bytes come before the distance.
  r.Seek(37);
  EXPECT_EQ(r.I16Le(), 500) << "the rangefinder's distance";
  EXPECT_EQ(r.I16Le(), 2);
  // The clock runs on meanwhile, whole seconds of what passed here.
  const int32_t ms_of_week = r.I32Le();
  EXPECT_GE(ms_of_week, 61000);
  EXPECT_LE(ms_of_week, 61000 + since_clock_set_ms);
  EXPECT_EQ(r.I32Le(), 1135010000);
  EXPECT_EQ(r.I32Le(), -222490000);
  EXPECT_EQ(r.I32Le(), 10000);
  EXPECT_TRUE(r.ok());
}

TEST(ExTrackTime, GpsWeekAndMillisecondsComeFromTheDeviceClock) {
  // One week and one second with no offset taken off, as before the aircraft's time is set.
  EXPECT_EQ(ex_track_gps_time(604800 + 1, false).week, 1);
  EXPECT_EQ(ex_track_gps_time(604800 + 1, false).ms, 1000);
  EXPECT_EQ(ex_track_gps_time(315964782 + 604800 * 3 + 2, true).week, 3);
  EXPECT_EQ(ex_track_gps_time(315964782 + 604800 * 3 + 2, true).ms, 2000);
  // 100 less the offset is negative and is held at 0, so the week is 0 and not a negative number.
  EXPECT_EQ(ex_track_gps_time(100, true).week, 0);  // a clock before the GPS epoch
}

}  // namespace
