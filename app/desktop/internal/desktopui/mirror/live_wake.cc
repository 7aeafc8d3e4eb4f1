#include "app/desktop/internal/desktopui/mirror/live_wake.h"

#include <algorithm>

#include "app/desktop/internal/desktopui/account/cloud_usage.h"
#include "app/desktop/internal/desktopui/roomkit/busy_delay.h"
#include "app/desktop/internal/desktopui/view_state.h"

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

std::optional<runtime::TimePoint> wakeDueMoment(const liveState& s, const viewState& v, runtime::TimePoint now) {
  auto due = wakeDueCause(s, v, now);
  if (!due) return std::nullopt;
  return due->at;
}

std::optional<wakeDue> wakeDueCause(const liveState& s, const viewState& v, runtime::TimePoint now) {
  const runtime::TimePoint zero{};
  std::optional<wakeDue> due;
  auto take = [&](runtime::TimePoint t, std::string_view what) {
    if (!due || t < due->at) due = wakeDue{t, what};
  };
  // A busy or loading indicator appears a delay after its start: that
  // moment counts only while it is still ahead.
  auto indicator = [&](runtime::TimePoint since, std::string_view what) {
    if (auto at = busyDelay{since}.dueAfter(now)) take(*at, what);
  };
  // A revalidation that may end without a result keeps the next one's
  // moment: its end wakes nobody, so that frame is the one that sees it.
  if ((!s.loading || s.quietOffer != 0) && !s.busy) {
    runtime::TimePoint t = std::max(s.nextRefresh, s.pageRetry);
    if (t != zero) take(t, t == s.nextRefresh ? "revalidation" : "page retry");
  }
  if (s.foregroundLoading) indicator(s.loadingSince, "loading indicator");
  indicator(s.detailLoadingSince, "detail indicator");
  if (s.busy) indicator(s.busyAt, "busy indicator");
  if (v.cloud.busy) indicator(v.cloud.busySince, "cloud indicator");
  if (auto t = cloudWakeDue(v, now)) take(*t, "cloud usage");
  if (v.page == "audit") {
    indicator(v.audit.management.exportSince, "audit export indicator");
    indicator(v.audit.management.writeSince, "audit write indicator");
    indicator(v.audit.detailLoadingSince, "audit detail indicator");
    if (v.audit.perf.loading) indicator(v.audit.perf.loadingSince, "audit perf indicator");
  }
  if (v.page == "devices" && v.deviceTask == "invite" && v.inviteMode != "ticket" && !s.busy &&
      s.code.expires_at_ms > 0) {
    take(std::max(runtime::FromUnixMs(s.code.expires_at_ms), s.codeRenewal.At()), "invite code");
  }
  if (v.page == "settings" && v.settings == "diagnostics" && !v.diagnostics.busy) {
    if (v.diagnostics.nextRead != zero) take(v.diagnostics.nextRead, "diagnostics read");
    if (v.diagnostics.loaded && (v.diagnostics.localLevelExpiresMs > 0 || v.diagnostics.remoteLevelExpiresMs > 0)) {
      take(now + 1s, "diagnostics level countdown");
    }
  }
  if (v.page == "settings" && v.settings == "quickPanel" && !v.settingsPages.shortcutPermission.loading && v.settingsPages.shortcutPermission.nextRead != zero) {
    take(v.settingsPages.shortcutPermission.nextRead, "shortcuts read");
  }
  // Only while the feed may read: with the service away it waits for the
  // history reads, and a past refresh it does not take would hold the
  // timer at a moment nothing consumes.
  if (!s.ops.loading() && s.connected && s.ops.schedule().At() != zero) take(s.ops.schedule().At(), "operations");
  return due;
}

}  // namespace kivo::desktopui
