/*
 * Checks the kind colours in both themes, and the glyph by rendering it in a harness window and
 * reading pixels back. The glyph test gives the parent less room than the glyph asks for, then
 * samples points on both sides of the triangle's edges.
 */
#include "app/desktop/internal/desktopkit/grid_items.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"

namespace kivo::desktopkit {
namespace {

using testutil::Harness;

// Image, file and folder are compared with status tokens rather than with TagTint, so the test
// also pins which tokens those tag names resolve to, such as green to the lime pair.
TEST(GridKindTint, EachKindTakesItsTagColoursAndUnknownKindsTheTextOnes) {
  for (bool dark : {false, true}) {
    Kit kit = For(dark);
    auto text = std::pair{kit.Color("background-tertiary-default"), kit.Color("text-secondary")};
    struct Case {
      int kind;
      std::pair<ui::Color, ui::Color> want;
    } cases[] = {
        {KindText, text},
        {KindCode, TagTint(kit, "purple")},
        {KindImage, {kit.Color("status-lime-background"), kit.Color("status-lime-text")}},
        {KindFile, {kit.Color("status-orange-background"), kit.Color("status-orange-text")}},
        {KindFolder, {kit.Color("status-purple-background"), kit.Color("status-purple-text")}},
        {-1, text},
        {99, text},
    };
    for (const auto& c : cases) EXPECT_EQ(gridKindTint(kit, c.kind), c.want) << "kind " << c.kind << " dark " << dark;
  }
}

TEST(DrawPlayGlyph, FillsTheTriangleInAFixedSquareHiddenFromAssistiveTechnology) {
  Harness h;
  h.Frame([](const Kit&, ui::Ui& ui) {
    ui::Style row;
    row.width = 20;  // narrower than the glyph: it must not shrink
    ui.Open(ui::Kind::Box, row);
    drawPlayGlyph(ui, 40, ui::Color::Rgba(255, 0, 0));
    ui.Close();
  });
  const ui::Element& e = h.Get("play");
  EXPECT_EQ(e.role, "presentation");
  const ui::Rect r = e.rect;
  EXPECT_FLOAT_EQ(r.w, 40);
  EXPECT_FLOAT_EQ(r.h, 40);
  // Inside the triangle: near its left edge's middle and towards its tip.
  for (auto [fx, fy] : {std::pair{0.3f, 0.5f}, std::pair{0.7f, 0.5f}}) {
    ui::Color in = h.win().Pixel(r.x + fx * r.w, r.y + fy * r.h);
    EXPECT_GT(in.r, 200) << fx;
    EXPECT_LT(in.g, 60) << fx;
  }
  // Outside it: the box's corners and the space beyond the slanted edges.
  const std::string clear = h.kit().Color("background-full").Hex();
  // At 0.8 across, the triangle spans about 0.465 to 0.535 of the height, so 0.2 and 0.8 fall
  // outside it; 0.1 lies left of its edge at 0.24.
  for (auto [fx, fy] : {std::pair{0.05f, 0.05f}, std::pair{0.8f, 0.2f}, std::pair{0.8f, 0.8f}, std::pair{0.1f, 0.5f}}) {
    EXPECT_EQ(h.win().Pixel(r.x + fx * r.w, r.y + fy * r.h).Hex(), clear) << fx << "," << fy;
  }
}

}  // namespace
}  // namespace kivo::desktopkit
