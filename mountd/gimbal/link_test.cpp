/*
 * Checks the gimbal link from three sides: its reply parser, the command frames it makes without a
 * port, and whole cycles against a board process on a pseudo-terminal. A test puts requests into
 * the shared records, runs cycles, then looks at the decoded frame and at what came back in those
 * records. Since the records are global, a fresh_root comes first in each test or case, before any
 * record is set. The mode asked for (payload_control) and the mode in force (gimbal_status) are
 * separate, and many tests turn on the cycle in which one follows the other.
 */
#include "mountd/gimbal/link.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/child.h"
#include "common/crc16.h"
#include "mountd/core/payload.h"
#include "mountd/gimbal/reply.h"
#include "mountd/testing/fresh_root.h"
#include "platform/gimbal/command_parser.h"
#include "testing/wait.h"

using namespace mountd::core;
using namespace mountd::gimbal;
using namespace mountd::testing;

namespace {

using namespace std::chrono_literals;
// For the board stand-in to start and end, and for the link to reach a state: a sanitized
// board on a busy machine is slow.
constexpr auto deadline = 30s;

// A reply frame as the board sends it: the fields, then the CRC high byte first.
std::vector<uint8_t> reply(uint8_t byte5 = 0, uint8_t fault = 0, int16_t pitch = -4500, uint8_t b0 = 0xEB,
                           uint8_t b1 = 0x90) {
  // 24 bytes before the CRC, so the finished frame has the 26 bytes the parser wants. The pitch at
  // 14 and 15 is a placeholder that the next lines overwrite.
  std::vector<uint8_t> r = {b0, b1, 0x21, fault, 0x01, byte5, 1,    0,    2,    0,    3,    0,
                            10, 0,  0,    0,     0x28, 0x23,  0xF4, 0x01, 0x0C, 0xFE, 0x9C, 0xFF};
  // Angles go low byte first, the opposite of the CRC: -4500 is 0xEE6C and is stored as 0x6C,
  // 0xEE.
  r[14] = static_cast<uint8_t>(pitch);
  r[15] = static_cast<uint8_t>(pitch >> 8);
  // The CRC must be taken after the pitch is in place, and it also covers the first two bytes. A
  // caller can therefore change b0 and b1 and still get a frame that passes.
  uint16_t crc = common::Crc16Xmodem(r.data(), r.size());
  r.push_back(static_cast<uint8_t>(crc >> 8));
  r.push_back(static_cast<uint8_t>(crc));
  return r;
}

// Decodes with the board's own parser, so a frame is judged as its receiver sees it. A frame that
// does not decode marks the test failed but does not end it; the checks that follow then run on
// whatever is in p.
gbc::PktTx decode(const gbc::Frame& f) {
  gbc::PktTx p;
  EXPECT_TRUE(gimbal_board::DecodeCommandFrame(f, p));
  return p;
}

// Sets the request only. The link takes it up in a later gimbal_make_frame, and may leave it
// waiting or replace it.
void request_mode(uint8_t mode) {
  payload_control.Update([&](payload_control_t& p) { p.gimbal_mode = mode; });
}

// Reads the request back, which shows when the link itself has changed it, for example to fall
// back to mode 1.
uint8_t requested_mode() {
  return payload_control.Read([](const payload_control_t& p) { return p.gimbal_mode; });
}

void configure_camera() {
  camera_status.Update([](camera_status_t& c) {
    c.fovh = 54.7f;
    c.fovv = 30.2f;
    c.fovh_coef = c.fovv_coef = 1;
    c.ir_fovh = 17.5f;
    c.ir_fovv = 13.2f;
    c.ir_fovh_coef = c.ir_fovv_coef = 1;
    c.fov_zoom = c.ir_zoom = 1;
  });
}

// The parser takes the first byte it is given as the start of the frame and does not search for
// one. Its verdict rests on length and CRC: fewer than 26 bytes are short, bytes after the 26th
// are ignored, and a frame shifted by one byte is a CRC error although a whole good frame is
// inside.
TEST(GimbalReply, OnlyWholeFramesWithARightCrcCount) {
  std::vector<uint8_t> good = reply();
  std::vector<uint8_t> any_start = reply(0, 0, -4500, 0x00, 0x77);
  std::vector<uint8_t> bad = good;
  bad[13] ^= 0x40;
  std::vector<uint8_t> trailing = good;
  trailing.insert(trailing.end(), {0xFF, 0xFF, 0x12});
  // One byte longer than a frame, so that the case reaches the CRC check instead of failing on its
  // length.
  std::vector<uint8_t> misaligned(good.size() + 1, 0x55);
  std::copy(good.begin(), good.end(), misaligned.begin() + 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    gimbal_reply_check want;
  } cases[] = {
      {"good", good, gimbal_reply_check::good},
      {"any first two bytes", any_start, gimbal_reply_check::good},
      {"more bytes after the frame", trailing, gimbal_reply_check::good},
      {"a flipped bit", bad, gimbal_reply_check::crc_error},
      {"one byte early", misaligned, gimbal_reply_check::crc_error},
      {"25 bytes", {good.begin(), good.end() - 1}, gimbal_reply_check::short_frame},
      {"nothing", {}, gimbal_reply_check::short_frame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gimbal_reply_t r;
    EXPECT_EQ(parse_gimbal_reply(c.bytes, r), c.want);
    // The fields are compared only for good replies, as a rejected reply promises nothing about r.
    if (c.want == gimbal_reply_check::good) {
      EXPECT_EQ(r.board_info, 0x21);
      EXPECT_EQ(r.aux_word[2], 3);
      EXPECT_EQ(r.roll, 10);
      EXPECT_EQ(r.pitch, -4500);
      EXPECT_EQ(r.yaw, 9000);
      EXPECT_EQ(r.aux_angle[0], 500);
      EXPECT_EQ(r.aux_angle[1], -500);
      EXPECT_EQ(r.aux_angle[2], -100);
    }
  }
  // A reply whose bytes are all 0xFF (the buffer's fill) never passes.
  std::vector<uint8_t> fill(gimbal_buffer_size, 0xFF);
  gimbal_reply_t r;
  EXPECT_EQ(parse_gimbal_reply(fill, r), gimbal_reply_check::crc_error);
}

// The rows fit a result in the low three bits of byte 5 that counts only when the bits above them
// equal 1: 0x09 gives 1 and 0x0F gives 7, while 0x19 has 3 above and 0x01 has 0, so both give
// none. 0x08 has the right upper bits but a result of 0, which also counts as none.
TEST(GimbalReply, CalibrationResultsAndFaultsReachTheSharedRecords) {
  struct Case {
    uint8_t byte5;
    int result;
  } cases[] = {{0x09, 1}, {0x08, 0}, {0x0F, 7}, {0x19, 0}, {0x01, 0}, {0x00, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte5);
    fresh_root root;
    gimbal_link_t g;
    // Any mode other than gimbal_start_mode will do here: the reply handler puts the start mode
    // back when a result arrives, and the check below has to see that change.
    g.old_mode = 1;
    payload_control.Update([](payload_control_t& p) { p.calibrate_request = 1; });
    gimbal_status.Update([](gimbal_status_t& s) { s.link_count = 30; });
    ASSERT_TRUE(gimbal_take_reply(g, reply(c.byte5, 0x04)));
    EXPECT_EQ(gimbal_calibration_result(c.byte5), c.result);
    payload_control_t p = payload_control.Get();
    // The stored value is the result plus one, so that 0 can go on meaning that no result has
    // come. Result 7 is stored as 8, while calibrate_state in user_status keeps the plain 7.
    EXPECT_EQ(p.calibrate_result, c.result ? c.result + 1 : 0);
    EXPECT_EQ(p.calibrate_request, c.result ? 0 : 1);
    EXPECT_EQ(user_status.Get().calibrate_state, c.result);
    EXPECT_EQ(user_status.Get().calibrate_reply_code, c.result ? 1 : 0);
    EXPECT_EQ(g.old_mode, c.result ? gimbal_start_mode : 1);  // re-enter the requested mode
    gimbal_status_t s = gimbal_status.Get();
    EXPECT_EQ(s.link_count, 0);
    EXPECT_EQ(s.mount, 0x11);  // inverted, answered
    EXPECT_EQ(s.heading, -100);
    EXPECT_EQ(system_status.Get().fault & fault_gimbal, fault_gimbal);
  }
  fresh_root root;
  gimbal_link_t g;
  // Starts with the gimbal's fault bit and a foreign one set. A reply with fault byte 0 has to
  // clear the first and leave the second.
  system_status.Update([](system_status_t& s) { s.fault = fault_gimbal | 0x01; });
  ASSERT_TRUE(gimbal_take_reply(g, reply(0, 0)));
  EXPECT_EQ(system_status.Get().fault, 0x01);  // only bit 7 is the gimbal's
  gimbal_status.Update([](gimbal_status_t& s) { s.link_count = 7; });
  std::vector<uint8_t> bad = reply();
  // One flipped bit in a data byte makes the CRC wrong, so the count of 7 must not go back to 0 as
  // it does on a good reply.
  bad[20] ^= 1;
  EXPECT_FALSE(gimbal_take_reply(g, bad));
  EXPECT_EQ(gimbal_status.Get().link_count, 7);  // a bad reply changes nothing
}

// The common frame form at the first cycle after start, for each requested mode.
TEST(GimbalLink, TheFirstCycleAppliesTheEntrySettingsOfTheRequestedMode) {
  struct Case {
    uint8_t mode;
    uint8_t code;
    uint32_t bits;
    uint8_t pitch_wk, pitch_op, yaw_wk, yaw_op;
    int16_t pitch_value;
  } cases[] = {
      {0, 18, 0x0002, 1, 1, 0, 1, 250},  {1, 17, 0x0001, 1, 1, 1, 1, 250},   {2, 19, 0x0004, 1, 0, 1, 1, -9000},
      {11, 29, 0x0001, 1, 1, 1, 1, 250}, {240, 23, 0x0008, 1, 1, 1, 1, 250}, {3, 23, 0x0008, 1, 1, 1, 1, 250},
      {12, 0, 0x0000, 1, 1, 1, 1, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.mode});
    fresh_root root;
    gimbal_link_t g;
    // Fills the flags with stale mode bits beside the recording flag. The exact comparison below
    // shows that a mode change replaces the old mode bits and keeps the recording flag.
    system_status.Update([](system_status_t& s) { s.flags = flag_recording | 0xF0FF; });
    request_mode(c.mode);
    // Both demands are non-zero to show which modes pass them on. Mode 2 sends -9000, straight
    // down in hundredths of a degree, in place of the 250, while the yaw demand of -40 goes
    // through in each row.
    payload_control.Update([](payload_control_t& p) {
      p.pitch_ctrl = 250;
      p.yaw_ctrl = -40;
    });
    gbc::PktTx p = decode(gimbal_make_frame(g));
    EXPECT_EQ(gimbal_status.Get().mode, c.mode);
    EXPECT_EQ(gimbal_status.Get().mode_code, c.code);
    EXPECT_EQ(system_status.Get().flags, flag_recording | c.bits);
    EXPECT_EQ(p.Sync.String(), "a95b");
    EXPECT_EQ(p.Aux.FollowSensitivity(), 24);
    // Modes 3 and 240 share the mode code and the indication bit; the command value is what tells
    // them apart in the frame.
    EXPECT_EQ(p.Cmd.Value(), c.mode == 3 ? gbc::GBC_CMD_TRACK : gbc::GBC_CMD_NORMAL);
    EXPECT_EQ(p.Gbc[gbc::kRoll].WorkMode(), 1);
    EXPECT_EQ(p.Gbc[gbc::kRoll].OpType(), 0);
    EXPECT_EQ(p.Gbc[gbc::kPitch].WorkMode(), c.pitch_wk);
    EXPECT_EQ(p.Gbc[gbc::kPitch].OpType(), c.pitch_op);
    EXPECT_EQ(p.Gbc[gbc::kPitch].OpValue, c.pitch_value);
    EXPECT_EQ(p.Gbc[gbc::kYaw].WorkMode(), c.yaw_wk);
    EXPECT_EQ(p.Gbc[gbc::kYaw].OpType(), c.yaw_op);
    EXPECT_EQ(p.Gbc[gbc::kYaw].OpValue, -40);
    // A first run centres every axis once: counters of 4 counted down to 3.
    EXPECT_TRUE(p.Gbc[gbc::kRoll].GoZero() && p.Gbc[gbc::kPitch].GoZero() && p.Gbc[gbc::kYaw].GoZero());
  }
}

// These modes build their axis fields themselves instead of using the common form. In mode 8
// angle_ctrl_valid makes the choice: without it the axes get op type 1 and zeros, with it op type
// 0 and the demands unchanged.
TEST(GimbalLink, OwnFrameFormsOfTheAngleModes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    uint8_t mode;
    uint8_t angle_valid;
    std::array<uint8_t, 3> wk, op;
    std::array<int16_t, 3> values;
  } cases[] = {
      {6, 0, {1, 1, 0}, {0, 0, 0}, {1250, 32767, 0}},  // mount angles x 100, clamped, NaN as 0
      {7, 0, {2, 2, 2}, {0, 0, 0}, {10, -20, 30}},    {8, 0, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}},
      {8, 1, {1, 1, 1}, {0, 0, 0}, {10, -20, 30}},    {9, 0, {1, 1, 0}, {0, 0, 0}, {10, -20, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.mode});
    fresh_root root;
    gimbal_link_t g;
    request_mode(c.mode);
    payload_control.Update([&](payload_control_t& p) {
      p.roll_ctrl = 10;
      p.pitch_ctrl = -20;
      p.yaw_ctrl = 30;
      p.angle_ctrl_valid = c.angle_valid;
      // The three mount angles cover the conversion: 12.5 becomes 1250, 1000 would become 100000
      // and is held at the int16_t limit of 32767, and a NaN becomes 0 instead of going through an
      // undefined conversion.
      p.mount_roll = 12.5f;
      p.mount_pitch = 1000.0f;
      p.mount_yaw = nan;
    });
    gbc::PktTx p = decode(gimbal_make_frame(g));
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      // init_mid_flag is still 1 in this new link, so the common form would centre the axes in
      // this cycle. The angle forms must not.
      EXPECT_FALSE(p.Gbc[i].GoZero());
      EXPECT_EQ(p.Gbc[i].WorkMode(), c.wk[i]);
      EXPECT_EQ(p.Gbc[i].OpType(), c.op[i]);
      EXPECT_EQ(p.Gbc[i].OpValue, c.values[i]);
    }
    if (c.mode == 6) {
      EXPECT_EQ(payload_control.Get().pitch_ctrl, 0);  // the demands are used up
    }
  }
}

