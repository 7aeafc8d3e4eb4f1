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
// element's rect (and text_block, content_height, clamped scroll_y).
void LayoutTree(std::vector<Element>& elements, int root, const Rect& viewport, TextEngine& text);

// A seam for tests: `hook` runs on this thread each time a layout on it
// measures a text element (given the element's index), in the middle of
// the pass; an empty one takes it away. A hook may lay out another tree:
// a pass nested in the running one.
void SetTextMeasureHookForTest(std::function<void(int)> hook);

}  // namespace kivo::ui
