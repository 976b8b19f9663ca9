// The gimbal command frame: 40 bytes to the gimbal board at 115200 baud, written by visiond's
// gimbal-board node and by mountd's gimbal link from this one packet record, so the two writers
// cannot drift apart. No SDK or visiond dependency: mountd links this package as it stands.
//
// | offset | size | field          | content                                                   |
// |--------|------|----------------|-----------------------------------------------------------|
// | 0      | 2    | Sync           | A9 5B                                                     |
// | 2      | 1    | Cmd            | bits 0-2 trigger counter, bits 3-7 command value (GBC_CMD) |
// | 3      | 1    | Aux            | bits 3-7 follow sensitivity 0..31, bits 0-2 zero          |
// | 4      | 3    | Gbc[0] roll    | axis byte, OpValue int16 LE                               |
// | 7      | 3    | Gbc[1] pitch   | as above                                                  |
// | 10     | 3    | Gbc[2] yaw     | as above                                                  |
// | 13     | 1    | Uav flags      | bit 7 aircraft data valid                                 |
// | 14     | 6    | Uav Angle      | 3 x int16 LE, aircraft attitude                           |
// | 20     | 6    | Uav Accel      | 3 x int16 LE                                              |
// | 26     | 4    | Cam word       | uint32 LE: bits 0-6 VertFov1x (deg), 7-30 ZoomValue       |
// |        |      |                | (zoom x 1000), bit 31 TargetValid                         |
// | 30     | 4    | TargetAngle[0] | float LE, horizontal angle of the target, degrees         |
// | 34     | 4    | TargetAngle[1] | float LE, vertical angle of the target, degrees           |
// | 38     | 2    | Crc            | CRC-16/XMODEM of bytes 0-37, high byte first              |
//
// Axis byte: bit 3 GoZero, bits 4-5 WorkMode, bits 6-7 OpType, bits 0-2 zero.
// Every type here is a plain value used from one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace gbc {

constexpr size_t kFrameSize = 40;
constexpr size_t kCrcOffset = 38;  // the CRC covers bytes 0 .. kCrcOffset-1
constexpr uint8_t kSync0 = 0xA9;
constexpr uint8_t kSync1 = 0x5B;
constexpr int kAxes = 3;  // roll, pitch, yaw
constexpr int kRoll = 0, kPitch = 1, kYaw = 2;

using Frame = std::array<uint8_t, kFrameSize>;

// Command values of Cmd bits 3-7.
enum GBC_CMD : uint8_t {
  GBC_CMD_CALIBRATE = 1,     // calibration requested (mountd)
  GBC_CMD_NORMAL = 4,        // normal operation, no target
  GBC_CMD_POINT_FOLLOW = 5,  // point-to-follow (mountd)
  GBC_CMD_TRACK = 6,         // tracking a valid target
};

struct PktSync {
  std::array<uint8_t, 2> raw{kSync0, kSync1};
  std::string String() const;  // "a95b"
};

struct Cmd {
  uint8_t raw = 0;
  uint8_t Trig() const { return raw & 0x07; }
  uint8_t Value() const { return raw >> 3; }
  // Counts a command change: trigger counter + 1 (7 wraps to 0), then the value into bits 3-7.
  void Set(GBC_CMD value) { Assign(static_cast<uint8_t>(value), static_cast<uint8_t>(Trig() + 1)); }
  // Both fields as given (mountd keeps its own counter); each is cut to its bits.
  void Assign(uint8_t value, uint8_t trig) { raw = static_cast<uint8_t>((value << 3) | (trig & 0x07)); }
  std::string String() const;
};

struct Aux {
  uint8_t raw = 0;
  int8_t FollowSensitivity() const { return static_cast<int8_t>(raw >> 3); }
  void SetFollowSensitivity(int value) { raw = static_cast<uint8_t>((value & 0x1F) << 3); }
  std::string String() const;
};

struct Gbc {
  uint8_t raw = 0;      // the axis byte
  int16_t OpValue = 0;  // the axis demand (its meaning is the writer's)
  bool GoZero() const { return raw & 0x08; }
  uint8_t WorkMode() const { return (raw >> 4) & 0x03; }
  uint8_t OpType() const { return (raw >> 6) & 0x03; }
  void SetGoZero(bool on) { raw = static_cast<uint8_t>(on ? (raw | 0x08) : (raw & ~0x08)); }
  void SetWorkMode(uint8_t mode) { raw = static_cast<uint8_t>((raw & ~0x30) | ((mode & 0x03) << 4)); }
  void SetOpType(uint8_t type) { raw = static_cast<uint8_t>((raw & ~0xC0) | ((type & 0x03) << 6)); }
  std::string String() const;
};

struct Uav {
  uint8_t raw = 0;  // the flags byte
  std::array<int16_t, 3> Angle{};
  std::array<int16_t, 3> Accel{};
  bool Valid() const { return raw & 0x80; }
  void SetValid(bool on) { raw = on ? 0x80 : 0x00; }
  std::string String() const;
};

struct Cam {
  static constexpr uint32_t kVertFovMask = 0x7F;
  static constexpr int kZoomShift = 7;
  static constexpr uint32_t kZoomMax = 0xFFFFFF;  // 24 bits
  static constexpr uint32_t kZoomMask = kZoomMax << kZoomShift;
  static constexpr uint32_t kTargetValidBit = 0x80000000u;

  uint32_t raw = 0;  // the Cam word
  std::array<float, 2> TargetAngle{};

  uint8_t VertFov1x() const { return raw & kVertFovMask; }
  void SetVertFov1x(uint8_t degrees) { raw = (raw & ~kVertFovMask) | (degrees & kVertFovMask); }
  uint32_t ZoomValue() const { return (raw & kZoomMask) >> kZoomShift; }
  // The field value itself (zoom x 1000), cut to 24 bits.
  void SetZoomValue(uint32_t value) { raw = (raw & ~kZoomMask) | ((value & kZoomMax) << kZoomShift); }
  bool TargetValid() const { return raw & kTargetValidBit; }
  void SetTargetValid(bool on) { raw = on ? (raw | kTargetValidBit) : (raw & ~kTargetValidBit); }
  // A non-finite angle goes out as 0: the board must never see NaN.
  void SetTargetAngle(float h, float v);
  std::string String() const;
};

struct PktTx {
  PktSync Sync;
  struct Cmd Cmd;
  struct Aux Aux;
  std::array<struct Gbc, kAxes> Gbc{};
  struct Uav Uav;
  struct Cam Cam;
  uint16_t Crc = 0;  // set by Marshal

  void SetCmd(GBC_CMD value) { Cmd.Set(value); }
  // Whole degrees; a non-finite value counts as 0, others are clamped to the 7-bit field.
  void SetVertFov1x(double degrees);
  // ZoomValue = zoom x 1000, rounded down and clamped to the 24-bit field (non-finite: 0).
  void SetZoomValue(double zoom);
  void TrackStart() { Cam.SetTargetValid(true); }
  void TrackStop() { Cam.SetTargetValid(false); }
  void TrackTarget(float h, float v) { Cam.SetTargetAngle(h, v); }

  // The 40 frame bytes, a new buffer each time; stores the CRC in Crc.
  Frame Marshal();
  std::string String() const;
};

// Clamps a real value to [lo, hi] after truncation toward zero; a non-finite value gives `bad`.
// Every float that reaches an integer field of a frame goes through this.
int64_t ClampToInt(double value, int64_t lo, int64_t hi, int64_t bad = 0);

}  // namespace gbc
