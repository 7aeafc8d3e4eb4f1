/*
 * Runs the update dialogue as a state machine on the UI thread and moves slow port calls to tasks,
 * whose results come back as posted steps. A check's task ends in Checked, which picks the stage
 * or goes straight on to Download. Download's task sits in the install port until ConfirmInstall
 * sees confirm_ fired by the "restart" action. A non-null update_done_ marks a running attempt and
 * shuts out a second check or download. Cancelling the root context ends the waits between the
 * threads.
 */
#include "app/desktop/internal/appupdates/update_window.h"

#include <chrono>
#include <utility>

#include "internal/desktopupdate/daemon_source.h"

namespace kivo::appupdates {
namespace {

using namespace std::chrono_literals;
using runtime::Context;

// Time limits of the service's and the other roles' answers.
constexpr auto kServiceLimit = 45s;
constexpr auto kHoldLimit = 25s;
// One limit for the helper's answer, the closing of views and the wait for its exit together. With
// a probe every 50 ms, at most about 580 fit in it.
constexpr auto kHelperLimit = 29s;
constexpr auto kHelperPoll = 50ms;

}  // namespace

DesktopUpdateWindow::DesktopUpdateWindow(Context ctx, runtime::CancelFunc cancel, UpdateWindowPorts ports)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)), ports_(std::move(ports)) {}

DesktopUpdateWindow::~DesktopUpdateWindow() { Close(); }

