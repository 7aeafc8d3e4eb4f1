/*
 * Fills the shared layout colours from the kit's tokens and surfaces, and picks a status colour by
 * tone.
 */
#include "app/desktop/internal/desktopkit/layout_tokens.h"

namespace kivo::desktopkit {

// Window, View and Detail take one canvas value, and CardStroke and Border one separator value, so
// each group stays equal.
layTokens Kit::layTok() const {
  ui::Color canvas = workspaceCanvas();
  ui::Color border = Color("separator-border");
  return layTokens{
      .Window = canvas,
      .View = canvas,
      .Card = CardSurface(),
      .CardStroke = border,
      .Border = border,
      .Shade = Color("background-tertiary-default"),
      .Hover = Color("background-secondary-hover"),
      .Fg = Color("text-primary"),
      .Fg2 = Color("text-secondary"),
      .Fg3 = Color("text-tertiary"),
      .Accent = Color("accent-500"),
      .Code = Color("accent-950"),
      .Header = Color("background-secondary-default"),
      .Detail = canvas,
  };
}

ui::Color Kit::layStatusColor(int tone) const {
  switch (tone) {
    case StatusSuccess: return Color("notification-success-foreground");
    case StatusAccent: return Color("accent-500");
    case StatusWarning: return Color("status-yellow-text");
    case StatusError: return Color("text-error-primary");
    // StatusNeutral has no case of its own and lands here together with unknown tones such as 7 or
    // -1.
    default: return layTok().Fg3;
  }
}

}  // namespace kivo::desktopkit
