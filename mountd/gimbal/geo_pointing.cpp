/*
 * Converts between where the camera points and places on the ground, in both directions.
 * gimbal_gaze_update drives the work for one gimbal reply: it logs, has gaze_target_aim_cal
 * project the line of sight down to home height, copies that aim point into the target if a
 * capture is pending, and in mode 4 has theta_psi_cal turn the target back into gimbal demands.
 * The steps exchange results through gaze_control, so their order matters. An operator's nudge
 * shifts the demands at once and leaves a capture request, which the next update uses up once it
 * has a new attitude.
 */
#include "mountd/gimbal/geo_pointing.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "mountd/core/payload.h"

namespace mountd::gimbal {

using namespace core;

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double min_height_m = 20;
constexpr int16_t flat_pitch_cdeg = 49;  // pitch within +-49: too flat to reach the ground
// The distance is also divided by cos(roll), which at 89 degrees stretches it about 57 times and
// reaches zero at 90.
constexpr int16_t steep_roll_cdeg = 8900;
constexpr int nudge_dead_band = 5;  // demands within +-5 do not move the target
constexpr int nudge_gain = 5;
constexpr int32_t lowest_gaze_pitch_cdeg = -100;  // keep looking at least 1 degree down
constexpr double pole_cos = 1e-9;

// The update's own state, for the watch log (one thread).
struct gaze_statics_t {
  // The log line is written before the aim is computed, so it shows the result of the update
  // before.
  int last_result = 0;
  int16_t pitch = 0;
  uint16_t yaw = 0;
  uint32_t work = 0;  // updates run
  uint32_t failures = 0;
  uint32_t captures = 0;
} gaze_statics;

bool finite_all(std::initializer_list<double> v) {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// fmod keeps the sign of its first argument, hence the added turn for negative remainders. The
// result lies in -180 up to but not including 180: 190 gives -170, -190 gives 170, and 180 itself
// gives -180.
double wrap_lon(double lon) {
  lon = std::fmod(lon + 180.0, 360.0);
  if (lon < 0) lon += 360.0;
  return lon - 180.0;
}

// Saturates instead of wrapping, so an oversized angle cannot change sign.
int16_t to_i16(int64_t v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

}  // namespace

// The remainder of a negative number is negative in C++, so it is lifted into 0..35999 first.
// 27000 becomes -9000, -18001 becomes 17999, and 18000 becomes -18000.
int32_t fold_cdeg(int64_t a) {
  a %= 36000;
  if (a < 0) a += 36000;
  return static_cast<int32_t>(a >= 18000 ? a - 36000 : a);
}

int lon_lat_cal_3Axis(double roll, double pitch, double yaw, double lon, double lat, double alt, double distance_m,
                      double& aim_lon, double& aim_lat, double& aim_alt) {
  if (!finite_all({roll, pitch, yaw, lon, lat, alt, distance_m})) return 0;
  const double cos_lat = std::cos(lat * rad_per_deg);
  if (std::fabs(lat) >= 90 || std::fabs(cos_lat) < pole_cos) return 0;  // no east at a pole
  // The sign flip makes t the angle below the horizon, positive when looking down.
  const double t = -pitch * rad_per_cdeg, r = roll * rad_per_cdeg, y = yaw * rad_per_cdeg;
  const double d = distance_m;
  // With no roll this is d * cos(t) * sin(y), the eastward share of the horizontal distance; the
  // sin(r) term adds what roll swings sideways. Dividing by cos_lat allows for the shorter
  // parallels: at latitude 60 a metre east spans twice the degrees it does at the equator.
  double dlon = (std::cos(t) * std::sin(y) - std::sin(t) * std::sin(r) * std::cos(y)) * d * deg_per_rad /
                (cos_lat * earth_radius_m);
  double dlat =
      (std::cos(t) * std::cos(y) + std::sin(t) * std::sin(r) * std::sin(y)) * d * deg_per_rad / earth_radius_m;
  double out_lon = lon + dlon, out_lat = lat + dlat;
  double out_alt = alt - d * std::cos(r) * std::sin(t);
  // Far from home near a pole one turn of 360 may not be enough.
  if (out_lon > 180 || out_lon < -180) out_lon = wrap_lon(out_lon);
  if (out_lat > 90)
    out_lat = 180 - out_lat;
  else if (out_lat < -90)
    out_lat = -out_lat - 180;
  if (!finite_all({out_lon, out_lat, out_alt}) || out_lat > 90 || out_lat < -90) return 0;
  // The outputs are assigned after the last check, which is what leaves them untouched on failure.
  aim_lon = out_lon;
  aim_lat = out_lat;
  aim_alt = out_alt;
  return 1;
}

// The tests run in a fixed order and the first that fails gives the result, so a missing position
// hides a missing home. The divisions further down rely on the attitude test having passed.
int gaze_target_aim_cal() {
  const carrier_status_t car = carrier_status.Get();
  const gaze_control_t gaze = gaze_control.Get();
  struct attitude {
    int16_t roll, pitch, yaw;
  };
  const attitude att = gimbal_status.Read([](const gimbal_status_t& g) { return attitude{g.roll, g.pitch, g.yaw}; });

  if (!car.pos_valid) return aim_no_position;
  if (!(gaze.gaze_flags & gaze_home_set)) return gaze.gaze_flags & gaze_permit_a ? aim_no_home_permitted : aim_no_home;
  if ((att.pitch >= -flat_pitch_cdeg && att.pitch <= flat_pitch_cdeg) || std::abs(att.roll) >= steep_roll_cdeg)
    return aim_attitude;
  const double t = -att.pitch * rad_per_cdeg;
  const double h = static_cast<double>(car.alt) - gaze.home_alt;
  if (!std::isfinite(h)) return aim_no_result;
  if (std::fabs(h) < min_height_m) return aim_too_low;
  // h and t must agree in sign: above home the camera has to look down, below home up. Otherwise
  // the line of sight does not meet home height ahead of the camera.
  if (h * t < 0) return aim_looking_away;
  // Widened first, because the sum may not fit int16_t: -100 becomes 35900.
  int32_t yaw = att.yaw;
  if (yaw < 0) yaw += 36000;
  // The slant distance whose vertical part is h. For h = 100, roll 0 and pitch -3000 it is 100 /
  // sin(30 degrees) = 200 m. Below home h and sin(t) are both negative, so the distance stays
  // positive.
  const double distance = h / std::cos(att.roll * rad_per_cdeg) / std::sin(t);
  double lon = 0, lat = 0, alt = 0;
  if (!lon_lat_cal_3Axis(att.roll, att.pitch, yaw, car.lon, car.lat, car.alt, distance, lon, lat, alt))
    return aim_no_result;
  gaze_control.Update([&](gaze_control_t& g) {
    g.aim_lon = lon;
    g.aim_lat = lat;
    g.aim_alt = alt;
  });
  return aim_ok;
}

bool theta_psi_cal(double lon, double lat, double alt, double target_lon, double target_lat, double target_alt,
                   int16_t& pitch, uint16_t& yaw) {
  if (!finite_all({lon, lat, alt, target_lon, target_lat, target_alt})) return false;
  const double cos_lat = std::cos(lat * rad_per_deg);
  // The aircraft may not stand at a pole, since cos_lat scales the east offset; a target at
  // exactly 90 degrees is accepted.
  if (std::fabs(lat) >= 90 || std::fabs(target_lat) > 90 || std::fabs(cos_lat) < pole_cos) return false;
  // The shorter way round across the antimeridian.
  const double dlon = wrap_lon(lon - target_lon);
  // e and n point from the target to the aircraft, in whole metres. Cutting off the fractions
  // makes a target less than a metre away in both directions count as straight below, so yaw does
  // not swing about when overhead.
  const double e = std::trunc(dlon * rad_per_deg * earth_radius_m * cos_lat);
  const double n = std::trunc((lat - target_lat) * rad_per_deg * earth_radius_m);
  const int64_t ei = static_cast<int64_t>(e), ni = static_cast<int64_t>(n);
  const double g = std::sqrt(static_cast<double>(ei * ei + ni * ni));
  double p = static_cast<int64_t>(g) != 0 ? -std::atan((alt - target_alt) / g) : -pi / 2;
  double w = 0;
  const double x = e != 0 ? n / e : 0;
  // The aircraft is east of the target, so it looks west: e = 1000, n = 0 gives 270 degrees, and n
  // = 1000 as well gives 270 - 45 = 225, south-west.
  if (e > 0)
    w = 3 * pi / 2 - std::atan(x);  // n >= 0 and n < 0 alike
  else if (e < 0)
    w = pi / 2 - std::atan(x);
  else
    w = n > 0 ? pi : 0;
  while (p > pi) p -= 2 * pi;
  while (p < -pi) p += 2 * pi;
  while (w >= 2 * pi) w -= 2 * pi;
  while (w < 0) w += 2 * pi;
  int64_t pc = static_cast<int64_t>(p * deg_per_rad * 100);
  int64_t yc = static_cast<int64_t>(w * deg_per_rad * 100);
  // deg_per_rad is rounded slightly up, so a yaw just under a full turn can come out as 36000.
  if (yc >= 36000) yc -= 36000;
  pitch = to_i16(pc);
  yaw = static_cast<uint16_t>(yc);
  return true;
}

void gimbal_gaze_update(int watch_log_fd) {
  ++gaze_statics.work;
  const uint8_t mode = gimbal_status.Read([](const gimbal_status_t& g) { return g.mode; });
  // Logged before anything is recomputed: the aim, target and demands in the line are those left
  // by the previous update, beside the new attitude.
  if (watch_log_fd >= 0) {
    const gimbal_status_t gs = gimbal_status.Get();
    const carrier_status_t car = carrier_status.Get();
    const gaze_control_t gz = gaze_control.Get();
    const uint8_t f = gz.gaze_flags;
    char line[768];
    int n = snprintf(line, sizeof line,
                     "w,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%.2f,%.2f,%.2f,%.2f,%.2f,%.2f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,"
                     "%f\n",
                     mode, f & gaze_home_set ? 1 : 0, f & gaze_above_home ? 1 : 0, f & gaze_capture ? 1 : 0,
                     f & gaze_aim_valid ? 1 : 0, gaze_statics.last_result, static_cast<int>(gaze_statics.work),
                     static_cast<int>(gaze_statics.failures), static_cast<int>(gaze_statics.captures), gz.gaze_counter,
                     gs.roll * 0.01, gs.pitch * 0.01, gs.yaw * 0.01, car.roll * 0.01, car.pitch * 0.01, car.yaw * 0.01,
                     car.lon, car.lat, static_cast<double>(car.alt), gz.home_alt, gz.aim_lon, gz.aim_lat, gz.aim_alt,
                     gz.target_lon, gz.target_lat, gz.target_alt, gz.gaze_pitch * 0.01, gz.gaze_yaw * 0.01);
    // snprintf returns the length it wanted, so a cut line is written up to but without its
    // terminating zero.
    if (n > 0) {
      ssize_t w = write(watch_log_fd, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
      (void)w;  // a full card loses log lines, nothing else
    }
  }

  const int result = gaze_target_aim_cal();
  gaze_statics.last_result = result;
  if (result != aim_ok) ++gaze_statics.failures;
  // The valid bit, the target and the capture bit change in one Update. The request is used up
  // whether or not the aim succeeded; after a failed aim the old target stands.
  gaze_control.Update([&](gaze_control_t& g) {
    g.gaze_flags = result == aim_ok ? (g.gaze_flags | gaze_aim_valid) : (g.gaze_flags & ~gaze_aim_valid);
    if (result == aim_ok && (g.gaze_flags & gaze_capture)) {
      g.target_lon = g.aim_lon;
      g.target_lat = g.aim_lat;
      g.target_alt = g.aim_alt;
      ++gaze_statics.captures;
    }
    g.gaze_flags &= ~gaze_capture;
  });

  // Outside mode 4 the demands follow the gimbal's own angles. The first frame sent in mode 4 goes
  // out before this function has aimed at the target, and so it holds the present attitude.
  if (mode != gimbal_mode_geo) {
    const auto angles = gimbal_status.Read([](const gimbal_status_t& g) { return std::pair{g.pitch, g.yaw}; });
    gaze_control.Update([&](gaze_control_t& g) {
      g.gaze_pitch = angles.first;
      g.gaze_yaw = angles.second;
    });
    return;
  }

  // Read again here, so that a target captured just above is already the one aimed at.
  const carrier_status_t car = carrier_status.Get();
  const gaze_control_t gz = gaze_control.Get();
  int16_t p16 = 0;
  uint16_t y16 = 0;
  // On failure the previous demands stay in gaze_control and the gimbal keeps them.
  if (!theta_psi_cal(car.lon, car.lat, car.alt, gz.target_lon, gz.target_lat, gz.target_alt, p16, y16)) return;
  int64_t p = p16;
  int64_t y = fold_cdeg(y16);
  struct nudge {
    int16_t pitch, yaw;
  };
  const nudge d = payload_control.Read([](const payload_control_t& c) { return nudge{c.pitch_ctrl, c.yaw_ctrl}; });
  bool capture = false;
  if (std::abs(d.pitch) > nudge_dead_band || std::abs(d.yaw) > nudge_dead_band) {
    float zoom = camera_status.Read([](const camera_status_t& s) { return s.fov_zoom; });
    if (!(zoom >= 1)) zoom = 1;  // a divisor: at least 1 (NaN too)
    // Higher zoom gives finer steps: a demand of 100 moves the target direction by 500 (5 degrees)
    // at zoom 1 and by 50 at zoom 10.
    p += static_cast<int64_t>(d.pitch * nudge_gain / zoom);
    // This limit also stays clear of flat_pitch_cdeg, so the nudged direction can still yield an
    // aim point.
    if (p > lowest_gaze_pitch_cdeg) p = lowest_gaze_pitch_cdeg;
    y = fold_cdeg(y + static_cast<int64_t>(d.yaw * nudge_gain / zoom));
    capture = true;
  }
  gaze_statics.pitch = to_i16(p);
  gaze_statics.yaw = static_cast<uint16_t>(y < 0 ? y + 36000 : y);
  gaze_control.Update([&](gaze_control_t& g) {
    g.gaze_pitch = to_i16(p);
    g.gaze_yaw = static_cast<int16_t>(y);
    if (capture) g.gaze_flags |= gaze_capture;
  });
}

// Applies roll first, then pitch, then yaw. The results are north, east and down.
void RotateVector(double r, double p, double w, double x, double y, double z, double out[3]) {
  const double cr = std::cos(r), sr = std::sin(r), cp = std::cos(p), sp = std::sin(p), cw = std::cos(w),
               sw = std::sin(w);
  out[0] = x * cp * cw + y * (sr * sp * cw - cr * sw) + z * (cr * sp * cw + sr * sw);
  out[1] = x * cp * sw + y * (cr * cw + sr * sp * sw) + z * (cr * sp * sw - sr * cw);
  out[2] = -x * sp + y * sr * cp + z * cr * cp;
}

void Euler2Quatenion(const float euler[3], float q[4]) {
  const double cr = std::cos(euler[0] / 2.0), sr = std::sin(euler[0] / 2.0);
  const double cp = std::cos(euler[1] / 2.0), sp = std::sin(euler[1] / 2.0);
  const double cw = std::cos(euler[2] / 2.0), sw = std::sin(euler[2] / 2.0);
  q[0] = static_cast<float>(cr * cp * cw + sr * sp * sw);
  q[1] = static_cast<float>(sr * cp * cw - cr * sp * sw);
  q[2] = static_cast<float>(cr * sp * cw + sr * cp * sw);
  q[3] = static_cast<float>(cr * cp * sw - sr * sp * cw);
}

// s is the sine of pitch. Within 0.001 rad of straight up or down, roll and yaw turn about the
// same axis and cannot be told apart, so roll is reported as 0 and yaw takes both: yaw minus roll
// when up, yaw plus roll when down.
void Quatenion2Euler(const float q[4], float euler[3]) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  double s = 2 * (w * y - x * z);
  if (s > 1) s = 1;  // rounding must not make asin NaN
  if (s < -1) s = -1;
  const double pitch = std::asin(s);
  double roll = 0, yaw = 0;
  if (std::fabs(pitch - pi / 2) < 0.001) {
    yaw = std::atan2(2 * (y * z - w * x), 2 * (w * y + x * z));
  } else if (std::fabs(pitch + pi / 2) < 0.001) {
    yaw = std::atan2(-2 * (y * z - w * x), -2 * (w * y + x * z));
  } else {
    roll = std::atan2(2 * (w * x + y * z), w * w - x * x - y * y + z * z);
    yaw = std::atan2(2 * (x * y + w * z), w * w + x * x - y * y - z * z);
  }
  euler[0] = static_cast<float>(roll);
  euler[1] = static_cast<float>(pitch);
  euler[2] = static_cast<float>(yaw);
}

}  // namespace mountd::gimbal
