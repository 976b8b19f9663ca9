#include "mountd/sbus/link.h"

#include <gtest/gtest.h>

#include <vector>

#include "mountd/mavlink/link.h"
#include "mountd/mux/link.h"
#include "mountd/sbus/frame.h"
#include "mountd/startup.h"
#include "mountd/testing/fresh_root.h"

using namespace mountd::core;
using namespace mountd::mux;
using namespace mountd::sbus;
using namespace mountd::mavlink;
using namespace mountd::testing;
using mountd::wire_mux_line;

namespace {

using frame = std::array<uint8_t, sbus_frame_bytes>;

// Channels 172, 992, 1811, 1024, 1073, 1074, 1075, 975, 974, 973, 500, 1500, 2047, 1, 0, 1000,
// packed by a few lines of Python (int.to_bytes of the 11-bit fields, least significant first).
constexpr frame captured = {0x0F, 0xAC, 0x00, 0xDF, 0xC4, 0x01, 0x18, 0x43, 0x19, 0xCE, 0xF0, 0x79, 0xCE,
                            0x6B, 0x1E, 0x7D, 0xB8, 0xFB, 0xFF, 0x00, 0x00, 0x00, 0x7D, 0x00, 0x00};

// Centred value v (before the dead band) on output channel `ch`, others at the centre; the map
// is the identity without reversal.
frame with(std::initializer_list<std::pair<int, int>> centred) {
  std::array<uint16_t, sbus_frame_channels> c;
  c.fill(1024);
  for (auto [ch, v] : centred) c[ch] = static_cast<uint16_t>(1024 + v);
  return sbus_pack(c);
}

void on_port3(const frame& f) { mux_dispatch(3, f); }

class Sbus : public ::testing::Test {
 protected:
  void SetUp() override {
    wire_mux_line();
    reset_sbus();
    reset_mavlink();
    sbus_status.Update([](sbus_status_t& s) {
      for (int i = 0; i < sbus_channels; ++i) s.ch_map[i] = static_cast<uint8_t>(i);
    });
  }
  // One housekeeping tick's worth: a frame, then the loss watch and the switches.
  void tick(const frame& f) {
    on_port3(f);
    sbus_loss_watch();
    sbus_control();
  }
  // Past the start-up learning with everything centred.
  void settle() {
    for (int i = 0; i < 6; ++i) tick(with({}));
    cmd_finish(cmd_peek());
    payload_control.Set({});
  }
  fresh_root root_;
};

TEST_F(Sbus, CapturedFrameDecodesToItsChannels) {
  std::array<uint16_t, sbus_frame_channels> ch;
  ASSERT_TRUE(sbus_unpack(captured, ch));
  EXPECT_EQ(ch, (std::array<uint16_t, 16>{172, 992, 1811, 1024, 1073, 1074, 1075, 975, 974, 973, 500, 1500, 2047, 1, 0,
                                          1000}));
  EXPECT_EQ(sbus_pack(ch), captured);
  frame bad = captured;
  bad[0] = 0x0E;
  EXPECT_FALSE(sbus_unpack(bad, ch));
  bad = captured;
  bad[23] = sbus_flag_lost;
  EXPECT_FALSE(sbus_unpack(bad, ch));
  bad[23] = sbus_flag_failsafe;
  EXPECT_FALSE(sbus_unpack(bad, ch));
  EXPECT_FALSE(sbus_unpack(std::span<const uint8_t>(captured.data(), 24), ch));
}

TEST_F(Sbus, CentringDeadBandAndReversalOnTheCapturedFrame) {
  sbus_status.Update([](sbus_status_t& s) {
    s.ch_reverse[2] = 1;
    s.ch_map[5] = 255;  // none
    s.ch_map[6] = 200;  // out of range: treated as none
    s.ch_map[16] = 4;   // a source channel used twice
  });
  on_port3(captured);
  const sbus_status_t s = sbus_status.Get();
  EXPECT_EQ(s.sbus_lost, 0);
  EXPECT_EQ(s.sbus_age, 0);
  const struct {
    int ch;
    int16_t out;
  } want[] = {
      {0, -802},   // 172 - 1024 + 50
      {1, 0},      // 992: -32 is within the band
      {2, -737},   // reversed: 1024 - 1811 = -787, + 50
      {3, 0},      // 1024
      {4, 0},      // +49
      {5, 0},      // no map
      {6, 0},      // bad map
      {7, 0},      // -49
      {8, 0},      // -50
      {9, -1},     // -51
      {12, 973},   // 2047
      {13, -973},  // 1: lowest legal
      {14, 0},     // 0: outside 1..2047
      {16, 0},     // source 4 again: +49
      {17, 0},     // taken as 1024
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.ch);
    EXPECT_EQ(s.ch_out[w.ch], w.out);
  }
  EXPECT_EQ(sbus_dead_band(49), 0);
  EXPECT_EQ(sbus_dead_band(50), 0);
  EXPECT_EQ(sbus_dead_band(51), 1);
  const payload_control_t p = payload_control.Get();
  EXPECT_EQ(p.pitch_ctrl, 0);
  EXPECT_EQ(p.yaw_ctrl, -737);
}

