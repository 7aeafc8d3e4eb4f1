#include "app/desktop/internal/ui/motion.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kivo::ui {
namespace {

TEST(CubicBezier, KnownCurves) {
  // CSS "ease" (0.25, 0.1, 0.25, 1) at x = 0.5 is y ~ 0.8024.
  CubicBezier ease(0.25, 0.1, 0.25, 1);
  EXPECT_NEAR(ease.At(0.5), 0.8024, 1e-3);
  EXPECT_EQ(ease.At(0), 0);
  EXPECT_EQ(ease.At(1), 1);
  EXPECT_EQ(ease.At(-1), 0);
  EXPECT_EQ(ease.At(2), 1);
  // Linear and symmetric curves.
  EXPECT_NEAR(CubicBezier::Linear().At(0.3), 0.3, 1e-6);
  CubicBezier in_out(0.42, 0, 0.58, 1);
  EXPECT_NEAR(in_out.At(0.5), 0.5, 1e-6);
  EXPECT_NEAR(in_out.At(0.25) + in_out.At(0.75), 1, 1e-6);
  // Overshooting curves (y beyond 1) keep their overshoot.
  CubicBezier back(0.34, 1.56, 0.64, 1);
  double peak = 0;
  for (int i = 0; i <= 100; ++i) peak = std::max(peak, back.At(i / 100.0));
  EXPECT_GT(peak, 1.05);
}

TEST(CubicBezier, SolvesSteepCurvesMonotonically) {
  CubicBezier steep(0.9, 0, 0.1, 1);
  double last = -1;
  for (int i = 0; i <= 1000; ++i) {
    double y = steep.At(i / 1000.0);
    EXPECT_GE(y, last - 1e-9) << i;
    last = y;
  }
}

TEST(Channel, TimedMoveFollowsEasingAndEnds) {
  Channel c(0);
  CubicBezier lin = CubicBezier::Linear();
  c.To(100, 200, lin, 1000);
  EXPECT_TRUE(c.animating());
  EXPECT_DOUBLE_EQ(c.Advance(1050), 25);
  // The same target again does not restart the move.
  c.To(100, 200, lin, 1100);
  EXPECT_DOUBLE_EQ(c.Advance(1100), 50);
  EXPECT_DOUBLE_EQ(c.Advance(1200), 100);
  EXPECT_FALSE(c.animating());
  // A new target starts from where the value is.
  c.To(0, 100, lin, 1300);
  EXPECT_DOUBLE_EQ(c.Advance(1350), 50);
  c.Jump(7);
  EXPECT_DOUBLE_EQ(c.Advance(5000), 7);
  EXPECT_FALSE(c.animating());
}

TEST(Channel, SpringSettlesIndependentOfFrameRate) {
  SpringParams p{1, 170, 26, 0.01};
  auto run = [&](double step) {
    Channel c(0);
    c.Spring(1, p, 0);
    double t = 0;
    while (c.animating() && t < 5000) {
      t += step;
      c.Advance(t);
    }
    return t;
  };
  double t60 = run(1000.0 / 60), t120 = run(1000.0 / 120);
  EXPECT_LT(t60, 1500);
  EXPECT_NEAR(t60, t120, 20);
  // An underdamped spring overshoots before it rests on the target.
  Channel c(0);
  c.Spring(1, SpringParams{1, 300, 5, 0.001}, 0);
  double peak = 0;
  for (int t = 1; t < 3000 && c.animating(); ++t) peak = std::max(peak, c.Advance(t));
  EXPECT_GT(peak, 1.2);
  EXPECT_EQ(c.Advance(4000), 1);
}

}  // namespace
}  // namespace kivo::ui
