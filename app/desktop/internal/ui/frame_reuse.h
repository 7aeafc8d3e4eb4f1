// Frame reuse: a window with a keep_backdrop element (a small picture
// redrawn sixty times a second over one that stands still) keeps the last
// frame's boxes when nothing the layout reads changed, so such a frame
// neither lays out nor, behind the element, repaints. Every other window
// lays out each frame.
//
// What the layout reads is every paint field of every element but its
// draw hooks' key (a hook paints inside the box it was given), each
// style's layout fields (element.h), the tree's shape and the window's
// size and scale; they are folded into one signature per frame.
//
// Ui owns one FrameReuse and asks it at the end of each frame before the
// layout. Thread-safety: UI thread only, as the Ui that owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/desktop/internal/ui/element.h"

namespace kivo::ui {

struct FrameReuse {
  // The signature of what the last frame's layout read (none while the
  // window has no keep_backdrop element).
  std::optional<uint64_t> layout_inputs;
  // This frame's keep_backdrop element (the first one shown), or -1.
  int keeper = -1;
  // Frames laid out so far.
  uint64_t layouts = 0;

  // Finds this frame's keep_backdrop element; a window without one forgets
  // its last signature.
  void FindKeeper(const std::vector<Element>& tree);
  // Takes `previous`'s boxes into `now` when nothing the layout reads
  // changed since the last call; false when `now` has to be laid out.
  bool Reuse(std::vector<Element>& now, const std::vector<Element>& previous, float width, float height, double scale);
};

}  // namespace kivo::ui
