/*
 * Builds the record aside, its read hook capturing no view state, then moves it into place.
 */
#include "app/desktop/cmd/kivo-desktop/shortcut_permissions.h"

#include <string>

namespace kivo::desktop {

void BindDesktopShortcutPermissions(desktopui::viewState& v) {
  desktopui::shortcutSettingsState fresh;
  // Taken from the old record before the move overwrites it.
  fresh.generation = v.settingsPages.shortcutPermission.generation + 1;
  fresh.read = [](const runtime::Context& ctx) -> Result<std::string> {
    if (auto err = ctx.Err()) return Fail(*err);
    return std::string("unsupported");
  };
  v.settingsPages.shortcutPermission = std::move(fresh);
}

}  // namespace kivo::desktop
