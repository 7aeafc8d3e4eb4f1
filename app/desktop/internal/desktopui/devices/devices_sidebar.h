// The devices sidebar: the pending row, this device and the paired
// devices, the external channels, the suggested devices (only when there
// are some), the announcement slot and the footer card of the running
// sync channels. Each row is keyed by the selection key it sets, so a row
// keeps its hover and focus while the lists change. The same list is the
// split view's sidebar and, in a narrow window with the detail closed, the
// workspace's body (the roster).
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <string>
#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/bases.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct devicesView;

// `announcement`: offer the window's announcement card; `splitPadding`:
// the split view's padding (4) rather than the roster's (12).
void devicesSidebar(const devicesView& v, ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors,
                    bool announcement, bool splitPadding);

// A row's background under the avatar: the colour the avatar's ring takes.
ui::Color deviceSideRowBg(bool dark, const desktopkit::ColorTheme* colors, bool selected, bool hovered,
                          ui::Color base);
// Paints a row's surface (selected, hovered, neither) onto Current().
void applyDeviceSideNavSurface(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, bool selected,
                               bool hovered);
// Makes `key` the selection with its companion state: no rename, the
// detail open, no note, and the overlay sidebar of a compact window closed.
void selectDeviceKey(const devicesView& v, const std::string& key);
// The count pill the pending requests view shares.
void sideCountPill(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, std::string_view text, int tone);

}  // namespace kivo::desktopui
