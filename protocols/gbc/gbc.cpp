/*
 * Turns a gimbal command record into its wire bytes and into readable text. The setters that take
 * real numbers pass them through ClampToInt before packing them into bit fields, and they change
 * only the record. Marshal then writes the fields in wire order and stores the checksum last, so
 * the text form shows the checksum of the latest Marshal call, or 0 before the first.
 */
#include "protocols/gbc/gbc.h"

#include <cmath>
#include <cstdio>

#include "common/byte_cursor.h"
#include "common/crc16.h"

namespace gbc {

// The bounds are compared as doubles before the cast, since casting a double that int64_t cannot
// hold is undefined. An infinity gives bad, not the nearer bound.
int64_t ClampToInt(double value, int64_t lo, int64_t hi, int64_t bad) {
  if (!std::isfinite(value)) return bad;
  value = std::trunc(value);
  if (value <= static_cast<double>(lo)) return lo;
  if (value >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(value);
}

std::string PktSync::String() const {
  char text[8];
  snprintf(text, sizeof text, "%02x%02x", raw[0], raw[1]);
  return text;
}

std::string Cmd::String() const {
  char text[32];
  snprintf(text, sizeof text, "trig=%u value=%u", Trig(), Value());
  return text;
}

std::string Aux::String() const {
  char text[32];
  snprintf(text, sizeof text, "follow_sensitivity=%d", FollowSensitivity());
  return text;
}

std::string Gbc::String() const {
  char text[64];
  snprintf(text, sizeof text, "go_zero=%d work_mode=%u op_type=%u op_value=%d", GoZero() ? 1 : 0, WorkMode(), OpType(),
           OpValue);
  return text;
}

std::string Uav::String() const {
  char text[96];
  snprintf(text, sizeof text, "valid=%d angle=%d,%d,%d accel=%d,%d,%d", Valid() ? 1 : 0, Angle[0], Angle[1], Angle[2],
           Accel[0], Accel[1], Accel[2]);
  return text;
}

void Cam::SetTargetAngle(float h, float v) {
  TargetAngle[0] = std::isfinite(h) ? h : 0.0f;
  TargetAngle[1] = std::isfinite(v) ? v : 0.0f;
}

std::string Cam::String() const {
  char text[112];
  snprintf(text, sizeof text, "vert_fov_1x=%u zoom_value=%u target_valid=%d target_angle=%.2f,%.2f", VertFov1x(),
           ZoomValue(), TargetValid() ? 1 : 0, TargetAngle[0], TargetAngle[1]);
  return text;
}

void PktTx::SetVertFov1x(double degrees) {
  // Clamping has to come before the field's own mask: 500 becomes 127 here, while cutting it to 7
  // bits would give 116.
  Cam.SetVertFov1x(static_cast<uint8_t>(ClampToInt(degrees, 0, Cam::kVertFovMask)));
}

void PktTx::SetZoomValue(double zoom) {
  Cam.SetZoomValue(static_cast<uint32_t>(ClampToInt(zoom * 1000.0, 0, Cam::kZoomMax)));
}

Frame PktTx::Marshal() {
  Frame out{};
  common::ByteWriter w(out);
  w.U8(Sync.raw[0]);
  w.U8(Sync.raw[1]);
  w.U8(Cmd.raw);
  w.U8(Aux.raw);
  // The member Gbc hides the type of the same name, hence the struct keyword.
  for (const struct Gbc& axis : Gbc) {
    w.U8(axis.raw);
    w.I16Le(axis.OpValue);
  }
  w.U8(Uav.raw);
  for (int16_t a : Uav.Angle) w.I16Le(a);
  for (int16_t a : Uav.Accel) w.I16Le(a);
  w.U32Le(Cam.raw);
  w.F32Le(Cam.TargetAngle[0]);
  w.F32Le(Cam.TargetAngle[1]);
  // Every other field must already be written, because the checksum covers what the writer holds
  // at this point.
  Crc = common::Crc16Xmodem(w.written());
  w.U16Be(Crc);
  return out;
}

std::string PktTx::String() const {
  std::string s = "sync=" + Sync.String() + " cmd{" + Cmd.String() + "} aux{" + Aux.String() + "}";
  static constexpr const char* kAxisNames[kAxes] = {"roll", "pitch", "yaw"};
  for (int i = 0; i < kAxes; ++i) s += std::string(" ") + kAxisNames[i] + "{" + Gbc[i].String() + "}";
  char crc[16];
  snprintf(crc, sizeof crc, " crc=%04x", Crc);
  return s + " uav{" + Uav.String() + "} cam{" + Cam.String() + "}" + crc;
}

}  // namespace gbc
