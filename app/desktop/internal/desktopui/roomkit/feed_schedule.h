// feedSchedule: when a feed reads the service next (the window mirror's
// feeds, and the workspaces that load for themselves).
//
// A feed reads when something asks for it (an invalidation: due at once),
// when the moment its last read set comes (a revalidation: something in
// flight, a record leaving a time window), or once the wait after a failed
// read is over. The wait starts at `first` and doubles with each failure
// in a row up to `most` (first == most: a fixed wait); a success ends the
// streak. The schedule only decides; its feed reads, and the window's wake
// arms its timer for At().
//
// Thread-safety: a value; its feed's thread (the UI thread) uses it.
#pragma once

#include <algorithm>
#include <string_view>

#include "internal/runtime/clock.h"

namespace kivo::desktopui {

class feedSchedule {
 public:
  constexpr feedSchedule(runtime::Duration first, runtime::Duration most) : first_(first), most_(most) {}

  // Invalidated, or the set moment is reached.
  bool Due(runtime::TimePoint now) const { return invalid_ || (at_ != runtime::TimePoint{} && now >= at_); }
  // The moment the feed falls due on its own; zero: none.
  runtime::TimePoint At() const { return at_; }
  bool Invalidated() const { return invalid_; }
  // What asked for the read the feed owes; empty when none does.
  std::string_view Reason() const { return invalid_ ? reason_ : std::string_view{}; }
  // The feed has failed since its last success: the wait is running.
  bool Failing() const { return wait_ > runtime::Duration::zero(); }
  runtime::Duration Wait() const { return wait_; }

  // Due at once, whatever moment is set (`why`: a literal, kept for
  // whoever asks what made the feed due).
  void Invalidate(std::string_view why) {
    invalid_ = true;
    reason_ = why;
  }
  // A read starts: it answers the invalidation.
  void Started() { invalid_ = false; }
  // A read succeeded: the streak ends; the next revalidation is at `next`
  // (zero: none).
  void Succeeded(runtime::TimePoint next) {
    wait_ = {};
    at_ = next;
  }
  // A read failed at `now`: the wait grows and the feed is due when it
  // ends.
  void Failed(runtime::TimePoint now) {
    wait_ = wait_ <= runtime::Duration::zero() ? first_ : std::min(wait_ * 2, most_);
    at_ = now + wait_;
  }
  // Due no later than `by`: keeps an earlier moment.
  void DueBy(runtime::TimePoint by) {
    if (at_ == runtime::TimePoint{} || at_ > by) at_ = by;
  }
  // Forgets the streak and the moment (a new request for what the feed
  // reads); an invalidation stays.
  void Reset() {
    wait_ = {};
    at_ = {};
  }

 private:
  runtime::Duration first_, most_;
  runtime::Duration wait_{};  // the last failure's wait; zero after a success
  runtime::TimePoint at_{};
  bool invalid_ = false;
  std::string_view reason_;
};

}  // namespace kivo::desktopui