TEST(GimbalLink, PointToFollowFromMode0WaitsUntilTheModeIs1) {
  fresh_root root;
  configure_camera();
  gimbal_link_t g;
  request_mode(0);
  gimbal_make_frame(g);
  request_mode(5);
  // Several cycles, to show that the request is neither taken nor dropped with time while mode 0
  // is in force.
  for (int i = 0; i < 5; ++i) gimbal_make_frame(g);
  EXPECT_EQ(gimbal_status.Get().mode, 0);
  EXPECT_EQ(requested_mode(), 5);  // the request waits
  request_mode(1);
  gimbal_make_frame(g);
  request_mode(5);
  // x = 10000 is (10000 - 5000) / 5000 = 1 half picture from the centre, which gives the full
  // 27.35 degrees; y = 5000 is the centre and gives 0. The count of 13 does not fit the three-bit
  // trigger field, which carries 13 & 7 = 5.
  payload_control.Update([](payload_control_t& p) {
    p.point_x = 10000;
    p.point_y = 5000;
    p.cmd_count = 13;
  });
  gbc::PktTx p = decode(gimbal_make_frame(g));
  EXPECT_EQ(gimbal_status.Get().mode, 5);
  EXPECT_EQ(gimbal_status.Get().mode_code, 17);
  EXPECT_EQ(system_status.Get().flags & flag_mode_bits, 0x2000u);
  EXPECT_EQ(p.Cmd.Value(), gbc::GBC_CMD_POINT_FOLLOW);
  EXPECT_EQ(p.Cmd.Trig(), 13 & 7);
  EXPECT_TRUE(p.Cam.TargetValid());
  EXPECT_NEAR(p.Cam.TargetAngle[0], 27.35, 0.01);  // the right edge at zoom 1
  EXPECT_NEAR(p.Cam.TargetAngle[1], 0, 1e-6);
  // A yaw demand ends point-to-follow.
  payload_control.Update([](payload_control_t& q) { q.yaw_ctrl = 100; });
  gimbal_make_frame(g);
  EXPECT_EQ(requested_mode(), 1);
}

