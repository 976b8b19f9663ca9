// The flight controller stand-in's pure pieces: where the aircraft is on its circle at a given
// time, and the two mux framings of the aircraft side of the serial line, those of the test kit
// (it sends in the form mountd receives, A5 C3, and reads the form mountd sends, 5A 3C). No
// descriptors, clocks or threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "testing/mux_line.h"

namespace aircraft {

// A level circle flown counter-clockwise seen from above at a constant speed: at t = 0 the
// aircraft is due east of the centre heading north. Angles in radians, heading from north
// towards east.
struct Circle {
  double centreLatDeg = 31.2304567;
  double centreLonDeg = 121.4737012;
  double radiusM = 100;
  double periodS = 240;
  double altitudeM = 480;     // above mean sea level
  double relativeAltM = 120;  // above the home point
};

struct Pose {
  double latDeg = 0, lonDeg = 0, altitudeM = 0, relativeAltM = 0;
  double northMS = 0, eastMS = 0;  // ground speed
  double roll = 0, pitch = 0, yaw = 0;
  double yawRateRadS = 0;
};

// The pose `tS` seconds after the start. The coordinates use a spherical earth of radius
// kEarthRadiusM, which is what a reader must use to find the same place again.
inline constexpr double kEarthRadiusM = 6371008.8;
Pose PoseAt(const Circle& c, double tS);

// A frame in the form mountd receives (testkit::MuxLineFrame). Empty when the payload does not
// fit the frame (mountd takes frames below 512 bytes).
std::vector<uint8_t> LineFrame(uint8_t port, std::span<const uint8_t> payload);

// Cuts what mountd sends (5A 3C frames) into frames, checking each CRC.
using LineReader = testkit::MuxLineReader;

}  // namespace aircraft
