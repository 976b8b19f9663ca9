// Geo-pointing: where on the ground the camera looks (the aim point), and the gimbal pitch and
// yaw that keep it on a stored geographic target in gimbal mode 4. A sphere of radius 6371200 m;
// small distances, so east and north offsets are taken on the local tangent plane.
// Also the rotation and quaternion helpers of the MAVLink link.
//
// Runs on the gimbal link's thread; reads carrier_status, payload_control, camera_status and
// gimbal_status, writes gaze_control (rules of payload.h).
#pragma once

#include <cstdint>

#include "mountd/core/payload.h"

namespace mountd::gimbal {

constexpr double earth_radius_m = 6371200.0;
constexpr double deg_per_rad = 57.29578;
constexpr double rad_per_cdeg = 0.00017453292;  // radians per 0.01 degree
constexpr double rad_per_deg = 0.017453292;

constexpr uint8_t gaze_permits = core::gaze_permit_a | core::gaze_above_home | core::gaze_permit_b;  // mode 4 admission

// Results of gaze_target_aim_cal.
enum gaze_aim_result : int {
  aim_ok = 0,
  aim_no_position = -1,
  aim_no_home = -2,
  aim_no_home_permitted = -3,  // no home, but geo-pointing is permitted
  aim_attitude = -4,           // pitch too flat or roll too steep
  aim_too_low = -5,            // less than 20 m from home height
  aim_looking_away = -6,       // looking up while above home, or down while below
  aim_no_result = -7,          // no finite aim point (a pole, non-finite input)
};

// The point at slant distance `distance_m` along the camera's line of sight from the aircraft.
// Angles in 0.01 degree (yaw 0..35999, clockwise from north; pitch negative down). Returns 1,
// or 0 (outputs untouched) when no finite point results: a pole or non-finite input.
int lon_lat_cal_3Axis(double roll, double pitch, double yaw, double lon, double lat, double alt, double distance_m,
                      double& aim_lon, double& aim_lat, double& aim_alt);

// Computes and stores the aim point from the gimbal's attitude and the aircraft's height over
// home. Returns aim_ok or a negative reason (the old aim point then stays).
int gaze_target_aim_cal();

// Pitch (0.01 degree, negative down) and yaw (0.01 degree, 0..35999 from north) that look from
// the aircraft at the target. A target straight below gives pitch -9000, yaw 0. False (outputs
// untouched) for non-finite input or a latitude at a pole.
bool theta_psi_cal(double lon, double lat, double alt, double target_lon, double target_lat, double target_alt,
                   int16_t& pitch, uint16_t& yaw);

// After every good gimbal reply: the watch log line (when `watch_log_fd` is open), the aim
// point and its valid bit, target capture, and the gimbal demands gaze_pitch and gaze_yaw.
void gimbal_gaze_update(int watch_log_fd = -1);

// Body to earth frame, angles in radians.
void RotateVector(double roll, double pitch, double yaw, double x, double y, double z, double out[3]);

// Euler angles roll, pitch, yaw (radians) to the quaternion w, x, y, z, and back.
void Euler2Quatenion(const float euler[3], float q[4]);
void Quatenion2Euler(const float q[4], float euler[3]);

// Folds an angle in 0.01 degree into -18000 .. 17999.
int32_t fold_cdeg(int64_t a);

}  // namespace mountd::gimbal
