/*
 * Runs the executor on hand-built request frames and checks both of its effects: the shared
 * records it writes and the reply bytes it returns. The frames go straight into
 * user_private_execute, so no parser, socket or serial line takes part. Two kinds of state last
 * between frames: the shared records, and what the executor remembers, such as the last command
 * and the last demand words. Tests that loop over cases with resets clear the shared records first
 * and then call SetUp, which resets the executor and puts the camera values back. Several tests
 * rely on the remembered state and send frames in a fixed order.
 */
#include "mountd/user/protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/crc16.h"
#include "mountd/core/payload.h"
#include "mountd/gimbal/link.h"
#include "mountd/mavlink/link.h"
#include "mountd/testing/fresh_root.h"
#include "mountd/testing/user_frames.h"

using namespace mountd::core;
using namespace mountd::gimbal;
using namespace mountd::user;
using namespace mountd::mavlink;
using namespace mountd::testing;

namespace {

using bytes = std::vector<uint8_t>;
using field = std::pair<size_t, uint8_t>;

// A command frame long enough for the box parameters.
bytes command(uint8_t code, std::initializer_list<field> params = {}) {
  // The frame is 82 bytes: the code sits in byte 69, parameters may reach byte 79, and the CRC
  // takes bytes 80 and 81.
  bytes f = user_request_frame(82, params);
  f[69] = code;
  // Byte 69 was changed after the helper built the frame, so the CRC is computed again over the
  // first 80 bytes. It is stored high byte first, unlike the little-endian parameters.
  const uint16_t crc = common::Crc16Xmodem(f.data(), f.size() - 2);
  f[80] = static_cast<uint8_t>(crc >> 8);
  f[81] = static_cast<uint8_t>(crc);
  return f;
}

// Splits a word into two byte fields, low byte first: 4000 is 0x0FA0, so 0xA0 goes to off and 0x0F
// to off + 1. Negative values are passed as their two's complement.
std::vector<field> le16(size_t off, uint16_t v) { return {{off, uint8_t(v)}, {off + 1, uint8_t(v >> 8)}}; }

// Takes a vector so that parameter lists can be put together at run time from le16. The parameters
// are patched in after the code, so the CRC has to be computed once more.
bytes command_v(uint8_t code, const std::vector<field>& params) {
  bytes f = command(code);
  for (auto [off, v] : params) f[off] = v;
  const uint16_t crc = common::Crc16Xmodem(f.data(), f.size() - 2);
  f[80] = static_cast<uint8_t>(crc >> 8);
  f[81] = static_cast<uint8_t>(crc);
  return f;
}

// Hands the frame over as a carrier would after parsing. Each call counts as the next frame of the
// same link, because the executor keeps its memory between calls.
user_reply run(const bytes& f) { return user_private_execute(f); }

// Gives each test a 2560 x 1440 picture and zoom limits of 10 optical and 8 digital, the numbers
// from which the expected box sizes and zoom targets are worked out.
class UserPrivate : public ::testing::Test {
 protected:
  // Also called by hand inside the loops, after reset_shared_state: the other order would wipe the
  // camera values again.
  void SetUp() override {
    reset_user_private();
    camera_status.Update([](camera_status_t& s) {
      s.res_x = 2560;
      s.res_y = 1440;
      s.max_optical = 10;
      s.max_digital = 8;
      s.total_zoom = 1;
    });
  }
  static void with_lens() {
    af_ae_control.Update([](af_ae_control_t& a) { a.lens_flags |= lens_present_bit; });
  }
  fresh_root root_;
};

// One row of the command table. The reply's length tells what it holds, as its last two bytes are
// the CRC: 71 bytes end the content at byte 68, 72 bytes add the echo in byte 69, and 73 bytes add
// the result in byte 70 as well.
struct command_case {
  const char* name;
  std::function<void()> given;  // state before the frame
  bytes frame;
  uint8_t slot;  // the command slot afterwards
  size_t reply_size;
  int echo;    // -1: not visible (71-byte reply)
  int result;  // -1: not visible
  std::function<void()> check;
};

TEST_F(UserPrivate, EveryCommandOfTheTableWritesItsRequestAndAnswers) {
  // Builds the check shared by the plain mode commands: they all post gimbal command 7 and differ
  // only in the mode.
  auto mode_is = [](uint8_t mode) {
    return [mode] {
      auto p = payload_control.Get();
      EXPECT_EQ(p.gimbal_cmd, 7);
      EXPECT_EQ(p.gimbal_mode, mode);
    };
  };
  auto nothing = [] {};
  auto lens = [] { af_ae_control.Update([](af_ae_control_t& a) { a.lens_flags |= lens_present_bit; }); };
  auto tracking = [] { detect_status.Update([](detect_status_t& d) { d.tracking_available = 1; }); };
  // Corners in ten-thousandths of the picture, x before y: (4000, 4500) to (6000, 5500). The
  // centre is (0.5, 0.5), the width 0.2 x 2560 = 512 and the height 0.1 x 1440 = 144, as the
  // tracking row expects.
  std::vector<field> box = {{71, 1}};
  for (auto f : le16(72, 4000)) box.push_back(f);
  for (auto f : le16(74, 4500)) box.push_back(f);
  for (auto f : le16(76, 6000)) box.push_back(f);
  for (auto f : le16(78, 5500)) box.push_back(f);
  // The first x, 6000, lies to the right of the second, 4000. Tracking is available in that row,
  // so the refusal comes from the box and not from a missing tracker.
  std::vector<field> swapped = {{71, 1}};
  for (auto f : le16(72, 6000)) swapped.push_back(f);
  for (auto f : le16(76, 4000)) swapped.push_back(f);

  const std::vector<command_case> cases = {
      {"1 calibrates", nothing, command(1), 0, 73, 1, 2,
       [] { EXPECT_EQ(payload_control.Get().calibrate_request, 206); }},
      {"3 centres all axes", nothing, command(3), 0, 73, 3, 0,
       [] {
         EXPECT_EQ(payload_control.Get().gimbal_cmd, 16);
         EXPECT_EQ(payload_control.Get().centre_axes, 7);
       }},
      {"16 mode 9", nothing, command(16), 0, 73, 16, 0, mode_is(9)},
      {"17 mode 1", nothing, command(17), 0, 73, 17, 0, mode_is(1)},
      {"18 mode 0", nothing, command(18), 0, 73, 18, 0, mode_is(0)},
      {"19 mode 2", nothing, command(19), 0, 73, 19, 0, mode_is(2)},
      {"20 mode 8", nothing, command(20), 0, 73, 20, 0, mode_is(8)},
      {"26 mode 10 and a point", nothing, command_v(26, {{71, 0x88}, {72, 0x13}, {73, 0x10}, {74, 0x27}}), 0, 73, 26, 0,
       [] {
         // Both words are little-endian: 0x88, 0x13 is 0x1388 = 5000 and 0x10, 0x27 is 0x2710 =
         // 10000.
         auto p = payload_control.Get();
         EXPECT_EQ(p.gimbal_mode, 10);
         EXPECT_EQ(p.point_x, 5000);
         EXPECT_EQ(p.point_y, 10000);
         EXPECT_EQ(p.cmd_count, 1);
       }},
      {"28 mode 7", nothing, command(28), 0, 73, 28, 0, mode_is(7)},
      {"29 mode 11", nothing, command(29), 0, 73, 29, 0, mode_is(11)},
      {"21 refused without a position", nothing, command(21), 0, 71, -1, -1, nothing},
      {"23 refused without tracking", nothing, command_v(23, box), 0, 71, -1, -1, nothing},
      {"23 tracks the box", tracking, command_v(23, box), 17, 73, 23, 0,
       [] {
         auto t = track_control.Get();
         EXPECT_FLOAT_EQ(t.req_cx, 0.5f);
         EXPECT_FLOAT_EQ(t.req_cy, 0.5f);
         EXPECT_EQ(t.req_w, 512);  // 0.2 of 2560
         EXPECT_EQ(t.req_h, 144);  // 0.1 of 1440
         EXPECT_EQ(payload_control.Get().gimbal_mode, 3);
         EXPECT_EQ(payload_control.Get().cmd_count, 1);
       }},
      {"23 with swapped corners is refused", tracking, command_v(23, swapped), 0, 71, -1, -1,
       [] { EXPECT_EQ(payload_control.Get().cmd_count, 0); }},
      {"23 with byte 71 zero stops", tracking, command(23), 254, 73, 23, 0, nothing},
      {"32 photo", nothing, command(32), 1, 73, 32, 0, nothing},
      {"33 record", nothing, command(33), 2, 73, 33, 0, nothing},
      {"34 zoom in", nothing, command(34), 9, 73, 34, 0, [] { EXPECT_EQ(payload_control.Get().zoom_dir, 1); }},
      {"35 zoom out", nothing, command(35), 9, 73, 35, 0, [] { EXPECT_EQ(payload_control.Get().zoom_dir, -1); }},
      {"36 zoom stop", [] { cmd_post(cmd_zoom); }, command(36), 0, 73, 36, 0,
       [] { EXPECT_EQ(payload_control.Get().zoom_dir, 0); }},
      {"37 with v 0 answers byte 70", nothing, command(37, {{70, 5}}), 0, 73, 37, 5, nothing},
      {"38 without a lens", nothing, command(38), 0, 73, 38, 1, nothing},
      {"38 focuses with a lens", lens, command(38), 11, 73, 38, 0, nothing},
      {"43 without a lens", nothing, command(43, {{71, 1}}), 0, 73, 43, 1, nothing},
      {"43 night with a lens", lens, command(43, {{71, 1}}), 4, 73, 43, 0,
       [] {
         EXPECT_EQ(payload_control.Get().night, 1);
         EXPECT_TRUE(system_status.Get().flags & flag_night);
       }},
      {"115 before the overlay state is known", nothing, command(115, {{70, 1}}), 0, 73, 115, 1, nothing},
      {"115 during a zoom phase",
       [] {
         // The overlay state is made known here so that the zoom phase is the only thing left to
         // refuse the command; the row before covers the unknown state.
         camera_status.Update([](camera_status_t& s) { s.osd_known = 1; });
         af_ae_control.Update([](af_ae_control_t& a) { a.zoom_mode = 3; });
       },
       command(115, {{70, 1}}), 0, 73, 115, 1, nothing},
      {"115 switches the overlay on", [] { camera_status.Update([](camera_status_t& s) { s.osd_known = 1; }); },
       command(115, {{70, 1}}), 21, 73, 115, 0, [] { EXPECT_EQ(camera_status.Get().osd_wanted, 1); }},
      {"116 without picture-in-picture", nothing, command(116, {{70, 2}}), 0, 73, 116, 1, nothing},
      {"116 selects layout 2", [] { camera_status.Update([](camera_status_t& s) { s.pip_enabled = 1; }); },
       command(116, {{70, 2}}), 253, 73, 116, 0, [] { EXPECT_EQ(payload_control.Get().pip_select, 2); }},
      {"116 cycles on another value", [] { camera_status.Update([](camera_status_t& s) { s.pip_enabled = 1; }); },
       command(116, {{70, 9}}), 10, 73, 116, 0, nothing},
      {"128 light on", nothing, command(128, {{70, 1}}), 5, 73, 128, 0,
       [] { EXPECT_EQ(payload_control.Get().light_request, 1); }},
      {"128 light off", nothing, command(128), 5, 73, 128, 0,
       [] { EXPECT_EQ(payload_control.Get().light_request, 2); }},
      {"an unknown code answers with echo 0", nothing, command(99), 0, 72, 0, -1, nothing},
  };
  for (const command_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows with the same code follow one another, and some codes are not run twice in a row, so
    // every row starts from cleared records and a cleared executor. The row's own preparation must
    // come after all three resets.
    reset_shared_state();
    reset_user_private();
    SetUp();
    c.given();
    const user_reply r = run(c.frame);
    EXPECT_EQ(cmd_peek(), c.slot);
    // A wrong length ends the whole test here, rows still to come included, because the checks
    // below depend on where the content stops.
    ASSERT_EQ(r.size, c.reply_size);
    // With the CRC appended high byte first, this CRC over the whole reply comes to 0, so content
    // and trailer are checked in one step.
    EXPECT_EQ(common::Crc16Xmodem(r.bytes.data(), r.size), 0);
    // In a 71-byte reply, bytes 69 and 70 are the CRC, so comparing them with an echo or a result
    // would mean nothing.
    if (c.echo >= 0) {
      EXPECT_EQ(r.bytes[69], c.echo);
    }
    if (c.result >= 0) {
      EXPECT_EQ(r.bytes[70], c.result);
    }
    c.check();
  }
}

// A gimbal reply carrying calibration result `result` (byte 5 = 8 + result), as the board sends it.
bytes gimbal_reply_with(uint8_t result) {
  // Makes 24 content bytes and a two-byte CRC, 26 in all. The OR equals the sum 8 + result only
  // for results 0 to 7: 7 gives 0x0F.
  bytes r(24, 0);
  r[5] = static_cast<uint8_t>(0x08 | result);
  const uint16_t crc = common::Crc16Xmodem(r.data(), r.size());
  r.push_back(static_cast<uint8_t>(crc >> 8));
  r.push_back(static_cast<uint8_t>(crc));
  return r;
}

// Command 1 answers "running" (2), then the gimbal's own result, whatever the wf side does with
// its own calibration state meanwhile.
TEST_F(UserPrivate, CalibrationAnswersTheGimbalsResult) {
  // 2 is among the results although it is also the "running" answer: the gimbal's own value has to
  // come through unchanged even then.
  for (const uint8_t result : {uint8_t{1}, uint8_t{2}, uint8_t{7}}) {
    SCOPED_TRACE(int{result});
    reset_shared_state();
    reset_user_private();
    user_reply r = run(command(1));
    ASSERT_EQ(r.size, 73u);
    EXPECT_EQ(r.bytes[69], 1);
    EXPECT_EQ(r.bytes[70], 2);

    gimbal_link_t g;
    ASSERT_TRUE(gimbal_take_reply(g, gimbal_reply_with(result)));
    r = run(command(1));  // the same command again: not executed, answered with the state
    EXPECT_EQ(r.bytes[69], 1);
    EXPECT_EQ(r.bytes[70], result);
    // Running command 1 sets this to 206, as the table shows, so 0 proves that the repeat was only
    // answered.
    EXPECT_EQ(payload_control.Get().calibrate_request, 0);

    // The wf side answers its own peer and clears its state, or starts a calibration of its own.
    for (const uint8_t wf_state : {uint8_t{0}, uint8_t{1}}) {
      // Changes the other side's calibration state directly; the user's reply has to keep showing
      // the gimbal's result and not this field.
      payload_control.Update([&](payload_control_t& p) { p.calibrate_result = wf_state; });
      r = run(command(1));
      EXPECT_EQ(r.bytes[70], result) << "wf state " << int{wf_state};
    }
  }
}

// The MAVLink link hands its validity checks over while the carrier threads already run.
TEST_F(UserPrivate, TheMavlinkHandOverMayMeetTheCarrierThreads) {
  // Bit 0 of byte 11 offers the attitude, and byte 12 holds roll 150. The same frame is sent each
  // time, so the final roll does not depend on how the threads interleave.
  const bytes att = user_request_frame(60, {{11, 0x01}, {12, 150}});
  // Repeats the hand-over while the main thread executes frames, so that the two meet many times.
  // A single start could easily finish before the first frame.
  std::thread mavlink([] {
    for (int i = 0; i < 200; ++i) mavlink_start();
  });
  for (int i = 0; i < 200; ++i) run(att);
  mavlink.join();
  // MAVLink's attitude would win over the user's if it were valid; as it is not, the roll from the
  // frames must have been stored.
  EXPECT_FALSE(mavlink_attitude_valid());
  EXPECT_EQ(carrier_status.Get().roll, 150);
}

TEST_F(UserPrivate, AShortFrameTakesTheAttitudeRunsNoCommandAndForgetsTheLastOne) {
  run(command(3));
  // Clears the trace of the first run, so that a second centring would show up as 16 again.
  payload_control.Update([](payload_control_t& p) { p.gimbal_cmd = 0; });
  run(command(3));
  EXPECT_EQ(payload_control.Get().gimbal_cmd, 0) << "the same command twice centres once";

  // 60 bytes: aircraft roll 150, pitch -200, yaw 27000 (folded to -9000), accelerations.
  const bytes att = user_request_frame(
      60, {{11, 0x01}, {12, 150}, {14, 0x38}, {15, 0xFF}, {16, 0x78}, {17, 0x69}, {18, 5}, {20, 6}, {22, 7}});
  // The words are little-endian: 0xFF38 is -200, and 0x6978 is 27000, which lies past half a turn
  // and becomes 27000 - 36000 = -9000.
  const user_reply r = run(att);
  auto c = carrier_status.Get();
  EXPECT_EQ(c.roll, 150);
  EXPECT_EQ(c.pitch, -200);
  EXPECT_EQ(c.yaw, -9000);
  EXPECT_EQ(c.acc_n, 5);
  EXPECT_EQ(c.acc_e, 6);
  EXPECT_EQ(c.acc_up, 7);
  EXPECT_EQ(user_status.Get().att_valid, 1);
  EXPECT_EQ(payload_control.Get().gimbal_cmd, 0) << "no command in a 60-byte frame";
  EXPECT_EQ(r.size, 73u) << "the last echo stays";

  run(command(3));
  EXPECT_EQ(payload_control.Get().gimbal_cmd, 16) << "the short frame forgot the last command";
}

TEST_F(UserPrivate, RepeatingCommandsRunEveryTime) {
  detect_status.Update([](detect_status_t& d) { d.tracking_available = 1; });
  // The first x is 0x1710 = 5904 and the second 0x1C20 = 7200, so the corners are in order and the
  // box is accepted.
  std::vector<field> box = {{71, 1}, {72, 0x10}, {73, 0x27 - 0x10}, {76, 0x20}, {77, 0x1C}, {78, 0x20}, {79, 0x1C}};
  const bytes f = command_v(23, box);
  run(f);
  EXPECT_EQ(cmd_peek(), 17);
  // Finishes the first request, so that the 17 seen after the next frame is the second run's own.
  // The count of 2 confirms that both runs took effect.
  cmd_finish(17);
  run(f);
  EXPECT_EQ(cmd_peek(), 17) << "23 runs again";
  EXPECT_EQ(payload_control.Get().cmd_count, 2);
}

TEST_F(UserPrivate, ZoomToValueScalesToTheLargestZoomAndClampsToOne) {
  // A positive v is a share of the largest zoom, 10000 being all of it; a negative v is tenths of
  // a magnification, so -25 asks for 2.5x. With a lens the optical part is used up first: 20x is
  // 10 optical x 2 digital, while 5x is 5 x 1. The optical and digital columns count only with a
  // lens, and dir 0 means that the direction is not compared.
  struct tc {
    const char* name;
    bool lens;
    int16_t v;
    float total_now;
    float target;
    uint8_t slot;
    uint8_t phase;
    float optical, digital;
    int8_t dir;
  } cases[] = {
      {"v 10000 without a lens: Maxdigital", false, 10000, 1, 8, 128, 0, 0, 0, 0},
      {"v 10000 with a lens: 10 x 8", true, 10000, 1, 80, 0, 2, 10, 8, 1},
      {"v -25 asks for 2.5x", true, -25, 1, 2.5f, 0, 1, 2.5f, 1, 0},
      {"v -5 is below 1x and clamps to 1", false, -5, 1, 1, 128, 0, 0, 0, 0},
      {"v -2000 is past the top and clamps to it", true, -2000, 1, 80, 0, 2, 10, 8, 1},
      {"from 40x down to 20x stays digital", true, -200, 40, 20, 0, 3, 10, 2, -1},
      {"from 40x down to 5x leaves the digital stage", true, -50, 40, 5, 0, 4, 5, 1, -1},
      {"from 20x up to 40x", true, -400, 20, 40, 0, 3, 10, 4, 1},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    reset_shared_state();
    SetUp();
    // Lens and current zoom are set after SetUp, which would put the zoom back to 1. The current
    // zoom decides the phase: 20x is reached from 40x by the digital stage alone.
    if (c.lens) with_lens();
    camera_status.Update([&](camera_status_t& s) { s.total_zoom = c.total_now; });
    const user_reply r = run(command_v(37, le16(71, static_cast<uint16_t>(c.v))));
    EXPECT_EQ(r.bytes[69], 37);
    EXPECT_EQ(r.bytes[70], 0);
    EXPECT_NEAR(payload_control.Get().zoom_target, c.target, 1e-3);
    EXPECT_EQ(cmd_peek(), c.slot);
    auto a = af_ae_control.Get();
    EXPECT_EQ(a.zoom_mode, c.phase);
    if (c.lens) {
      EXPECT_NEAR(a.optical_target, c.optical, 1e-3);
      EXPECT_NEAR(a.digital_target, c.digital, 1e-3);
      if (c.dir != 0) {
        EXPECT_EQ(a.digital_dir, c.dir);
      }
    }
  }
}

TEST_F(UserPrivate, EncoderBlockAcceptsOnlyValuesInRangeThatDiffer) {
  // The values in force for channel 0: bitrate 4096, codec 1 and size 3. A requested value equal
  // to one of these is no change and is not accepted.
  dvr_config_status.Set({4096, 1, 3});
  // Flag 0x01 offers the bitrate, 0x02 the codec and 0x04 the size. Accepted is the subset that
  // passes, which is both echoed in the reply and stored as the change flags.
  struct tc {
    const char* name;
    uint8_t channel, flags;
    uint16_t bitrate;
    uint8_t codec, size;
    uint8_t accepted;
  } cases[] = {
      {"bitrate 1023 is too low", 0, 0x01, 1023, 0, 0, 0x00},
      {"bitrate 20481 is too high", 0, 0x01, 20481, 0, 0, 0x00},
      {"bitrate 1024 is taken", 0, 0x01, 1024, 0, 0, 0x01},
      {"the current bitrate is not a change", 0, 0x01, 4096, 0, 0, 0x00},
      {"codec 2 and size 5", 0, 0x06, 0, 2, 5, 0x06},
      {"codec 3 and size 6 are unknown", 0, 0x06, 0, 3, 6, 0x00},
      {"an unflagged value is not looked at", 0, 0x00, 8192, 2, 5, 0x00},
      {"channel 1 compares with the stream", 1, 0x01, 4096, 0, 0, 0x01},
  };
  // Nothing is reset between the cases, so each block must replace the flags left by the one
  // before: after 1024 is taken, the unchanged 4096 has to bring them back to 0.
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    bytes f = user_request_frame(72, {{37, 2},
                                      {38, c.channel},
                                      {39, c.flags},
                                      {40, uint8_t(c.bitrate)},
                                      {41, uint8_t(c.bitrate >> 8)},
                                      {42, c.codec},
                                      {43, c.size}});
    const user_reply r = run(f);
    EXPECT_EQ(r.bytes[37], 2);
    EXPECT_EQ(r.bytes[38], c.channel);
    EXPECT_EQ(r.bytes[39], c.accepted);
    auto s = set_config.Get();
    EXPECT_EQ(s.change_flags, c.accepted);
    EXPECT_EQ(s.pending, c.accepted != 0);
    EXPECT_EQ(s.channel, c.channel);
    // Size 5 is turned into a width and a height when accepted; without the size flag these two
    // are not compared.
    if (c.accepted & 0x04) {
      EXPECT_EQ(s.width, 3840);
      EXPECT_EQ(s.height, 2160);
    }
  }
}

