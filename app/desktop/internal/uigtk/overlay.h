// Overlay windows: small always-on-top windows (the Quick Panel, the
// Action Cue, the Floating Stack) that must never take the keyboard focus
// from the program the user pastes into, and that let clicks outside their
// visible shapes reach the window below.
//
// On X11 that is: the input hint false (a window manager gives a window
// that accepts input the focus at the first click on it, even when it was
// mapped without focus), no focus on map, the utility type, above the
// others, outside the taskbar and pager, and an ARGB visual when a
// compositor runs. The input region is a list of rectangles in window
// coordinates; an empty list lets every click through. It is set again
// each time the window is mapped: a window manager copies the client's
// input shape to its frame only on a shape change it sees, and one set
// before the manager took the window never reaches the frame (clicks
// beside the shape would then land on the invisible frame).
//
// On Wayland the same window is a layer surface with keyboard mode none
// (Window::SetLayer); the input region is the surface's.
//
// Thread-safety: GTK's main thread only.
#pragma once

#include <optional>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace kivo::uigtk {

struct InputRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Before the window is realised. Returns whether the window got an ARGB
// visual (a compositor runs): without one, pixels outside the shape are
// drawn opaque, so the caller paints them in a colour of its choice.
bool MakeOverlay(GtkWindow* window);

// Any time: the window takes clicks only inside `rects` (empty: nowhere).
// Kept and set again at every map.
void SetInputRegion(GtkWindow* window, const std::vector<InputRect>& rects);

// Any time: without a compositor the window shows only inside `rects`
// (its bounding shape), so the see-through parts of a window cleared to
// transparent show what lies below instead of black; nullopt shows the
// whole window. Under a compositor (an ARGB visual) the window's own alpha
// does that and this changes nothing. Kept and set again at every map; a
// window never given one keeps the bounding shape its owner sets.
void SetVisibleShape(GtkWindow* window, const std::optional<std::vector<InputRect>>& rects);

// Shows the window without giving it the focus.
void ShowWithoutActivation(GtkWindow* window);

// Lets the window take the keyboard (true) or gives it up for good
// (false): the Quick Panel takes it while the user picks an item, and
// gives it back before the paste. Taking it also asks the window manager
// to activate the window; a layer surface's keyboard mode becomes on
// demand (taking) or none (giving back) instead.
void SetTakesKeyboard(GtkWindow* window, bool take);

}  // namespace kivo::uigtk
