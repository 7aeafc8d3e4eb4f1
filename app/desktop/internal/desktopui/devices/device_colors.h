// The devices workspace's surfaces: the canvas behind the detail, card
// borders at rest and on hover, the inset of nested blocks, the accent
// surface of highlighted blocks and the yellow of warning banners. The
// plug-in and audit workspaces use them too. Pure functions of the scheme
// and the colour theme.
//
// Thread-safety: any thread.
#pragma once

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/color.h"

namespace kivo::desktopui {

// `c` with its alpha scaled by `f`: a = alpha/255·f, 0 at or below 0, 255
// at or above 1, else floor(a·255 + 0.5).
ui::Color withAlphaTimes(ui::Color c, double f);
// `a` mixed toward `b` by `t` (clamped to 0..1) in Oklab, premultiplied.
ui::Color oklabMix(ui::Color a, ui::Color b, double t);

ui::Color deviceCanvasBg(bool dark, const desktopkit::ColorTheme* theme);
ui::Color deviceCardBorder(bool dark, const desktopkit::ColorTheme* theme);
ui::Color deviceCardBorderHover(bool dark, const desktopkit::ColorTheme* theme);
ui::Color deviceInsetBg(bool dark, const desktopkit::ColorTheme* theme, bool raised);

struct deviceSurface {
  ui::Color fill, border;
};
deviceSurface deviceAccentSurface(bool dark, const desktopkit::ColorTheme* theme);

struct deviceBannerSurface {
  ui::Color fill, border, text;
};
deviceBannerSurface deviceWarnBannerSurface(bool dark, const desktopkit::ColorTheme* theme);

}  // namespace kivo::desktopui
