// Budget: the limits of one sandboxed call.
//
// Instruction steps, native work units, scanned/copied bytes and allocated
// bytes are counted down; the first limit reached is recorded for good (the
// sticky error) and every later charge returns it again without charging.
// The wall clock and the caller's cancellation are looked at only on polls:
// every 1024th step-or-native tick and every byte charge.
//
// Time comes from the clock seam (runtime::Clock), so tests move a call
// past its deadline with a fake clock instead of sleeping.
//
// Thread-safety: a budget belongs to the task running the call; the only
// outside inputs (clock, cancellation) are read at polls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "internal/base/error.h"
#include "internal/runtime/clock.h"

namespace kivo::luavm {

inline constexpr ErrorKind ErrInstructionBudget{"instruction budget exhausted"};
inline constexpr ErrorKind ErrNativeBudget{"native work budget exhausted"};
inline constexpr ErrorKind ErrScanBudget{"scan/copy budget exhausted"};
inline constexpr ErrorKind ErrAllocBudget{"allocation budget exhausted"};
inline constexpr ErrorKind ErrDeadline{"deadline exceeded"};

// The caller's cancellation as the budget sees it: empty while the call may
// go on, else the cancellation's own error.
using CancelCheck = std::function<std::optional<Error>()>;

class Budget {
 public:
  int64_t steps = 0;
  int64_t native = 0;
  int64_t bytes = 0;
  int64_t alloc = 0;
  // Read at polls; never null.
  const runtime::Clock* clock = &runtime::SystemClock();
  std::optional<runtime::TimePoint> deadline;
  CancelCheck ctx;

  const std::optional<Error>& Err() const { return err_; }

  // Hot path of the instruction loop: true when the step is allowed. Steps
  // that can neither exhaust the budget nor land on a poll are granted in a
  // batch and counted down in one field; the rest go through StepSlow.
  // The granted case is marked likely so that the instruction loop lays it
  // out in line in each handler, ahead of its own dispatch jump.
  bool StepFast() {
    if (fast_ > 0) [[likely]] {
      --fast_;
      return true;
    }
    return StepSlow();
  }
  // The instruction loop's copy of the fast path: it takes the granted
  // steps into a local counter (a register, where the budget's field would
  // be loaded, decremented and stored at every instruction) and hands back
  // what it has not spent before anything else may charge the budget (a
  // native or metamethod call, a nested run, leaving the loop). While the
  // loop holds them the budget's own count of them is zero.
  int64_t TakeGranted() {
    int64_t n = fast_;
    fast_ = 0;
    return n;
  }
  void ReturnGranted(int64_t n) { fast_ = n; }
  const std::optional<Error>& Step() {
    StepFast();
    return err_;
  }
  // Steps left, with those taken on the fast path applied.
  int64_t StepsLeft() {
    Sync();
    return steps;
  }
  const std::optional<Error>& ChargeNative(int64_t n);
  // One native unit, the pattern matcher's per-instruction charge; true
  // when the budget is exhausted. Granted in batches like StepFast.
  bool ChargeNativeOne() {
    if (nfast_ > 0) {
      --nfast_;
      return false;
    }
    return ChargeNative(1).has_value();
  }
  // The pattern matcher's copy of that fast path, as TakeGranted is the
  // instruction loop's: the granted single units taken into the matcher's
  // own counter and the unspent ones handed back before anything else
  // charges the budget.
  int64_t TakeNativeGranted() {
    int64_t n = nfast_;
    nfast_ = 0;
    return n;
  }
  void ReturnNativeGranted(int64_t n) { nfast_ = n; }
  const std::optional<Error>& ChargeBytes(int64_t n);
  const std::optional<Error>& ChargeAlloc(int64_t n) {
    if (!err_) {
      alloc -= n;
      if (alloc < 0) err_ = Error::Of(ErrAllocBudget);
    }
    return err_;
  }
  // Checks the deadline, then the cancellation; returns true when failed.
  bool Poll();
  // Records `kind` as the sticky error unless one is set already (limits
  // kept outside the budget, such as the sandbox's live-heap cap).
  void Fail(const ErrorKind& kind) {
    if (!err_) err_ = Error::Of(kind);
  }

 private:
  bool StepSlow();
  // Applies the steps taken on the fast path to steps and tick.
  // At most one of the two grants is outstanding at a time, so polls still
  // fall exactly on every 1024th tick.
  void Sync() {
    int64_t used = granted_ - fast_;
    steps -= used;
    tick_ += used;
    granted_ = fast_ = 0;
    int64_t nused = ngranted_ - nfast_;
    native -= nused;
    tick_ += nused;
    ngranted_ = nfast_ = 0;
  }

  int64_t tick_ = 0;
  int64_t fast_ = 0;
  int64_t granted_ = 0;
  int64_t nfast_ = 0;
  int64_t ngranted_ = 0;
  std::optional<Error> err_;
};

// The error a sandboxed call reports when its budget ran out: its text is
// the cause's text, and Is() sees the cause.
Error BudgetError(const Error& cause);
bool IsBudgetError(const Error& e);

}  // namespace kivo::luavm
