/*
 * Runs the box filter's predict and correct steps; Init must come first, since the matrices start
 * as zero.
 */
#include "visiond/kalman/kalman.h"

namespace kalman {
namespace {
constexpr double kProcessNoise = 0.1;
}

void KalmanFilter::Init(double cx, double cy, double w, double h) {
  F = Mat6::Identity();
  // Each step adds the velocity to the centre; width and height carry over.
  F(0, 4) = 1;
  F(1, 5) = 1;
  B = Vec6::Zero();
  H = Mat6::Identity();
  Q = kProcessNoise * Mat6::Identity();
  R = Mat6::Identity();
  P = Mat6::Identity();
  X << cx, cy, w, h, 0, 0;
}

void KalmanFilter::Predict(double u) {
  X = F * X + B * u;
  P = F * P * F.transpose() + Q;
}

void KalmanFilter::Update(const Vec6& z) {
  const Vec6 y = z - H * X;
  const Mat6 S = H * P * H.transpose() + R;
  const Mat6 K = P * H.transpose() * S.inverse();
  X = X + K * y;
  P = (Mat6::Identity() - K * H) * P;
}

void KalmanFilter::PredictUpdate(double cx, double cy, double w, double h) {
  Predict(0);
  Vec6 z;
  // Read between Predict and Update, while X holds the predicted centre: at rest at 100, a box at
  // 110 measures velocity 10.
  z << cx, cy, w, h, cx - X(0), cy - X(1);
  Update(z);
}

void KalmanFilter::PredictUpdateDirect() {
  Predict(0);
  X = F * X;
}

}  // namespace kalman