TEST_F(UserPrivate, RepliesCarryTheStatusBlockTheQueryOrTheAddress) {
  gimbal_status.Update([](gimbal_status_t& g) {
    g.mode_code = 20;
    g.pitch = -4500;
    g.model_code = 31;
    g.mount = 0x11;
  });
  camera_status.Update([](camera_status_t& s) {
    s.total_zoom = 4.0f;
    s.recording = 1;
    s.pip_type = 2;
  });
  system_status.Update([](system_status_t& s) { s.time_zone = 8; });
  rtsp_config_status.Set({6000, 2, 4});
  ip_addr_info.Update([](ip_addr_info_t& i) { i.octet = {10, 1, 2, 3}; });

  // Byte 30 selects what the reply's block carries, and byte 37 of the reply names it. The frame
  // has no command, so the reply stops at the echo.
  user_reply r = run(user_request_frame(72, {{30, 1}}));
  ASSERT_EQ(r.size, 72u) << "echo 0";
  EXPECT_EQ(r.bytes[69], 0);
  EXPECT_EQ(r.bytes[5], 20);
  EXPECT_EQ(r.bytes[7], 0x10) << "mounted inverted";
  EXPECT_EQ(static_cast<int16_t>(r.bytes[20] | r.bytes[21] << 8), -4500);
  EXPECT_EQ(r.bytes[37], 1);
  EXPECT_EQ(r.bytes[40], 31);
  EXPECT_EQ(r.bytes[42], 0x40) << "no aircraft position";
  // The zoom is sent in tenths: 4.0 becomes 40.
  EXPECT_EQ(r.bytes[59] | r.bytes[60] << 8, 40);
  EXPECT_EQ(r.bytes[64], 0x12);
  EXPECT_EQ(r.bytes[66], 8);

  // Selector 130 asks for an encoder's settings, and byte 38 picks the channel. Channel 1 returns
  // the stream's values set above: 6000 is 0x1770, low byte first.
  r = run(user_request_frame(72, {{30, 130}, {38, 1}}));
  EXPECT_EQ(r.bytes[37], 130);
  EXPECT_EQ(r.bytes[39] | r.bytes[40] << 8, 6000);
  EXPECT_EQ(r.bytes[41], 2);
  EXPECT_EQ(r.bytes[42], 4);

  r = run(user_request_frame(72, {{37, 7}}));  // selector 0: the block type of byte 37
  EXPECT_EQ(r.bytes[37], 7);
  EXPECT_EQ(r.bytes[38], 10);
  EXPECT_EQ(r.bytes[41], 3);
}

