#include "internal/luavm/budget.h"

#include <algorithm>

namespace kivo::luavm {

bool Budget::StepSlow() {
  Sync();
  if (err_) return false;
  if (--steps < 0) {
    err_ = Error::Of(ErrInstructionBudget);
    return false;
  }
  if ((++tick_ & 1023) == 0 && Poll()) return false;
  // Grant the steps up to (not including) the next poll, within the budget.
  granted_ = fast_ = std::max<int64_t>(0, std::min<int64_t>(steps, 1023 - (tick_ & 1023)));
  return true;
}

const std::optional<Error>& Budget::ChargeNative(int64_t n) {
  Sync();
  if (err_) return err_;
  native -= n;
  if (native < 0) {
    err_ = Error::Of(ErrNativeBudget);
    return err_;
  }
  if ((++tick_ & 1023) == 0 && Poll()) return err_;
  // Grant single-unit charges up to (not including) the next poll.
  ngranted_ = nfast_ = std::max<int64_t>(0, std::min<int64_t>(native, 1023 - (tick_ & 1023)));
  return err_;
}

const std::optional<Error>& Budget::ChargeBytes(int64_t n) {
  Sync();
  if (err_) return err_;
  bytes -= n;
  if (bytes < 0) {
    err_ = Error::Of(ErrScanBudget);
    return err_;
  }
  Poll();
  return err_;
}

bool Budget::Poll() {
  if (err_) return true;
  if (deadline && clock->Now() > *deadline) {
    err_ = Error::Of(ErrDeadline);
    return true;
  }
  if (ctx) {
    if (auto e = ctx()) {
      err_ = *e;
      return true;
    }
  }
  return false;
}

Error BudgetError(const Error& cause) {
  // The wrapper keeps the cause's text, and Is() reaches the cause.
  return Error::New(cause.Text()).WithCause(cause);
}

bool IsBudgetError(const Error& e) {
  const Error* c = e.Cause();
  return c != nullptr && e.message() == c->Text() &&
         (c->Is(ErrInstructionBudget) || c->Is(ErrNativeBudget) || c->Is(ErrScanBudget) ||
          c->Is(ErrAllocBudget) || c->Is(ErrDeadline) || c->kind() != nullptr);
}

}  // namespace kivo::luavm
