// The view roles the helper starts, and their supervision. A view that
// ended by a crash (killed by a signal, or a failure status) is started
// again, at most kMaxCrashRestarts times; one that ended normally (after
// "quit", or its window closed) is forgotten.
//
// Supervision ticks at most every 2 s, and only while something can
// change unseen (a service down or reused, a configuration file that
// cannot be watched); otherwise the loop sleeps until a view's or the
// owned service's process ends or a start leaves the runtime needing its
// ticks. A crashed view role is started again under the runtime's
// `opening`, so no quit or window opening interleaves.
//
// Thread-safety: Launch and Poke from any thread; Run on one thread of
// its own until its context ends.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/cmd/kivo-desktop/runtime.h"
#include "app/desktop/internal/desktopprocess/directory.h"
#include "app/desktop/internal/desktopprocess/launch.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/context.h"
#include "internal/runtime/wake.h"

namespace kivo::desktop {

// How often the helper starts again a view role that keeps crashing; past
// it the role stays down until it is opened again.
inline constexpr int kMaxCrashRestarts = 5;

// Asks each view role to quit, then waits until none of them answers; a
// role of a previous build is retired instead. Bounded only by `ctx`.
Status CloseViews(const runtime::Context& ctx, const std::string& profile, const std::vector<std::string>& roles);

class ViewSupervisor {
 public:
  // What a tick does beside the views: the configuration file read again
  // while it cannot be watched.
  struct ConfigTick {
    std::function<bool()> unwatched;
    std::function<void()> reread;
  };

  // A role this supervisor saw end is forgotten in `directory`.
  ViewSupervisor(std::string profile, std::string socket, std::shared_ptr<desktopprocess::RoleDirectory> directory);
  ViewSupervisor(const ViewSupervisor&) = delete;
  ViewSupervisor& operator=(const ViewSupervisor&) = delete;

  // Starts `role` (this process's environment without a start-up token,
  // plus `env`) unless it answers already; a role of the build an update
  // replaced is retired and started again. A role this call started is
  // watched; `exited`, when given, gets its exit signal (null when it was
  // running already).
  Status Launch(const runtime::Context& ctx, const std::string& role, const std::vector<std::string>& env = {},
                std::shared_ptr<desktopprocess::ExitSignal>* exited = nullptr);

  // Wakes the loop for one tick; `reason` is for the wake's record only.
  void Poke(const char* reason) { (void)wake_->Post(reason); }
  std::function<void()> Poker(const char* reason) {
    return [w = wake_, reason] { (void)w->Post(reason); };
  }

  void Run(const runtime::Context& ctx, TrayRuntime& rt, const ConfigTick& config);

 private:
  // The roles whose process crashed since the last call.
  std::vector<std::string> TakeCrashed();

  const std::string profile_, socket_;
  const std::shared_ptr<desktopprocess::RoleDirectory> directory_;
  std::shared_ptr<runtime::Wake> wake_ = std::make_shared<runtime::Wake>();
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<desktopprocess::ExitSignal>> views_ GUARDED_BY(mu_);
};

}  // namespace kivo::desktop
