/*
 * Solves easing curves and steps single animated values through time. To and Spring set a
 * channel's target and mode, and each Advance call then moves the value by the caller's frame time
 * until Jump puts it at rest exactly on the target.
 */
#include "app/desktop/internal/ui/motion.h"

#include <algorithm>
#include <cmath>

namespace kivo::ui {

double CubicBezier::SampleX(double u) const {
  return ((1 + 3 * x1_ - 3 * x2_) * u + (3 * x2_ - 6 * x1_)) * u * u + 3 * x1_ * u;
}
double CubicBezier::SampleY(double u) const {
  return ((1 + 3 * y1_ - 3 * y2_) * u + (3 * y2_ - 6 * y1_)) * u * u + 3 * y1_ * u;
}
double CubicBezier::SlopeX(double u) const {
  return 3 * (1 + 3 * x1_ - 3 * x2_) * u * u + 2 * (3 * x2_ - 6 * x1_) * u + 3 * x1_;
}

double CubicBezier::At(double t) const {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  // Both control points lie on the diagonal, so y equals x and no solving is needed.
  if (x1_ == y1_ && x2_ == y2_) return t;
  double u = t;
  for (int i = 0; i < 8; ++i) {
    double err = SampleX(u) - t;
    if (std::fabs(err) < 1e-7) return SampleY(u);
    double d = SlopeX(u);
    // A nearly flat slope would throw the Newton step far off, so bisection takes over.
    if (std::fabs(d) < 1e-6) break;
    u -= err / d;
  }
  double lo = 0, hi = 1;
  u = t;
  while (hi - lo > 1e-7) {
    double x = SampleX(u);
    if (x < t) lo = u; else hi = u;
    u = (lo + hi) / 2;
  }
  return SampleY(u);
}

double EaseOutCubic(double t) {
  t = std::clamp(t, 0.0, 1.0);
  double k = 1 - t;
  return 1 - k * k * k;
}

void Channel::To(double target, double duration_ms, const CubicBezier& easing, double now_ms) {
  if (mode_ == Mode::Timed && target == to_) return;
  if (mode_ == Mode::Rest && target == value_) {
    to_ = target;
    return;
  }
  // Brings the value up to now so the new move starts where the old one has got to: a linear 0 to
  // 100 move over 200 ms, redirected after 50 ms, starts from 25.
  Advance(now_ms);
  // Advance divides by the duration, so a timed move must have a positive one.
  if (duration_ms <= 0) {
    Jump(target);
    return;
  }
  mode_ = Mode::Timed;
  from_ = value_;
  to_ = target;
  start_ms_ = now_ms;
  duration_ms_ = duration_ms;
  easing_ = easing;
}

void Channel::Spring(double target, const SpringParams& p, double now_ms) {
  // A spring already running keeps its velocity and last step time, so a new target bends the
  // motion without a stop.
  if (mode_ != Mode::Spring) {
    Advance(now_ms);
    if (mode_ == Mode::Rest && target == value_) {
      to_ = target;
      return;
    }
    velocity_ = 0;
    last_ms_ = now_ms;
  }
  mode_ = Mode::Spring;
  to_ = target;
  spring_ = p;
}

void Channel::Jump(double value) {
  mode_ = Mode::Rest;
  value_ = from_ = to_ = value;
  velocity_ = 0;
}

double Channel::Advance(double now_ms) {
  if (mode_ == Mode::Timed) {
    double t = (now_ms - start_ms_) / duration_ms_;
    if (t >= 1) {
      Jump(to_);
    } else {
      value_ = from_ + (to_ - from_) * easing_.At(std::max(t, 0.0));
    }
  } else if (mode_ == Mode::Spring) {
    // Semi-implicit Euler in steps of at most 1 ms: stable for the stiffness
    // range controls use, and independent of the frame rate.
    double left = std::max(0.0, now_ms - last_ms_);
    last_ms_ = now_ms;
    double mass = spring_.mass > 0 ? spring_.mass : 1;
    while (left > 0) {
      double dt = std::min(left, 1.0) / 1000.0;
      // The last step may be partial: 2.5 ms runs as 1, 1 and 0.5, then left drops below zero and
      // ends the loop.
      left -= 1.0;
      double force = -spring_.stiffness * (value_ - to_) - spring_.damping * velocity_;
      velocity_ += force / mass * dt;
      value_ += velocity_ * dt;
    }
    if (std::fabs(value_ - to_) < spring_.precision && std::fabs(velocity_) < spring_.precision) Jump(to_);
  }
  return value_;
}

}  // namespace kivo::ui
