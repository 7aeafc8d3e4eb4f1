// The resident helper role: the tray and global shortcuts, the runtime
// (the service it holds) and its supervision, the view roles it starts,
// launch at login and the configuration watch. Each duty is a file pair of
// its own (helper_views, helper_startups, helper_updates, helper_followers,
// helper_config, helper_ui); helper_role.cc composes them and holds the
// command table.
//
// Its commands: the window ("startup", "open-gui", "restart-gui",
// "gui-closed"), the runtime ("start-runtime", "background", "restart",
// "pause-runtime", "quit", "status"), login ("retry-login"), shortcuts
// ("retry-shortcut"), start-up reports ("startup-update"), updates
// ("update-owner", "resolve-update-owner", "check-updates",
// "set-update-prefs", "prepare-update"), the Quick Panel
// ("open-quick-panel", "panel-visibility"), the Action Cue ("cue-visible",
// "cue-hidden", "cue-hover"), the Floating Stack ("stack-*"), the test
// notification ("test-notification") and the directory of roles
// ("role-record", desktopprocess/directory.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/cmd/kivo-desktop/roles.h"
#include "app/desktop/internal/resourcereport/resourcereport.h"
#include "internal/base/error.h"
#include "internal/localconfig/config.h"
#include "internal/runtime/context.h"

namespace kivo::desktop {

// Runs the helper until it is told to quit or a termination signal ends it.
Status RunHelper(const RoleContext& rc);

// Asks each view role of `profile` to quit and waits until none answers
// (a role of a previous build is retired instead); bounded by `ctx`.
Status CloseViewRoles(const runtime::Context& ctx, const std::string& profile, const std::vector<std::string>& roles);

// A role's resource reporter, on while the configuration has telemetry and
// its metrics on. `hold_background`: the role does nothing of its own while
// in the background, and its background windows wait for its next change
// (resourcereport::Options).
std::unique_ptr<resourcereport::Reporter> NewRoleReporter(const runtime::Context& ctx, const RoleContext& rc,
                                                          const std::string& role, std::string_view state,
                                                          const std::optional<localconfig::Config>& cfg,
                                                          bool hold_background = false);

}  // namespace kivo::desktop
