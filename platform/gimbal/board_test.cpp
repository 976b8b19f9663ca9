/*
 * Checks the simulated gimbal from both ends: raw bytes through the command parser and decoder,
 * and decoded commands through the board's motion, calibration and reply. Frames are built with
 * the protocol's own Marshal, so the parser is tested against the real encoder. Time is passed in
 * as plain numbers, which makes each expected angle exact arithmetic with no waiting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/crc16.h"
#include "platform/gimbal/board.h"
#include "platform/gimbal/command_parser.h"

namespace {

using gimbal_board::Board;
using gimbal_board::CommandParser;

// With op type 0 the value is an angle in 0.01 degree; with 1 the same field is a rate per second.
gbc::Frame pitch_demand(int16_t cdeg, uint8_t op_type = 0) {
  gbc::PktTx p;
  p.SetCmd(gbc::GBC_CMD_NORMAL);
  p.Gbc[gbc::kPitch].SetWorkMode(1);
  p.Gbc[gbc::kPitch].SetOpType(op_type);
  p.Gbc[gbc::kPitch].OpValue = cdeg;
  return p.Marshal();
}

// Feeds one byte at a time and counts completed frames, so a test can tell a dropped frame from a
// decoded one.
int feed(CommandParser& parser, const std::vector<uint8_t>& bytes, gbc::PktTx& out) {
  int frames = 0;
  for (uint8_t b : bytes) frames += parser.Feed(b, out) ? 1 : 0;
  return frames;
}

TEST(GimbalBoardParser, FindsFramesAmongNoiseAndDropsBadOnes) {
  gbc::Frame good = pitch_demand(-4500);
  gbc::Frame bad = good;
  // Flipped after Marshal has computed the CRC, so the stored checksum no longer matches the
  // contents.
  bad[10] ^= 0x01;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int frames;
    uint64_t bad_crc;
  } cases[] = {
      {"one frame", {good.begin(), good.end()}, 1, 0},
      {"noise and a lone A9 first", {0x00, 0xA9, 0x00, 0xA9, 0xA9}, 0, 0},
      {"bad CRC", {bad.begin(), bad.end()}, 0, 1},
      {"short frame", {good.begin(), good.begin() + 30}, 0, 0},
  };
  // A new parser for each case keeps leftover bytes and error counts from leaking into the next.
  // The short frame expects zero in both columns, since an unfinished frame is neither accepted
  // nor counted as bad.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandParser parser;
    gbc::PktTx out;
    EXPECT_EQ(feed(parser, c.bytes, out), c.frames);
    EXPECT_EQ(parser.counts().bad_crc, c.bad_crc);
  }
  // Noise, a bad frame, then two good ones: the parser resynchronises.
  std::vector<uint8_t> stream = {0x12, 0xA9, 0x33};
  stream.insert(stream.end(), bad.begin(), bad.end());
  stream.insert(stream.end(), good.begin(), good.end());
  stream.insert(stream.end(), {0xA9});  // a stray A9 right before a frame
  stream.insert(stream.end(), good.begin(), good.end());
  CommandParser parser;
  gbc::PktTx out;
  // Only the two intact frames count: neither the damaged one nor the stray A9 may swallow the
  // good frame behind it.
  EXPECT_EQ(feed(parser, stream, out), 2);
  EXPECT_EQ(out.Gbc[gbc::kPitch].OpValue, -4500);
  EXPECT_EQ(out.Cmd.Value(), gbc::GBC_CMD_NORMAL);
}

TEST(GimbalBoardParser, DecodeGivesBackWhatMarshalWrote) {
  gbc::PktTx p;
  p.Cmd.Assign(gbc::GBC_CMD_TRACK, 5);
  p.Aux.SetFollowSensitivity(24);
  p.Gbc[gbc::kYaw].SetGoZero(true);
  p.Gbc[gbc::kYaw].OpValue = -123;
  p.Uav.SetValid(true);
  p.Uav.Angle = {1, 2, 3};
  p.Uav.Accel = {-4, 5, -6};
  p.SetZoomValue(3.5);
  p.TrackStart();
  p.TrackTarget(10.5f, -2.25f);
  gbc::Frame f = p.Marshal();
  gbc::PktTx q;
  ASSERT_TRUE(gimbal_board::DecodeCommandFrame(f, q));
  // Comparing the re-encoded bytes covers the fields together, and the negative values among them
  // would expose a lost sign.
  EXPECT_EQ(q.Marshal(), f);
  EXPECT_EQ(q.String(), p.String());
}

TEST(GimbalBoard, AxesMoveTowardTheDemandAtABoundedRate) {
  Board b;
  b.config.rate_deg_s = 50;
  gbc::PktTx cmd;
  ASSERT_TRUE(gimbal_board::DecodeCommandFrame(pitch_demand(-9000), cmd));
  gimbal_board::BoardCommand(b, cmd);
  gimbal_board::BoardAdvance(b, 1.0);
  EXPECT_NEAR(b.angle[gbc::kPitch], -5000, 1e-6);  // 50 degrees in one second
  gimbal_board::BoardAdvance(b, 1.0);
  // Only 4000 remain, less than the 5000 allowed, so the axis lands on the demand, which is also
  // the default lower pitch limit.
  EXPECT_NEAR(b.angle[gbc::kPitch], -9000, 1e-6);  // and no further
  // A rate demand in 0.01 degree per second.
  ASSERT_TRUE(gimbal_board::DecodeCommandFrame(pitch_demand(1000, 1), cmd));
  gimbal_board::BoardCommand(b, cmd);
  gimbal_board::BoardAdvance(b, 0.5);
  // 1000 per second for 0.5 s adds 500 to -9000; the rate is well under the cap of 5000.
  EXPECT_NEAR(b.angle[gbc::kPitch], -8500, 1e-6);

  gimbal_board::Reply r = gimbal_board::BoardReply(b);
  // A CRC-16/XMODEM run over data followed by its own CRC, high byte first, comes to zero.
  EXPECT_EQ(common::Crc16Xmodem(r.data(), r.size()), 0);
  // Pitch is the second camera angle, at bytes 14 and 15, low byte first; the cast restores the
  // sign.
  EXPECT_EQ(static_cast<int16_t>(r[14] | r[15] << 8), -8500);
}

TEST(GimbalBoard, ACalibrationReportsItsResultWhileTheCommandStays) {
  Board b;
  b.config.calibration_s = 0.2;
  b.config.calibration_result = 3;
  gbc::PktTx cmd;
  cmd.SetCmd(gbc::GBC_CMD_CALIBRATE);
  gimbal_board::BoardCommand(b, cmd);
  gimbal_board::BoardAdvance(b, 0.1);
  EXPECT_EQ(gimbal_board::BoardReply(b)[5], 0);
  gimbal_board::BoardAdvance(b, 0.15);
  // 0.1 + 0.15 s passes the 0.2 s duration, so the byte is the done bit 0x08 with result 3, 0x0B.
  EXPECT_EQ(gimbal_board::BoardReply(b)[5], 0x0B);
  gimbal_board::BoardCommand(b, cmd);  // still calibrating: the result stays
  EXPECT_EQ(gimbal_board::BoardReply(b)[5], 0x0B);
  cmd.SetCmd(gbc::GBC_CMD_NORMAL);
  gimbal_board::BoardCommand(b, cmd);
  // Leaving calibrate clears the result, so a later calibrate command would start a new run.
  EXPECT_EQ(gimbal_board::BoardReply(b)[5], 0);
}

}  // namespace
