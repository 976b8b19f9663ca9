/*
 * Works out steady circular flight in closed form from the elapsed time alone, so calls share no
 * state and may come in any order, and frames payloads for the serial line after a size check.
 */
#include "platform/aircraft/flight.h"

#include <cmath>

#include "mountd/mux/frame.h"

using namespace mountd::mux;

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
  // A degree of longitude shrinks with the cosine of latitude; without the division the circle
  // would be squashed east to west.
  p.lonDeg = c.centreLonDeg + east / (kEarthRadiusM * std::cos(lat0)) * 180 / kPi;
  p.altitudeM = c.altitudeM;
  p.relativeAltM = c.relativeAltM;
  const double speed = rate * c.radiusM;
  // The time derivatives of north and east above, so velocity stays tangent to the circle.
  p.northMS = speed * std::cos(a);
  p.eastMS = -speed * std::sin(a);
  p.yaw = std::atan2(p.eastMS, p.northMS);
  p.yawRateRadS = -rate;                            // counter-clockwise: the heading turns left
  p.roll = -std::atan(speed * rate / kGravityMS2);  // banked into the left turn
  p.pitch = 0.02;                                   // a little nose-up, as in level flight
  return p;
}

std::vector<uint8_t> LineFrame(uint8_t port, std::span<const uint8_t> payload) {
  // The limit itself is excluded: 505 payload bytes are framed, 506 give an empty vector.
  if (payload.size() + mux_recv_overhead >= mux_recv_limit) return {};
  return testkit::MuxLineFrame(port, payload);
}

}  // namespace aircraft
