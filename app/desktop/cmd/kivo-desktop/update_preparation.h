// The helper's side of a self-update: before the update role lets its
// updater replace the program's files, the helper lets go of everything it
// runs (global shortcuts, the Quick Panel and main window roles, the
// clipboard adapter and the service it owns) and exits. A failure on the
// way, or a reply that never reached the update role, brings the runtime
// back. Also the helper's opening of the update role ("check-updates").
//
// Thread-safety: Prepare, Recover and Restore hold the helper's opening
// lock throughout (taken before any other runtime lock); the hooks are
// called with it held and must not take it.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/context.h"

namespace kivo::desktop {

class TrayRuntime;

inline constexpr ErrorKind kUnsupportedOperation{"unsupported operation"};

struct UpdatePreparationHooks {
  // The helper is retiring or its context has ended.
  std::function<bool()> is_retiring;
  // Sets the pause (forgetting a background start); whether it was set.
  std::function<bool()> pause_admission;
  std::function<void()> resume_admission;
  std::function<void(bool)> set_retiring;
  // Re-applies the global shortcuts for the current pause state (none
  // while paused) and keeps their status; unset when the helper has none.
  std::function<void()> shortcuts;
  // "quit" to the Quick Panel and main window roles, waiting until gone.
  std::function<Status(const runtime::Context&)> close_views;
  // Ends the clipboard adapter and stops the owned service.
  std::function<Status()> stop_runtime;
  // Starts the runtime again (setup check, service, clipboard, owner
  // probe, Quick Panel pre-start).
  std::function<Status(const runtime::Context&)> start_runtime;
};

class UpdatePreparation {
 public:
  // `opening` is the helper's opening lock; `helper` its own context.
  UpdatePreparation(base::Mutex& opening, runtime::Context helper, UpdatePreparationHooks hooks)
      : opening_(opening), helper_(std::move(helper)), hooks_(std::move(hooks)) {}

  // Pauses, drops the shortcuts, closes the views and stops the runtime;
  // on success the helper is retiring. A failure after the pause restores
  // the runtime.
  Status Prepare(const runtime::Context& ctx);
  // The reply to a successful Prepare was not delivered: the helper stays.
  void Recover();

 private:
  void RestoreLocked() REQUIRES(opening_);

  base::Mutex& opening_;
  runtime::Context helper_;
  UpdatePreparationHooks hooks_;
};

// Starts the update role (through `launch`) and hands it "check" (through
// `call`), retrying every 50 ms while the role does not answer yet, until
// `ctx` ends. A launch error, or a role error other than "desktop role
// unavailable", is returned at once.
Status OpenDesktopUpdate(const runtime::Context& ctx, const std::function<Status(const runtime::Context&)>& launch,
                         const std::function<Status(const runtime::Context&)>& call);

// The hooks that stand on the helper's runtime (all but the shortcuts and
// the views' closing, which are the helper's own).
UpdatePreparationHooks RuntimePreparationHooks(TrayRuntime& rt);

// OpenDesktopUpdate for `profile`: the update role started (a role of a
// previous build retired first) and handed "check".
Status OpenDesktopUpdateRole(const runtime::Context& ctx, const std::string& profile, const std::string& socket);

}  // namespace kivo::desktop
