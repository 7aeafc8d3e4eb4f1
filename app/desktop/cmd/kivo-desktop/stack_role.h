// The stack role and its launcher entry. The Floating Stack's session lives
// in the helper; the stack role ("--role stack") only mirrors it in its
// overlay window while the session runs. "--stack" toggles the session
// through the helper (starting the helper when none runs), whose overlay
// synchroniser then shows or closes the stack role.
//
// The role serves "sync", "close" and "quit" (a snapshot each), hands them
// to the window through its signal queue without waiting, sends the
// window's buttons to the helper as "stack-prev", "stack-next",
// "stack-paste", "stack-skip" and "stack-exit", and asks the helper every
// second whether the session still runs: a session that ended, or a
// helper that is gone, closes the overlay.
//
// Thread-safety: the role's main owns the UI thread; the command handler,
// the watcher and the action tasks run on threads of their own and reach
// the window only through the signal queue.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/desktop/cmd/kivo-desktop/roles.h"
#include "app/desktop/internal/stackhelper/coordinator.h"
#include "app/desktop/internal/stackui/window.h"
#include "app/desktop/internal/uigtk/global_keys.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/localconfig/config.h"
#include "internal/runtime/context.h"

namespace kivo::desktop {

Status RunStackEntry();
Status RunStackRole(const RoleContext& rc, int* argc, char*** argv);

// The role's command handler over its signal queue.
Result<nlohmann::ordered_json> HandleStackCommand(const std::string& command, const nlohmann::json& payload,
                                                  stackui::SignalQueue& signals);

// Every `period`, asks the helper for its session; a session that is not
// active or a helper that does not answer puts a closing signal on the
// queue and ends the role (`end`). Returns then, or when `ctx` ends.
void WatchStackHelper(const runtime::Context& ctx, const std::function<void()>& end, const std::string& profile,
                      stackui::SignalQueue& signals, runtime::Duration period = std::chrono::seconds(1));

// In the helper: brings the stack role in line with `snap` (launching it for
// an active session, closing it for an ended one).
// True when the stack role took the snapshot (the overlay shows it).
bool SyncStackOverlay(const runtime::Context& ctx, const std::string& profile, const std::string& socket,
                      const stackhelper::Snapshot& snap);

// The session shortcuts' overrides of `desktop.shortcuts` (action id to
// chords) as the stack coordinator reads them.
std::map<std::string, std::vector<std::string>> StackShortcutOverrides(const localconfig::Desktop& desktop);

// The global-key chord ("shift+arrowleft", "ctrl+alt+shift+v") of a
// toolkit accelerator ("shift+left"); empty when it names no key.
std::string ChordOfAccelerator(const std::string& accelerator);

// The session shortcuts of the stack as chords on the helper's own key
// grabber, beside its other chords (UI thread only). `grab` holds one chord
// or says why it cannot ("global shortcuts unavailable" without global
// keys, another program's grab); `release` lets one go.
class StackShortcutRegistrar final : public stackhelper::ShortcutRegistrar {
 public:
  using Grab = std::function<Status(const std::string& chord, std::function<void()> press)>;
  using Release = std::function<void(const std::string& chord)>;
  StackShortcutRegistrar(Grab grab, Release release) : grab_(std::move(grab)), release_(std::move(release)) {}
  Status Register(const std::string& accelerator, std::function<void()> fn) override;
  void Unregister(const std::string& accelerator) override;

 private:
  Grab grab_;
  Release release_;
  std::set<std::string> held_;
};

// The helper's queue of snapshots for the synchroniser: 8 at most, the
// newest wins (a full queue drops its oldest).
class StackSnapshotQueue {
 public:
  void Put(stackhelper::Snapshot s);
  // The next snapshot, or none once `ctx` ends.
  std::optional<stackhelper::Snapshot> Take(const runtime::Context& ctx);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<stackhelper::Snapshot> q_ GUARDED_BY(mu_);
};

}  // namespace kivo::desktop
