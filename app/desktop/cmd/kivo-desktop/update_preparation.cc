/*
 * Winds the helper down for an update and winds it up again when that fails, and opens the update
 * role. Prepare and Recover hold the same lock and share RestoreLocked, so a half-finished
 * shutdown and an undelivered reply are undone by the same steps. The effects go through hooks,
 * most of which RuntimePreparationHooks binds to a TrayRuntime.
 */
#include "app/desktop/cmd/kivo-desktop/update_preparation.h"

#include <chrono>
#include <cstdio>

#include "app/desktop/cmd/kivo-desktop/runtime.h"
#include "app/desktop/internal/desktopprocess/errors.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/desktopprocess/launch.h"

namespace kivo::desktop {
namespace {

using namespace std::chrono_literals;
using runtime::Context;

constexpr ErrorKind kPaused{"desktop integration is paused"};

// The runtime's restart after a failed preparation.
constexpr auto kRestoreLimit = 10s;

}  // namespace

Status UpdatePreparation::Prepare(const Context& ctx) {
  base::MutexLock l(opening_);
  if (ctx.Done()) return Fail(*ctx.Err());
  if (hooks_.is_retiring()) return Fail(Error::Of(desktopprocess::kErrUnavailable));
  // True means the pause was already set. It is not this call's to undo, so this returns without
  // RestoreLocked and the helper stays paused.
  if (hooks_.pause_admission()) return Fail(kPaused);
  // Paused now: applying the shortcuts again lets every one of them go.
  if (hooks_.shortcuts) hooks_.shortcuts();
  Status st = hooks_.close_views(ctx);
  // The views may have closed just as the request ended. Nobody awaits the result then, so the
  // runtime is not stopped and the restore below runs instead.
  if (st && ctx.Done()) st = Fail(*ctx.Err());
  if (st) st = hooks_.stop_runtime();
  if (!st) {
    RestoreLocked();
    return st;
  }
  hooks_.set_retiring(true);
  return Ok();
}

void UpdatePreparation::Recover() {
  base::MutexLock l(opening_);
  hooks_.set_retiring(false);
  RestoreLocked();
}

void UpdatePreparation::RestoreLocked() {
  hooks_.resume_admission();
  // Derived from the helper's own context, not the request's, which may be the very thing that
  // ended.
  auto [c, cancel] = Context::WithTimeout(helper_, kRestoreLimit);
  // A failed start is only logged: the shortcuts are still applied below unless the context has
  // ended or the 10 s are used up.
  if (Status st = hooks_.start_runtime(c); !st) {
    std::fprintf(stderr, "helper: runtime after an update preparation: %s\n", st.error().Text().c_str());
  }
  // Not paused any more: the shortcuts come back.
  if (hooks_.shortcuts && !c.Done()) hooks_.shortcuts();
  // Comes after the check above, because a cancelled context would report Done and the shortcuts
  // would stay off.
  cancel();
}

Status OpenDesktopUpdate(const Context& ctx, const std::function<Status(const Context&)>& launch,
                         const std::function<Status(const Context&)>& call) {
  for (;;) {
    // Launched again on each round, not just the first, so a role that went away between two calls
    // is started anew.
    if (Status st = launch(ctx); !st) return st;
    Status sent = call(ctx);
    if (sent) return Ok();
    if (!sent.error().Is(desktopprocess::kErrUnavailable)) return sent;
    if (ctx.WaitFor(50ms)) return Fail(*ctx.Err());
  }
}

// `rt` is captured by reference and must outlive the hooks. Prepare calls close_views without
// testing it, so the caller has to set it first; shortcuts may stay unset.
UpdatePreparationHooks RuntimePreparationHooks(TrayRuntime& rt) {
  UpdatePreparationHooks h;
  h.is_retiring = [&rt] { return rt.IsRetiring(); };
  h.pause_admission = [&rt] { return rt.PauseAdmission(); };
  h.resume_admission = [&rt] { rt.ResumeAdmission(); };
  h.set_retiring = [&rt](bool on) { rt.SetRetiring(on); };
  // The service this helper owns stops with the runtime.
  h.stop_runtime = [&rt] { return rt.StopRuntime(false, [](OwnedService& s) { return s.Stop(); }); };
  h.start_runtime = [&rt](const Context& c) { return rt.Start(c); };
  return h;
}

Status OpenDesktopUpdateRole(const Context& ctx, const std::string& profile, const std::string& socket) {
  namespace dp = desktopprocess;
  return OpenDesktopUpdate(
      ctx,
      [&](const Context& c) -> Status {
        auto l = dp::Launch(c, profile, socket, dp::kRoleUpdate, {});
        if (!l && l.error().Is(dp::kErrPreviousBuild)) {
          // Retiring is tried once per launch. If the second launch fails too, its error ends
          // OpenDesktopUpdate, which does not retry launch errors.
          if (auto r = dp::RetireStale(c, profile, dp::kRoleUpdate); !r) return Fail(r.error());
          l = dp::Launch(c, profile, socket, dp::kRoleUpdate, {});
        }
        if (!l) return Fail(l.error());
        return Ok();
      },
      [&](const Context& c) { return dp::Call(c, profile, dp::kRoleUpdate, "check", std::nullopt); });
}

}  // namespace kivo::desktop
