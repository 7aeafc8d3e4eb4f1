// Motion: cubic-bezier easing curves, springs and animation channels.
//
// A Channel is one animated number of an element (a hover tint, a thumb
// position): it is pointed at a target with a duration and an easing, or
// driven by a spring, or jumped. Channels are advanced with the frame time
// only, never a wall clock, so a test steps them with an injected clock and
// two runs give the same numbers.
//
// Thread-safety: plain values; a channel belongs to its window's UI thread.
#pragma once

#include <cstdint>

namespace kivo::ui {

// y(x) of the CSS cubic-bezier(x1, y1, x2, y2) curve from (0,0) to (1,1).
class CubicBezier {
 public:
  constexpr CubicBezier(double x1, double y1, double x2, double y2) : x1_(x1), y1_(y1), x2_(x2), y2_(y2) {}
  // Progress at time fraction t in 0..1 (clamped), solved for the curve's
  // x by Newton steps with a bisection fallback to 1e-7.
  double At(double t) const;
  static constexpr CubicBezier Linear() { return {0, 0, 1, 1}; }

 private:
  double SampleX(double u) const;
  double SampleY(double u) const;
  double SlopeX(double u) const;
  double x1_, y1_, x2_, y2_;
};

struct SpringParams {
  double mass = 1;
  double stiffness = 170;
  double damping = 26;
  // The spring rests once both its distance to the target and its speed
  // (per second) are below this.
  double precision = 0.01;
};

// The 1 - (1 - t)^3 ease-out.
double EaseOutCubic(double t);

// One animated number. Times are frame times in milliseconds.
class Channel {
 public:
  Channel() = default;
  explicit Channel(double value) : value_(value), from_(value), to_(value) {}

  // Starts a timed move to `target` when the target changed; a running
  // move towards the same target continues untouched.
  void To(double target, double duration_ms, const CubicBezier& easing, double now_ms);
  void Spring(double target, const SpringParams& p, double now_ms);
  void Jump(double value);
  // Advances to now and returns the value.
  double Advance(double now_ms);

  double value() const { return value_; }
  double target() const { return to_; }
  bool animating() const { return mode_ != Mode::Rest; }

 private:
  enum class Mode : uint8_t { Rest, Timed, Spring };
  Mode mode_ = Mode::Rest;
  double value_ = 0, from_ = 0, to_ = 0;
  double start_ms_ = 0, duration_ms_ = 0;
  CubicBezier easing_ = CubicBezier::Linear();
  SpringParams spring_;
  double velocity_ = 0;  // per second
  double last_ms_ = 0;
};

}  // namespace kivo::ui
