// Flex layout of an element tree: rows and columns with gap, padding,
// margin, fixed sizes with limits, grow and shrink, alignment on both axes,
// absolute placement inside the parent, and scroll containers whose content
// runs past their height. Text is measured through the TextEngine at the
// width it is finally given, so wrapped labels get their real height.
//
// Thread-safety: runs on the UI thread over the tree it is given.
#pragma once

#include <functional>
#include <vector>

#include "app/desktop/internal/ui/element.h"
#include "app/desktop/internal/ui/text.h"

namespace kivo::ui {

struct Size {
  float w = 0, h = 0;
};

// Lays out the tree rooted at `root` inside `viewport` and fills every
// element's rect (and text_block, content_height, clamped scroll_y and the
// scroll_drawn it places a scroll container's children at, on whole pixels
// of a device `device_scale` pixels to the unit).
void LayoutTree(std::vector<Element>& elements, int root, const Rect& viewport, TextEngine& text,
                double device_scale = 1);

// Where a scroll container at `offset` draws its content: the offset on
// whole device pixels, so that every move between two frames is a whole
// number of them and the pixels the last frame drew can be moved again.
// The offset itself keeps its exact value (nothing of a scroll is lost);
// the drawn one is the nearest, but never past the content's end
// (`max_offset`): the content covers the viewport as at the exact offset,
// its last part of a pixel cut.
float DrawnScrollOffset(float offset, float max_offset, double device_scale);

// An offset on whole device pixels that shows at least what `offset` does
// above (`SnapOffsetDown`: a box aligned with the viewport's top) or below
// (`SnapOffsetUp`: with its bottom). An offset already on them stays.
float SnapOffsetDown(float offset, double device_scale);
float SnapOffsetUp(float offset, double device_scale);

// A seam for tests: `hook` runs on this thread each time a layout on it
// measures a text element (given the element's index), in the middle of
// the pass; an empty one takes it away. A hook may lay out another tree:
// a pass nested in the running one.
void SetTextMeasureHookForTest(std::function<void(int)> hook);

}  // namespace kivo::ui