TEST_F(Sbus, FlaggedFramesAreIgnored) {
  frame f = with({{1, 300}});
  f[23] = sbus_flag_failsafe;
  on_port3(f);
  EXPECT_EQ(sbus_status.Get().sbus_lost, 1);
  EXPECT_EQ(payload_control.Get().pitch_ctrl, 0);
}

TEST_F(Sbus, SwitchCasesFromFramesOnPort3) {
  detect_status.Update([](detect_status_t& d) { d.tracking_available = 0; });
  af_ae_control.Update([](af_ae_control_t& a) { a.lens_flags = lens_present_bit; });
  settle();
  struct step {
    const char* what;
    std::vector<std::pair<int, int>> centred;  // held for `ticks`
    int ticks;
    uint8_t slot;     // expected command slot afterwards (255: not checked)
    int gimbal_mode;  // expected requested mode (-1: not checked)
  };
  const step steps[] = {
      {"mode-0 switch at D for two ticks, then C: nothing", {{0, 350}}, 2, cmd_none, 0},
      {"", {}, 4, cmd_none, 0},
      {"mode-0 switch C to A: mode 0", {{0, -700}}, 3, 255, 0},
      {"back to C: mode 1", {}, 3, 255, 1},
      {"mode-0 to A again", {{0, -700}}, 3, 255, 0},
      {"small moves within the filter do not act", {{0, -680}}, 3, 255, 0},
      {"camera switch to E: photo", {{6, 700}}, 3, cmd_photo, -1},
      {"camera back to C: nothing new", {}, 3, cmd_photo, -1},
      {"camera to A: record toggle", {{6, -700}}, 3, cmd_record_toggle, -1},
      {"zoom to E: zoom in", {{4, 700}}, 3, cmd_zoom, -1},
      {"zoom back to C: stop", {}, 3, cmd_none, -1},
      {"track switch to E without tracking: nothing", {{3, 700}}, 3, cmd_none, -1},
      {"IR-cut to high: night", {{9, 700}}, 3, cmd_ir_cut, -1},
      {"light low: off", {{8, -700}}, 3, cmd_light, -1},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    for (int i = 0; i < s.ticks; ++i) {
      std::array<uint16_t, sbus_frame_channels> c;
      c.fill(1024);
      for (auto [ch, v] : s.centred) c[ch] = static_cast<uint16_t>(1024 + v + (v > 0 ? 50 : -50));
      tick(sbus_pack(c));
    }
    if (s.slot != 255) {
      EXPECT_EQ(cmd_peek(), s.slot);
    }
    if (s.gimbal_mode >= 0) {
      EXPECT_EQ(payload_control.Get().gimbal_mode, s.gimbal_mode);
    }
  }
  const payload_control_t p = payload_control.Get();
  EXPECT_EQ(p.night, 1);
  EXPECT_EQ(p.light_request, 2);
  EXPECT_TRUE(system_status.Get().flags & flag_night);
}

