// The caption bar of windows that draw their own minimize, maximize and
// close buttons: a 48-pixel strip over the top of the content, the buttons
// at the leading or trailing end as the desktop's button layout says.
// Windows with a toolbar of their own call ControlsForSide inside it and
// reserve SideControlsWidth (session_caps.h) for each group.
//
// Thread-safety: view functions, the UI thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::windowchrome {

// What the caption buttons do; any member may be empty (a click then does
// nothing, and without IsMaximized the maximize button never shows
// "restore").
struct Actions {
  std::function<void()> Minimize;
  std::function<void()> ToggleMaximize;
  std::function<void()> Close;
  std::function<bool()> IsMaximized;
};

// Height of the caption strip, logical pixels.
inline constexpr float kCaptionHeight = 48;

// The colours of one caption button: hot is hovered or active, active is
// pressed or focused with Space held.
struct ButtonLook {
  ui::Color Icon;
  ui::Color Background;  // transparent when not hot
};
ButtonLook CaptionButtonLook(const desktopkit::Kit& kit, std::string_view name, bool hot, bool active);

// One group of caption buttons ("leading" or "trailing"), keyed
// "window-controls-leading" / "window-controls-trailing"; nothing when the
// filtered list is empty.
void ControlsForSide(ui::Ui& ui, const desktopkit::Kit& kit, std::string_view side, const Actions& actions,
                     std::string_view language, const std::vector<std::string>& buttons);

// A window's whole view: the kit's root (scheme from the Ui's theme) with
// the body, then the caption row keyed "caption" over its top 48 pixels;
// `decorate_root`, when given, then decorates the root element.
using RootDecoration = std::function<void(ui::Ui&, ui::Element& root)>;
void ViewWithLayout(ui::Ui& ui, const Actions& actions, std::string_view language, const RootDecoration& decorate_root,
                    const std::function<void()>& body, const std::vector<std::string>& leading,
                    const std::vector<std::string>& trailing);

// Whether a press at (x, y), logical window coordinates of the last frame,
// lies on a window's drag strip and on nothing drawn over it that takes
// input (its buttons, an open dialog): the host starts moving the window
// there (on GTK, gtk_window_begin_move_drag). The strips are the caption
// row ("caption"), the setup screen's caption inset ("setup-caption") and
// the main window's toolbar ("split-toolbar").
bool CaptionDragAt(const ui::Ui& ui, float x, float y);

}  // namespace kivo::windowchrome
