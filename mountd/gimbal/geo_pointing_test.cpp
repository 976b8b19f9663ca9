/*
 * Tests the geo-pointing code by writing scenes into the shared records, calling it, and reading
 * gaze_control back. Fixed tables cover the refusals and the compass directions, and two
 * randomised tests compare both directions of the geometry with PROJ's geod on a sphere of equal
 * radius. The update test is one continuous scenario, in which each step builds on the records
 * left by the step before. The rotation helpers are checked by known axes and by a round trip.
 */
#include "mountd/gimbal/geo_pointing.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/child.h"
#include "mountd/core/payload.h"
#include "mountd/testing/fresh_root.h"

using namespace mountd::core;
using namespace mountd::gimbal;
using namespace mountd::testing;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// About 111198 m for one degree of latitude; a degree of longitude is this times the cosine of the
// latitude.
constexpr double metres_per_deg = earth_radius_m * M_PI / 180;

// One scene and the result expected from it. Angles are in 0.01 degree, and flags goes unchanged
// into gaze_flags, where the cases use 0x01 for a known home and 0x04 for a permit.
struct aim_case {
  const char* name;
  uint8_t pos_valid;
  uint8_t flags;
  int16_t roll, pitch, yaw;
  double lat, alt, home_alt;
  int result;
};

// Leaves the gimbal mode, the stored target and the operator's demands alone; a test that depends
// on them sets them itself.
void set_scene(const aim_case& c, double lon = 8.5) {
  carrier_status.Update([&](carrier_status_t& s) {
    s.pos_valid = c.pos_valid;
    s.lon = lon;
    s.lat = c.lat;
    s.alt = static_cast<float>(c.alt);
  });
  gaze_control.Update([&](gaze_control_t& z) {
    z.gaze_flags = c.flags;
    z.home_alt = c.home_alt;
    z.aim_lon = z.aim_lat = z.aim_alt = -1;  // so an untouched aim point shows
  });
  gimbal_status.Update([&](gimbal_status_t& g) {
    g.roll = c.roll;
    g.pitch = c.pitch;
    g.yaw = c.yaw;
  });
}

TEST(GeoPointing, TheAimPointAndItsRefusals) {
  // The rows sit close to the limits: pitch -49 is refused and -50 accepted, 19 m is just under
  // the 20 m minimum, and the roll of -8900 shows that its size counts, not its sign. The looking
  // rows take both signs of height, since the same pitch of 3000 is refused above home and
  // accepted below it.
  const aim_case cases[] = {
      {"straight down 100 m above home", 1, 0x01, 0, -9000, 0, 47.0, 600, 500, aim_ok},
      {"no position", 0, 0x01, 0, -9000, 0, 47.0, 600, 500, aim_no_position},
      {"no home", 1, 0x00, 0, -9000, 0, 47.0, 600, 500, aim_no_home},
      {"no home but permitted", 1, 0x04, 0, -9000, 0, 47.0, 600, 500, aim_no_home_permitted},
      {"too flat", 1, 0x01, 0, -49, 0, 47.0, 600, 500, aim_attitude},
      {"just steep enough", 1, 0x01, 0, -50, 0, 47.0, 600, 500, aim_ok},
      {"rolled over", 1, 0x01, -8900, -4500, 0, 47.0, 600, 500, aim_attitude},
      {"19 m above home", 1, 0x01, 0, -9000, 0, 47.0, 519, 500, aim_too_low},
      {"looking up above home", 1, 0x01, 0, 3000, 0, 47.0, 600, 500, aim_looking_away},
      {"looking down below home", 1, 0x01, 0, -3000, 0, 47.0, 400, 500, aim_looking_away},
      {"looking up below home", 1, 0x01, 0, 3000, 0, 47.0, 400, 500, aim_ok},
      {"at a pole", 1, 0x01, 0, -4500, 0, 90.0, 600, 500, aim_no_result},
      {"no altitude", 1, 0x01, 0, -4500, 0, 47.0, nan, 500, aim_no_result},
  };
  for (const aim_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_root root;
    set_scene(c);
    EXPECT_EQ(gaze_target_aim_cal(), c.result);
    gaze_control_t z = gaze_control.Get();
    if (c.result != aim_ok) {
      EXPECT_EQ(z.aim_lat, -1);  // the old aim point stays
      continue;
    }
    EXPECT_TRUE(std::isfinite(z.aim_lon) && std::isfinite(z.aim_lat) && std::isfinite(z.aim_alt));
    // The distance is chosen so that its vertical part equals the height over home, so a good aim
    // point lies at home height whatever the pitch.
    EXPECT_NEAR(z.aim_alt, c.home_alt, 1e-3);
    // Looking straight down leaves almost no horizontal part. The rounded degree constant misses
    // 90 degrees by some 5e-8 rad, about 5 micrometres on the ground from 100 m, well inside the
    // tolerance.
    if (c.pitch == -9000) {
      EXPECT_NEAR(z.aim_lat, c.lat, 1e-9);  // the aircraft's own position
      EXPECT_NEAR(z.aim_lon, 8.5, 1e-9);
    }
  }
}

