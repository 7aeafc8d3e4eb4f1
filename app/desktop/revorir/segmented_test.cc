/*
 * Drives the segmented control one frame at a time and checks the bound string, the element tree
 * and the moving selection surface. SegHarness owns both the string and the options handed to the
 * control, so a test changes them between frames. A click sent to the window shows its effect
 * after the next Frame, and Step moves the clock that the slide runs on.
 */
#include "app/desktop/revorir/segmented.h"

#include <gtest/gtest.h>

#include "app/desktop/revorir/revorir_testutil_test.h"

namespace kivo::revorir {
namespace {

using testutil::Harness;

// o.Value points at the value member of the same object, so a copied SegHarness would still write
// to the string of the one it was copied from.
struct SegHarness {
  Harness h;
  std::string value = "list";
  SegmentedControlOptions o;
  SegHarness() {
    o.Value = &value;
    o.Label = "视图";
    o.Items = {{"list", "列表"}, {"grid", "网格"}, {"off", "停用", "", false, true}};
  }
  void Frame() {
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      ui.Key("seg");
      SegmentedControl(kit, ui, o);
    });
  }
};

TEST(SegmentedControl, ClickSelectsAndTheSurfaceSlides) {
  SegHarness s;
  s.Frame();
  s.Frame();
  const ui::Element& list = s.h.At({"seg", "list"});
  const ui::Element& grid = s.h.At({"seg", "grid"});
  EXPECT_TRUE(list.checked);
  EXPECT_TRUE(list.focusable);
  EXPECT_FALSE(grid.focusable);  // only the selected segment is a tab stop
  EXPECT_EQ(s.h.At({"seg", "list", "label"}).text_style.weight, 500);
  EXPECT_EQ(s.h.At({"seg", "grid", "label"}).text_style.weight, 400);
  // Copied, not referenced, as is g below: both are compared with the surface after later frames
  // have moved it.
  ui::Rect sel0 = s.h.At({"seg", "selection"}).rect;
  EXPECT_EQ(sel0, list.rect);
  ui::Rect g = grid.rect;
  s.h.win().Click(g.x + 5, g.y + 5);
  s.Frame();
  EXPECT_EQ(s.value, "grid");
  EXPECT_TRUE(s.h.At({"seg", "grid"}).checked);
  EXPECT_FALSE(s.h.At({"seg", "list"}).checked);
  EXPECT_EQ(s.h.At({"seg", "list", "label"}).text_style.weight, 400);  // settled in the same frame
  s.Frame();
  s.h.Step(100);
  s.Frame();
  float mid = s.h.At({"seg", "selection"}).rect.x;
  EXPECT_GT(mid, sel0.x);
  EXPECT_LT(mid, g.x);
  s.h.Step(150);
  s.Frame();
  EXPECT_FLOAT_EQ(s.h.At({"seg", "selection"}).rect.x, g.x);
  // Disabled segments change nothing.
  ui::Rect off = s.h.At({"seg", "off"}).rect;
  s.h.win().Click(off.x + 5, off.y + 5);
  s.Frame();
  EXPECT_EQ(s.value, "grid");
  EXPECT_EQ(s.h.At({"seg", "off"}).style.opacity, 0.5f);
}

TEST(SegmentedControl, NoMatchPlainAndFailures) {
  SegHarness s;
  // "none" matches no item, so no selection surface is built, and with the first item disabled the
  // tab stop falls to "grid".
  s.value = "none";
  s.o.Variant = "plain";
  s.o.Items[0].Disabled = true;
  s.o.Items[1].IconOnly = true;
  s.o.Items[1].Icon = "user";
  s.Frame();
  s.Frame();
  EXPECT_FALSE(s.h.At({"seg", "list"}).focusable);
  EXPECT_TRUE(s.h.At({"seg", "grid"}).focusable);  // the first enabled one
  EXPECT_EQ(s.h.Child(s.h.At({"seg"}), "selection"), nullptr);
  EXPECT_EQ(s.h.At({"seg", "grid", "icon"}).rect.w, 16);
  EXPECT_EQ(s.h.Child(s.h.At({"seg", "grid"}), "label"), nullptr);
  EXPECT_EQ(s.h.At({"seg", "grid"}).label, "网格");
  EXPECT_EQ(s.h.At({"seg"}).style.padding.left, 0);
  s.o.Variant = "outline";
  EXPECT_DEATH(s.Frame(), "revorir: unsupported Segmented variant");
  // The bad variant is cleared first, so that the missing Value is the only thing left to stop the
  // frame.
  s.o.Variant = "";
  s.o.Value = nullptr;
  EXPECT_DEATH(s.Frame(), "revorir: SegmentedControl requires Value");
}

}  // namespace
}  // namespace kivo::revorir