TEST_F(UserPrivate, DemandWordsBecomeDemandsAndEndWhenTheyStop) {
  u2datalink_status.Update([](u2datalink_status_t& u) { u.user_lost = 0; });  // as MAVLink's watch counts
  // Byte 11 with 0x04 marks the demand words as present. They are signed and little-endian from
  // byte 5 on: 0x0064 = 100, 0xFF38 = -200, 0x2710 = 10000.
  const bytes on = user_request_frame(72, {{11, 0x04}, {5, 0x64}, {7, 0x38}, {8, 0xFF}, {9, 0x10}, {10, 0x27}});
  run(on);
  auto p = payload_control.Get();
  EXPECT_EQ(p.roll_ctrl, 100);
  EXPECT_EQ(p.pitch_ctrl, -200);
  EXPECT_EQ(p.yaw_ctrl, 10000);
  EXPECT_EQ(p.angle_ctrl_valid, 1);

  // Unchanged words are not taken again: a demand changed meanwhile by another link stays.
  payload_control.Update([](payload_control_t& q) { q.roll_ctrl = 55; });
  run(on);
  EXPECT_EQ(payload_control.Get().roll_ctrl, 55);

  // A frame without the 0x04 mark ends the demands: they go to zero and lose their validity.
  run(user_request_frame(72));
  p = payload_control.Get();
  EXPECT_EQ(p.roll_ctrl, 0);
  EXPECT_EQ(p.yaw_ctrl, 0);
  EXPECT_EQ(p.angle_ctrl_valid, 0);

  // In an angle-stepping mode the demands stay when the words stop.
  run(on);
  // The mode is changed only after the words were taken again. Yaw had been zeroed before, so the
  // 10000 below also shows that identical words count as new once they have stopped.
  gimbal_status.Update([](gimbal_status_t& g) { g.mode_code = 16; });
  run(user_request_frame(72));
  EXPECT_EQ(payload_control.Get().yaw_ctrl, 10000);
}