// Cancelling first ends the tasks' waits, which could otherwise block the joins forever. The list
// is swapped out so that joining needs no lock, and a second call, as from the destructor, finds
// it empty. A task must not call this: it would join itself.
void DesktopUpdateWindow::Close() {
  cancel_();
  std::vector<std::thread> tasks;
  {
    base::MutexLock l(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

void DesktopUpdateWindow::Spawn(std::function<void()> task) {
  base::MutexLock l(tasks_mu_);
  tasks_.emplace_back(std::move(task));
}

// Not for the UI thread, which would wait for a step that it alone can run. A return does not
// prove that fn ran, since the wait also ends with the root context, so what fn captures must
// outlive the caller's frame.
void DesktopUpdateWindow::OnUiAndWait(std::function<void()> fn) {
  // Shared with the posted step: a step the loop runs after this wait has
  // given up still finds its signal alive.
  auto ran = std::make_shared<runtime::Signal>();
  ports_.post([fn = std::move(fn), ran] {
    fn();
    ran->Fire();
  });
  (void)ran->Wait(ctx_);
}

WindowModel DesktopUpdateWindow::Model() const { return model_; }

bool DesktopUpdateWindow::MayClose() const { return !(update_done_ && model_.stage == kStageInstalling); }

void DesktopUpdateWindow::Check(bool user) {
  if (user) {
    user_ = true;
    ports_.show(true);
  }
  // user_ is already set here, so a user who arrives during a background check starts no second
  // task, yet Checked treats the result as the user's.
  if (checking_ || update_done_) return;
  model_.stage = kStageChecking;
  ports_.invalidate();
  checking_ = true;
  // A background offer takes only what the service already holds; a user
  // asks it to check now.
  const bool cached = !user;
  Spawn([this, cached] {
    auto [c, cancel] = Context::WithTimeout(ctx_, kServiceLimit);
    const bool auto_download = ports_.auto_download(c);
    auto found = ports_.check(c, cached);
    cancel();
    std::optional<Update> update;
    Status err = Ok();
    if (found) {
      update = *found;
    } else {
      err = Fail(found.error());
    }
    OnUiAndWait([this, update, auto_download, err] { Checked(update, auto_download, err); });
  });
}

void DesktopUpdateWindow::Checked(std::optional<Update> update, bool auto_download, const Status& err) {
  checking_ = false;
  // The service had nothing held for the offer, but a user is waiting now:
  // ask it to check afresh.
  if (user_ && !err && err.error().Is(desktopupdate::kNoPendingUpdate)) {
    Check(true);
    return;
  }
  candidate_ = update;
  if (!user_ && (!err || !update)) {
    // A background offer that failed or found nothing ends silently.
    ports_.quit();
    return;
  }
  model_ = WindowModel{};
  model_.stage = kStageUpToDate;
  model_.automatic_downloads = auto_download;
  if (!err && err.error().Is(kUpdatesNotEnabled)) {
    model_.stage = kStageUnavailable;
  } else if (!err) {
    model_.stage = kStageFailed;
  } else if (update) {
    model_.stage = kStageAvailable;
    model_.version = update->version;
    model_.notes = update->notes;
    if (!user_ && auto_download) {
      Download();
      return;
    }
    ports_.show(false);
  }
  ports_.invalidate();
}

void DesktopUpdateWindow::Download() {
  if (update_done_ || saving_pref_ || !candidate_) return;
  update_done_ = std::make_shared<runtime::Signal>();
  confirm_ = std::make_shared<runtime::Signal>();
  model_.stage = kStageDownloading;
  ports_.invalidate();
  Spawn([this, copy = candidate_, user = user_, done = update_done_] {
    restore_tray_ = false;
    std::optional<Update> update = copy;
    if (user) {
      // The user asked: the service's newest word, not a held one.
      auto [c, cancel] = Context::WithTimeout(ctx_, kServiceLimit);
      // A failed fresh check keeps the offer already shown, while a successful one that finds
      // nothing empties update, which skips the install and ends at up to date.
      if (auto fresh = ports_.check(c, false); fresh) update = *fresh;
      cancel();
    }
    Status installed = Ok();
    if (update) installed = ports_.install(ctx_, *update);
    // The installation hold ends with the attempt, whatever its result.
    if (auto release = std::exchange(release_install_, nullptr)) release();
    if (!installed && restore_tray_) ResumeTray();
    OnUiAndWait([this, installed, had = update.has_value()] {
      update_done_.reset();
      confirm_.reset();
      if (ctx_.Done()) return;
      // Reads the member, not the captured user: "restart" may have turned a background download
      // into a user's one, and then the program must relaunch, not just quit.
      if (!user_) {
        ports_.quit();
        return;
      }
      if (!installed) {
        model_.stage = kStageFailed;
      } else if (had) {
        ports_.relaunch({"--mode", ports_.mode()});
        return;
      } else {
        model_.stage = kStageUpToDate;
      }
      ports_.invalidate();
    });
    done->Fire();
  });
}

void DesktopUpdateWindow::Action(const std::string& name) {
  if (name == "skip") {
    Spawn([this, version = model_.version] {
      // Not tied to the root context, so closing the window does not cut the save short; Close
      // still waits for this task.
      auto [c, cancel] = Context::WithTimeout(Context::Background(), kServiceLimit);
      auto saved = ports_.save_preferences(c, std::nullopt, version);
      cancel();
      if (saved) ports_.post([this] { ports_.quit(); });
    });
  } else if (name == "close" || name == "later") {
    cancel_();
    ports_.quit();
  } else if (name == "retry") {
    Check(true);
  } else if (name == "restart") {
    if (model_.stage != kStageReadyToRestart || ctx_.Done()) return;
    user_ = true;
    // Set before the signal fires, so that MayClose already refuses when the install goes on.
    model_.stage = kStageInstalling;
    ports_.invalidate();
    if (confirm_) confirm_->Fire();
  } else if (name == "download") {
    user_ = true;
    Download();
  } else if (name == "automatic-downloads") {
    if (saving_pref_) return;
    saving_pref_ = true;
    const bool old = model_.automatic_downloads;
    model_.automatic_downloads = !old;
    ports_.invalidate();
    Spawn([this, old] {
      auto [c, cancel] = Context::WithTimeout(Context::Background(), kServiceLimit);
      auto saved = ports_.save_preferences(c, !old, "");
      cancel();
      // A failed save puts the box back: off before the click, shown on while saving, then off
      // again.
      const bool now = saved ? *saved : old;
      ports_.post([this, now] {
        saving_pref_ = false;
        model_.automatic_downloads = now;
        ports_.invalidate();
      });
    });
  }
}

Status DesktopUpdateWindow::ConfirmInstall(const Context& ctx) {
  // The posted step may run after this function has returned, so its result lives in shared
  // storage and not on the stack.
  auto confirm = std::make_shared<std::shared_ptr<runtime::Signal>>();
  OnUiAndWait([this, confirm, ctx] {
    *confirm = confirm_;
    if (ctx.Done()) return;
    model_.stage = kStageReadyToRestart;
    ports_.show(user_);
    ports_.invalidate();
  });
  if (ctx.Done()) return Fail(*ctx.Err());
  if (!*confirm) return Fail(Error::New("update: no install is waiting for confirmation"));
  if (Status st = (*confirm)->Wait(ctx); !st) return st;
  return PrepareInstall(ctx);
}

Status DesktopUpdateWindow::PrepareInstall(const Context& ctx) {
  if (release_install_) return Fail(kAlreadyPrepared);
  {
    auto [c, cancel] = Context::WithTimeout(ctx, kHoldLimit);
    auto release = ports_.hold_installation(c);
    cancel();
    if (!release) return Fail(release.error());
    // Kept even when a later step fails: Download's task releases the hold and empties the member,
    // so the next attempt is not refused as already prepared.
    release_install_ = std::move(*release);
  }
  auto [c, cancel] = Context::WithTimeout(ctx, kHelperLimit);
  auto prepared = ports_.prepare_helper(c);
  if (!prepared) {
    cancel();
    return Fail(prepared.error());
  }
  if (!*prepared) {
    // No helper runs: the views it would have closed are asked directly.
    Status st = ports_.close_views(c);
    cancel();
    return st;
  }
  // Set only once the helper has agreed to stop. From here a failure, the time limit included,
  // makes Download's task call ResumeTray; a refusal above leaves it false.
  restore_tray_ = true;
  for (;;) {
    auto gone = ports_.helper_gone(c);
    if (!gone) {
      cancel();
      return Fail(gone.error());
    }
    if (*gone) break;
    if (c.WaitFor(kHelperPoll)) {
      Status st = Fail(*c.Err());
      cancel();
      return st;
    }
  }
  cancel();
  return Ok();
}

void DesktopUpdateWindow::ResumeTray() {
  // Not bounded by the root context: a window closed while the install ran
  // must not leave the user without the helper this process stopped.
  auto [c, cancel] = Context::WithTimeout(Context::Background(), kHoldLimit);
  ports_.resume_helper(c);
  cancel();
}

}  // namespace kivo::appupdates
