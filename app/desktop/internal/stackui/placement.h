// Where the Floating Stack's window goes, in device-independent pixels on
// the toolkit's displays: the cursor stack beside the pointer (flipped to
// the other side when it would leave the screen), the control bar at the
// bottom centre of the work area of the display that holds the paste
// target. Both keep 10 pixels from the area's edges; a window too large
// for the area keeps its left (top) margin.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <vector>

#include "app/desktop/internal/quickpanel/placement.h"

namespace kivo::stackui {

struct Position {
  int X = 0, Y = 0;
  bool ok = false;
  friend bool operator==(const Position&, const Position&) = default;
};

Position ResolveCursorStackPosition(int pointer_x, int pointer_y, int width, int height,
                                    const std::vector<quickpanel::Display>& displays);

// `preferred_id` 0: none.
Position ResolveControlBarPosition(int width, int height, const std::optional<quickpanel::Rect>& target,
                                   int64_t preferred_id, const std::vector<quickpanel::Display>& displays);

}  // namespace kivo::stackui
