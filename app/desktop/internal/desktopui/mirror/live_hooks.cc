#include "app/desktop/internal/desktopui/mirror/live_hooks.h"

#include <memory>
#include <optional>

#include "app/desktop/internal/desktopui/mirror/live.h"
#include "internal/base/mutex.h"

namespace kivo::desktopui {

namespace {

// How a report is shown: with the window's context of that moment.
using reportApply = std::function<void(const frameContext&, const Status&)>;
using frameSource = std::function<frameContext()>;

// The report of one hook call. While the call is on the stack a report is
// kept for the caller to apply; afterwards it is posted.
class hookReport {
 public:
  hookReport(std::shared_ptr<LiveCore> core, frameSource frame, reportApply apply)
      : core_(std::move(core)), frame_(std::move(frame)), apply_(std::move(apply)) {}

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
    core_->Post([apply = apply_, frame = frame_, st = std::move(st)] { apply(frame(), st); });
  }
  // After the hook returned, on the UI thread: applies a report that came
  // during the call.
  void callReturned() {
    std::optional<Status> st;
    {
      base::MutexLock l(mu_);
      inCall_ = false;
      st = std::move(early_);
    }
    if (st) apply_(frame_(), *st);
  }

 private:
  std::shared_ptr<LiveCore> core_;
  const frameSource frame_;
  reportApply apply_;
  base::Mutex mu_;
  bool inCall_ GUARDED_BY(mu_) = true;
  std::optional<Status> early_ GUARDED_BY(mu_);
};

void errorToast(const frameContext& frame, std::string_view text, std::string_view id) {
  if (!frame.toasts) return;
  const std::string& shown = frame.tr(text);
  if (shown.empty()) return;
  revorir::ToastOptions o;
  o.ID = std::string(id);
  frame.toasts->Error(shown, std::move(o));
}

}  // namespace

// A report reaches the UI thread only while the mirror stands (its poll
// runs the posted one; the early one is applied within the request), so
// the reports hold the mirror by pointer.
void requestRestart(liveState& live, const std::function<frameContext()>& frame, bool full) {
  if (!live.restartApp || live.restarting || !live.core) return;
  live.restarting = true;
  live.message.clear();
  if (revorir::ToastStore* toasts = frame().toasts) toasts->Dismiss(kRestartErrorToast);
  liveState* s = &live;
  auto r = std::make_shared<hookReport>(live.core, frame, [s](const frameContext& f, const Status& st) {
    s->restarting = false;
    if (st) return;
    s->message = std::string(kRestartFailed);
    errorToast(f, kRestartFailed, kRestartErrorToast);
  });
  live.restartApp(full, [r](Status st) { r->report(std::move(st)); });
  r->callReturned();
}

void requestStopServiceAndQuit(liveState& live, const std::function<frameContext()>& frame) {
  if (!live.stopServiceAndQuit || live.stoppingService || !live.core) return;
  live.stoppingService = true;
  liveState* s = &live;
  auto r = std::make_shared<hookReport>(live.core, frame, [s](const frameContext& f, const Status& st) {
    s->stoppingService = false;
    if (!st) errorToast(f, kStopServiceFailed, "");
  });
  live.stopServiceAndQuit([r](Status st) { r->report(std::move(st)); });
  r->callReturned();
}

}  // namespace kivo::desktopui
