/*
 * Turns named theme tokens into the fills, borders and text colours of the devices workspace. The
 * schemes take different routes: dark accent and warning surfaces lower the alpha of a strong
 * colour so that what lies behind shows through, while light ones use other tokens directly or mix
 * from the primary background.
 */
#include "app/desktop/internal/desktopui/devices/device_colors.h"

#include <algorithm>
#include <cmath>

namespace kivo::desktopui {

namespace {

ui::Color token(bool dark, const desktopkit::ColorTheme* theme, std::string_view name) {
  return desktopkit::ColorTheme::Color(theme, dark, name);
}

}  // namespace

ui::Color withAlphaTimes(ui::Color c, double f) {
  // With an opaque colour and f = 0.12 the new alpha is floor(30.6 + 0.5) = 31. The two end cases
  // keep the uint8_t cast in range when f is negative or above 1.
  const double a = static_cast<double>(c.a) / 255.0 * f;
  if (a <= 0) {
    c.a = 0;
  } else if (a >= 1) {
    c.a = 255;
  } else {
    c.a = static_cast<uint8_t>(std::floor(a * 255.0 + 0.5));
  }
  return c;
}

ui::Color oklabMix(ui::Color a, ui::Color b, double t) { return ui::MixOklab(a, b, std::clamp(t, 0.0, 1.0)); }

ui::Color deviceCanvasBg(bool dark, const desktopkit::ColorTheme* theme) {
  return token(dark, theme, "background-secondary-default");
}

ui::Color deviceCardBorder(bool dark, const desktopkit::ColorTheme* theme) {
  return token(dark, theme, dark ? "border-button-default" : "separator-border");
}

ui::Color deviceCardBorderHover(bool dark, const desktopkit::ColorTheme* theme) {
  return token(dark, theme, "border-button-hover");
}

ui::Color deviceInsetBg(bool dark, const desktopkit::ColorTheme* theme, bool raised) {
  // The dark scheme has a single inset colour, so `raised` matters only in the light one.
  if (dark) return desktopkit::Kit{dark, theme}.workspaceCanvas();
  return token(dark, theme, raised ? "background-primary-default" : "background-secondary-default");
}

deviceSurface deviceAccentSurface(bool dark, const desktopkit::ColorTheme* theme) {
  if (dark) {
    return {withAlphaTimes(token(dark, theme, "accent-500"), 0.12), withAlphaTimes(token(dark, theme, "accent-400"), 0.32)};
  }
  return {token(dark, theme, "accent-50"), token(dark, theme, "accent-200")};
}

deviceBannerSurface deviceWarnBannerSurface(bool dark, const desktopkit::ColorTheme* theme) {
  const ui::Color text = token(dark, theme, "status-yellow-text");
  if (dark) return {withAlphaTimes(text, 0.11), withAlphaTimes(text, 0.28), text};
  const ui::Color base = token(dark, theme, "background-primary-default");
  return {oklabMix(base, token(dark, theme, "status-yellow-background"), 0.24), oklabMix(base, text, 0.28), text};
}

}  // namespace kivo::desktopui
