// The colours of the audit and performance views: the surfaces every
// audit view draws with and the kit's five tones as backgrounds, texts and
// dots. Both workspaces draw with them, so they live below both.
//
// Pure functions of the kit (its theme); nothing is cached.
// Thread-safety: any thread that may read the kit.
#pragma once

#include <cstdint>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/ui/color.h"

namespace kivo::desktopui {

// Tones of the widget kit: 0 neutral, 1 success, 2 accent, 3 warning, 4 error.
using auditTone = int;

// An alpha byte scaled by k in single precision, rounded, clamped to 0..255.
uint8_t auditScaleAlpha(uint8_t alpha, float k);
// `c` with its alpha scaled as auditScaleAlpha does.
ui::Color auditScaled(ui::Color c, float k);

// The surfaces every audit view draws with, made once per frame.
struct auditPalette {
  ui::Color workspaceBg, cardBg, cardSubtleBg, cardHoverBg, rowHoverBg, pillBg, insetBg, sep, cardBorder, rowSelected,
      accentBar, skipDot, bannerBg, bannerBorder, bannerFg;
};
auditPalette newAuditPalette(const desktopkit::Kit& kit);

// A tone's background, text and dot colours; any unknown tone is neutral.
struct auditToneSet {
  ui::Color bg, text, dot;
};
auditToneSet auditToneColors(const desktopkit::Kit& kit, auditTone tone);

}  // namespace kivo::desktopui
