// Placement of a popup (menu, submenu, tooltip, popover) next to the
// element that anchors it, inside the window.
//
// The popup goes on the preferred side of the anchor, `offset` away from
// it. When it does not fit there but fits on the opposite side (or fits
// better there), it flips. Along the other axis it is aligned to the
// anchor's start, centre or end and then shifted so that it stays `margin`
// inside the window; a popup larger than the window keeps its start edge
// at the margin.
#pragma once

#include "app/desktop/internal/ui/element.h"

namespace kivo::ui {

enum class Side : uint8_t { Bottom, Top, Right, Left };

struct Placement {
  Side side = Side::Bottom;
  Align align = Align::Start;  // Start, Center or End along the anchor's edge
  float offset = 4;            // gap between anchor and popup
  float margin = 8;            // distance kept from the window's edges
};

struct Placed {
  Rect rect;
  Side side = Side::Bottom;  // the side actually used (after a flip)
};

Placed PlacePopup(const Rect& anchor, float width, float height, float window_width, float window_height,
                  const Placement& p);

}  // namespace kivo::ui
