/*
 * WatchModifier gets a sampler from the platform, ModifierWatch polls it on its own thread, and
 * TapDetector turns the samples into double taps. The detector lives inside that thread, so it
 * needs no lock. The destructor only joins; ending the context is what stops the loop.
 */
#include "app/desktop/internal/quickpanel/modifier_watch.h"

namespace kivo::quickpanel {

namespace {
constexpr auto kTapGap = std::chrono::milliseconds(400);
constexpr auto kTick = std::chrono::milliseconds(20);
}  // namespace

bool TapDetector::Step(Time now, bool down, bool other) {
  bool fire = false;
  // Another key discards a waiting first tap, even between presses.
  if (other) waiting_ = false;
  if (down) {
    // The taint lasts for the rest of the press, even if the other key is released first.
    if (other) tainted_ = true;
    else if (!was_down_) tainted_ = false;
  } else if (was_down_ && !other && !tainted_) {
    // Releases at 40 and 440 ms pair up; at 40 and 480 the later one becomes a new first tap.
    if (!waiting_ || now - first_ > kTapGap) {
      first_ = now;
      waiting_ = true;
    } else {
      fire = true;
      waiting_ = false;
    }
  }
  was_down_ = down;
  return fire;
}

ModifierWatch::ModifierWatch(const runtime::Context& ctx, ModifierSampler sample, std::function<void()> fire) {
  thread_ = std::thread([ctx, sample = std::move(sample), fire = std::move(fire)] {
    auto [down, other] = sample();
    (void)other;
    // The first sample only seeds the detector.
    TapDetector tap(down);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += kTick;
      auto wait = next - std::chrono::steady_clock::now();
      if (wait < std::chrono::nanoseconds(0)) {
        // A late tick (a suspended machine) starts the cadence anew.
        next = std::chrono::steady_clock::now();
        wait = std::chrono::nanoseconds(0);
      }
      if (ctx.WaitFor(std::chrono::duration_cast<runtime::Duration>(wait))) return;
      auto [d, o] = sample();
      // The context may have ended while sampling, so it is checked again before firing.
      if (tap.Step(std::chrono::steady_clock::now(), d, o) && !ctx.Done()) fire();
    }
  });
}

ModifierWatch::~ModifierWatch() {
  if (thread_.joinable()) thread_.join();
}

std::pair<std::unique_ptr<ModifierWatch>, bool> WatchModifier(const runtime::Context& ctx, Platform* p,
                                                              const std::string& modifier,
                                                              std::function<void()> fire) {
  auto* reader = p ? As<ModifierReader>(p) : nullptr;
  if (!reader || modifier.empty()) return {nullptr, false};
  ModifierSampler sample = reader->ModifierSnapshot(modifier);
  if (!sample) return {nullptr, false};
  return {std::make_unique<ModifierWatch>(ctx, std::move(sample), std::move(fire)), true};
}

}  // namespace kivo::quickpanel
