/*
 * Turns the built-in picture into icon data. PictureCells decodes it and reduces it to a grid of
 * colours, which IconPng enlarges to whole squares of pixels and IconSvg writes as rectangles.
 * Both decode the picture again on each call and keep nothing between calls. A picture that does
 * not fit the grid ends the call with an error.
 */
#include "app/dist/icons.h"

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "app/desktop/internal/trayicon/trayicon.h"

namespace kivo::dist {
namespace {

using trayicon::Rgba;
using Cells = std::array<std::array<Rgba, kIconCells>, kIconCells>;

// Each side must be a multiple of kIconCells, or IconPng refuses it: 16 gives a cell 1 pixel, 48
// gives 3, 512 gives 32.
constexpr int kSizes[] = {16, 32, 48, 64, 128, 256, 512};

// The picture's cells, each checked to be one colour throughout: a picture
// drawn otherwise would lose detail here, and the icons must show it whole.
base::Result<Cells> PictureCells() {
  auto px = trayicon::DecodePng(trayicon::BuiltInPicture(trayicon::kProgramPicture));
  if (!px) return base::Fail(px.error());
  if (px->width != px->height || px->width % kIconCells != 0) {
    return base::Fail(base::Error::New(
        fmt::format("the program's picture is {} x {} pixels, not a grid of {} cells", px->width, px->height,
                    kIconCells)));
  }
  const int cell = px->width / kIconCells;
  auto at = [&](int x, int y) {
    const uint8_t* p = &px->rgba[(size_t(y) * px->width + x) * 4];
    return Rgba{p[0], p[1], p[2], p[3]};
  };
  Cells cells{};
  for (int cy = 0; cy < kIconCells; ++cy) {
    for (int cx = 0; cx < kIconCells; ++cx) {
      // The cell's top left pixel is the reference that its other pixels must match.
      const Rgba c = at(cx * cell, cy * cell);
      for (int y = cy * cell; y < (cy + 1) * cell; ++y) {
        for (int x = cx * cell; x < (cx + 1) * cell; ++x) {
          // Every transparent pixel is the same, whatever colour it keeps.
          const Rgba p = at(x, y);
          if (!(p == c || (p.a == 0 && c.a == 0))) {
            return base::Fail(base::Error::New(fmt::format("cell {},{} of the program's picture is not one colour",
                                                           cx, cy)));
          }
        }
      }
      // Transparent cells all get one value, so that IconSvg's comparison joins them into a single
      // run.
      cells[cy][cx] = c.a == 0 ? Rgba{} : c;
    }
  }
  return cells;
}

}  // namespace

std::span<const int> IconSizes() { return kSizes; }

base::Result<std::string> IconPng(int side) {
  if (side <= 0 || side % kIconCells != 0) {
    return base::Fail(base::Error::New(fmt::format("an icon of {} pixels cannot show whole cells", side)));
  }
  auto cells = PictureCells();
  if (!cells) return base::Fail(cells.error());
  const int cell = side / kIconCells;
  trayicon::Pixels out;
  out.width = out.height = side;
  out.rgba.resize(size_t(side) * side * 4);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // Integer division picks the cell: at side 48 a cell is 3 pixels, so x = 4 reads column 1
      // and x = 47 column 15.
      const Rgba c = (*cells)[y / cell][x / cell];
      uint8_t* p = &out.rgba[(size_t(y) * side + x) * 4];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = c.a;
    }
  }
  return trayicon::EncodePng(out);
}

base::Result<std::string> IconSvg() {
  auto cells = PictureCells();
  if (!cells) return base::Fail(cells.error());
  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\" "
      "shape-rendering=\"crispEdges\">\n",
      kIconCells);
  for (int y = 0; y < kIconCells; ++y) {
    // The step is at the loop's end: equal cells in columns 3 to 6 make one rectangle of width 4,
    // and x goes on at 7.
    for (int x = 0; x < kIconCells;) {
      const Rgba c = (*cells)[y][x];
      int run = 1;
      while (x + run < kIconCells && (*cells)[y][x + run] == c) ++run;
      if (c.a != 0) {
        out += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"1\" fill=\"#{:02x}{:02x}{:02x}\"", x, y, run,
                           c.r, c.g, c.b);
        // Alpha 51 becomes 51 / 255, written as 0.2.
        if (c.a != 255) out += fmt::format(" fill-opacity=\"{:.4g}\"", c.a / 255.0);
        out += "/>\n";
      }
      x += run;
    }
  }
  out += "</svg>\n";
  return out;
}

}  // namespace kivo::dist
