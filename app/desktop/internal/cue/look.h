// The Action Cue's own look, independent of the main window's tokens: the
// palette of the dark and the light scheme, the outline icons with their
// name aliases, the alpha multiplier used for fading, the keycap text of
// the cue shortcut, and the estimate of the pill's width from which the
// window sizes itself before the pill is laid out.
//
// Thread-safety: pure functions; the icons are parsed once, on first use,
// under a guard, and only read afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/desktop/internal/cue/controller.h"
#include "app/desktop/internal/cue/receive.h"
#include "app/desktop/internal/ui/color.h"

namespace kivo::ui {
class Icon;
}

namespace kivo::cue {

struct Palette {
  ui::Color CueBg, CueBorder, CueHighlight;
  ui::Color ShadowFar;
  float ShadowFarY = 0, ShadowFarBlur = 0;
  ui::Color ShadowNear;
  float ShadowNearY = 0, ShadowNearBlur = 0;
  ui::Color Border, BorderStrong, TextPrimary, TextSecondary, SubtleHover;
  ui::Color Accent500, Accent600, AccentSoft, AccentWashStart, AccentWashEnd;
  ui::Color TrackBg, OkBg, OkFg, OkWash, ErrBg, ErrFg, KeycapBg, KeycapBorder;
};

Palette PaletteFor(bool dark);

// The icon names of the table, in order.
inline constexpr std::string_view kIconNames[] = {
    "link", "external-link", "globe", "app-window", "folder", "file",  "mail",     "share",
    "qr",   "text",          "code",  "copy",       "close",  "download", "check", "alert"};

// The name the icon table uses for an action's icon name: trimmed and
// lower-cased; "app", "file-text" and "folder-open" are aliases; anything
// else is "link".
std::string_view actionIconName(std::string_view name);
// The SVG text of a table name; empty for a name outside the table.
std::string_view iconSVGText(std::string_view table_name);
// The parsed icon of an action's icon name (see actionIconName).
std::shared_ptr<const ui::Icon> actionIconSVG(std::string_view name);
// "check" for a finished transfer, "alert" for a failed one, else "download".
std::shared_ptr<const ui::Icon> receiveStatusIconSVG(ReceivePhase phase);
std::string_view receiveStatusIconName(ReceivePhase phase);

// Alpha times `factor` (clamped to 0..1), rounded half away from zero.
ui::Color withAlphaMul(ui::Color c, double factor);

// The keycap text of the shortcut: trimmed; "space" in any case becomes
// "Space"; empty means no keycap.
std::string formatShortcutBadge(std::string_view shortcut);

// The pill's width in logical pixels before it is laid out.
int EstimatePillWidth(const PillState& s);
int estimateActionWidth(const api::CueSlot* slot, std::string_view shortcut);
int estimateReceiveWidth(std::string_view language, const ReceiveSnapshot* r);

}  // namespace kivo::cue
