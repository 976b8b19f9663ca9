/*
 * Drives the lens model with made-up times instead of a real clock, so each expected position can
 * be worked out exactly from speed and elapsed time. The tests cover moves to a position, the hold
 * time of continuous zoom, and the framing of a mixed byte stream.
 */
#include "platform/lens/lens_model.h"

#include <gtest/gtest.h>

namespace {

using bytes = std::vector<uint8_t>;

TEST(LensModel, MovesTowardACommandedPositionAtItsSpeedAndReportsIt) {
  lens_emu::model m({.max_steps = 1824, .speed_steps_s = 1000});
  lens_emu::advance(m, 0);
  // 1000 x 8 = 0x1F40.
  EXPECT_TRUE(lens_emu::handle_command(m, bytes{0x81, 0x01, 0x04, 0x47, 0x01, 0x0F, 0x04, 0x00, 0xFF}, 0).empty());
  // Half a second at 1000 steps per second covers 500 of the 1000 steps; by 2000 ms the motor has
  // arrived and stays.
  lens_emu::advance(m, 500);
  EXPECT_EQ(lens_emu::position(m), 500u);
  lens_emu::advance(m, 2000);
  EXPECT_EQ(lens_emu::position(m), 1000u);
  EXPECT_EQ(lens_emu::handle_command(m, bytes{0x81, 0x09, 0x04, 0x47, 0xFF}, 2000),
            (bytes{0x90, 0x50, 0x01, 0x0F, 0x04, 0x00, 0xFF}));
  // A position beyond the tele end stops there.
  lens_emu::handle_command(m, bytes{0x81, 0x01, 0x04, 0x47, 0x0F, 0x0F, 0x0F, 0x0F, 0xFF}, 2000);
  lens_emu::advance(m, 5000);
  EXPECT_EQ(lens_emu::position(m), 1824u);
}

TEST(LensModel, ContinuousZoomMovesOnlyWhileCommandsKeepComing) {
  lens_emu::model m({.max_steps = 1824, .speed_steps_s = 1000, .start = 100, .hold_ms = 100});
  lens_emu::advance(m, 0);
  lens_emu::handle_command(m, bytes{0x81, 0x01, 0x04, 0x07, 0x02, 0xFF}, 0);
  lens_emu::advance(m, 50);
  lens_emu::handle_command(m, bytes{0x81, 0x01, 0x04, 0x07, 0x02, 0xFF}, 50);
  // The command at 50 ms holds until 150 ms. The motor has gone 50 and then 100 steps from 100, so
  // it stops at 250 and the later advance to 400 adds nothing.
  lens_emu::advance(m, 150);
  lens_emu::advance(m, 400);
  EXPECT_EQ(lens_emu::position(m), 250u);
  lens_emu::handle_command(m, bytes{0x81, 0x01, 0x04, 0x07, 0x03, 0xFF}, 400);
  // From 250, the 100 ms hold is worth 100 steps toward wide, which leaves 150.
  lens_emu::advance(m, 500);
  lens_emu::advance(m, 1000);
  EXPECT_EQ(lens_emu::position(m), 150u);
  // The wide end bounds it.
  for (int t = 1000; t <= 1400; t += 50) {
    // Commands 50 ms apart never let the 100 ms hold run out. At 50 steps a round the motor
    // reaches 0 after three rounds, and the others press against the end.
    lens_emu::handle_command(m, bytes{0x81, 0x01, 0x04, 0x07, 0x03, 0xFF}, t);
    lens_emu::advance(m, t + 50);
  }
  EXPECT_EQ(lens_emu::position(m), 0u);
  EXPECT_EQ(lens_emu::handle_command(m, bytes{0x81, 0x01, 0x04, 0xAF, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0xFF}, 2000),
            (bytes{0x90, 0x50, 0x00, 0x00, 0x00, 0x00, 0xFF}));
  EXPECT_EQ(m.af_statistic, 0x1234u);
}

TEST(LensModel, FramesCommandsAndAnswersUnknownOnesWithASyntaxError) {
  lens_emu::model m({});
  bytes stream = {0x00, 0x81, 0x01, 0x04, 0x38, 0x02, 0xFF,              // noise, automatic focus
                  0x81, 0x01, 0x04, 0x49, 0x00, 0x00, 0x04, 0x06, 0xFF,  // AE level 70
                  0x81, 0x01, 0x04, 0x01,                                // cut short ...
                  0x81, 0x01, 0x04, 0x01, 0x02, 0xFF,                    // ... IR-cut night
                  0x81, 0x01, 0x7E, 0xFF};                               // unknown
  auto ex = lens_emu::receive(m, stream, 0);
  // The leading noise byte and the cut-short command produce no exchange, so four remain.
  ASSERT_EQ(ex.size(), 4u);
  EXPECT_EQ(m.focus_mode, 0);
  EXPECT_EQ(m.ae_level, 70);
  EXPECT_EQ(m.ir_cut, 2);
  EXPECT_EQ(ex[3].reply, (bytes{0x90, 0x60, 0x02, 0xFF}));
  // One for the command cut short, one for the unknown command; noise outside a command is not
  // counted.
  EXPECT_EQ(m.dropped, 2u);
}

}  // namespace
