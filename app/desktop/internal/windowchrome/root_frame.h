// The element side of a decorated window's frame: what the root element
// does so the window looks like a card (radius and clip, a transparent
// window background behind the corners, a one-pixel frame line), once the
// GTK side has said which of its means carry the corners this frame.
//
// Thread-safety: view functions, the UI thread.
#pragma once

#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/internal/windowchrome/corners.h"

namespace kivo::windowchrome {

// White at alpha 0x24 in the dark theme, black at 0x24 in the light.
ui::Color FrameColor(bool dark);

// `context_root` is the toolkit's top element of the window (null when not
// given), `root` the element the caller built. `clip_active`: a box clip on
// the drawing widget already rounds the picture. `scale` is the caller's
// zoom of its root (not positive counts as 1): radii and the line width
// are divided by it so they come out at their logical size.
void ApplyRootFrame(ui::Element* context_root, ui::Element& root, bool draw_frame, bool transparent, bool dark,
                    bool clip_active, float scale, const CornerRadii& radii);

// A floating window before its native window exists: radius 12, a
// one-pixel border of `border`, content clipped; when framed the context
// root is made transparent behind the corners.
void DecorateFloatingRootUnopened(ui::Element* context_root, ui::Element& root, bool framed, ui::Color border);

}  // namespace kivo::windowchrome
