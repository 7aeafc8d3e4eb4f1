// Starting role processes on demand: a role is started as a new process of
// this executable only when nobody answers for it yet, and the launch waits
// (at most 30 s) until the started process answers a probe. The helper's
// launch is kept apart from an update installation by "install.lock".
//
// Thread-safety: every function may be called from any thread; launches of
// one role by several processes race through the role lock, and each
// launcher returns the winner's identity.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopprocess/ipc.h"
#include "internal/base/mutex.h"

namespace kivo::desktopprocess {

// Fires once when a launched process has ended and its status was
// collected. Shared by the launcher and the task that waits for the child.
class ExitSignal {
 public:
  ExitSignal() = default;
  ExitSignal(const ExitSignal&) = delete;
  ExitSignal& operator=(const ExitSignal&) = delete;

  bool Fired() const;
  // Blocks until fired or `timeout` passes; true when fired.
  bool WaitFor(std::chrono::nanoseconds timeout);
  // The wait status (as waitpid reports it); meaningful once fired.
  int Status() const;
  void Fire(int wait_status);
  // Runs `fn` once the process has exited (at once when it already has),
  // on the thread that fires; so a waiter can wait for the exit among
  // other things instead of looking now and then.
  void OnFire(std::function<void()> fn);

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool fired_ GUARDED_BY(mu_) = false;
  int status_ GUARDED_BY(mu_) = 0;
  std::vector<std::function<void()>> on_fire_ GUARDED_BY(mu_);
};

struct Launched {
  Info info;
  // Only when the launched process itself became the role's owner.
  std::shared_ptr<ExitSignal> exited;
};

// The environment a role is started with: `env` minus its KIVO_HOME and
// KIVO_SOCK entries plus the caller's profile and socket; for the helper,
// GnuTLS's set-up at load turned off; and, when `env` asks for element
// dumps (KIVO_UI_DUMP), KIVO_UI_DUMP_ROLE=<role>, so the role's windows
// write dumps of their own.
std::vector<std::string> RoleEnvironment(const std::vector<std::string>& env, const std::string& profile,
                                         const std::string& socket, const std::string& role);

// Probes the role and returns its owner when one answers; else starts
// "<own executable> --role <role> <extra...>" in a new session, stdin the
// null device, output appended to "<profile>/desktop-runtime/<role>.log",
// with the RoleEnvironment of `env`, and waits until it answers.
Result<Launched> LaunchEnvWithExit(const runtime::Context& ctx, const std::string& profile,
                                   const std::string& socket, const std::string& role,
                                   const std::vector<std::string>& env, const std::vector<std::string>& extra);
Result<Info> LaunchEnv(const runtime::Context& ctx, const std::string& profile, const std::string& socket,
                       const std::string& role, const std::vector<std::string>& env,
                       const std::vector<std::string>& extra);
// LaunchEnv with this process's environment.
Result<Info> Launch(const runtime::Context& ctx, const std::string& profile, const std::string& socket,
                    const std::string& role, const std::vector<std::string>& extra);

// Waits (polling every 50 ms) for "install.lock" and returns its release.
Result<std::function<void()>> HoldUpdateInstallation(const runtime::Context& ctx, const std::string& profile);

// Whether some other process holds the helper's "tray.lock".
Result<bool> BackgroundRoleOwnsLock(const std::string& profile);

// Retires the owner of a view role that runs a previous build (an
// executable an update replaced, or the same path with other content):
// SIGTERM, 2 s, then SIGKILL only while its executable link is unchanged.
// A foreign program is never signalled. True when an old owner was retired.
Result<bool> RetireStale(const runtime::Context& ctx, const std::string& profile, const std::string& role);

// The process's environment as a list of "NAME=value".
std::vector<std::string> CurrentEnvironment();

}  // namespace kivo::desktopprocess
