// The double-tap watcher of a modifier key: two lone taps of the modifier
// whose releases lie at most 400 ms apart open the Quick Panel. A tap is
// lone when no other key went down during the press or before its release;
// a press already held when watching starts never counts.
//
// TapDetector decides from samples; ModifierWatch is the thread that takes
// a sample every 20 ms and acts.
//
// Thread-safety: a TapDetector belongs to one thread. A ModifierWatch's
// thread runs until its context ends; the destructor joins it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "app/desktop/internal/quickpanel/platform.h"
#include "internal/runtime/context.h"

namespace kivo::quickpanel {

class TapDetector {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // The first sample's down flag taints a press held at start.
  explicit TapDetector(bool down_at_start) : tainted_(down_at_start), was_down_(down_at_start) {}
  // One sample at `now`; true when it completes a double tap.
  bool Step(Time now, bool down, bool other);

 private:
  bool tainted_;
  bool was_down_;
  // The first tap's release while it waits for a second. Not an optional:
  // GCC 12 then warns of a time read uninitialised where none is.
  bool waiting_ = false;
  Time first_{};
};

class ModifierWatch {
 public:
  ModifierWatch(const runtime::Context& ctx, ModifierSampler sample, std::function<void()> fire);
  ~ModifierWatch();
  ModifierWatch(const ModifierWatch&) = delete;
  ModifierWatch& operator=(const ModifierWatch&) = delete;

 private:
  std::thread thread_;
};

// Starts the double-tap watcher of `modifier` ("alt", "control", "meta"):
// `fire` runs (on the watcher's thread) for two lone taps released within
// 400 ms. False when the platform cannot watch modifiers or the name is
// empty or unknown. The watcher lives until `ctx` ends; the returned
// handle joins it (destroy it after cancelling, or it waits).
std::pair<std::unique_ptr<ModifierWatch>, bool> WatchModifier(const runtime::Context& ctx, Platform* p,
                                                              const std::string& modifier,
                                                              std::function<void()> fire);

}  // namespace kivo::quickpanel