// The aircraft is at 1500 m and the targets 1 km away at height 0, so the expected pitch is
// -atan(1500 / 1000) = -56.31 degrees. The level case puts the target at the aircraft's own height
// for a pitch of 0.
TEST(GeoPointing, PitchAndYawTowardTheTarget) {
  const double lat = 30, lon = 100, d = 1000 / metres_per_deg;  // 1 km in degrees of latitude
  // At latitude 30 the same kilometre spans more degrees of longitude, by 1 / cos(30 degrees).
  const double dlon = d / std::cos(lat * M_PI / 180);
  struct Case {
    const char* name;
    double tlon, tlat, talt;
    int16_t pitch;
    uint16_t yaw;
  } cases[] = {
      {"north", lon, lat + d, 0, -5631, 0},          {"east", lon + dlon, lat, 0, -5631, 9000},
      {"south", lon, lat - d, 0, -5631, 18000},      {"west", lon - dlon, lat, 0, -5631, 27000},
      {"below the aircraft", lon, lat, 0, -9000, 0}, {"level, north", lon, lat + d, 1500, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int16_t pitch = 1;
    uint16_t yaw = 1;
    ASSERT_TRUE(theta_psi_cal(lon, lat, 1500, c.tlon, c.tlat, c.talt, pitch, yaw));
    EXPECT_NEAR(pitch, c.pitch, 3);  // whole metres east and north
    EXPECT_NEAR(yaw, c.yaw, 1);
  }
  // The value 7 is a marker: both refused calls must leave it standing.
  int16_t pitch = 7;
  uint16_t yaw = 7;
  EXPECT_FALSE(theta_psi_cal(lon, nan, 0, lon, lat, 0, pitch, yaw));
  EXPECT_FALSE(theta_psi_cal(lon, 90, 0, lon, 89, 0, pitch, yaw));
  EXPECT_EQ(pitch, 7);
  EXPECT_EQ(yaw, 7);
  // Across the antimeridian the short way round: the target 1 km east is at 9000.
  ASSERT_TRUE(theta_psi_cal(179.999, 0, 100, -179.999 + 0.007, 0, 0, pitch, yaw));
  // The two longitudes are 0.009 degree apart the short way, about 1000 m. Taken the long way,
  // 359.991 degrees, the yaw would come out west at 27000.
  EXPECT_NEAR(yaw, 9000, 1);
}

// Runs PROJ's geod with `args` on `input` lines; the output lines.
std::vector<std::string> geod(const std::vector<std::string>& args, const std::string& input, const fresh_root& root) {
  // Input goes through a file named as the last argument. Every failure returns an empty list,
  // which the callers catch by comparing the number of lines with the number of pairs.
  const std::string in_path = root.dir() + "/geod_in.txt";
  std::ofstream(in_path) << input;
  std::vector<std::string> a = args;
  a.push_back(in_path);
  common::Child child;
  int out = -1;
  if (child.Spawn("/usr/bin/geod", a, out) != 0) return {};
  std::string text;
  char buf[4096];
  // The output is read to its end before waiting for the child, which could otherwise block on a
  // full pipe and not exit.
  for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out);
  if (child.Wait() != 0) return {};
  std::vector<std::string> lines;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// The radius equals earth_radius_m and the eccentricity is zero, so what differs is the flat-plane
// approximation and rounding, not the shape of the earth. Ten decimals of a degree keep the
// printed text from adding an error of its own.
const std::vector<std::string> sphere = {"+a=6371200", "+es=0", "-f", "%.10f"};

TEST(GeoPointing, AimPointsAgreeWithGeodOnTheSameSphere) {
  fresh_root root;
  ASSERT_EQ(access("/usr/bin/geod", X_OK), 0) << "PROJ's geod (proj-bin) is needed";
  // A fixed seed gives the same pairs on each run, so a failing pair number can be reproduced.
  std::mt19937 rng(20240611);
  // The ranges keep the tangent plane a fair model: with at most 500 m of height and at least 25
  // degrees of downward pitch, the aim point is no more than about 1072 m away.
  std::uniform_real_distribution<double> ulat(-60, 60), ulon(-180, 180), uh(20, 500);
  std::uniform_int_distribution<int> upitch(-9000, -2500), uyaw(0, 35999);
  struct pair_t {
    double lon, lat, alt, home;
    int16_t pitch, yaw;
    double aim_lon, aim_lat, ground;
  };
  std::vector<pair_t> pairs;
  std::string input;
  for (int i = 0; i < 1000; ++i) {
    // Yaws above 32767 wrap to negative numbers in int16_t. 35999 becomes -29537, which
    // gaze_target_aim_cal turns into 6463 and geod reads as -295.37 degrees, the same direction of
    // 64.63.
    pair_t p{ulon(rng), ulat(rng), 0, 100, static_cast<int16_t>(upitch(rng)), static_cast<int16_t>(uyaw(rng))};
    p.alt = p.home + uh(rng);
    aim_case c{"", 1, 0x01, 0, p.pitch, p.yaw, p.lat, p.alt, p.home, aim_ok};
    set_scene(c, p.lon);
    ASSERT_EQ(gaze_target_aim_cal(), aim_ok);
    gaze_control_t z = gaze_control.Get();
    p.aim_lon = z.aim_lon;
    p.aim_lat = z.aim_lat;
    // The height is what reaches the frame as float.
    p.ground = (static_cast<float>(p.alt) - p.home) / std::tan(-p.pitch * rad_per_cdeg);
    pairs.push_back(p);
    char line[160];
    snprintf(line, sizeof line, "%.10f %.10f %.6f %.4f\n", p.lat, p.lon, p.yaw / 100.0, p.ground);
    input += line;
  }
  std::vector<std::string> out = geod(sphere, input, root);
  ASSERT_EQ(out.size(), pairs.size());
  double worst = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    double lat2 = 0, lon2 = 0, az21 = 0;
    ASSERT_EQ(sscanf(out[i].c_str(), "%lf %lf %lf", &lat2, &lon2, &az21), 3) << out[i];
    const pair_t& p = pairs[i];
    double dn = (p.aim_lat - lat2) * metres_per_deg;
    // remainder folds the difference into -180..180, so two points on either side of the
    // antimeridian compare as neighbours.
    double dlon = std::remainder(p.aim_lon - lon2, 360.0);
    double de = dlon * metres_per_deg * std::cos(lat2 * M_PI / 180);
    double miss = std::hypot(dn, de);
    worst = std::max(worst, miss);
    EXPECT_LT(miss, 1.0) << "pair " << i << ": " << p.lat << " " << p.lon << " yaw " << p.yaw << " pitch " << p.pitch
                         << " ground " << p.ground << " m";
  }
  printf("aim points: worst distance to geod's point %.3f m over %zu pairs\n", worst, pairs.size());
}