TEST_F(UserPrivate, PositionBlockSetsHomeTheClimbFlagAndTheClockFromGpsTime) {
  system_status.Update([](system_status_t& s) { s.time_zone = 2; });
  // lon 8.5, lat 47.25, alt 400 m, fix 3, ms 3600000, week 2300.
  auto position = [](int32_t alt_mm) {
    std::vector<field> f = {{37, 1}, {50, 3}};
    auto put32 = [&](size_t off, int32_t v) {
      for (int i = 0; i < 4; ++i) f.push_back({off + i, uint8_t(uint32_t(v) >> (8 * i))});
    };
    // Longitude and latitude are in 1e-7 degrees and the altitude is in millimetres: 85000000 is
    // 8.5 degrees and 400000 is 400 m.
    put32(38, 85000000);
    put32(42, 472500000);
    put32(46, alt_mm);
    put32(51, 3600000);
    f.push_back({55, uint8_t(2300 & 0xFF)});
    f.push_back({56, uint8_t(2300 >> 8)});
    bytes fr = user_request_frame(72);
    for (auto [o, v] : f) fr[o] = v;
    // A 72-byte frame has its CRC in bytes 70 and 71, so it covers the first 70 bytes and is
    // computed after the block is filled in.
    const uint16_t crc = common::Crc16Xmodem(fr.data(), 70);
    fr[70] = uint8_t(crc >> 8);
    fr[71] = uint8_t(crc);
    return fr;
  };
  run(position(400000));
  auto c = carrier_status.Get();
  EXPECT_NEAR(c.lon, 8.5, 1e-9);
  EXPECT_NEAR(c.lat, 47.25, 1e-9);
  EXPECT_FLOAT_EQ(c.alt, 400);
  EXPECT_EQ(c.gps_week, 2300);
  EXPECT_EQ(user_status.Get().pos_valid, 1);
  auto g = gaze_control.Get();
  EXPECT_EQ(g.gaze_flags & 0x01, 0x01);
  EXPECT_DOUBLE_EQ(g.home_alt, 400);
  // GPS week and time of week in seconds, moved to the Unix epoch: 315964782 is the GPS epoch's
  // 315964800 less 18 leap seconds. The two hours are the time zone, as the clock is kept in local
  // time.
  const int64_t want = 2300LL * 604800 + 3600 + 315964782 + 2 * 3600;
  EXPECT_NEAR(static_cast<double>(common::ClockNow()), static_cast<double>(want), 2);
  EXPECT_EQ(u2datalink_status.Get().clock_sets_left, 1);

  // Home stays at the first position's 400 m: had it moved to 419 m, the next frame would be only
  // 2 m above it and the flag would stay clear. The flag's limit lies between 19 and 21 m.
  run(position(419000));
  EXPECT_EQ(gaze_control.Get().gaze_flags & 0x08, 0) << "19 m above home";
  run(position(421000));
  EXPECT_EQ(gaze_control.Get().gaze_flags & 0x08, 0x08) << "21 m above home";
  EXPECT_EQ(u2datalink_status.Get().clock_sets_left, 0) << "two clock settings";
  // One more position after the count has run out must leave it at 0 and not wrap it round.
  run(position(421000));
  EXPECT_EQ(u2datalink_status.Get().clock_sets_left, 0);
}

