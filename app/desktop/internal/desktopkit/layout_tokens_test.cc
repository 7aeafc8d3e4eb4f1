/*
 * Compares every layout colour and every status tone with the token it should come from, in the
 * light and the dark scheme.
 */
#include "app/desktop/internal/desktopkit/layout_tokens.h"

#include <gtest/gtest.h>

namespace kivo::desktopkit {
namespace {

// Card is compared with the primary background token itself, not with CardSurface, so a change to
// that surface in either scheme shows up here.
TEST(LayoutTokens, ResolveEachFieldFromItsTokenInBothSchemes) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    Kit kit = For(dark);
    layTokens t = kit.layTok();
    struct Field {
      const char* name;
      ui::Color got, want;
    } fields[] = {
        {"Window", t.Window, kit.workspaceCanvas()},
        {"View", t.View, kit.workspaceCanvas()},
        {"Card", t.Card, kit.Color("background-primary-default")},
        {"CardStroke", t.CardStroke, kit.Color("separator-border")},
        {"Border", t.Border, kit.Color("separator-border")},
        {"Shade", t.Shade, kit.Color("background-tertiary-default")},
        {"Hover", t.Hover, kit.Color("background-secondary-hover")},
        {"Fg", t.Fg, kit.Color("text-primary")},
        {"Fg2", t.Fg2, kit.Color("text-secondary")},
        {"Fg3", t.Fg3, kit.Color("text-tertiary")},
        {"Accent", t.Accent, kit.Color("accent-500")},
        {"Code", t.Code, kit.Color("accent-950")},
        {"Header", t.Header, kit.Color("background-secondary-default")},
        {"Detail", t.Detail, kit.workspaceCanvas()},
    };
    for (const Field& f : fields) EXPECT_EQ(f.got.Hex(), f.want.Hex()) << f.name;
    // Besides having the right source, these fields must stay equal to one another; a change that
    // gives one of them its own colour fails here.
    EXPECT_EQ(t.Window, t.View);
    EXPECT_EQ(t.Window, t.Detail);
    EXPECT_EQ(t.CardStroke, t.Border);
  }
  // The schemes differ where it shows: the text and the canvas.
  EXPECT_NE(For(false).layTok().Fg, For(true).layTok().Fg);
  // The loop takes got and want from the same kit, so it would pass even if both schemes gave the
  // same colours. Comparing across schemes catches that.
  EXPECT_NE(For(false).layTok().Window, For(true).layTok().Window);
}

// The values 7 and -1 lie on either side of the named range 0 to 4, so the fallback is tried from
// both ends.
TEST(LayoutTokens, StatusColoursByToneWithTertiaryTextForAnyOther) {
  for (bool dark : {false, true}) {
    Kit kit = For(dark);
    struct Case {
      int tone;
      ui::Color want;
    } cases[] = {
        {StatusNeutral, kit.Color("text-tertiary")},
        {StatusSuccess, kit.Color("notification-success-foreground")},
        {StatusAccent, kit.Color("accent-500")},
        {StatusWarning, kit.Color("status-yellow-text")},
        {StatusError, kit.Color("text-error-primary")},
        {7, kit.Color("text-tertiary")},
        {-1, kit.Color("text-tertiary")},
    };
    for (const Case& c : cases) EXPECT_EQ(kit.layStatusColor(c.tone).Hex(), c.want.Hex()) << c.tone << " " << dark;
  }
}

}  // namespace
}  // namespace kivo::desktopkit
