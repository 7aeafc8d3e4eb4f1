// The helper's in-app update duty: who updates this installation (probed
// once at start, resolved again on request), the preferences the service's
// update broker keeps, the update role it opens ("check-updates"), and
// letting go of everything before the update role replaces the program's
// files ("prepare-update"), after which the helper exits.
//
// Owned by the helper; the client, the runtime and the helper's context
// outlive it.
//
// Thread-safety: every method from any thread after Start.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/desktop/cmd/kivo-desktop/update_preparation.h"
#include "app/desktop/internal/appupdates/appupdates.h"
#include "app/desktop/internal/appupdates/owner_probe.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "internal/base/error.h"
#include "internal/localapi/client.h"
#include "internal/runtime/context.h"

namespace kivo::desktop {

class TrayRuntime;

class HelperUpdates {
 public:
  struct Hooks {
    // What the main window shows of the helper's status may have changed.
    std::function<void()> status_changed;
    // The owner probe found in-app updates possible (the tray's entry).
    std::function<void()> updates_possible;
    // Re-applies the global shortcuts for the runtime's pause state.
    std::function<void()> shortcuts;
    // Ends the helper's context: the reply to "prepare-update" reached
    // the update role.
    std::function<void()> leave;
  };

  HelperUpdates(std::string profile, std::string socket, Hooks hooks);
  HelperUpdates(const HelperUpdates&) = delete;
  HelperUpdates& operator=(const HelperUpdates&) = delete;

  // Starts the owner probe and sets the preparation up over `rt`; the
  // service is asked through `client`.
  void Start(const runtime::Context& helper, TrayRuntime& rt, api::Client* client);

  appupdates::UpdateStatus Current() const { return probe_->Current(); }
  // The status "status" reports: while the service answers
  // (`service_running`), the preferences as the service keeps them
  // (another window may have changed them).
  appupdates::UpdateStatus Refreshed(const runtime::Context& ctx, bool service_running);
  // Whether the helper is leaving for an update (the update role waits for
  // its exit).
  bool LeavingForUpdate() const { return leaving_.load(); }

  // "resolve-update-owner" and "check-updates", "set-update-prefs" and
  // "prepare-update".
  Result<desktopprocess::HandlerReply> Resolve(const runtime::Context& ctx, const std::string& command);
  Result<desktopprocess::HandlerReply> SetPrefs(const runtime::Context& ctx, const nlohmann::json& payload);
  Result<desktopprocess::HandlerReply> Prepare(const runtime::Context& ctx);

 private:
  const std::string profile_, socket_;
  api::Client* client_ = nullptr;
  const Hooks hooks_;
  std::unique_ptr<appupdates::OwnerProbe> probe_;
  std::unique_ptr<UpdatePreparation> preparation_;
  std::atomic<bool> leaving_{false};
};

}  // namespace kivo::desktop
