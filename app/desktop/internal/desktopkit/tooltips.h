// The kit's tooltips and its scroll container. WithTooltip,
// WithRightTooltip and WithRichTooltip attach a hover hint in the kit's
// look to an anchor built just before (call them right after the anchor is
// closed, with its Interaction); Scroll is a scroll container whose bar
// shows only while the content moves and for 600 ms after
// (scrollingIndicator, also for scroll containers built by hand).
//
// Idle costs nothing: a shown bar asks for exactly one frame, at the
// moment it is to hide.
//
// Thread-safety: the window's UI thread, during the frame build.
#pragma once

#include <functional>
#include <string_view>

#include "app/desktop/internal/desktopkit/kit.h"

namespace kivo::desktopkit {

// An empty text does nothing. The text becomes the anchor's accessible
// description.
bool WithTooltip(const Kit& kit, ui::Ui& ui, const ui::Interaction& anchor, std::string_view text);
// The same, opening 8 px to the right of the anchor, vertically centred.
bool WithRightTooltip(const Kit& kit, ui::Ui& ui, const ui::Interaction& anchor, std::string_view text);
// A tooltip holding what `content` builds (nothing at all without it).
bool WithRichTooltip(const Kit& kit, ui::Ui& ui, const ui::Interaction& anchor, std::string_view description,
                     const std::function<void()>& content);
// The plain tooltips' look, given to Current().
void tooltipSurface(const Kit& kit, ui::Ui& ui);

// How long the bar stays after the last movement.
inline constexpr double kScrollBarLingerMs = 600;

// Opens a scroll container (style `s`, kind Scroll) with its indicator;
// the caller adds children and closes it.
ui::Interaction Scroll(const Kit& kit, ui::Ui& ui, ui::Style s = {});
// The indicator of the scroll container that is Current(), which stays
// Current(): while shown, a thumb element of its own inside the container
// (keyed "desktopkit.scroll-thumb"), whose place the layout works out from
// the offset and heights it has just laid out. A scroll then moves the
// content's pixels and repaints only the strip that came into view and
// the thumb's old and new places, never the whole container. A view that
// sets its offset during the build (a virtualised list) calls it once the
// offset is settled, so the bar shows in the frame that moved.
void scrollingIndicator(const Kit& kit, ui::Ui& ui);

}  // namespace kivo::desktopkit
