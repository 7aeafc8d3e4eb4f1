/*
 * Checks the toolbar's width arithmetic and the look of its quiet buttons by building frames
 * without a real window and reading back the results. The button tests give each button a key,
 * build a frame, then look the element and its children up by key. Pointer input shows in the tree
 * after another frame is built, so each Move, Down or Up is followed by h.Frame before anything is
 * checked.
 */
#include "app/desktop/internal/desktopkit/toolbar.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"

namespace kivo::desktopkit {
namespace {

using testutil::Harness;

// The rows cover host controls at both ends, at one and at none, since each end is padded 8 or 16
// accordingly. For example, 1200 at scale 1.5 is 800, less 32 of padding, which gives 768. The 632
// row lands exactly on 600 and must not be Compact, while 511 and 391 fall one short of the Narrow
// and UltraNarrow limits. The last row reserves more than the window has and must give 0.
TEST(ToolbarLayoutWithHost, WidthLeftAndWidthClasses) {
  struct Case {
    int window;
    float scale, reserved, leading, trailing;
    float avail;
    bool compact, narrow, ultra;
  } cases[] = {
      {1000, 1, 0, 0, 0, 968, false, false, false},     {1000, 1, 0, 144, 144, 696, false, false, false},
      {1000, 0, 0, 144, 144, 696, false, false, false},  // scale 0: not divided
      {1200, 1.5f, 0, 0, 0, 768, false, false, false},  {632, 1, 0, 0, 0, 600, false, false, false},
      {1000, 1, 344, 0, 32, 600, false, false, false},  {1000, 1, 400.1f, 0, 0, 567.9f, true, false, false},
      {511, 1, 0, 0, 0, 479, true, true, false},        {391, 1, 0, 0, 0, 359, true, true, true},
      {100, 1, 500, 0, 0, 0, true, true, true},
  };
  for (const Case& c : cases) {
    runtime::FakeClock clock;
    ui::HeadlessWindow win(clock, c.window, 300);
    ToolbarMetrics m;
    // The layout reads the width from the Ui, so it runs inside a frame and the result is carried
    // out by reference.
    win.Frame([&](ui::Ui& ui) { m = ToolbarLayoutWithHost(ui, c.scale, c.reserved, c.leading, c.trailing); });
    SCOPED_TRACE(c.window);
    // The tolerance is for fractional input such as 400.1, which a float cannot hold exactly.
    EXPECT_NEAR(m.AvailWidth, c.avail, 0.01);
    EXPECT_EQ(m.Compact, c.compact);
    EXPECT_EQ(m.Narrow, c.narrow);
    EXPECT_EQ(m.UltraNarrow, c.ultra);
  }
}

// The frame here belongs to a window of width 0: the padding alone would give -32, which is
// clamped to 0 and so falls in all three classes.
TEST(ToolbarLayoutWithHost, OutsideAFrameEverythingIsNarrow) {
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 0, 0);
  ToolbarMetrics m;
  win.Frame([&](ui::Ui& ui) { m = ToolbarLayoutWithHost(ui, 1, 0, 0, 0); });
  EXPECT_EQ(m.AvailWidth, 0);
  EXPECT_TRUE(m.Compact && m.Narrow && m.UltraNarrow);
}

TEST(QuietButton, GeometryTooltipsAndLabels) {
  Harness h;
  ui::ButtonState icon_only, labelled, medium;
  h.Frame([&](const Kit& kit, ui::Ui& ui) {
    ui.Key("icon-only");
    icon_only = ToolbarIconButton(kit, ui, {.Icon = "search", .Label = "搜索"});
    ui.Key("labelled");
    labelled = ToolbarQuietButton(kit, ui, "新建", {.Icon = "add", .Hint = "⌘N"});
    ui.Key("medium");
    // ToolbarQuietButton fixes the size to small, so the medium button is opened, dressed and
    // closed by hand.
    ui::ButtonState b = ui::ButtonBase(ui, {}, "button", false);
    // Label and visible text differ here, to show that Label wins as the accessible name.
    dressQuietButton(kit, ui, b, "同步", {.Size = SizeMedium, .Label = "立即同步", .Tooltip = "现在同步所有设备"});
    ui.Close();
  });
  const ui::Element& a = h.Get("icon-only");
  EXPECT_EQ(a.rect.w, 28);
  EXPECT_EQ(a.rect.h, 28);
  EXPECT_EQ(a.style.radius.tl, 7);
  EXPECT_EQ(a.label, "搜索");
  EXPECT_EQ(a.tooltip, "搜索");  // no visible label: the accessible label
  EXPECT_EQ(h.At({"icon-only", "ic"}).rect.w, 15);
  EXPECT_EQ(h.At({"icon-only", "ic"}).icon_color, h.kit().Color("foreground-icon-secondary"));

  const ui::Element& l = h.Get("labelled");
  EXPECT_EQ(l.rect.h, 28);
  EXPECT_EQ(l.style.padding.left, 8);
  EXPECT_EQ(l.style.gap, 5);
  EXPECT_EQ(l.label, "新建");
  // The visible label already names the button, so no tooltip is filled in.
  EXPECT_TRUE(l.tooltip.empty());
  EXPECT_EQ(h.At({"labelled", "lbl"}).text_style.weight, 500);
  EXPECT_EQ(h.At({"labelled", "lbl"}).text_style.color, h.kit().Color("text-secondary"));
  const ui::Element& hint = h.At({"labelled", "hint"});
  EXPECT_EQ(hint.style.background, h.kit().workspaceCanvas());
  EXPECT_EQ(hint.style.border_width, 1);
  EXPECT_EQ(hint.style.padding.left, 5);

  const ui::Element& m = h.Get("medium");
  EXPECT_EQ(m.rect.h, 32);
  EXPECT_EQ(m.style.padding.left, 10);
  EXPECT_EQ(m.style.gap, 6);
  EXPECT_EQ(m.style.radius.tl, 8);
  EXPECT_EQ(m.label, "立即同步");
  EXPECT_EQ(m.tooltip, "现在同步所有设备");
}

TEST(QuietButton, HoverAndPressFillsInBothSchemesAndPressShrinks) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    Harness h(dark);
    auto view = [](const Kit& kit, ui::Ui& ui) {
      ui.Key("b");
      ToolbarQuietButton(kit, ui, "筛选", {.Icon = "filter"});
    };
    // The first frame gives the resting look and the rectangle that the pointer positions below
    // are taken from.
    h.Frame(view);
    const Kit& kit = h.kit();
    EXPECT_TRUE(h.Get("b").style.background.Transparent());
    ui::Rect r = h.Get("b").rect;
    h.win().Move(r.x + 5, r.y + 5);
    h.Frame(view);
    // The fill changes at once, without animation, so no time step is needed before this check.
    EXPECT_EQ(h.Get("b").style.background.Hex(), dark ? "#FFFFFF0F" : "#F3F3F6");
    EXPECT_EQ(h.At({"b", "ic"}).icon_color, kit.Color("foreground-icon-primary"));
    EXPECT_EQ(h.At({"b", "lbl"}).text_style.color, kit.Color("text-primary"));
    h.win().Down(r.x + 5, r.y + 5);
    h.Frame(view);
    EXPECT_EQ(h.Get("b").style.background.Hex(), dark ? "#FFFFFF1A" : "#ECECF0");
    // Partway through the press the scale must lie strictly between 1 and 0.98; a jump straight to
    // the end would fail here.
    h.Step(110);
    h.Frame(view);
    float mid = h.Get("b").style.transform.scale;
    EXPECT_LT(mid, 1);
    EXPECT_GT(mid, 0.98f);
    h.Step(200);
    h.Frame(view);
    EXPECT_FLOAT_EQ(h.Get("b").style.transform.scale, 0.98f);
    h.win().Up(r.x + 5, r.y + 5);
    // Build a frame before stepping on: the return starts when Animate is given its new target,
    // and that happens during a build.
    h.Frame(view);
    h.Step(420);
    h.Frame(view);
    EXPECT_EQ(h.Get("b").style.transform.scale, 1);
  }
}

