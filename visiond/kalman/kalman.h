// Package kalman: the simple tracker's constant-velocity filter over a box. State (centre x,
// centre y, width, height, velocity x, velocity y) in source pixels and pixels per frame. Used
// from one task at a time (the simple tracker keeps it under its lock).
#pragma once

#include <Eigen/Dense>

namespace kalman {

using Mat6 = Eigen::Matrix<double, 6, 6>;
using Vec6 = Eigen::Matrix<double, 6, 1>;

class KalmanFilter {
 public:
  Mat6 F = Mat6::Zero();  // transition
  Vec6 B = Vec6::Zero();  // control (unused: zero)
  Mat6 H = Mat6::Zero();  // measurement
  Mat6 Q = Mat6::Zero();  // process noise
  Mat6 R = Mat6::Zero();  // measurement noise
  Vec6 X = Vec6::Zero();  // state
  Mat6 P = Mat6::Zero();  // state covariance

  // Sets every matrix to its starting value with the state (cx, cy, w, h, 0, 0).
  void Init(double cx, double cy, double w, double h);
  // X = F X + B u; P = F P F' + Q.
  void Predict(double u = 0);
  // Corrects with the measurement z (S = H P H' + R is invertible since R is the identity).
  void Update(const Vec6& z);
  // Predict, then Update with (cx, cy, w, h, cx - px, cy - py): the velocity measured from the
  // predicted centre (px, py) to the measured one.
  void PredictUpdate(double cx, double cy, double w, double h);
  // Predict, then advance the state once more without touching P (two steps of motion, one of
  // uncertainty): carries the box through frames without a detection.
  void PredictUpdateDirect();
};

}  // namespace kalman
