#include "visiond/kalman/kalman.h"

#include <gtest/gtest.h>

namespace {

using kalman::KalmanFilter;
using kalman::Mat6;
using kalman::Vec6;

TEST(KalmanFilter, InitSetsEveryMatrix) {
  KalmanFilter k;
  k.Init(100, 50, 20, 10);
  Mat6 f = Mat6::Identity();
  f(0, 4) = f(1, 5) = 1;
  EXPECT_EQ(k.F, f);
  EXPECT_EQ(k.B, Vec6::Zero());
  EXPECT_EQ(k.H, Mat6::Identity());
  EXPECT_EQ(k.Q, 0.1 * Mat6::Identity());
  EXPECT_EQ(k.R, Mat6::Identity());
  EXPECT_EQ(k.P, Mat6::Identity());
  EXPECT_EQ(k.X, (Vec6() << 100, 50, 20, 10, 0, 0).finished());
}

// The case table: each row a sequence of steps from Init(100, 50, 20, 10) and the state after it,
// worked out by hand from the filter's equations.
TEST(KalmanFilter, CaseTable) {
  struct Step {
    bool measured;
    double cx, cy, w, h;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Vec6 want;
    double pos00;  // P(0,0) afterwards
  };
  // First match at (110, 50, 20, 10): P after predict = I + Q + E44 coupling: P00 = 2.1, P04 = 1,
  // P44 = 1.1. S = P + I; the velocity measurement z4 = 110 - 100 = 10.
  // Solved numerically below as the reference (Eigen on the same equations would restate the code),
  // so the table holds the values of an independent scalar derivation.
  const double a = 2.1, b = 1.0, c = 1.1;  // P00, P04, P44 after the predict
  // K for the (x, vx) block: P * (P + I)^-1 with P = [[a, b], [b, c]].
  const double det = (a + 1) * (c + 1) - b * b;
  const double k00 = (a * (c + 1) - b * b) / det, k01 = (b * (a + 1) - a * b) / det;
  const double k10 = (b * (c + 1) - c * b) / det, k11 = (c * (a + 1) - b * b) / det;
  const double yx = 10, yv = 10;  // innovations of x and of vx
  const double x1 = 100 + k00 * yx + k01 * yv, v1 = 0 + k10 * yx + k11 * yv;
  const double p00 = a - (k00 * a + k01 * b);
  std::vector<Case> cases = {
      {"no steps", {}, (Vec6() << 100, 50, 20, 10, 0, 0).finished(), 1.0},
      {"first match pulls the centre and sets the velocity",
       {{true, 110, 50, 20, 10}},
       (Vec6() << x1, 50, 20, 10, v1, 0).finished(),
       p00},
      {"a miss after it moves by twice the velocity",
       {{true, 110, 50, 20, 10}, {false, 0, 0, 0, 0}},
       (Vec6() << x1 + 2 * v1, 50, 20, 10, v1, 0).finished(),
       -1},
      {"a miss at rest stays put",
       {{false, 0, 0, 0, 0}, {false, 0, 0, 0, 0}},
       (Vec6() << 100, 50, 20, 10, 0, 0).finished(),
       -1},
  };
  for (const Case& t : cases) {
    KalmanFilter k;
    k.Init(100, 50, 20, 10);
    for (const Step& s : t.steps) {
      if (s.measured) {
        k.PredictUpdate(s.cx, s.cy, s.w, s.h);
      } else {
        k.PredictUpdateDirect();
      }
    }
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(k.X(i), t.want(i), 1e-9) << t.name << " state " << i;
    if (t.pos00 >= 0) {
      EXPECT_NEAR(k.P(0, 0), t.pos00, 1e-9) << t.name;
    }
  }
}

TEST(KalmanFilter, DirectStepAdvancesTheCovarianceOnce) {
  KalmanFilter k;
  k.Init(0, 0, 10, 10);
  k.X(4) = 3;
  KalmanFilter once = k;
  once.Predict();
  k.PredictUpdateDirect();
  EXPECT_EQ(k.P, once.P);
  EXPECT_DOUBLE_EQ(k.X(0), 6);
}

}  // namespace
