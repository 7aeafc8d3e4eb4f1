// The collections page's grid for gallery_bench: its frames drawn
// headlessly at 1280x800 as a window would (gallery_collections_grid.cc).
#pragma once

#include <vector>

namespace kivo::kitgallery {

// Milliseconds per frame, `n` of each: a full frame of the page with its
// 500 cards repainted whole; a wheel step of 48 pixels over the grid
// (pixels moved, strip painted); an arrow key moving the selection to the
// next card, timed to the frame that presents it, the keys alternating
// Right and Left so the grid stays in place.
struct GridFrameTimes {
  std::vector<double> full, wheel, key;
};
GridFrameTimes CollectionsGridFrames(int n);

}  // namespace kivo::kitgallery
