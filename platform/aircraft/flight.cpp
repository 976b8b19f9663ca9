#include "platform/aircraft/flight.h"

#include <cmath>

#include "mountd/mux_frame.h"

namespace aircraft {
namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kGravityMS2 = 9.80665;
}  // namespace

Pose PoseAt(const Circle& c, double tS) {
  const double rate = 2 * kPi / c.periodS;  // rad/s round the centre
  const double a = rate * tS;
  const double north = c.radiusM * std::sin(a), east = c.radiusM * std::cos(a);
  const double lat0 = c.centreLatDeg * kPi / 180;
  Pose p;
  p.latDeg = c.centreLatDeg + north / kEarthRadiusM * 180 / kPi;
  p.lonDeg = c.centreLonDeg + east / (kEarthRadiusM * std::cos(lat0)) * 180 / kPi;
  p.altitudeM = c.altitudeM;
  p.relativeAltM = c.relativeAltM;
  const double speed = rate * c.radiusM;
  p.northMS = speed * std::cos(a);
  p.eastMS = -speed * std::sin(a);
  p.yaw = std::atan2(p.eastMS, p.northMS);
  p.yawRateRadS = -rate;                            // counter-clockwise: the heading turns left
  p.roll = -std::atan(speed * rate / kGravityMS2);  // banked into the left turn
  p.pitch = 0.02;                                   // a little nose-up, as in level flight
  return p;
}

std::vector<uint8_t> LineFrame(uint8_t port, std::span<const uint8_t> payload) {
  const size_t n = payload.size();
  if (n + mux_recv_overhead >= mux_recv_limit) return {};
  std::vector<uint8_t> f(n + mux_recv_overhead);
  f[0] = 0xA5;
  f[1] = 0xC3;
  f[2] = static_cast<uint8_t>((port & 7) | ((n & 3) << 6));
  f[3] = static_cast<uint8_t>(n >> 2);
  for (size_t i = 0; i < n; ++i) f[4 + i] = payload[i];
  const uint16_t crc = CalculateCrc16(f.data(), n + 4);
  f[n + 4] = static_cast<uint8_t>(crc >> 8);
  f[n + 5] = static_cast<uint8_t>(crc);
  return f;
}

bool LineReader::Take(uint8_t b, Frame& out) {
  if (at_ == 0 && b != 0x5A) {
    ++skipped_;
    return false;
  }
  if (at_ == 1 && b != 0x3C) {
    ++skipped_;
    at_ = b == 0x5A ? 1 : 0;
    return false;
  }
  buf_[at_++] = b;
  if (at_ == 6) total_ = ((buf_[4] >> 6) | (size_t{buf_[5]} << 2)) + mux_send_overhead;
  if (at_ < 6 || at_ < total_) return false;
  at_ = 0;
  if (CalculateCrc16(buf_.data(), total_) != 0) {
    ++badCrc_;
    return false;
  }
  out.port = buf_[2] & 7;
  out.device = buf_[3];
  out.payload = std::span<const uint8_t>(buf_.data() + 6, total_ - mux_send_overhead);
  return true;
}

}  // namespace aircraft
