// The program's icon for the icon theme, drawn at build time from the
// picture the program shows as its windows' icon (trayicon's built-in
// pixel-art picture). That picture is a grid of 16 x 16 square cells; an
// icon of any side that is a multiple of 16 gives each cell a whole square
// of pixels, so every size is as sharp as the picture, and the scalable
// icon is the same grid as squares of an SVG document.
//
// Thread-safety: pure functions.
#pragma once

#include <span>
#include <string>

#include "internal/base/error.h"

namespace kivo::dist {

// The cells of the picture's grid on each side.
inline constexpr int kIconCells = 16;

// The sizes the icon theme gets a PNG of (hicolor's "NxN/apps").
std::span<const int> IconSizes();

// The picture as a PNG of `side` x `side` pixels. Fails for a side that
// is not a positive multiple of 16, or when the built-in picture is not
// the grid this expects.
base::Result<std::string> IconPng(int side);

// The picture as an SVG document of 16 x 16 user units, one square per
// run of equal cells in a row.
base::Result<std::string> IconSvg();

}  // namespace kivo::dist
