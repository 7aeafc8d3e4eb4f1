// The settings pages' layout: SettingsContent (the scrolling page with a
// centred column at most 740 wide), SettingsGroup (a titled card of rows
// with divider lines) and SettingsRow (label, description and a control
// area that wraps under the text when the row is narrow). No state; the
// caller's builders fill them while they are built.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <functional>
#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"

namespace kivo::desktopkit {

using Builder = std::function<void()>;

ui::Interaction SettingsContent(const Kit& kit, ui::Ui& ui, std::string_view label, const Builder& body);
ui::Interaction SettingsGroup(const Kit& kit, ui::Ui& ui, std::string_view title, const Builder& trailing,
                              std::string_view footer, const Builder& body);
ui::Interaction SettingsRow(const Kit& kit, ui::Ui& ui, std::string_view label, std::string_view description,
                            bool dimmed, const Builder& accessory, const Builder& control);

}  // namespace kivo::desktopkit
