/*
 * Closes, starts and restarts the helper's view processes. A launch records the new process's exit
 * signal in a map shared under `mu_`, and that signal's firing posts the wake the supervision loop
 * sleeps on. The loop then takes the ended processes out of the map and launches the crashed ones
 * again, which puts them back under watch. Closing views works apart from this state, through
 * calls to the roles alone.
 */
#include "app/desktop/cmd/kivo-desktop/helper_views.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "app/desktop/internal/desktopprocess/ipc.h"

namespace kivo::desktop {

namespace dp = desktopprocess;
using namespace std::chrono_literals;
using runtime::Context;

// Two passes: every role is asked before the first wait, so they shut down side by side. A role
// that doesn't answer counts as closed.
Status CloseViews(const Context& ctx, const std::string& profile, const std::vector<std::string>& roles) {
  for (const std::string& role : roles) {
    auto st = dp::Call(ctx, profile, role, "quit", std::nullopt);
    if (st || st.error().Is(dp::kErrUnavailable)) continue;
    if (!st.error().Is(dp::kErrPreviousBuild)) return st;
    if (auto r = dp::RetireStale(ctx, profile, role); !r) return Fail(r.error());
  }
  for (const std::string& role : roles) {
    for (;;) {
      auto p = dp::Probe(ctx, profile, role);
      if (!p && p.error().Is(dp::kErrUnavailable)) break;
      if (!p && p.error().Is(dp::kErrPreviousBuild)) {
        if (auto r = dp::RetireStale(ctx, profile, role); !r) return Fail(r.error());
        continue;
      }
      if (!p) return Fail(p.error());
      // True means the context ended during the pause, so its error is returned.
      if (ctx.WaitFor(50ms)) return Fail(*ctx.Err());
    }
  }
  return Ok();
}

ViewSupervisor::ViewSupervisor(std::string profile, std::string socket, std::shared_ptr<dp::RoleDirectory> directory)
    : profile_(std::move(profile)), socket_(std::move(socket)), directory_(std::move(directory)) {}

Status ViewSupervisor::Launch(const Context& c, const std::string& role, const std::vector<std::string>& extra_env,
                              std::shared_ptr<dp::ExitSignal>* exited) {
  auto env = dp::CurrentEnvironment();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("KIVO_DESKTOP_STARTUP_TOKEN="); });
  // Appended after the erase, so a start-up token the caller passes in `extra_env` survives.
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  auto l = dp::LaunchEnvWithExit(c, profile_, socket_, role, env, {});
  if (!l && l.error().Is(dp::kErrPreviousBuild)) {
    // A window of the build an update replaced: retire it and start ours.
    auto retired = dp::RetireStale(c, profile_, role);
    if (!retired) return Fail(retired.error());
    l = dp::LaunchEnvWithExit(c, profile_, socket_, role, env, {});
  }
  if (!l) return Fail(l.error());
  if (l->exited) {
    // Watched before the wake is armed: an exit right away must find the
    // view in the map when its wake is taken.
    {
      base::MutexLock lock(mu_);
      views_[role] = l->exited;
    }
    // The callbacks hold the directory and the wake, not `this`, so they may fire after the
    // supervisor is gone.
    l->exited->OnFire([directory = directory_, role, pid = l->info.pid] { directory->Forget(role, pid); });
    l->exited->OnFire(Poker("exited"));
  }
  if (exited != nullptr) *exited = l->exited;
  return Ok();
}

std::vector<std::string> ViewSupervisor::TakeCrashed() {
  base::MutexLock l(mu_);
  std::vector<std::string> crashed;
  for (auto it = views_.begin(); it != views_.end();) {
    if (!it->second->Fired()) {
      ++it;
      continue;
    }
    // A raw wait status: exit code 1 counts as a crash, exit code 0 only leaves the map.
    int st = it->second->Status();
    if (WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) != 0)) crashed.push_back(it->first);
    it = views_.erase(it);
  }
  return crashed;
}

void ViewSupervisor::Run(const Context& ctx, TrayRuntime& rt, const ConfigTick& config) {
  std::map<std::string, int> restarts;
  while (!ctx.WaitFor(2s)) {
    if (!config.unwatched() && !rt.NeedsTicks() &&
        wake_->Wait(ctx, runtime::SystemClock(), std::nullopt).by == runtime::Wake::Ended::kDone) {
      return;
    }
    (void)wake_->Take();  // this tick looks at whatever it was
    if (config.unwatched()) config.reread();
    rt.Supervise();
    for (const std::string& role : TakeCrashed()) {
      // Counted for the whole run and not reset: crashes 1 to 5 restart the role, the sixth gives
      // 6 > 5 and is only logged.
      if (++restarts[role] > kMaxCrashRestarts) {
        std::fprintf(stderr, "helper: %s role keeps crashing; not started again\n", role.c_str());
        continue;
      }
      base::MutexLock l(rt.opening);
      if (rt.IsRetiring()) break;
      auto [lctx, lcancel] = Context::WithTimeout(ctx, 45s);
      // A failed start isn't retried by later ticks, as the role has already left the map.
      if (auto s = Launch(lctx, role); !s) {
        std::fprintf(stderr, "helper: restart %s role: %s\n", role.c_str(), s.error().Text().c_str());
      }
      lcancel();
    }
  }
}

}  // namespace kivo::desktop
