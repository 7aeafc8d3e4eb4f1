/*
 * Resolves the kit's named colours into the set of surfaces and the per-tone triples the audit
 * views paint with. Dark and light themes take different names for some entries, and the
 * translucent tints go through auditScaled, which changes only the alpha and leaves the hue to the
 * kit. Results are plain values, so a theme change needs a new palette.
 */
#include "app/desktop/internal/desktopui/roomkit/audit_palette.h"

namespace kivo::desktopui {

uint8_t auditScaleAlpha(uint8_t alpha, float k) {
  float f = static_cast<float>(alpha) / 255.0f * k;
  // These two exits keep the cast below in range, since converting a float that does not fit
  // uint8_t is undefined. In between, adding 0.5 rounds: alpha 255 with k 0.14 gives 35.7, stored
  // as 36.
  if (f <= 0) return 0;
  if (f >= 1) return 255;
  return static_cast<uint8_t>(f * 255.0f + 0.5f);
}

ui::Color auditScaled(ui::Color c, float k) {
  c.a = auditScaleAlpha(c.a, k);
  return c;
}

auditPalette newAuditPalette(const desktopkit::Kit& kit) {
  auditPalette p;
  const bool dark = kit.Dark;
  p.workspaceBg = kit.workspaceCanvas();
  p.cardBg = kit.CardSurface();
  // Reads workspaceBg, so it must stay after that assignment.
  p.cardSubtleBg = dark ? p.workspaceBg : kit.Color("background-secondary-default");
  p.cardHoverBg = kit.Color("background-primary-hover");
  p.rowHoverBg = kit.Color("background-secondary-hover");
  p.pillBg = kit.SubtleCardSurface();
  p.insetBg = kit.Color("background-secondary-default");
  p.sep = kit.Color("separator-border");
  // The devices workspace's card outline.
  p.cardBorder = kit.Color(dark ? "border-button-default" : "separator-border");
  p.rowSelected = dark ? auditScaled(kit.Color("accent-500"), 0.14f) : kit.Color("accent-50");
  p.accentBar = kit.Color("accent-500");
  p.skipDot = auditScaled(kit.Color("text-tertiary"), 0.45f);
  // Copies the selected-row tint, so rowSelected has to be set first.
  p.bannerBg = p.rowSelected;
  p.bannerBorder = dark ? auditScaled(kit.Color("accent-400"), 0.32f) : kit.Color("accent-200");
  p.bannerFg = kit.Color(dark ? "accent-400" : "accent-600");
  return p;
}

auditToneSet auditToneColors(const desktopkit::Kit& kit, auditTone tone) {
  switch (tone) {
    case 1:
      return {kit.Color("status-lime-background"), kit.Color("status-lime-text"),
              kit.Color("notification-success-foreground")};
    case 2: return {kit.Color("status-blue-background"), kit.Color("status-blue-text"), kit.Color("accent-500")};
    case 3:
      return {kit.Color("status-yellow-background"), kit.Color("status-yellow-text"), kit.Color("status-yellow-text")};
    case 4:
      return {kit.Color("status-rose-background"), kit.Color("status-rose-text"), kit.Color("text-error-primary")};
    default: return {kit.Color("background-tertiary-default"), kit.Color("text-secondary"), kit.Color("text-tertiary")};
  }
}

}  // namespace kivo::desktopui
