// The cat avatar of a device: its pairing cat on a warm tile, with a small
// badge at the corner that names the device's category (phone, tablet,
// computer, or a dashed "unknown"). Paired and own devices show the badge;
// a pending request shows an accent border instead.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/devices/fingerprint_cat.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopui {

struct categoryBadgeStyle {
  std::string icon;
  bool dashed = false;
  ui::Color background, text, border;
};
// The badge of a category ("phone", "tablet", "computer"; anything else is
// the dashed unknown badge).
categoryBadgeStyle deviceCategoryBadgeStyle(bool dark, const desktopkit::ColorTheme* colors, std::string_view category);
// An alpha scaled by 0.35 in single precision, as the tinted badges' border
// takes it from their text colour.
uint8_t badgeBorderAlpha(uint8_t alpha);

// The tile's size class: corner radius, badge and ring diameters, the
// ring's (negative) offset and the icon size.
struct catAvatarMetrics {
  float radius, badge, ring, offset, icon;
};
catAvatarMetrics catAvatarMetricsFor(float size);

// Builds the avatar (a size x size box) into the element being built.
void deviceCatAvatar(ui::Ui& ui, bool dark, const desktopkit::ColorTheme* colors, const CatFeatures& features,
                     float size, std::string_view label, const std::optional<deviceInfo>& info, bool showBadge,
                     bool accentBorder, ui::Color ringColor);

}  // namespace kivo::desktopui
