// Toolbar buttons and the toolbar's width classes. Toolbars use one family
// of quiet buttons: borderless, transparent at rest, a soft fill on hover
// and press, a slight press shrink, a 15 px icon, an optional label and an
// optional shortcut chip. dressQuietButton gives that look to a button
// base the caller opened; ToolbarIconButton and ToolbarQuietButton open,
// dress and close one (small). ToolbarLayoutWithHost says how much width a
// toolbar keeps once the window's own host controls are placed, and which
// width class that is.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <string>
#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/bases.h"

namespace kivo::desktopkit {

enum ControlSize : int { SizeMedium = 0, SizeSmall = 1 };

struct ToolbarMetrics {
  float AvailWidth = 0;      // never below 0
  bool Compact = false;      // AvailWidth < 600
  bool Narrow = false;       // AvailWidth < 480
  bool UltraNarrow = false;  // AvailWidth < 360
};

// `scale`: the content scale (the window width is divided by it when above
// 0); `reserved`: width taken off first; `leading`/`trailing`: the host
// controls at each end (each end is padded 8 beside one, 16 without).
ToolbarMetrics ToolbarLayoutWithHost(ui::Ui& ui, float scale, float reserved, float leading, float trailing);

struct quietButtonSpec {
  int Size = SizeMedium;  // SizeSmall, anything else medium
  std::string Icon;       // a kit icon name; empty for none
  std::string Label;      // accessible label; empty: the visible label
  std::string Tooltip;    // empty: none, or the accessible label on an icon-only button
  std::string Hint;       // shortcut chip after the label
  bool Tinted = false;    // resting colours on hover and press, Tint as the colour
  ui::Color Tint;
  bool Disabled = false;
  bool Busy = false;  // a spinner in place of the icon; disabled
  // A label that does not fit takes a further line rather than an
  // ellipsis (a fixed text in a narrow column); the button grows from its
  // height.
  bool Wrap = false;
};

// Dresses the button base `b` the caller opened (ui.Current()) and adds
// its children; the caller closes it.
void dressQuietButton(const Kit& kit, ui::Ui& ui, const ui::ButtonState& b, std::string_view label,
                      const quietButtonSpec& spec);

struct ToolbarIconButtonProps {
  std::string Icon, Label, Tooltip;
  bool Tinted = false;
  ui::Color Tint;
  bool Disabled = false, Busy = false;
};
struct ToolbarQuietButtonProps {
  std::string Icon, Label, Tooltip, Hint;
  bool Tinted = false;
  ui::Color Tint;
  bool Disabled = false, Busy = false;
};

ui::ButtonState ToolbarIconButton(const Kit& kit, ui::Ui& ui, const ToolbarIconButtonProps& p);
ui::ButtonState ToolbarQuietButton(const Kit& kit, ui::Ui& ui, std::string_view label,
                                   const ToolbarQuietButtonProps& p);

// The quiet button's fills (fixed colours, not tokens).
ui::Color quietHoverFill(bool dark);
ui::Color quietPressFill(bool dark);

}  // namespace kivo::desktopkit