TEST(GimbalLink, CentringInMode2ReturnsToTheModeItCameFrom) {
  struct Case {
    uint8_t before;
    uint8_t after;
  } cases[] = {{1, 1}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.before});
    fresh_root root;
    gimbal_link_t g;
    // Turns off the centring of a first run; otherwise its counters would set GoZero on all axes
    // and hide the effect of the centring command.
    g.init_mid_flag = 0;
    request_mode(c.before);
    gimbal_make_frame(g);
    request_mode(2);
    gimbal_make_frame(g);
    // The command is given once mode 2 is in force. Bit 0 of centre_axes is left clear, so roll
    // must stay still through all four frames.
    payload_control.Update([](payload_control_t& p) {
      p.gimbal_cmd = 16;
      p.centre_axes = 0x06;  // pitch and yaw
    });
    std::vector<bool> pitch_zero, roll_zero;
    // Four cycles, one more than the counter needs, so that the last frame shows the counter
    // resting at 0 rather than wrapping round.
    for (int i = 0; i < 4; ++i) {
      gbc::PktTx p = decode(gimbal_make_frame(g));
      pitch_zero.push_back(p.Gbc[gbc::kPitch].GoZero());
      roll_zero.push_back(p.Gbc[gbc::kRoll].GoZero());
    }
    EXPECT_EQ(requested_mode(), c.after);
    EXPECT_EQ(payload_control.Get().gimbal_cmd, 0);
    EXPECT_EQ(gimbal_status.Get().mode, c.after);
    // The counter of 3 runs 2, 1, 0: GoZero is bit 0.
    EXPECT_EQ(pitch_zero, (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(roll_zero, (std::vector<bool>{false, false, false, false}));
  }
}

