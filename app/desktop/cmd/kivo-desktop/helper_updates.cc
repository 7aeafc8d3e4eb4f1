#include "app/desktop/cmd/kivo-desktop/helper_updates.h"

#include <chrono>
#include <utility>
#include <nlohmann/json.hpp>

#include "app/desktop/cmd/kivo-desktop/helper_views.h"
#include "app/desktop/cmd/kivo-desktop/runtime.h"
#include "app/desktop/internal/appupdates/registration.h"
#include "app/desktop/internal/desktopprocess/executable.h"

namespace kivo::desktop {

namespace dp = desktopprocess;
using namespace std::chrono_literals;
using runtime::Context;

HelperUpdates::HelperUpdates(std::string profile, std::string socket, Hooks hooks)
    : profile_(std::move(profile)), socket_(std::move(socket)), hooks_(std::move(hooks)) {}

void HelperUpdates::Start(const Context& helper, TrayRuntime& rt, api::Client* client) {
  client_ = client;
  probe_ = std::make_unique<appupdates::OwnerProbe>(
      [] {
        auto self = dp::SelfExecutableLink();
        if (!self) return appupdates::OwnerProbe::Found{};
        std::string owner = appupdates::Owner(*self);
        bool supported = appupdates::DesktopUpdateIdentity(owner, appupdates::BuildVersion(),
                                                           appupdates::BuildPublicKey())
                             .has_value();
        return appupdates::OwnerProbe::Found{owner, supported};
      },
      [this] {
        hooks_.status_changed();
        hooks_.updates_possible();
      });
  probe_->StartBackground();
  UpdatePreparationHooks h = RuntimePreparationHooks(rt);
  // Pausing for an update lets every chord go; its recovery takes them
  // back. The shortcut step reads the pause itself.
  h.shortcuts = hooks_.shortcuts;
  h.close_views = [profile = profile_](const Context& c) {
    return CloseViews(c, profile, {dp::kRoleQuickPanel, dp::kRoleGui});
  };
  preparation_ = std::make_unique<UpdatePreparation>(rt.opening, helper, std::move(h));
}

appupdates::UpdateStatus HelperUpdates::Refreshed(const Context& c, bool service_running) {
  appupdates::UpdateStatus updates = probe_->Current();
  if (updates.supported && service_running) {
    auto [sctx, scancel] = Context::WithTimeout(c, 1s);
    updates = appupdates::DesktopUpdateStatusOf(sctx, *client_, updates);
    scancel();
    probe_->Store(updates);
    hooks_.status_changed();
  }
  return updates;
}

// "resolve-update-owner" answers the status once the owner is known;
// "check-updates" then opens the update role where in-app updates are
// possible and hands it "check".
Result<dp::HandlerReply> HelperUpdates::Resolve(const Context& c, const std::string& command) {
  auto [rctx, cancel] = Context::WithTimeout(c, 30s);
  auto st = probe_->Resolve(rctx);
  cancel();
  hooks_.status_changed();
  if (!st) return Fail(st.error());
  // A direct installation registers again with each resolve.
  if (auto id = appupdates::DesktopUpdateIdentity(st->owner, appupdates::BuildVersion(),
                                                  appupdates::BuildPublicKey())) {
    appupdates::RegisterDesktopUpdate(c, *client_, *id);
  }
  if (command == "check-updates" && st->supported) {
    Status opened = OpenDesktopUpdateRole(c, profile_, socket_);
    if (!opened) return Fail(opened.error());
  }
  return dp::HandlerReply{appupdates::UpdateStatusJson(*st), nullptr};
}

// The About page's switches, kept by the service's update broker where
// this installation updates itself. The reply is the status the page
// shows; it is kept as the helper's own only while the owner it speaks of
// is still the one known.
Result<dp::HandlerReply> HelperUpdates::SetPrefs(const Context& c, const nlohmann::json& payload) {
  auto req = appupdates::DecodeUpdatePrefsRequest(payload);
  if (!req) return Fail(req.error());
  appupdates::UpdateStatus got = appupdates::SetDesktopUpdatePrefs(c, *client_, probe_->Current(), *req);
  probe_->Store(got);
  hooks_.status_changed();
  return dp::HandlerReply{appupdates::UpdateStatusJson(got), nullptr};
}

// The helper lets go of everything and exits once the reply reached the
// update role; an undelivered reply brings the runtime back.
Result<dp::HandlerReply> HelperUpdates::Prepare(const Context& c) {
  if (!probe_->Current().supported) return Fail(kUnsupportedOperation);
  auto [pctx, pcancel] = Context::WithTimeout(c, 8s);
  Status st = preparation_->Prepare(pctx);
  pcancel();
  if (!st) return Fail(st.error());
  return dp::ReplyWithCompletion(std::nullopt, [this](bool delivered) {
    if (delivered) {
      leaving_.store(true);
      hooks_.leave();
    } else {
      preparation_->Recover();
    }
  });
}

}  // namespace kivo::desktop