TEST(QuietButton, DisabledBusyAndTintedLooks) {
  Harness h;
  auto view = [](const Kit& kit, ui::Ui& ui) {
    ui.Key("off");
    ToolbarIconButton(kit, ui, {.Icon = "delete", .Label = "删除", .Disabled = true});
    ui.Key("busy");
    ToolbarIconButton(kit, ui, {.Icon = "retry", .Label = "重试", .Busy = true});
    ui.Key("clear-tint");
    // Tinted without a Tint leaves the colour transparent.
    ToolbarIconButton(kit, ui, {.Icon = "pin", .Label = "置顶", .Tinted = true});
    ui.Key("red");
    ToolbarIconButton(kit, ui,
                      {.Icon = "warning", .Label = "警告", .Tinted = true, .Tint = ui::Color::Rgba(255, 0, 0)});
  };
  h.Frame(view);
  for (const char* k : {"off", "busy", "clear-tint", "red"}) {
    ui::Rect r = h.Get(k).rect;
    // Each button is hovered in turn, so the looks below are those under the pointer, not at rest.
    h.win().Move(r.x + 5, r.y + 5);
    h.Frame(view);
    const ui::Element& e = h.Get(k);
    SCOPED_TRACE(k);
    if (std::string_view(k) == "off") {
      EXPECT_FLOAT_EQ(e.style.opacity, 0.35f);
      EXPECT_TRUE(e.disabled);
      EXPECT_TRUE(e.style.background.Transparent());  // hover ignored
    } else if (std::string_view(k) == "busy") {
      // A busy button is disabled too, yet must show the busy opacity and not 0.35.
      EXPECT_FLOAT_EQ(e.style.opacity, 0.65f);
      EXPECT_TRUE(e.busy);
      EXPECT_TRUE(e.disabled);
      EXPECT_NE(h.Child(e, "busy"), nullptr);
      EXPECT_EQ(h.Child(e, "ic"), nullptr);
    } else if (std::string_view(k) == "clear-tint") {
      // A transparent tint keeps the secondary colours, even on hover.
      EXPECT_EQ(h.Child(e, "ic")->icon_color, h.kit().Color("foreground-icon-secondary"));
      // Tinting holds back the icon and text colours on hover, but the hover fill still appears.
      EXPECT_FALSE(e.style.background.Transparent());
    } else {
      EXPECT_EQ(h.Child(e, "ic")->icon_color.Hex(), "#FF0000");
    }
  }
}

}  // namespace
}  // namespace kivo::desktopkit
