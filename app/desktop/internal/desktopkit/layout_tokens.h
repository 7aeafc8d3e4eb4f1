// Layout tokens: the resolved colours that the split view and what sits in
// it (panes, fact lists, previews, settings pages, empty states) share, and
// the colour of status text and dots by tone. Pure lookups, rebuilt on each
// call, so a scheme change shows on the next frame.
#pragma once

#include "app/desktop/internal/desktopkit/kit.h"

namespace kivo::desktopkit {

// The tone of badges, dots and markers.
enum StatusTone : int { StatusNeutral = 0, StatusSuccess = 1, StatusAccent = 2, StatusWarning = 3, StatusError = 4 };

struct layTokens {
  ui::Color Window, View, Card, CardStroke, Border, Shade, Hover, Fg, Fg2, Fg3, Accent, Code, Header, Detail;
};

}  // namespace kivo::desktopkit