// The reverse check: geod places a target at a known azimuth and distance, and theta_psi_cal must
// find that azimuth again and the pitch that follows from the drop.
TEST(GeoPointing, GimbalAnglesAgreeWithGeodOnTheSameSphere) {
  fresh_root root;
  ASSERT_EQ(access("/usr/bin/geod", X_OK), 0) << "PROJ's geod (proj-bin) is needed";
  std::mt19937 rng(7);
  // At 2 km or more, the whole-metre rounding of the offsets shifts yaw by at most about 0.04
  // degree, which leaves room under the 0.1 degree limit.
  std::uniform_real_distribution<double> ulat(-50, 50), ulon(-180, 180), uaz(0, 360), udist(2000, 3000), udrop(0, 500);
  struct pair_t {
    double lat, lon, az, dist, drop;
  };
  std::vector<pair_t> pairs;
  std::string input;
  for (int i = 0; i < 1000; ++i) {
    pair_t p{ulat(rng), ulon(rng), uaz(rng), udist(rng), udrop(rng)};
    pairs.push_back(p);
    char line[160];
    snprintf(line, sizeof line, "%.10f %.10f %.8f %.4f\n", p.lat, p.lon, p.az, p.dist);
    input += line;
  }
  std::vector<std::string> out = geod(sphere, input, root);
  ASSERT_EQ(out.size(), pairs.size());
  double worst_yaw = 0, worst_pitch = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    double tlat = 0, tlon = 0, az21 = 0;
    ASSERT_EQ(sscanf(out[i].c_str(), "%lf %lf %lf", &tlat, &tlon, &az21), 3) << out[i];
    const pair_t& p = pairs[i];
    int16_t pitch = 0;
    uint16_t yaw = 0;
    ASSERT_TRUE(theta_psi_cal(p.lon, p.lat, 1000, tlon, tlat, 1000 - p.drop, pitch, yaw));
    // Folded so that a yaw of 359.99 and an azimuth of 0.01 differ by 0.02, not by 359.98.
    double dyaw = std::fabs(std::remainder(yaw / 100.0 - p.az, 360.0));
    double want_pitch = -std::atan(p.drop / p.dist) * 180 / M_PI;
    double dpitch = std::fabs(pitch / 100.0 - want_pitch);
    worst_yaw = std::max(worst_yaw, dyaw);
    worst_pitch = std::max(worst_pitch, dpitch);
    EXPECT_LT(dyaw, 0.1) << "pair " << i << " lat " << p.lat << " az " << p.az;
    EXPECT_LT(dpitch, 0.1) << "pair " << i;
  }
  printf("gimbal angles: worst yaw %.4f deg, worst pitch %.4f deg over %zu pairs\n", worst_yaw, worst_pitch,
         pairs.size());
}

