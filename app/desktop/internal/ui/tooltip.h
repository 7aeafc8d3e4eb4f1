// The tooltip base: a hint that appears next to an element after the
// pointer has rested on it (or keyboard focus reached it visibly), drawn
// in the overlay layer. Call TooltipBase right after the anchor element
// is closed, with the anchor's Interaction; `build` fills the tooltip
// element (already opened, dressed by the caller inside `build` through
// ui.Current()).
//
// Showing: after `delay_ms` of rest on the anchor, or at once when another
// tooltip of the window was shown less than `warm_ms` ago (moving along a
// toolbar does not wait again). Waiting asks for one frame at the moment
// the delay ends, so a resting pointer needs no input to show the hint and
// an idle window wakes only once.
//
// Hiding: when the pointer leaves the anchor (and focus is not visible on
// it), on a press on the anchor, on Escape, and on a wheel turn; after a
// press or Escape it stays hidden until the pointer has left the anchor.
// The tooltip never takes the pointer (it is pass-through).
//
// Placement: PlacePopup on `placement` (below, centred, flipped above
// when it does not fit, kept inside the window); the first frame of a
// tooltip measures it unseen and places it on the next.
//
// Thread-safety: UI thread only.
#pragma once

#include <functional>

#include "app/desktop/internal/ui/placement.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::ui {

struct TooltipOptions {
  Placement placement{Side::Bottom, Align::Center, 6, 8};
  double delay_ms = 500;
  double warm_ms = 300;
  Style style;  // the tooltip element's style (position fields are set here)
};

// Returns whether the tooltip is shown in this frame.
bool TooltipBase(Ui& ui, const Interaction& anchor, const TooltipOptions& options,
                 const std::function<void()>& build);

}  // namespace kivo::ui