TEST_F(Sbus, CentreSwitchAndTrackWithTracking) {
  detect_status.Update([](detect_status_t& d) { d.tracking_available = 1; });
  camera_status.Update([](camera_status_t& c) {
    c.res_x = 1920;
    c.res_y = 1080;
  });
  settle();
  for (int i = 0; i < 3; ++i) tick(with({{11, 600}}));
  auto p = payload_control.Get();
  EXPECT_EQ(p.gimbal_cmd, 16);
  EXPECT_EQ(p.centre_axes, 7);
  for (int i = 0; i < 3; ++i) tick(with({{3, 700}}));
  p = payload_control.Get();
  EXPECT_EQ(p.gimbal_mode, 3);
  EXPECT_EQ(p.cmd_count, 1);
  EXPECT_EQ(cmd_peek(), cmd_track_start);
  const track_control_t t = track_control.Get();
  EXPECT_FLOAT_EQ(t.req_cx, 0.5f);
  EXPECT_EQ(t.req_w, 144);
  EXPECT_EQ(t.req_h, 81);
}

TEST_F(Sbus, PowerUpPositionsAreLearntWithoutAction) {
  for (int i = 0; i < 5; ++i) tick(with({{6, 700}, {0, -700}}));
  EXPECT_EQ(cmd_peek(), cmd_none);
  EXPECT_EQ(payload_control.Get().gimbal_cmd, 0);
}

TEST_F(Sbus, RatesFollowSticksAndASilentReceiverHandsOverToRcChannels) {
  settle();
  tick(with({{1, 200}, {2, -300}}));
  EXPECT_EQ(payload_control.Get().pitch_ctrl, 150);
  EXPECT_EQ(payload_control.Get().yaw_ctrl, -250);
  // The receiver goes silent: after 40 ticks (the frame's own tick included) SBUS counts as lost.
  for (int i = 0; i < 39; ++i) {
    sbus_loss_watch();
    sbus_control();
  }
  EXPECT_EQ(sbus_status.Get().sbus_lost, 0);
  sbus_loss_watch();
  EXPECT_EQ(sbus_status.Get().sbus_lost, 1);
  EXPECT_EQ(sbus_status.Get().rc_all_lost, 1);

  // RC_CHANNELS: five messages are skipped after the loss, then they take over.
  rc_channels_t rc;
  rc.count = 16;
  for (auto& v : rc.chan) v = 1514;
  rc.chan[1] = 1614;  // +200 after doubling
  for (int i = 0; i < 5; ++i) sbus_rc_channels(rc);
  EXPECT_EQ(sbus_status.Get().rc_in_use, 0);
  sbus_rc_channels(rc);
  sbus_status_t s = sbus_status.Get();
  EXPECT_EQ(s.rc_in_use, 1);
  EXPECT_EQ(s.resync, 5);
  EXPECT_EQ(s.rc_value[1], 200);
  EXPECT_EQ(payload_control.Get().pitch_ctrl, 150);
  EXPECT_EQ(payload_control.Get().yaw_ctrl, 0);
  // Values past the limits: clipped to the centre, or the whole message marks a loss.
  rc.chan[2] = 2100;
  sbus_rc_channels(rc);
  EXPECT_EQ(sbus_status.Get().rc_value[2], 0);
  rc.chan[2] = 700;
  sbus_rc_channels(rc);
  EXPECT_EQ(sbus_status.Get().rc_in_use, 1);  // taken up again at once: SBUS is still lost
  // A map entry past the channel count reads as none.
  sbus_status.Update([](sbus_status_t& m) { m.ch_map[1] = 17; });
  rc.chan[2] = 1514;
  sbus_rc_channels(rc);
  EXPECT_EQ(payload_control.Get().pitch_ctrl, 0);
  // No channels: lost, and the wait starts again.
  rc.count = 0;
  sbus_rc_channels(rc);
  s = sbus_status.Get();
  EXPECT_EQ(s.rc_lost, 1);
  EXPECT_EQ(s.rc_in_use, 0);
  EXPECT_EQ(s.rc_wait, 5);

  // SBUS returns: it wins again and the rates are sent anew.
  payload_control.Update([](payload_control_t& p) { p.pitch_ctrl = 0; });
  sbus_status.Update([](sbus_status_t& m) { m.ch_map[1] = 1; });
  tick(with({{1, 200}}));
  EXPECT_EQ(payload_control.Get().pitch_ctrl, 150);
  EXPECT_EQ(sbus_status.Get().sbus_lost, 0);
  EXPECT_GT(sbus_status.Get().resync, 0);
}

}  // namespace
