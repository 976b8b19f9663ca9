/*
 * Simulates a three-axis gimbal whose whole state lives in the caller's Board. A command is only
 * stored, together with the calibration and centring it starts; motion happens when time is
 * advanced, and the reply is a snapshot that changes nothing. For each axis, centring outranks an
 * angle demand, a rate demand and heading follow, in that order, and a running calibration stops
 * them all.
 */
#include "platform/gimbal/board.h"

#include <algorithm>
#include <cmath>

#include "common/byte_cursor.h"
#include "common/crc16.h"

namespace gimbal_board {
namespace {

constexpr uint8_t kReplySync0 = 0xEB, kReplySync1 = 0x90;
constexpr uint8_t kCalibrationDone = 0x08;
constexpr double kCentreTolCdeg = 5;

// Clamps before the cast, so an angle too large for the wire saturates instead of changing sign.
int16_t ToI16(double v) { return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L)); }

double AircraftAngle(const Board& b, int axis) {
  // Without a valid aircraft attitude this is 0, so joint angles then equal the earth-frame ones.
  return b.have_command && b.last.Uav.Valid() ? b.last.Uav.Angle[axis] : 0.0;
}

// Moves `from` toward `to` by at most `step` (yaw takes the short way round).
double StepToward(double from, double to, double step, bool wraps) {
  double d = to - from;
  // From 17900 to -17900 the plain difference is -35800; folded it is +200, the short way.
  if (wraps) d = FoldCdeg(d);
  if (std::fabs(d) <= step) return from + d;
  return from + (d > 0 ? step : -step);
}

}  // namespace

double FoldCdeg(double a) {
  a = std::fmod(a + 18000.0, 36000.0);
  // fmod keeps the sign of its dividend: -19000 gives -1000, lifted to 35000, and the result is
  // 17000.
  if (a < 0) a += 36000.0;
  return a - 18000.0;
}

void BoardCommand(Board& b, const gbc::PktTx& cmd) {
  const bool calibrate = cmd.Cmd.Value() == gbc::GBC_CMD_CALIBRATE;
  if (!calibrate) {
    b.calibrating_s = -1;
    // Repeated calibrate commands neither restart a run nor clear its result; any other command
    // does away with both.
    b.calibrated = false;
  } else if (b.calibrating_s < 0 && !b.calibrated) {
    b.calibrating_s = 0;
  }
  for (int i = 0; i < gbc::kAxes; ++i)
    if (cmd.Gbc[i].GoZero()) b.centring[i] = true;
  b.last = cmd;
  b.have_command = true;
  ++b.commands;
}

void BoardAdvance(Board& b, double dt_s) {
  if (dt_s <= 0) return;
  if (b.calibrating_s >= 0) {
    b.calibrating_s += dt_s;  // the axes hold still while the board calibrates
    if (b.calibrating_s >= b.config.calibration_s) {
      b.calibrating_s = -1;
      b.calibrated = true;
    }
    return;
  }
  if (!b.have_command) return;
  // In 0.01 degree: 60 degrees per second over 0.01 s allows a step of 60.
  const double max_step = b.config.rate_deg_s * 100.0 * dt_s;
  for (int i = 0; i < gbc::kAxes; ++i) {
    const gbc::Gbc& axis = b.last.Gbc[i];
    const bool yaw = i == gbc::kYaw;
    double& a = b.angle[i];
    if (b.centring[i]) {
      double centre = yaw ? AircraftAngle(b, gbc::kYaw) : 0.0;
      a = StepToward(a, centre, max_step, yaw);
      double left = yaw ? FoldCdeg(centre - a) : centre - a;
      if (std::fabs(left) < kCentreTolCdeg) b.centring[i] = false;
      continue;
    }
    if (axis.OpType() == 0) {
      a = StepToward(a, axis.OpValue, max_step, yaw);
    } else if (axis.OpValue != 0) {
      double rate = std::clamp<double>(axis.OpValue, -max_step / dt_s, max_step / dt_s);
      a += rate * dt_s;
    } else if (yaw && axis.WorkMode() == 0) {
      a = StepToward(a, AircraftAngle(b, gbc::kYaw), max_step / 2, true);  // follow the aircraft
    }
    if (yaw) a = FoldCdeg(a);
  }
  b.angle[gbc::kPitch] = std::clamp(b.angle[gbc::kPitch], b.config.pitch_min_cdeg, b.config.pitch_max_cdeg);
  b.angle[gbc::kRoll] = std::clamp(b.angle[gbc::kRoll], -b.config.roll_limit_cdeg, b.config.roll_limit_cdeg);
}

Reply BoardReply(const Board& b) {
  Reply out{};
  common::ByteWriter w(out);
  w.U8(kReplySync0);
  w.U8(kReplySync1);
  w.U8(b.config.board_info);
  w.U8(b.config.fault);
  w.U8(b.config.inverted ? 1 : 0);
  w.U8(b.calibrated ? static_cast<uint8_t>(kCalibrationDone | (b.config.calibration_result & 7)) : 0);
  w.I16Le(static_cast<int16_t>(b.last.Cmd.Value()));
  w.I16Le(static_cast<int16_t>(b.last.Cmd.Trig()));
  // Keeps the int16 from going negative; after 32767 the count restarts at 0.
  w.I16Le(static_cast<int16_t>(b.commands & 0x7FFF));
  for (int i = 0; i < gbc::kAxes; ++i) w.I16Le(ToI16(b.angle[i]));
  for (int i = 0; i < gbc::kAxes; ++i) {
    double joint = b.angle[i] - AircraftAngle(b, i);
    // Camera 17000 and aircraft -17000 differ by 34000, which folds to -2000; unfolded it would
    // saturate at 32767.
    w.I16Le(ToI16(i == gbc::kYaw ? FoldCdeg(joint) : joint));
  }
  w.U16Be(common::Crc16Xmodem(w.written()));
  return out;
}

}  // namespace gimbal_board
