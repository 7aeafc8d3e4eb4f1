// Redraw wake-ups of a window's live mirror.
//
// A window draws only on input or when asked, so everything that changes
// without input (a background result, a load falling due, a busy indicator
// that must appear busyDelay's time after its start) asks for a frame here. The
// window's host implements RedrawService; the mirror keeps only a weak
// handle to it, so a request after the window is gone does nothing.
//
// WakeState holds the handle, the one armed timer and its due moment under
// one lock (the only lock of the mirror). When to arm it is not decided
// here: the frame's wakeDueMoment (view_state.h, over the whole view
// state; defined in room_contexts.cc) gives the earliest moment at which
// the window must draw again, and the frame schedules that.
//
// Thread-safety: Wake may be called from any thread; Bind, Schedule and Stop
// too (they take the lock). A redraw request never runs under the lock.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::desktopui {

// Asks the window's loop for one more frame. Invalidate must be callable
// from any thread and return at once (a host posts the request to its own
// loop).
class RedrawService {
 public:
  virtual ~RedrawService() = default;
  virtual void Invalidate() = 0;
};
using RedrawHandle = std::weak_ptr<RedrawService>;

class WakeState {
 public:
  WakeState(runtime::Context ctx, runtime::Clock& clock) : ctx_(std::move(ctx)), clock_(clock) {}
  WakeState(const WakeState&) = delete;
  WakeState& operator=(const WakeState&) = delete;

  // Binds the window last drawn (an expired handle unbinds). Nothing once
  // the window's token has ended.
  void Bind(RedrawHandle h) EXCLUDES(mu_);
  // One redraw of the bound window, unless the token has ended.
  void Wake() EXCLUDES(mu_);
  // Keeps one timer armed for `due` (none: no timer); rearms only when the
  // due moment changes. A due moment in the past gives a redraw after 1 ms.
  // `self` is the shared owner the timer callback keeps alive.
  void Schedule(const std::shared_ptr<WakeState>& self, std::optional<runtime::TimePoint> due) EXCLUDES(mu_);
  // Stops the timer and unbinds; run once the window's token has ended.
  void Stop() EXCLUDES(mu_);

  std::optional<runtime::TimePoint> due() const EXCLUDES(mu_);
  // Wakes the timer made so far (the others came from results posted to
  // the window): a benchmark tells the two apart with it.
  uint64_t timerWakes() const { return timer_wakes_.load(std::memory_order_relaxed); }

 private:
  const runtime::Context ctx_;
  runtime::Clock& clock_;
  mutable base::Mutex mu_;
  RedrawHandle services_ GUARDED_BY(mu_);
  std::shared_ptr<runtime::Timer> timer_ GUARDED_BY(mu_);
  std::optional<runtime::TimePoint> due_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> timer_wakes_{0};
};

struct liveState;

// A deadline of the window and what set it ("revalidation", "page retry",
// "operations", …): what a timer wake-up of an idle window was for.
struct wakeDue {
  runtime::TimePoint at;
  std::string_view what;
};

// The earliest of a frame's deadlines. The mirror offers its own
// (mirrorWakeDue); the frame adds its workspaces' (view_state.h).
class wakeDueSet {
 public:
  explicit wakeDueSet(runtime::TimePoint now) : now_(now) {}
  runtime::TimePoint now() const { return now_; }
  // A moment the window must draw at; the first offered wins a tie.
  void take(runtime::TimePoint t, std::string_view what) {
    if (!due_ || t < due_->at) due_ = wakeDue{t, what};
  }
  // A busy or loading indicator appears a delay after its start: that
  // moment counts only while it is still ahead.
  void indicator(runtime::TimePoint since, std::string_view what);
  const std::optional<wakeDue>& earliest() const { return due_; }

 private:
  runtime::TimePoint now_;
  std::optional<wakeDue> due_;
};

// The mirror's own deadlines: its revalidation or page retry, its loading
// and busy indicators and the operations feed's next read. Reads only
// UI-thread state.
void mirrorWakeDue(const liveState& s, wakeDueSet& due);

}  // namespace kivo::desktopui
