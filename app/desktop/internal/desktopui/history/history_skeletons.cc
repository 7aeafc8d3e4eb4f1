// The loading skeletons of the history workspace: still shapes of shimmer
// boxes in the form of the list, the grid, the detail and a text's tail.
// They keep no state and start no timer; the shimmer's sweep (and its
// pause under reduced motion) is the kit's.
#include <fmt/format.h>

#include <string>

#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/desktopui/history/history.h"
#include "app/desktop/internal/desktopui/history/history_card_parts.h"

namespace kivo::desktopui {
namespace {

using desktopkit::Kit;

void shape(ui::Ui& ui, const Kit& kit, const std::string& key, float w, float h, float radius, float marginTop = 0) {
  ui::Style s;
  s.width = w;
  s.height = h;
  // Without this a narrow row could squeeze the shape below the given width.
  s.shrink = 0;
  s.margin.top = marginTop;
  ui.Key(key);
  desktopkit::ShimmerBox(kit, ui, radius, s);
}

// A shape `percent` of the width its parent leaves it: the element layer
// has no percentages, so the shape and a spacer share the width in that
// proportion.
void share(ui::Ui& ui, const Kit& kit, const std::string& key, float percent, float h, float radius) {
  ui::Style row;
  row.axis = ui::Axis::Row;
  row.grow = 1;
  // Lets the row become narrower than its content, so the proportion holds in a tight parent too.
  row.min_width = 0;
  ui.Key(key);
  ui.Open(ui::Kind::Box, row);
  ui::Style bar;
  // Both children start at width 0, so the whole row is divided by their grow factors. At 72
  // percent in a row 200 wide, the factors 72 and 28 give 144 and 56. The percentage has to stay
  // within 0 to 100, or one factor turns negative.
  bar.width = 0;
  bar.grow = percent;
  bar.height = h;
  ui.Key("bar");
  desktopkit::ShimmerBox(kit, ui, radius, bar);
  ui::Style rest;
  rest.width = 0;
  rest.grow = 100 - percent;
  ui.Key("rest");
  ui.Open(ui::Kind::Box, rest);
  ui.Close();
  ui.Close();
}

// A shape at its own width, in a box keyed `wrap` that holds it at the
// start of a column that stretches its children.
void startShape(ui::Ui& ui, const Kit& kit, const std::string& wrap, const std::string& key, float w, float h,
                float radius) {
  ui::Style s;
  s.align_items = ui::Align::Start;
  ui.Key(wrap);
  ui.Open(ui::Kind::Box, s);
  shape(ui, kit, key, w, h, radius);
  ui.Close();
}

// The root style of the list, grid and detail skeletons: it fills its parent and stretches its
// children, which the shapes sized by proportion need to have a width to divide.
ui::Style column(ui::Edges padding, float gap) {
  ui::Style s;
  s.grow = 1;
  s.padding = padding;
  s.gap = gap;
  s.align_items = ui::Align::Stretch;
  return s;
}

// Sets the look only; axis, alignment and size are left to the caller, which changes the returned
// copy.
ui::Style card(const Kit& kit, ui::Color surface, ui::Edges padding, float radius, float gap) {
  ui::Style s;
  s.padding = padding;
  s.radius = ui::Corners::All(radius);
  s.gap = gap;
  s.background = surface;
  s.border_width = 1;
  s.border_color = kit.Color("separator-border");
  return s;
}

// Takes the edges clockwise from the top, unlike Edges::XY, which is given the horizontal padding
// first.
ui::Edges trbl(float t, float r, float b, float l) {
  ui::Edges e;
  e.top = t;
  e.right = r;
  e.bottom = b;
  e.left = l;
  return e;
}

}  // namespace

// Draws a group heading and five rows. The root box is opened without setting a key here, as in
// the grid and detail skeletons, while its children are keyed, by index where they repeat.
void coldStartListSkeleton(ui::Ui& ui, const Kit& kit) {
  ui.Open(ui::Kind::Box, column(trbl(10, 10, 24, 10), 6));
  ui::Style gh;
  gh.axis = ui::Axis::Row;
  gh.padding = trbl(6, 6, 4, 6);
  gh.align_items = ui::Align::Center;
  ui.Key("gh");
  ui.Open(ui::Kind::Box, gh);
  shape(ui, kit, "t", 44, 11, 5);
  // The growing spacer takes the free width and so pushes the count shape to the right end of the
  // heading.
  ui::Style spacer;
  spacer.grow = 1;
  ui.Key("sp");
  ui.Open(ui::Kind::Box, spacer);
  ui.Close();
  shape(ui, kit, "cnt", 28, 11, 5);
  ui.Close();
  // Percentages for the two upper lines of a row, so the rows do not look alike: the first row
  // gets a line of 72 and one of 54.
  static constexpr float kWidths[5][2] = {{72, 54}, {64, 48}, {82, 66}, {58, 70}, {76, 44}};
  for (int i = 0; i < 5; ++i) {
    ui::Style row = card(kit, kit.CardSurface(), ui::Edges::XY(11, 9), 10, 10);
    row.axis = ui::Axis::Row;
    row.align_items = ui::Align::Start;
    ui.Key(std::to_string(i));
    ui.Open(ui::Kind::Box, row);
    // The second row stands for a clip with a picture: a larger square, and no top margin like the
    // one that lowers the icons by 2.
    if (i == 1) {
      shape(ui, kit, "th", 34, 34, 7);
    } else {
      shape(ui, kit, "ic", 28, 28, 7, 2);
    }
    ui::Style col;
    col.grow = 1;
    col.min_width = 0;
    col.gap = 6;
    col.align_items = ui::Align::Stretch;
    ui.Key("col");
    ui.Open(ui::Kind::Box, col);
    share(ui, kit, "r1", kWidths[i][0], 13, 5);
    share(ui, kit, "r2", kWidths[i][1], 11, 5);
    startShape(ui, kit, "r3w", "r3", 108, 10, 5);
    ui.Close();
    ui.Close();
  }
  ui.Close();
}

// Two rows of three cards. Keys repeat from row to row and from card to card, which works because
// they sit under differently keyed parents.
void coldStartGridSkeleton(ui::Ui& ui, const Kit& kit) {
  ui.Open(ui::Kind::Box, column(trbl(14, 16, 28, 16), 12));
  startShape(ui, kit, "ghw", "gh", 48, 12, 5);
  for (int r = 0; r < 2; ++r) {
    ui::Style row;
    row.axis = ui::Axis::Row;
    row.gap = 12;
    ui.Key(std::to_string(r));
    ui.Open(ui::Kind::Box, row);
    for (int c = 0; c < 3; ++c) {
      ui::Style cell = card(kit, kit.CardSurface(), ui::Edges::All(11), 12, 8);
      // With grow 1 and a zero basis and width, the three cards share the row evenly whatever they
      // hold: a row 624 wide, less two gaps of 12, gives 200 each.
      cell.grow = 1;
      cell.basis = 0;
      cell.width = 0;
      cell.height = 176;
      cell.align_items = ui::Align::Stretch;
      ui.Key(std::to_string(c));
      ui.Open(ui::Kind::Box, cell);
      ui::Style h = rowStyle(6);
      ui.Key("h");
      ui.Open(ui::Kind::Box, h);
      shape(ui, kit, "ic", 18, 18, 5);
      share(ui, kit, "t", 58, 12, 5);
      ui.Close();
      // The card's height is fixed, and this box grows into what the header and footer leave of
      // it.
      ui::Style m;
      m.grow = 1;
      ui.Key("m");
      desktopkit::ShimmerBox(kit, ui, 8, m);
      ui::Style f;
      f.axis = ui::Axis::Row;
      ui.Key("fw");
      ui.Open(ui::Kind::Box, f);
      share(ui, kit, "f", 52, 10, 5);
      ui.Close();
      ui.Close();
    }
    ui.Close();
  }
  ui.Close();
}

// Draws a header line, a framed body of four text lines and a row of three fact cards, which
// divide their width as the grid's cards do.
void coldStartDetailSkeleton(ui::Ui& ui, const Kit& kit) {
  ui.Open(ui::Kind::Box, column(trbl(18, 24, 36, 24), 16));
  ui::Style hdr = rowStyle(10);
  ui.Key("hdr");
  ui.Open(ui::Kind::Box, hdr);
  shape(ui, kit, "badge", 48, 20, 6);
  shape(ui, kit, "prov", 168, 13, 5);
  ui.Close();
  ui::Style frame = card(kit, kit.SubtleCardSurface(), ui::Edges::All(20), 12, 10);
  frame.align_items = ui::Align::Stretch;
  ui.Key("frame");
  ui.Open(ui::Kind::Box, frame);
  static constexpr float kLines[4] = {82, 94, 76, 46};
  for (int i = 0; i < 4; ++i) share(ui, kit, fmt::format("p{}", i + 1), kLines[i], 14, 5);
  ui.Close();
  ui::Style facts;
  facts.axis = ui::Axis::Row;
  facts.gap = 8;
  ui.Key("facts");
  ui.Open(ui::Kind::Box, facts);
  for (int i = 0; i < 3; ++i) {
    ui::Style cell = card(kit, kit.SubtleCardSurface(), ui::Edges::XY(11, 9), 9, 6);
    cell.grow = 1;
    cell.basis = 0;
    cell.width = 0;
    cell.align_items = ui::Align::Start;
    ui.Key(std::to_string(i));
    ui.Open(ui::Kind::Box, cell);
    shape(ui, kit, "k", 44, 10, 4);
    shape(ui, kit, "v", 74, 13, 5);
    ui.Close();
  }
  ui.Close();
  ui.Close();
}

// The vertical padding comes first in the parameters, while Edges::XY below takes the horizontal
// one first; swapping them would compile without a word.
void renderDetailLoadingSkeleton(ui::Ui& ui, const Kit& kit, float padY, float padX, const entry& e) {
  const bool folder = historyContentKind(e.kind) == desktopkit::KindFolder;
  ui::Style col;
  col.padding = ui::Edges::XY(padX, padY);
  col.gap = 10;
  col.align_items = ui::Align::Stretch;
  // The two forms have different keys, so going from a folder to another entry does not carry one
  // form's element over to the other.
  ui.Key(folder ? "folder-skel" : "body-skel");
  ui.Open(ui::Kind::Box, col);
  if (folder) {
    static constexpr float kRows[4] = {78, 64, 86, 52};
    for (int i = 0; i < 4; ++i) {
      ui::Style row = rowStyle(10);
      ui.Key(std::to_string(i));
      ui.Open(ui::Kind::Box, row);
      shape(ui, kit, "ic", 16, 16, 4);
      share(ui, kit, "ln", kRows[i], 12, 5);
      ui.Close();
    }
  } else {
    static constexpr float kLines[3] = {84, 94, 62};
    for (int i = 0; i < 3; ++i) share(ui, kit, fmt::format("l{}", i + 1), kLines[i], 13, 5);
  }
  ui.Close();
}

void renderStreamingTailSkeleton(ui::Ui& ui, const Kit& kit, bool codeSurface, float inset) {
  ui::Style col;
  col.margin = trbl(0, inset, 16, inset);
  // Keeps the first shape clear of the hairline, which takes no room of its own.
  col.padding.top = 10;
  col.gap = 7;
  col.align_items = ui::Align::Stretch;
  ui.Key("streaming-tail");
  ui.Open(ui::Kind::Box, col);
  // A top border only: the element layer's borders run all round, so the
  // line is a hairline child above the shapes.
  ui::Style line;
  // Out of the flow, the line adds no gap before the first shape, and left and right at 0 stretch
  // it over the full width.
  line.absolute = true;
  line.left = line.right = line.top = 0;
  line.height = 1;
  // On a code surface the line is white at alpha 36 of 255, about 14 percent, whatever the theme;
  // elsewhere it takes the theme's separator colour.
  line.background = codeSurface ? ui::Color::Rgba(255, 255, 255, 36) : kit.Color("separator-border");
  ui.Key("top-border");
  ui.Open(ui::Kind::Box, line);
  ui.Close();
  share(ui, kit, "t1", 88, 11, 5);
  share(ui, kit, "t2", 62, 11, 5);
  ui.Close();
}

}  // namespace kivo::desktopui
