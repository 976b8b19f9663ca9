// The gimbal board stand-in: three axes that move toward the demands of the last good command
// frame at a bounded rate, and the 26-byte reply the board answers with.
//
// Reply frame (16-bit values little-endian except the CRC):
// | offset | size | content                                                         |
// |--------|------|-----------------------------------------------------------------|
// | 0      | 2    | EB 90 (the controller does not examine them)                    |
// | 2      | 1    | board information byte                                          |
// | 3      | 1    | fault indication, 0 = none                                      |
// | 4      | 1    | bit 0 mounted inverted                                          |
// | 5      | 1    | calibration result: 0x08 | result (1..7) once done, else 0      |
// | 6      | 6    | command value, trigger counter, command frames taken (int16)    |
// | 12     | 6    | camera roll, pitch, yaw in the earth frame, 0.01 degree         |
// | 18     | 6    | joint roll, pitch, yaw (camera minus aircraft), 0.01 degree     |
// | 24     | 2    | CRC-16/XMODEM of bytes 0-23, high byte first                    |
//
// The board's units: angle demands (op type 0) in 0.01 degree in the earth frame, rate demands
// (op type 1) in 0.01 degree per second. Work mode 0 on yaw follows the aircraft's heading when
// no rate is demanded. Used from one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocols/gbc/gbc.h"

namespace gimbal_board {

constexpr size_t kReplySize = 26;
using Reply = std::array<uint8_t, kReplySize>;

struct BoardConfig {
  double rate_deg_s = 60;  // largest axis speed
  uint8_t board_info = 0x21;
  uint8_t fault = 0;
  bool inverted = false;
  uint8_t calibration_result = 1;  // 1..7, reported when a calibration ends
  double calibration_s = 1.0;      // how long a calibration takes
  double pitch_min_cdeg = -9000, pitch_max_cdeg = 3000;
  double roll_limit_cdeg = 4500;
};

struct Board {
  BoardConfig config;
  std::array<double, gbc::kAxes> angle{};  // camera attitude, earth frame, 0.01 degree
  gbc::PktTx last;                         // last good command
  bool have_command = false;
  std::array<bool, gbc::kAxes> centring{};  // a GoZero is being served
  double calibrating_s = -1;                // time in calibration, -1 none
  bool calibrated = false;                  // result ready while the command stays at calibrate
  uint64_t commands = 0;
};

// Takes a good command frame.
void BoardCommand(Board& b, const gbc::PktTx& cmd);

// Moves the axes on by `dt_s` seconds.
void BoardAdvance(Board& b, double dt_s);

// The reply for the present state.
Reply BoardReply(const Board& b);

// Folds an angle in 0.01 degree into -18000 .. 17999.
double FoldCdeg(double a);

}  // namespace gimbal_board
