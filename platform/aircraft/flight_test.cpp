#include "platform/aircraft/flight.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "mountd/mux/frame.h"

using namespace mountd::mux;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Metres north and east of the circle's centre, on the same spherical earth.
std::pair<double, double> Offset(const aircraft::Circle& c, const aircraft::Pose& p) {
  const double north = (p.latDeg - c.centreLatDeg) * kPi / 180 * aircraft::kEarthRadiusM;
  const double east =
      (p.lonDeg - c.centreLonDeg) * kPi / 180 * aircraft::kEarthRadiusM * std::cos(c.centreLatDeg * kPi / 180);
  return {north, east};
}

TEST(AircraftFlight, TheCircleKeepsItsRadiusAndHeadsAlongIt) {
  const aircraft::Circle c;
  for (double t : {0.0, 17.0, 60.0, 133.5, 240.0}) {
    const aircraft::Pose p = aircraft::PoseAt(c, t);
    const auto [north, east] = Offset(c, p);
    EXPECT_NEAR(std::hypot(north, east), c.radiusM, 0.01) << t;
    // The velocity is at right angles to the radius and of the circle's speed.
    EXPECT_NEAR(north * p.northMS + east * p.eastMS, 0, 1e-6) << t;
    EXPECT_NEAR(std::hypot(p.northMS, p.eastMS), 2 * kPi * c.radiusM / c.periodS, 1e-9) << t;
    EXPECT_NEAR(std::atan2(p.eastMS, p.northMS), p.yaw, 1e-9) << t;
    EXPECT_EQ(p.altitudeM, c.altitudeM);
  }
  // Starts due east heading north; a quarter round later it is due north heading west.
  const auto [n0, e0] = Offset(c, aircraft::PoseAt(c, 0));
  EXPECT_NEAR(n0, 0, 1e-6);
  EXPECT_NEAR(e0, c.radiusM, 1e-6);
  EXPECT_NEAR(aircraft::PoseAt(c, 0).yaw, 0, 1e-9);
  EXPECT_NEAR(aircraft::PoseAt(c, c.periodS / 4).yaw, -kPi / 2, 1e-9);
  EXPECT_NEAR(Offset(c, aircraft::PoseAt(c, c.periodS / 4)).first, c.radiusM, 1e-6);
  EXPECT_LT(aircraft::PoseAt(c, 10).roll, 0);  // banked into the left turn
}

TEST(AircraftFlight, MountdsOwnParserTakesTheFramesItSends) {
  mux_parser parser;
  struct Case {
    uint8_t port;
    std::vector<uint8_t> payload;
  };
  const Case cases[] = {{0, {0xFD, 0x09, 0x00}}, {3, std::vector<uint8_t>(505, 0x55)}, {0, {}}, {7, {1, 2, 3, 4, 5}}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> f = aircraft::LineFrame(c.port, c.payload);
    ASSERT_EQ(f.size(), c.payload.size() + mux_recv_overhead);
    int got = 0;
    parser.feed(std::span<const uint8_t>(f), [&](uint8_t port, std::span<const uint8_t> payload) {
      EXPECT_EQ(port, c.port);
      EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.end()), c.payload);
      ++got;
    });
    EXPECT_EQ(got, 1) << c.payload.size();
  }
  EXPECT_EQ(parser.stats().crc_errors, 0u);
  // mountd takes frames below 512 bytes in all: a longer payload is not framed.
  EXPECT_TRUE(aircraft::LineFrame(0, std::vector<uint8_t>(506)).empty());
}

TEST(AircraftFlight, TheReaderCutsMountdsFramesAndDropsDamagedOnes) {
  std::vector<uint8_t> line = {0x00, 0x5A, 0x11};  // noise, a false sync
  auto add = [&](uint8_t port, uint8_t device, std::vector<uint8_t> payload) {
    std::vector<uint8_t> f(payload.size() + mux_send_overhead);
    f.resize(mux_build_frame(port, device, payload, f));
    line.insert(line.end(), f.begin(), f.end());
    return f.size();
  };
  add(0, mux_device_user, {0xFD, 1, 2, 3});
  const size_t at = line.size();
  add(1, mux_device_user, {9, 9, 9});
  line[at + 7] ^= 0x40;  // the second frame's payload damaged
  add(2, mux_device_range, std::vector<uint8_t>(700, 0xAB));

  aircraft::LineReader reader;
  std::vector<std::pair<uint8_t, size_t>> got;
  // Fed in pieces of 5 bytes: frames split across reads.
  for (size_t i = 0; i < line.size(); i += 5) {
    const size_t n = std::min<size_t>(5, line.size() - i);
    reader.Feed(std::span<const uint8_t>(line.data() + i, n),
                [&](const aircraft::LineReader::Frame& f) { got.emplace_back(f.port, f.payload.size()); });
  }
  const std::vector<std::pair<uint8_t, size_t>> want = {{0, 4}, {2, 700}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(reader.badCrc(), 1u);
  EXPECT_GE(reader.skipped(), 2u);
}

}  // namespace