TEST(GeoPointing, TheUpdateFeedsTheGimbalAndCapturesTargets) {
  fresh_root root;
  camera_status.Update([](camera_status_t& c) { c.fov_zoom = 0; });  // taken as 1
  // From 200 m above home, pitched 45 degrees down and facing east, the aim point is 200 m east.
  // The 0x20 bit asks for a capture in the first update.
  aim_case c{"", 1, 0x01 | 0x20, 0, -4500, 9000, 40.0, 700, 500, aim_ok};
  set_scene(c);
  gimbal_status.Update([](gimbal_status_t& g) { g.mode = 1; });
  gimbal_gaze_update();
  gaze_control_t z = gaze_control.Get();
  EXPECT_TRUE(z.gaze_flags & gaze_aim_valid);
  EXPECT_FALSE(z.gaze_flags & gaze_capture);
  EXPECT_EQ(z.target_lat, z.aim_lat);                                                     // captured
  EXPECT_NEAR((z.aim_lon - 8.5) * metres_per_deg * std::cos(40 * M_PI / 180), 200, 0.5);  // 200 m east
  EXPECT_EQ(z.gaze_pitch, -4500);  // outside mode 4: the gimbal's own angles
  EXPECT_EQ(z.gaze_yaw, 9000);

  // Mode 4 looks at the target; a nudge moves it and asks for a capture.
  gimbal_status.Update([](gimbal_status_t& g) { g.mode = 4; });
  gimbal_gaze_update();
  z = gaze_control.Get();
  // Cutting the offset to whole metres can turn 200 m into 199, which moves pitch by about 14
  // hundredths of a degree; hence the tolerance of 30.
  EXPECT_NEAR(z.gaze_pitch, -4500, 30);
  EXPECT_NEAR(z.gaze_yaw, 9000, 30);
  // With the zoom taken as 1, the pitch demand adds 2000 * 5 = 10000, far past the limit, and the
  // yaw demand adds -500.
  payload_control.Update([](payload_control_t& p) {
    p.pitch_ctrl = 2000;
    p.yaw_ctrl = -100;
  });
  gimbal_gaze_update();
  z = gaze_control.Get();
  EXPECT_EQ(z.gaze_pitch, -100);  // at least 1 degree down
  EXPECT_NEAR(z.gaze_yaw, 9000 - 500, 30);
  // The request was raised after this update's own capture step, so it is still pending here.
  EXPECT_TRUE(z.gaze_flags & gaze_capture);

  // An aim that cannot be computed clears the valid bit; the capture waits for a valid one.
  gimbal_status.Update([](gimbal_status_t& g) { g.pitch = -10; });
  // Zero demands keep the next update from raising a capture itself, so the bit read at the end is
  // the one set by hand on the following line.
  payload_control.Update([](payload_control_t& p) { p.pitch_ctrl = p.yaw_ctrl = 0; });
  gaze_control.Update([](gaze_control_t& g) { g.gaze_flags |= gaze_capture; });
  gimbal_gaze_update();
  z = gaze_control.Get();
  EXPECT_FALSE(z.gaze_flags & gaze_aim_valid);
  EXPECT_FALSE(z.gaze_flags & gaze_capture);
}

