/*
 * Turns a target named by the Quick Panel into a page change of the main window, and gives the
 * settings page an action that opens the panel.
 */
#include "app/desktop/internal/desktopui/quick_panel_opener.h"

#include "app/desktop/internal/desktopui/room_contexts.h"

namespace kivo::desktopui {

void OpenFromPanel(viewState& v, std::string_view target) {
  if (target == "settings") {
    v.page = "settings";
    v.settings = "quickPanel";
  } else if (target == "settings:notifications") {
    v.page = "settings";
    v.settings = "notifications";
  } else if (target == "devices") {
    openPendingDevice(v, "");
  } else if (target.starts_with("devices:")) {
    // Dropping the eight characters of "devices:" leaves the id, so "devices:req-1" passes
    // "req-1".
    openPendingDevice(v, std::string(target.substr(8)));
  } else if (target == "main") {
    v.page = "history";
  }
}

void SetQuickPanelOpener(viewState& v, std::function<void(const std::string& theme)> opener) {
  if (!opener) {
    v.settingsPages.openQuickPanel = nullptr;
    return;
  }
  // The stored action holds a plain pointer, so `v` must outlive it.
  viewState* view = &v;
  v.settingsPages.openQuickPanel = [view, opener = std::move(opener)] { opener(view->theme); };
}

}  // namespace kivo::desktopui
