#include "app/desktop/internal/desktopui/mirror/live_hooks.h"

#include <memory>
#include <optional>

#include "app/desktop/internal/desktopui/view_state.h"
#include "internal/base/mutex.h"

namespace kivo::desktopui {

namespace {

// The report of one hook call. While the call is on the stack a report is
// kept for the caller to apply; afterwards it is posted.
class hookReport {
 public:
  hookReport(std::shared_ptr<LiveCore> core, std::function<void(viewState&, const Status&)> apply)
      : core_(std::move(core)), apply_(std::move(apply)) {}

  // Runs on whichever thread the hook reports from.
  void report(Status st) {
    {
      base::MutexLock l(mu_);
      if (inCall_) {
        early_ = std::move(st);
        return;
      }
    }
    // The window's token ends the wait; the report is then dropped.
    core_->Post([apply = apply_, st = std::move(st)](viewState& v) { apply(v, st); });
  }
  // After the hook returned, on the UI thread: applies a report that came
  // during the call.
  void callReturned(viewState& v) {
    std::optional<Status> st;
    {
      base::MutexLock l(mu_);
      inCall_ = false;
      st = std::move(early_);
    }
    if (st) apply_(v, *st);
  }

 private:
  std::shared_ptr<LiveCore> core_;
  std::function<void(viewState&, const Status&)> apply_;
  base::Mutex mu_;
  bool inCall_ GUARDED_BY(mu_) = true;
  std::optional<Status> early_ GUARDED_BY(mu_);
};

void errorToast(viewState& v, std::string_view text, std::string_view id) {
  if (!v.toasts) return;
  const std::string& shown = v.tr(text);
  if (shown.empty()) return;
  revorir::ToastOptions o;
  o.ID = std::string(id);
  v.toasts->Error(shown, std::move(o));
}

}  // namespace

void viewState::requestRestart(bool full) {
  if (live == nullptr || !live->restartApp || live->restarting || !live->core) return;
  live->restarting = true;
  live->message.clear();
  if (toasts) toasts->Dismiss(kRestartErrorToast);
  auto r = std::make_shared<hookReport>(live->core, [](viewState& v, const Status& st) {
    v.live->restarting = false;
    if (st) return;
    v.live->message = std::string(kRestartFailed);
    errorToast(v, kRestartFailed, kRestartErrorToast);
  });
  live->restartApp(full, [r](Status st) { r->report(std::move(st)); });
  r->callReturned(*this);
}

void viewState::requestStopServiceAndQuit() {
  if (live == nullptr || !live->stopServiceAndQuit || live->stoppingService || !live->core) return;
  live->stoppingService = true;
  auto r = std::make_shared<hookReport>(live->core, [](viewState& v, const Status& st) {
    v.live->stoppingService = false;
    if (!st) errorToast(v, kStopServiceFailed, "");
  });
  live->stopServiceAndQuit([r](Status st) { r->report(std::move(st)); });
  r->callReturned(*this);
}

}  // namespace kivo::desktopui
