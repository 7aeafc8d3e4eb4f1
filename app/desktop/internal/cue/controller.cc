/*
 * Decides what a small on-screen pill shows: a cue slot with a countdown, or a transfer with its
 * progress and outcome. Update and UpdateReceive feed in the two kinds of content, advance moves
 * time forward and tells the caller whether the pill is finished and whether it changed, and Frame
 * and Snapshot copy the state out for drawing. A slot that arrives during a transfer waits, then
 * takes over from the finished outcome through a short morph. Public calls take mu_, the private
 * helpers expect it to be held already, and the keep-alive callback runs after it is released.
 * After Close the controller ignores new content.
 */
#include "app/desktop/internal/cue/controller.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "app/desktop/internal/i18n/i18n.h"

namespace kivo::cue {

using std::chrono::milliseconds;

// A duration outside the allowed range, zero and negative ones included, is replaced by the
// default rather than clamped to the nearer bound.
Duration CountdownScale(int64_t duration_ms) {
  if (duration_ms >= kMinDurationMs && duration_ms <= kMaxDurationMs) return milliseconds(duration_ms);
  return milliseconds(kDefaultDurationMs);
}

Controller::Controller(ControllerOptions o)
    : clock_(o.clock ? *o.clock : runtime::SystemClock()),
      on_keep_alive_(std::move(o.on_keep_alive)),
      shortcut_(std::move(o.shortcut)) {
  base::MutexLock l(mu_);
  total_ = CountdownScale(o.duration_ms);
}

// A default-constructed time means "now" by the controller's clock; callers with their own time
// pass it through unchanged.
TimePoint Controller::resolve(TimePoint now) const { return now == TimePoint{} ? clock_.Now() : now; }

// Applies to slots that arrive later: Update stores action titles already translated, so those of
// the current or waiting slot keep the earlier language.
void Controller::SetLanguage(std::string language) {
  base::MutexLock l(mu_);
  language_ = std::move(language);
}

// Turns the wall-clock expiry into a span that advance can pause and count down. With expiry at
// 10000 ms and now at 7000 ms, 3 s remain; a past expiry gives zero, which ends the slot at the
// next advance. total_ only grows, so a slot longer than the configured scale still starts at full
// progress. Clearing keep_alive_for_ lets the next pointer entry report this slot even if its id
// was seen before.
void Controller::activate(api::CueSlot s, TimePoint now) {
  const int64_t left_ms = s.expires_at_ms - runtime::ToUnixMs(now);
  remaining_ = left_ms > 0 ? Duration(milliseconds(left_ms)) : Duration::zero();
  total_ = std::max(total_, remaining_);
  slot_ = std::move(s);
  last_tick_ = now;
  deadline_ = now + kSlotCap;
  keep_alive_for_.clear();
}

void Controller::startMorph(api::CueSlot s, TimePoint now) {
  // Keeps the finished transfer as the picture to morph away from, so it has to be copied before
  // receive_ is reset.
  prev_recv_ = receive_;
  receive_.reset();
  morph_start_ = now;
  morph_t_ = 0;
  activate(std::move(s), now);
}

void Controller::Update(const api::CueSlot& slot, TimePoint now) {
  base::MutexLock l(mu_);
  if (closed_) return;
  now = resolve(now);
  if (anim_origin_ == TimePoint{}) anim_origin_ = now;
  api::CueSlot copy = slot;
  // The service titles its own actions in the desktop's source texts; they
  // are shown in the user's language. A plug-in's own title is not in the
  // catalogue and stays as it came.
  for (api::CueActionItem& a : copy.actions) a.title = std::string(i18n::Translate(language_, a.title));
  if (!slot_ && receive_) {
    switch (receive_->Phase) {
      case ReceivePhaseActive:
        // The transfer keeps the pill; the slot waits for its end.
        pending_slot_ = std::move(copy);
        return;
      case ReceivePhaseDone:
        if (outcomeShown(now) < kMorphDelay) {
          // The outcome has not been visible long enough; advanceReceive starts the morph once
          // kMorphDelay has passed. A later slot replaces the one waiting.
          pending_slot_ = std::move(copy);
        } else {
          startMorph(std::move(copy), now);
        }
        return;
      // A failed transfer does not hold the slot back: the code below replaces it at once, without
      // a morph.
      default:
        break;
    }
  }
  receive_.reset();
  prev_recv_.reset();
  pending_slot_.reset();
  morph_start_ = TimePoint{};
  morph_t_ = 1;
  activate(std::move(copy), now);
}

void Controller::UpdateReceive(TimePoint now, const ReceiveSnapshot& snapshot) {
  base::MutexLock l(mu_);
  if (closed_) return;
  now = resolve(now);
  if (anim_origin_ == TimePoint{}) anim_origin_ = now;
  // A finished transfer never turns active again: a late "receiving"
  // report is stale.
  if (receive_ && receive_->OperationID == snapshot.OperationID &&
      (receive_->Phase == ReceivePhaseDone || receive_->Phase == ReceivePhaseFailed) &&
      snapshot.Phase == ReceivePhaseActive) {
    return;
  }
  ReceiveSnapshot copy = snapshot;
  if (copy.Phase == ReceivePhaseDone) copy.Fraction = 1;
  // An active transfer takes the pill over. The slot is dropped, not put back afterwards, and the
  // hover flag goes with it.
  if (slot_ && copy.Phase == ReceivePhaseActive) {
    slot_.reset();
    prev_recv_.reset();
    pending_slot_.reset();
    morph_start_ = TimePoint{};
    morph_t_ = 1;
    hovered_ = false;
  }
  // Repeated reports of the same operation and phase must not restart the outcome's timers, or it
  // would linger for as long as reports kept coming.
  const bool entered =
      !receive_ || receive_->OperationID != copy.OperationID || receive_->Phase != copy.Phase;
  receive_ = std::move(copy);
  if (entered) {
    phase_entered_ = now;
    outcome_drawn_ = TimePoint{};
  }
  last_tick_ = now;
  if (receive_->Phase == ReceivePhaseActive) deadline_ = TimePoint{};
}

void Controller::ClearReceive(std::string_view operation_id) {
  base::MutexLock l(mu_);
  if (!receive_) return;
  // An id that does not match is a late request for another transfer and is ignored; an empty id
  // clears whichever is shown. A slot waiting for the transfer is dropped with it.
  if (!operation_id.empty() && operation_id != receive_->OperationID) return;
  receive_.reset();
  pending_slot_.reset();
}

void Controller::SetHovered(bool hovered, TimePoint now) {
  std::string keep_alive;
  {
    base::MutexLock l(mu_);
    if (closed_ || hovered == hovered_) return;
    now = resolve(now);
    const bool entering = hovered && !hovered_;
    // Charges the time since the last tick before the countdown pauses: with 3 s left, a tick at
    // 10.0 s and entry at 10.2 s, 2.8 s remain. On leaving, last_tick_ is set to now, so the time
    // under the pointer is not charged.
    if (entering && slot_ && last_tick_ != TimePoint{} && now > last_tick_) {
      remaining_ = std::max(Duration::zero(), remaining_ - (now - last_tick_));
    }
    hovered_ = hovered;
    last_tick_ = now;
    if (entering && slot_ && keep_alive_for_ != slot_->cue_id && on_keep_alive_) {
      keep_alive_for_ = slot_->cue_id;
      last_keep_alive_ = now;
      keep_alive = keep_alive_for_;
    }
  }
  // Called without the lock, so the callback may call back into the controller without
  // deadlocking.
  if (!keep_alive.empty()) on_keep_alive_(keep_alive);
}

bool Controller::NeedsFastTick() {
  base::MutexLock l(mu_);
  if (closed_) return false;
  if (slot_) return prev_recv_.has_value() && morph_t_ < 1;
  return receive_ && receive_->Phase == ReceivePhaseActive;
}

bool Controller::advanceMorph(TimePoint now) {
  if (!prev_recv_ || morph_start_ == TimePoint{}) return false;
  const double t = std::chrono::duration<double>(now - morph_start_).count() /
                   std::chrono::duration<double>(kMorphLength).count();
  // The morph is over: dropping prev_recv_ also ends the need for fast ticks.
  if (t >= 1) {
    morph_t_ = 1;
    prev_recv_.reset();
    morph_start_ = TimePoint{};
    return true;
  }
  const float next = static_cast<float>(std::max(t, 0.0));
  const bool changed = next != morph_t_;
  morph_t_ = next;
  return changed;
}

// How long the outcome has been visible, counted from the frame that first drew it. If no frame
// has, it counts from phase entry less kOutcomeDrawWait, so an undrawn outcome still ends in time.
Duration Controller::outcomeShown(TimePoint now) const {
  if (outcome_drawn_ != TimePoint{}) return now - outcome_drawn_;
  return std::max(Duration::zero(), now - phase_entered_ - kOutcomeDrawWait);
}

Controller::Advanced Controller::advanceReceive(TimePoint now) {
  if (!receive_) return {true, false};
  const Duration in_phase = outcomeShown(now);
  switch (receive_->Phase) {
    case ReceivePhaseActive:
      last_tick_ = now;
      return {false, true};
    case ReceivePhaseDone:
      if (pending_slot_ && in_phase >= kMorphDelay) {
        api::CueSlot s = std::move(*pending_slot_);
        pending_slot_.reset();
        // startMorph resets receive_, which this switch reads, so the function returns right after
        // it.
        if (s.expires_at_ms > runtime::ToUnixMs(now)) {
          startMorph(std::move(s), now);
          return {false, true};
        }
        // Expired while it waited: dropped, the outcome stays on its own.
      }
      if (in_phase < kDoneLinger) {
        last_tick_ = now;
        return {false, false};
      }
      receive_.reset();
      return {true, true};
    case ReceivePhaseFailed:
      if (in_phase < kFailedLinger) {
        last_tick_ = now;
        return {false, false};
      }
      receive_.reset();
      return {true, true};
    default:
      return {true, false};
  }
}

Controller::Advanced Controller::advance(TimePoint now) {
  std::string keep_alive;
  Advanced out;
  {
    base::MutexLock l(mu_);
    if (closed_) return {true, false};
    now = resolve(now);
    if (anim_origin_ == TimePoint{}) anim_origin_ = now;
    anim_time_ = std::chrono::duration<double>(now - anim_origin_).count();
    if (!slot_) return advanceReceive(now);
    // The hard cap holds whether or not the pointer is over the pill.
    if (deadline_ != TimePoint{} && now >= deadline_) return {true, false};
    const bool morph_changed = advanceMorph(now);
    const Duration before = remaining_;
    if (!hovered_) {
      if (last_tick_ != TimePoint{} && now > last_tick_) {
        remaining_ = std::max(Duration::zero(), remaining_ - (now - last_tick_));
      }
    } else if (on_keep_alive_) {
      // While hovered the countdown stands still and keep-alives repeat every half of total_, but
      // no more often than kMinKeepAliveEvery: with a total of 8 s, every 4 s unless that minimum
      // is longer.
      const Duration every = std::max<Duration>(total_ / 2, kMinKeepAliveEvery);
      if (last_keep_alive_ == TimePoint{} || now - last_keep_alive_ >= every) {
        keep_alive_for_ = slot_->cue_id;
        last_keep_alive_ = now;
        keep_alive = keep_alive_for_;
      }
    }
    // last_tick_ must not move back. After a tick at 10 s, a late call with 9 s would otherwise
    // make the next one at 11 s charge 2 s instead of 1 s.
    if (now > last_tick_) last_tick_ = now;
    out = {remaining_ <= Duration::zero(), morph_changed || remaining_ != before};
  }
  if (!keep_alive.empty()) on_keep_alive_(keep_alive);
  return out;
}

PillState Controller::Snapshot() {
  base::MutexLock l(mu_);
  return snapshot();
}

PillState Controller::Frame(TimePoint now) {
  base::MutexLock l(mu_);
  // The first frame that draws an outcome starts its clock, so a slow first draw does not eat into
  // the time it is visible.
  if (!closed_ && !slot_ && receive_ && receive_->Phase != ReceivePhaseActive && outcome_drawn_ == TimePoint{}) {
    outcome_drawn_ = resolve(now);
  }
  if (!closed_ && !slot_ && receive_ && receive_->Phase == ReceivePhaseActive && anim_origin_ != TimePoint{}) {
    // Lets the animation move between ticks; the maximum keeps a frame with an older time from
    // stepping it backwards.
    anim_time_ = std::max(anim_time_, std::chrono::duration<double>(resolve(now) - anim_origin_).count());
  }
  return snapshot();
}

PillState Controller::snapshot() {
  PillState s;
  s.Language = language_;
  s.Shortcut = shortcut_;
  if (closed_) return s;
  s.Slot = slot_;
  s.Receive = receive_;
  s.PrevRecv = prev_recv_;
  s.MorphT = morph_t_;
  s.AnimTime = anim_time_;
  // Progress is the share of time left: 3 s of 8 s gives 0.375. With nothing left it keeps the
  // default from PillState.
  if (total_ > Duration::zero() && remaining_ > Duration::zero()) {
    s.Progress = static_cast<float>(std::min(1.0, std::chrono::duration<double>(remaining_).count() /
                                                      std::chrono::duration<double>(total_).count()));
  }
  return s;
}

void Controller::ShowActionFailure(TimePoint now) {
  base::MutexLock l(mu_);
  if (closed_) return;
  now = resolve(now);
  if (anim_origin_ == TimePoint{}) anim_origin_ = now;
  slot_.reset();
  pending_slot_.reset();
  prev_recv_.reset();
  morph_start_ = TimePoint{};
  morph_t_ = 1;
  hovered_ = false;
  // Shown as a failed transfer with a content kind of its own, so advanceReceive retires it after
  // kFailedLinger like other failures.
  receive_ = ReceiveSnapshot{.Phase = ReceivePhaseFailed, .ContentKind = std::string(kActionFailureKind)};
  phase_entered_ = now;
  outcome_drawn_ = TimePoint{};
  last_tick_ = now;
  deadline_ = TimePoint{};
}

void Controller::Close() {
  base::MutexLock l(mu_);
  // Nothing here sets this back to false; from now on advance reports the pill as finished.
  closed_ = true;
  slot_.reset();
  pending_slot_.reset();
  receive_.reset();
  prev_recv_.reset();
}

}  // namespace kivo::cue