TEST_F(UserPrivate, TimeZoneMovesTheClockOnceAndRefusesOffsetsOutOfRange) {
  // A known start makes the shift measurable: zone 3 has to move the clock by 3 x 3600 = 10800
  // seconds. The tolerance of 2 allows for time passing during the test.
  common::SetClock(1000000);
  user_reply r = run(command(8, {{70, 3}}));
  EXPECT_EQ(r.bytes[70], 0);
  EXPECT_EQ(system_status.Get().time_zone, 3);
  EXPECT_NE(system_status.Get().zone_save, 0);
  EXPECT_NEAR(static_cast<double>(common::ClockNow()), 1000000 + 3 * 3600, 2);

  // 8 does not repeat: a short frame in between lets the next one run.
  run(command(8, {{70, 5}}));
  EXPECT_EQ(system_status.Get().time_zone, 3) << "the same code again is not run";
  // A 60-byte frame carries no command and makes the executor forget the last one. It goes before
  // each further command 8, which would otherwise be answered without being run.
  const bytes forget = user_request_frame(60);
  run(forget);
  // The offset is a signed byte, so -13 travels as 0xF3. It is one below the lowest zone, 15 is
  // one above the highest, and 14 itself is accepted.
  r = run(command(8, {{70, static_cast<uint8_t>(-13)}}));
  EXPECT_EQ(r.bytes[69], 8);
  EXPECT_EQ(r.bytes[70], 1) << "refused";
  EXPECT_EQ(system_status.Get().time_zone, 3);
  run(forget);
  r = run(command(8, {{70, 15}}));
  EXPECT_EQ(r.bytes[70], 1);
  run(forget);
  r = run(command(8, {{70, 14}}));
  EXPECT_EQ(r.bytes[70], 0);
  EXPECT_EQ(system_status.Get().time_zone, 14);
}

TEST_F(UserPrivate, ALostUserLinkForgetsTheDemandWordsAndTheFrameRevivesIt) {
  const bytes on = user_request_frame(72, {{11, 0x04}, {5, 0x64}});
  run(on);
  // Zeroes the demand by hand, so that 100 can return only if the word is taken again. Without the
  // loss set below, an unchanged word would be ignored.
  payload_control.Update([](payload_control_t& q) { q.roll_ctrl = 0; });
  u2datalink_status.Update([](u2datalink_status_t& u) { u.user_lost = 1; });
  run(on);
  EXPECT_EQ(payload_control.Get().roll_ctrl, 100) << "the same word is taken again after a loss";
  // The frame also sets the link's age back to 0, so receiving it ends the loss.
  EXPECT_EQ(u2datalink_status.Get().user_age, 0);
}

}  // namespace