// Tracking sends 0.8 of the angle to the target: at the right edge 0.8 * 27.35 = 21.88 degrees.
// Positive is right and down, so x = 0 gives -21.88 and y = 10000 gives +12.08.
TEST(GimbalLink, TrackingAnglesFollowTheTargetAndTheGraceEndsTracking) {
  struct Case {
    uint16_t x, y;
    double h, v;
  } cases[] = {{5000, 5000, 0, 0}, {10000, 5000, 21.88, 0}, {0, 10000, -21.88, 0.8 * 15.1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    fresh_root root;
    configure_camera();
    gimbal_link_t g;
    g.init_mid_flag = 0;
    request_mode(1);
    gimbal_make_frame(g);  // outside tracking: grace 30, start delay 8
    request_mode(3);
    payload_control.Update([](payload_control_t& p) { p.track_armed = 1; });
    gimbal_make_frame(g);
    // Sets the delay after the first cycle in mode 3, so that the loop below starts from exactly
    // 8. Each cycle takes one off, and the eighth (i = 7) is the first with a valid target.
    track_control.Update([&](track_control_t& t) {
      set_track_running(t, true);
      set_target_state(t, 1);
      t.target_x = c.x;
      t.target_y = c.y;
      t.start_delay = 8;
    });
    gbc::PktTx p;
    for (int i = 0; i < 8; ++i) {
      p = decode(gimbal_make_frame(g));
      EXPECT_EQ(p.Cam.TargetValid(), i == 7) << i;  // valid once the delay has run out
    }
    EXPECT_EQ(p.Cmd.Value(), gbc::GBC_CMD_TRACK);
    EXPECT_NEAR(p.Cam.TargetAngle[0], c.h, 0.01);
    EXPECT_NEAR(p.Cam.TargetAngle[1], c.v, 0.01);
    EXPECT_NEAR(track_control.Get().track_angle_h, c.h, 0.01);
    EXPECT_EQ(track_control.Get().track_grace, 5);

    // The running reports stop: five more cycles, then the armed mode.
    track_control.Update([](track_control_t& t) { set_track_running(t, false); });
    // Uses up the grace of 5 that the last running cycle left. The request is still tracking after
    // these five, and the sixth cycle changes it.
    for (int i = 0; i < 5; ++i) gimbal_make_frame(g);
    EXPECT_EQ(requested_mode(), 3);
    p = decode(gimbal_make_frame(g));
    EXPECT_NEAR(p.Cam.TargetAngle[0], c.h, 0.01);  // the last angles stay
    EXPECT_EQ(requested_mode(), gimbal_mode_track_armed);
    EXPECT_EQ(cmd_peek(), cmd_none);
    // The sixth cycle changed only the request, so no command was out yet. This one carries out
    // the mode change, and leaving mode 3 is what posts the stop command.
    gimbal_make_frame(g);
    EXPECT_EQ(gimbal_status.Get().mode, gimbal_mode_track_armed);
    EXPECT_EQ(cmd_peek(), cmd_track_stop);  // leaving mode 3 stops visiond's tracking
  }
}

TEST(GimbalLink, ArmedTrackingFallsBackToMode1After200Cycles) {
  fresh_root root;
  gimbal_link_t g;
  request_mode(gimbal_mode_track_armed);
  payload_control.Update([](payload_control_t& p) { p.track_armed = 1; });
  // Pins the limit from both sides: after 200 cycles tracking is still armed, and cycle 201
  // disarms it and asks for mode 1.
  for (int i = 0; i < 200; ++i) gimbal_make_frame(g);
  EXPECT_EQ(payload_control.Get().track_armed, 1);
  gimbal_make_frame(g);
  EXPECT_EQ(payload_control.Get().track_armed, 0);
  EXPECT_EQ(requested_mode(), 1);
}

// Mode 4 is requested once and stays pending through the refusals. It is entered in the first
// cycle that finds both conditions met, without a second request.
TEST(GimbalLink, GeoPointingIsAdmittedOnlyWithAPositionAndAPermit) {
  fresh_root root;
  gimbal_link_t g;
  request_mode(1);
  gimbal_make_frame(g);
  request_mode(4);
  gimbal_make_frame(g);
  EXPECT_EQ(gimbal_status.Get().mode, 1);  // no position
  carrier_status.Update([](carrier_status_t& c) { c.pos_valid = 1; });
  gimbal_make_frame(g);
  EXPECT_EQ(gimbal_status.Get().mode, 1);  // no permit
  gaze_control.Update([](gaze_control_t& z) {
    z.gaze_flags = 0x08;
    z.gaze_pitch = -3000;
    z.gaze_yaw = -9000;
  });
  gbc::PktTx p = decode(gimbal_make_frame(g));
  EXPECT_EQ(gimbal_status.Get().mode, 4);
  EXPECT_EQ(gimbal_status.Get().mode_code, 22);
  EXPECT_EQ(p.Gbc[gbc::kPitch].OpValue, -3000);
  EXPECT_EQ(p.Gbc[gbc::kYaw].OpValue, -9000);
  EXPECT_EQ(p.Gbc[gbc::kYaw].WorkMode(), 1);
  // The position is lost: back to mode 1 with a mode change.
  carrier_status.Update([](carrier_status_t& c) { c.pos_valid = 0; });
  gimbal_make_frame(g);
  EXPECT_EQ(requested_mode(), 1);
  EXPECT_EQ(payload_control.Get().gimbal_cmd, 7);
}

// The field of view and the zoom follow separate rules. With pip type 3 and the inset off, the
// frame carries the visible 30 degrees beside the infrared zoom of 3000. Mode 11 fixes the zoom at
// 1000 but still takes the infrared 13 degrees.
TEST(GimbalLink, CameraFieldsTakeTheZoomOfThePictureInUseAndNeverDivideByLessThan1) {
  struct Case {
    uint8_t mode;
    uint8_t pip_type;
    uint8_t pip_enabled;
    float fov_zoom, ir_zoom;
    uint8_t fov;
    uint32_t zoom_value;
  } cases[] = {
      {1, 1, 1, 2.5f, 3, 30, 2500},  {1, 2, 1, 2.5f, 3, 13, 3000}, {1, 3, 0, 2.5f, 3, 30, 3000},
      {11, 2, 1, 2.5f, 3, 13, 1000}, {1, 1, 1, 0, 0, 30, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.mode} << " pip " << int{c.pip_type});
    fresh_root root;
    configure_camera();
    camera_status.Update([&](camera_status_t& s) {
      s.pip_type = c.pip_type;
      s.pip_enabled = c.pip_enabled;
      s.fov_zoom = c.fov_zoom;
      s.ir_zoom = c.ir_zoom;
    });
    gimbal_link_t g;
    request_mode(c.mode);
    gbc::PktTx p = decode(gimbal_make_frame(g));
    EXPECT_EQ(p.Cam.VertFov1x(), c.fov);
    EXPECT_EQ(p.Cam.ZoomValue(), c.zoom_value);
  }
  // The frame reports a zoom of 0 as it is, as the last row shows, but the tangent divides by the
  // zoom and so counts anything below 1, or not a number, as 1.
  EXPECT_DOUBLE_EQ(half_fov_tangent(54.7, 0), half_fov_tangent(54.7, 1));
  EXPECT_DOUBLE_EQ(half_fov_tangent(54.7, std::nan("")), half_fov_tangent(54.7, 1));
  EXPECT_EQ(ptf_angle_deg(10000, std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(GimbalLink, TheAircraftAttitudeGoesIntoTheFrame) {
  fresh_root root;
  // Six different values, some negative, so that a swapped axis or a lost sign shows up. They go
  // into the frame without scaling.
  carrier_status.Update([](carrier_status_t& c) {
    c.att_valid = 1;
    c.roll = 100;
    c.pitch = -200;
    c.yaw = -17000;
    c.acc_n = 1;
    c.acc_e = 2;
    c.acc_up = 981;
  });
  gimbal_link_t g;
  gbc::PktTx p = decode(gimbal_make_frame(g));
  EXPECT_TRUE(p.Uav.Valid());
  EXPECT_EQ(p.Uav.Angle, (std::array<int16_t, 3>{100, -200, -17000}));
  EXPECT_EQ(p.Uav.Accel, (std::array<int16_t, 3>{1, 2, 981}));
}

// Whole command frames of a first cycle in each frame form, printed once from gimbal_make_frame
// with each case's set-up. The tests above check the fields one by one; these pin every byte.
struct golden_case {
  const char* what;
  // Runs after fresh_root and changes shared records only; it cannot reach the link, which starts
  // with its default state in each case. A plain function pointer is enough because the lambdas
  // capture nothing.
  void (*setup)();
  std::array<uint8_t, 40> frame;
};

// Sets pos_valid as well, which the geo-pointing case needs to be admitted. The pitch and yaw
// demands are non-zero, so a case whose mode ends on a demand has to clear them.
void aircraft_and_camera() {
  configure_camera();
  carrier_status.Update([](carrier_status_t& c) {
    c.att_valid = 1;
    c.pos_valid = 1;
    c.roll = 100;
    c.pitch = -200;
    c.yaw = -17000;
    c.acc_n = 1;
    c.acc_e = 2;
    c.acc_up = 981;
  });
  payload_control.Update([](payload_control_t& p) {
    p.roll_ctrl = 10;
    p.pitch_ctrl = 250;
    p.yaw_ctrl = -40;
    p.cmd_count = 5;
  });
}

const golden_case golden_cases[] = {
    {"follow, first run: centring all axes",
     [] {
       aircraft_and_camera();
       // A zoom other than 1 makes this case differ from the last one, which has the same set-up
       // in the mode that sends zoom 1.
       camera_status.Update([](camera_status_t& c) { c.fov_zoom = 3.5f; });
       request_mode(gimbal_mode_follow);
     },
     {0xA9, 0x5B, 0x25, 0xC0, 0x18, 0x00, 0x00, 0x58, 0xFA, 0x00, 0x58, 0xD8, 0xFF, 0x80,
      0x64, 0x00, 0x38, 0xFF, 0x98, 0xBD, 0x01, 0x00, 0x02, 0x00, 0xD5, 0x03, 0x1E, 0xD6,
      0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x36, 0xAA}},
    {"look down while calibrating",
     [] {
       aircraft_and_camera();
       request_mode(gimbal_mode_look_down);
       // A pending calibration puts the calibrate command into the frame while the axis fields
       // still come from the look-down mode.
       payload_control.Update([](payload_control_t& p) { p.calibrate_request = 206; });
     },
     {0xA9, 0x5B, 0x0D, 0xC0, 0x18, 0x00, 0x00, 0x18, 0xD8, 0xDC, 0x58, 0xD8, 0xFF, 0x80,
      0x64, 0x00, 0x38, 0xFF, 0x98, 0xBD, 0x01, 0x00, 0x02, 0x00, 0xD5, 0x03, 0x1E, 0xF4,
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xE8}},
    {"tracking a target up and right of the centre",
     [] {
       aircraft_and_camera();
       request_mode(gimbal_mode_tracking);
       track_control.Update([](track_control_t& t) {
         set_track_running(t, true);
         set_target_state(t, 1);
         // 7500 is half way to the right edge: atan(0.5 * tan 27.35) is about 14.50 degrees, and
         // 0.8 of it is 11.60. It is not half of 27.35, because positions scale with the tangent
         // and not with the angle.
         t.target_x = 7500;
         t.target_y = 2500;
       });
     },
     {0xA9, 0x5B, 0x35, 0xC0, 0x18, 0x00, 0x00, 0x58, 0xFA, 0x00, 0x58, 0xD8, 0xFF, 0x80,
      0x64, 0x00, 0x38, 0xFF, 0x98, 0xBD, 0x01, 0x00, 0x02, 0x00, 0xD5, 0x03, 0x1E, 0xF4,
      0x01, 0x80, 0x63, 0x9A, 0x39, 0x41, 0xF4, 0xB1, 0xC4, 0xC0, 0x42, 0x80}},
    {"point-to-follow in the infrared picture",
     [] {
       aircraft_and_camera();
       request_mode(gimbal_mode_point_direct);
       camera_status.Update([](camera_status_t& c) {
         c.pip_enabled = 1;
         c.pip_type = 2;
         // Zoom 2 halves the infrared tangent: tan 8.75 is 0.154, half of it 0.077. x = 6000 is a
         // fifth of the way to the edge, so the angle is atan(0.2 * 0.077), about 0.88 degrees.
         // Point-to-follow does not apply tracking's factor of 0.8.
         c.ir_zoom = 2;
       });
       payload_control.Update([](payload_control_t& p) {
         // Clears the demands of the common set-up, since a yaw demand ends point-to-follow.
         p.pitch_ctrl = 0;
         p.yaw_ctrl = 0;
         p.point_x = 6000;
         p.point_y = 4000;
       });
     },
     {0xA9, 0x5B, 0x2D, 0xC0, 0x18, 0x00, 0x00, 0x58, 0x00, 0x00, 0x58, 0x00, 0x00, 0x80,
      0x64, 0x00, 0x38, 0xFF, 0x98, 0xBD, 0x01, 0x00, 0x02, 0x00, 0xD5, 0x03, 0x0D, 0xE8,
      0x03, 0x80, 0x6E, 0xBD, 0x61, 0x3F, 0x27, 0xB4, 0x29, 0xBF, 0x97, 0x4F}},
    {"geo-pointing",
     [] {
       aircraft_and_camera();
       request_mode(gimbal_mode_geo);
       gaze_control.Update([](gaze_control_t& z) {
         // The permit is a different bit from the 0x08 in the admission test above.
         z.gaze_flags = 0x04;
         z.gaze_pitch = -4500;
         z.gaze_yaw = 12000;
       });
     },
     {0xA9, 0x5B, 0x25, 0xC0, 0x10, 0x00, 0x00, 0x10, 0x6C, 0xEE, 0x10, 0xE0, 0x2E, 0x80,
      0x64, 0x00, 0x38, 0xFF, 0x98, 0xBD, 0x01, 0x00, 0x02, 0x00, 0xD5, 0x03, 0x1E, 0xF4,
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB3, 0xAA}},
    {"mount angles",
     [] {
       aircraft_and_camera();
       payload_control.Update([](payload_control_t& p) {
         // No mode is requested here: this flag alone leads to the mount-angle form.
         p.angle_mode_request = 1;
         p.mount_roll = 12.5f;
         p.mount_pitch = -30;
         p.mount_yaw = 45.25f;
       });
     },
     {0xA9, 0x5B, 0x25, 0xC0, 0x10, 0xE2, 0x04, 0x10, 0x48, 0xF4, 0x00, 0xAD, 0x11, 0x80,
      0x64, 0x00, 0x38, 0xFF, 0x98, 0xBD, 0x01, 0x00, 0x02, 0x00, 0xD5, 0x03, 0x1E, 0xF4,
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5B, 0x7F}},
    {"angle steps",
     [] {
       aircraft_and_camera();
       request_mode(gimbal_mode_angle_steps);
     },
     {0xA9, 0x5B, 0x25, 0xC0, 0x20, 0x0A, 0x00, 0x20, 0xFA, 0x00, 0x20, 0xD8, 0xFF, 0x80,
      0x64, 0x00, 0x38, 0xFF, 0x98, 0xBD, 0x01, 0x00, 0x02, 0x00, 0xD5, 0x03, 0x1E, 0xF4,
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x61, 0xC8}},
    {"follow with zoom 1 in the frame",
     [] {
       aircraft_and_camera();
       camera_status.Update([](camera_status_t& c) { c.fov_zoom = 3.5f; });
       request_mode(gimbal_mode_follow_unzoomed);
     },
     {0xA9, 0x5B, 0x25, 0xC0, 0x18, 0x00, 0x00, 0x58, 0xFA, 0x00, 0x58, 0xD8, 0xFF, 0x80,
      0x64, 0x00, 0x38, 0xFF, 0x98, 0xBD, 0x01, 0x00, 0x02, 0x00, 0xD5, 0x03, 0x1E, 0xF4,
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x99}},
};

TEST(GimbalLink, CommandFramesOfEachFormAreTheseBytes) {
  for (const golden_case& c : golden_cases) {
    SCOPED_TRACE(c.what);
    fresh_root root;
    c.setup();
    gimbal_link_t g;
    const gbc::Frame f = gimbal_make_frame(g);
    EXPECT_EQ(f, c.frame);
    // A CRC of this kind, appended high byte first, makes the CRC over the whole frame 0. This
    // checks the expected bytes themselves as well as the link.
    EXPECT_EQ(common::Crc16Xmodem(f.data(), f.size()), 0);
  }
}

// The gimbal board stand-in on a pseudo-terminal at $PAYLOAD_ROOT/dev/ttyS3.
class board_process {
 public:
  // The board puts its terminal link inside the root's directory, so the root has to be declared
  // first in a test: it is then destroyed last, after the board has ended.
  board_process(const fresh_root& root, std::vector<std::string> args) {
    link_ = root.path("/dev/ttyS3");
    root.mkdir("/dev");
    args.insert(args.begin(), {"--link", link_});
    rc_ = child_.Spawn(GIMBAL_BOARD_PROGRAM, args, out_);
  }
  ~board_process() { stop(); }

  // Waits for the line that says the terminal is there.
  bool wait_listening() {
    if (rc_ != 0) return false;
    return read_until("listening on");
  }
  // Ends the board and gives its summary line.
  std::string stop() {
    if (out_ < 0) return text_;
    child_.Signal(SIGTERM);
    // Reads the summary before waiting for the process, so that its last lines are collected while
    // the pipe is still open.
    read_until("period mean");
    child_.Wait();
    close(out_);
    out_ = -1;
    size_t at = text_.rfind("gimbal board:");
    return at == std::string::npos ? text_ : text_.substr(at);
  }

 private:
  // Searches all the text so far, so a line split over two reads is found, and so is one that
  // arrived during an earlier call.
  bool read_until(const std::string& needle) {
    auto seen = [&] { return text_.find(needle) != std::string::npos; };
    testkit::WaitFor(
        [&] {
          pollfd p{out_, POLLIN, 0};
          // A timeout of 0 takes what is there and leaves the waiting to WaitFor, so the deadline
          // holds even when the board prints nothing.
          while (!seen() && poll(&p, 1, 0) > 0) {
            char buf[512];
            const ssize_t n = read(out_, buf, sizeof buf);
            // Returning true here only ends the wait. The result comes from seen() below, so
            // output that ends without the needle still counts as a failure.
            if (n <= 0) return true;  // the board's output ended
            text_.append(buf, static_cast<size_t>(n));
          }
          return seen();
        },
        deadline);
    return seen();
  }

  common::Child child_;
  int out_ = -1;
  int rc_ = -1;
  std::string link_;
  std::string text_;
};

// Cycles the link until `done` holds or the deadline passes; each cycle waits for the board.
bool cycle_until(gimbal_link_t& g, const std::function<bool()>& done) {
  return testkit::WaitFor(
      [&] {
        gimbal_step(g);
        return done();
      },
      deadline, 0ms);
}

TEST(GimbalLinkWithBoard, TheBoardTurnsTheCameraDownInMode2AndAnswersEveryCycle) {
  fresh_root root;
  board_process board(root, {"--rate", "90"});
  ASSERT_TRUE(board.wait_listening());
  gimbal_link_t g;
  gimbal_start(g, 3);
  ASSERT_GE(g.fd, 0);
  request_mode(2);
  gimbal_step(g);
  gbc::PktTx first = decode(g.frame);
  EXPECT_EQ(first.Gbc[gbc::kPitch].OpType(), 0);
  EXPECT_EQ(first.Gbc[gbc::kPitch].OpValue, -9000);
  // The camera takes time to turn, so the frame is checked after one cycle but the reported pitch
  // is awaited over many.
  EXPECT_TRUE(cycle_until(g, [] { return gimbal_status.Get().pitch == -9000; }))
      << "pitch " << gimbal_status.Get().pitch;
  gimbal_status_t s = gimbal_status.Get();
  EXPECT_EQ(s.mount & 0x0F, 1);
  EXPECT_EQ(s.board_info, 0x21);
  EXPECT_EQ(s.mode_code, 19);
  std::string summary = board.stop();
  // The space before the 0 matters: without it a summary with 10 or 20 bad frames would match too.
  EXPECT_NE(summary.find(" 0 bad crc"), std::string::npos) << summary;
  // The cycle is a write, an 18 ms wait and a read: reported, not asserted.
  printf("%s", summary.c_str());
  RecordProperty("board_summary", summary);
  // gimbal_link_t has no destructor, so a test closes the descriptors that gimbal_start opened.
  close(g.fd);
}

TEST(GimbalLinkWithBoard, ACalibrationRequestEndsWithTheBoardsResult) {
  fresh_root root;
  board_process board(root, {"--calibration-ms", "100", "--calibration-result", "1", "--fault", "2"});
  ASSERT_TRUE(board.wait_listening());
  gimbal_link_t g;
  gimbal_start(g, 3);
  ASSERT_GE(g.fd, 0);
  request_mode(1);
  payload_control.Update([](payload_control_t& p) { p.calibrate_request = 206; });
  gimbal_step(g);
  EXPECT_EQ(decode(g.frame).Cmd.Value(), gbc::GBC_CMD_CALIBRATE);
  ASSERT_TRUE(cycle_until(g, [] { return payload_control.Get().calibrate_result != 0; }));
  // The board was told to report result 1, which is stored as 1 + 1 = 2.
  EXPECT_EQ(payload_control.Get().calibrate_result, 2);
  EXPECT_EQ(payload_control.Get().calibrate_request, 0);
  EXPECT_EQ(system_status.Get().fault & fault_gimbal, fault_gimbal);
  // The result set the link's mode back to the start value, so this cycle sees a mode change and
  // enters mode 1 anew, now without the calibrate command.
  gimbal_step(g);
  EXPECT_EQ(decode(g.frame).Cmd.Value(), gbc::GBC_CMD_NORMAL);  // mode 1 entered again
  EXPECT_EQ(gimbal_status.Get().mode, 1);
  close(g.fd);
}

// With a reply every 10 ms and a cycle of about 18 ms, a read can hold more than one reply or
// begin in the middle of one. Single cycles may drop what they read, so the test waits for a good
// reply instead of expecting one in the first cycle.
TEST(GimbalLinkWithBoard, ABoardAnsweringAtItsOwnRateIsHeardToo) {
  fresh_root root;
  board_process board(root, {"--period", "10", "--inverted", "--board-info", "0x42"});
  ASSERT_TRUE(board.wait_listening());
  gimbal_link_t g;
  gimbal_start(g, 3);
  ASSERT_GE(g.fd, 0);
  request_mode(1);
  EXPECT_TRUE(cycle_until(g, [] {
    gimbal_status_t s = gimbal_status.Get();
    return s.board_info == 0x42 && s.mount == 0x11;
  }));
  close(g.fd);
}

TEST(GimbalLinkWithBoard, AMissingPortLeavesTheCycleRunning) {
  fresh_root root;
  gimbal_link_t g;
  // Marks a restart that is not the first run after boot; gimbal_start then asks for mode 1 by
  // itself, with no request from the test.
  system_status.Update([](system_status_t& s) { s.first_run = 0; });
  gimbal_start(g, 7);
  EXPECT_LT(g.fd, 0);
  EXPECT_EQ(requested_mode(), 1);  // not the first run after boot
  gimbal_step(g);
  EXPECT_EQ(gimbal_status.Get().mode, 1);
  // Without a port no reply arrives, so the mount field keeps its 0 although the mode rules have
  // run.
  EXPECT_EQ(gimbal_status.Get().mount, 0);
}

TEST(GimbalLinkWithBoard, WithACardTheLinkWritesItsLogs) {
  fresh_root root;
  // An empty file stands for the card, since it is enough that the device path exists under the
  // root.
  root.write("/dev/mmcblk1", "");
  root.mkdir("/mnt/mmc");
  root.write("/mnt/mmc/gimbal_data.txt", "old\n");
  gimbal_link_t g;
  gimbal_start(g, 3);
  gimbal_make_frame(g);
  gimbal_take_reply(g, reply());
  std::string glog = root.read("/mnt/mmc/gimbal_data.txt");
  EXPECT_EQ(glog.rfind("g,0,0.00,0.00,0.00,0,0,0,0,0,0,0,0,0\n", 0), 0u) << glog;  // created anew
  std::string wlog = root.read("/mnt/mmc/watch_data.txt");
  EXPECT_EQ(wlog.rfind("w,", 0), 0u) << wlog;
  // 28 commas make 29 fields. The count runs over the whole file, so a second line of fields would
  // fail it too.
  EXPECT_EQ(std::count(wlog.begin(), wlog.end(), ','), 28);
  close(g.gimbal_log);
  close(g.watch_log);
}

}  // namespace