TEST(GeoPointing, RotationsAndQuaternions) {
  double v[3];
  RotateVector(0, 0, M_PI / 2, 1, 0, 0, v);  // yaw 90: body forward points east
  EXPECT_NEAR(v[0], 0, 1e-12);
  EXPECT_NEAR(v[1], 1, 1e-12);
  RotateVector(0, M_PI / 2, 0, 1, 0, 0, v);  // pitch 90: forward points up (z down is -)
  EXPECT_NEAR(v[2], -1, 1e-12);
  RotateVector(M_PI / 2, 0, 0, 0, 1, 0, v);  // roll 90: right points down
  EXPECT_NEAR(v[2], 1, 1e-12);

  std::mt19937 rng(3);
  // Pitch stays within 1.5 rad, clear of the straight up and down branches, and the other angles
  // stay inside -pi..pi. The round trip therefore has to return the very angles put in.
  std::uniform_real_distribution<float> angle(-3.1f, 3.1f), half(-1.5f, 1.5f);
  for (int i = 0; i < 200; ++i) {
    float e[3] = {angle(rng), half(rng), angle(rng)}, q[4], back[3];
    Euler2Quatenion(e, q);
    EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1, 1e-5);
    Quatenion2Euler(q, back);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k], e[k], 2e-3) << i << " " << k;
  }
  // Straight up: roll folds into yaw, and rounding never gives NaN.
  float e[3] = {0, static_cast<float>(M_PI / 2), 0.5f}, q[4], back[3];
  Euler2Quatenion(e, q);
  // Stretches one component so that the computed sine of pitch exceeds 1, the case in which asin
  // would return NaN without the clamp.
  q[2] *= 1.0001f;
  Quatenion2Euler(q, back);
  EXPECT_TRUE(std::isfinite(back[1]));
  EXPECT_EQ(back[0], 0);
}

}  // namespace
