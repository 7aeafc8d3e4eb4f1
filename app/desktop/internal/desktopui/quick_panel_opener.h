// The main window's side of the Quick Panel: opening the window at a place
// the panel names, and installing the window's action that opens the
// panel. Both move the whole window (its page, the settings section, the
// devices workspace), so they are the frame's, not a workspace's. Both run
// on the main window's UI thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {

// "settings" (the Quick Panel section), "settings:notifications",
// "devices" or "devices:<id>" (a pending device), "main" (the history);
// any other target changes nothing.
void OpenFromPanel(viewState& v, std::string_view target);
// The settings page's "打开快捷面板" calls `opener` with the view's theme;
// an empty opener leaves the button disabled.
void SetQuickPanelOpener(viewState& v, std::function<void(const std::string& theme)> opener);

}  // namespace kivo::desktopui
