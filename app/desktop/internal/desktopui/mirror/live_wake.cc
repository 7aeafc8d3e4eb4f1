#include "app/desktop/internal/desktopui/mirror/live_wake.h"

#include <algorithm>

#include "app/desktop/internal/desktopui/roomkit/busy_delay.h"
#include "app/desktop/internal/desktopui/mirror/live.h"

namespace kivo::desktopui {

using namespace std::chrono_literals;

void WakeState::Bind(RedrawHandle h) {
  base::MutexLock l(mu_);
  if (stopped_ || ctx_.Done()) return;
  services_ = std::move(h);
}

void WakeState::Wake() {
  RedrawHandle h;
  {
    base::MutexLock l(mu_);
    h = services_;
  }
  if (ctx_.Done()) return;
  if (auto s = h.lock()) s->Invalidate();
}

void WakeState::Schedule(const std::shared_ptr<WakeState>& self, std::optional<runtime::TimePoint> due) {
  base::MutexLock l(mu_);
  if (stopped_ || ctx_.Done() || due == due_) return;
  if (timer_) timer_->Stop();
  timer_.reset();
  due_ = due;
  if (!due) return;
  runtime::Duration left = std::max<runtime::Duration>(*due - clock_.Now(), 1ms);
  std::weak_ptr<WakeState> weak = self;
  timer_ = clock_.AfterFunc(left, [weak] {
    if (auto w = weak.lock()) {
      w->timer_wakes_.fetch_add(1, std::memory_order_relaxed);
      w->Wake();
    }
  });
}

void WakeState::Stop() {
  base::MutexLock l(mu_);
  stopped_ = true;
  if (timer_) timer_->Stop();
  timer_.reset();
  services_.reset();
}

std::optional<runtime::TimePoint> WakeState::due() const {
  base::MutexLock l(mu_);
  return due_;
}

void wakeDueSet::indicator(runtime::TimePoint since, std::string_view what) {
  if (auto at = busyDelay{since}.dueAfter(now_)) take(*at, what);
}

void mirrorWakeDue(const liveState& s, wakeDueSet& due) {
  const runtime::TimePoint zero{};
  // A revalidation that may end without a result keeps the next one's
  // moment: its end wakes nobody, so that frame is the one that sees it.
  if ((!s.history.loading || s.history.quietOffer != 0) && !s.busy) {
    runtime::TimePoint t = std::max(s.history.nextRefresh, s.history.pageRetry);
    if (t != zero) due.take(t, t == s.history.nextRefresh ? "revalidation" : "page retry");
  }
  if (s.history.foregroundLoading) due.indicator(s.history.loadingSince, "loading indicator");
  due.indicator(s.details.loadingSince, "detail indicator");
  if (s.busy) due.indicator(s.busyAt, "busy indicator");
  // Only while the feed may read: with the service away it waits for the
  // history reads, and a past refresh it does not take would hold the
  // timer at a moment nothing consumes.
  if (!s.ops.loading() && s.history.connected && s.ops.schedule().At() != zero)
    due.take(s.ops.schedule().At(), "operations");
}

}  // namespace kivo::desktopui
