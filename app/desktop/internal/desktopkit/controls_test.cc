/*
 * Builds the kit's controls inside a test Harness, one Frame call at a time, and reads the
 * finished elements back by key to check size, colours, labels and tooltips. Input goes to h.win()
 * between frames, so its effect shows once the next Frame has run; that is why the interactive
 * tests keep their build code in a lambda and run it again. Bound values live in test locals that
 * the lambdas capture by reference. Arguments a control refuses are checked with EXPECT_DEATH on
 * the message.
 */
#include "app/desktop/internal/desktopkit/controls.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"

namespace kivo::desktopkit {
namespace {

using testutil::Harness;

TEST(Button, VariantsAndTooltipRules) {
  Harness h(false, 600, 400);
  h.Frame([](const Kit& kit, ui::Ui& ui) {
    ui.Key("quiet");
    Button(kit, ui, "", {.Variant = ButtonQuiet, .Icon = "pin", .Label = "置顶"});
    ui.Key("primary");
    Button(kit, ui, "保存", {.Variant = ButtonPrimary, .Label = "保存设置"});
    ui.Key("secondary");
    Button(kit, ui, "取消", {});
    ui.Key("odd");
    // 42 is no ButtonVariant; the loop further down expects the same background as "secondary",
    // plus a border and no gradient.
    Button(kit, ui, "取消", {.Variant = 42});
    ui.Key("link");
    Button(kit, ui, "了解更多", {.Variant = ButtonLink});
    ui.Key("danger-icon");
    Button(kit, ui, "", {.Variant = ButtonDanger, .Size = SizeSmall, .Icon = "delete", .Label = "删除"});
    ui.Key("tipped");
    Button(kit, ui, "导出", {.Tooltip = "导出为文件"});
  });
  // Quiet without text: the label is the tooltip; 28 x 28 toolbar look.
  EXPECT_EQ(h.Get("quiet").tooltip, "置顶");
  EXPECT_EQ(h.Get("quiet").rect.w, 28);
  EXPECT_NE(h.Child(h.Get("quiet"), "ic"), nullptr);
  // Primary with text: no tooltip; the design system's gradient.
  EXPECT_TRUE(h.Get("primary").tooltip.empty());
  EXPECT_TRUE(h.Get("primary").style.gradient.has_value());
  EXPECT_EQ(h.Get("primary").label, "保存设置");
  // Secondary (and any unknown variant): bordered, no gradient.
  for (const char* k : {"secondary", "odd"}) {
    EXPECT_FALSE(h.Get(k).style.gradient.has_value()) << k;
    EXPECT_GT(h.Get(k).style.border_width, 0) << k;
    EXPECT_EQ(h.Get(k).style.background, h.Get("secondary").style.background) << k;
  }
  // Link: the link dressing, not a secondary button.
  EXPECT_EQ(h.Get("link").style.border_width, 0);
  EXPECT_EQ(h.Get("link").style.radius.tl, 4);
  EXPECT_EQ(h.Child(h.Get("link"), "label")->text_style.color, h.kit().Color("accent-600"));
  // A kit icon in the design system's button, keyed host-icon.
  const ui::Element* icon = h.Child(h.Get("danger-icon"), "host-icon");
  ASSERT_NE(icon, nullptr);
  // The icon is asked for as "delete" and drawn with the glyph "trash": kit icon names and glyph
  // names are two sets. That is why Icon = "trash" ends the program in the death check below.
  EXPECT_EQ(icon->icon, Kit::glyphSVG("trash"));
  EXPECT_EQ(icon->icon_color, h.kit().Color("text-on-danger"));
  EXPECT_EQ(h.Get("danger-icon").tooltip, "删除");
  EXPECT_EQ(h.Get("tipped").tooltip, "导出为文件");
  EXPECT_DEATH(h.Frame([](const Kit& kit, ui::Ui& ui) { Button(kit, ui, "x", {.Icon = "trash"}); }),
               "desktopkit: unknown icon trash");
}

TEST(RemoveButton, SmallClosingGlyphThatBrightensOnHover) {
  Harness h;
  int removed = 0;
  // Every frame runs the same lambda with the same key, so the hover and the click meet the button
  // that was laid out before.
  auto view = [&](const Kit& kit, ui::Ui& ui) {
    ui.Key("rm");
    if (RemoveButton(kit, ui, "移除标签").activated) ++removed;
  };
  h.Frame(view);
  const ui::Element& e = h.Get("rm");
  EXPECT_EQ(e.rect.w, 20);
  EXPECT_EQ(e.rect.h, 20);
  EXPECT_EQ(e.style.radius.tl, 4);
  EXPECT_FLOAT_EQ(e.style.opacity, 0.7f);
  EXPECT_EQ(e.label, "移除标签");
  EXPECT_EQ(e.tooltip, "移除标签");
  EXPECT_EQ(h.At({"rm", "x"}).icon, Kit::glyphSVG("close"));
  EXPECT_EQ(h.At({"rm", "x"}).rect.w, 10);
  // A copy of the rectangle, so the pointer positions below don't read through e after another
  // frame has been built.
  ui::Rect r = e.rect;
  h.win().Move(r.x + 10, r.y + 10);
  h.Frame(view);
  EXPECT_EQ(h.Get("rm").style.opacity, 1);
  h.win().Click(r.x + 10, r.y + 10);
  h.Frame(view);
  // Three frames ran but one click was made: activated has to be true in a single frame, or the
  // counter would pass 1.
  EXPECT_EQ(removed, 1);
}

TEST(Checkbox, BindsTheValueAndRequiresOne) {
  Harness h;
  bool on = false;
  auto view = [&](const Kit& kit, ui::Ui& ui) {
    ui.Key("cb");
    Checkbox(kit, ui, &on, "开机启动", false, false);
  };
  h.Frame(view);
  h.win().Click(h.Get("cb").rect.x + 5, h.Get("cb").rect.y + 5);
  h.Frame(view);
  EXPECT_TRUE(on);
  EXPECT_DEATH(h.Frame([](const Kit& kit, ui::Ui& ui) { Checkbox(kit, ui, nullptr, "x", false, false); }),
               "revorir: Checkbox requires Value");
}

TEST(Slider, DefaultStepIsAHundredthOfTheRange) {
  Harness h;
  double v = 0.5;
  // Step is left at 0, so it becomes (1 - 0) / 100 = 0.01, and one ArrowRight takes 0.5 to 0.51.
  auto view = [&](const Kit& kit, ui::Ui& ui) { Slider(kit, ui, &v, {.Label = "透明度", .Min = 0, .Max = 1}); };
  h.Frame(view);
  // The slider base is the element that took focus on Tab.
  h.win().Key("Tab");
  h.Frame(view);
  h.win().Key("ArrowRight");
  h.Frame(view);
  EXPECT_NEAR(v, 0.51, 1e-9);
  EXPECT_DEATH(h.Frame([](const Kit& kit, ui::Ui& ui) { Slider(kit, ui, nullptr, {.Min = 0, .Max = 1}); }),
               "revorir: Slider requires Value");
}

TEST(Slider, CompactTrackFillAndThumbFollowTheValue) {
  struct Case {
    double value, min, max;
    // Expected fill in pixels: 74 times the value's place in the range, held to 0..1. 0.25 gives
    // 18.5, -3 gives 0 and 9 gives 74. A range that is empty (5..5) or reversed (6..2) gives 0 and
    // no division by zero.
    float fill;
  } cases[] = {{0.25, 0, 1, 18.5f}, {-3, 0, 1, 0}, {9, 0, 1, 74}, {5, 5, 5, 0}, {5, 6, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Harness h;
    double v = c.value;
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      Slider(kit, ui, &v, {.Label = "音量", .Min = c.min, .Max = c.max, .Compact = true});
    });
    const ui::Element& s = h.Get("slider");
    EXPECT_EQ(s.rect.w, 74);
    EXPECT_EQ(s.rect.h, 28);
    EXPECT_FALSE(s.focus_ring);
    EXPECT_EQ(s.label, "音量");
    EXPECT_EQ(h.At({"slider", "track"}).rect.w, 74);
    EXPECT_EQ(h.At({"slider", "track"}).style.background, h.kit().Color("background-tertiary-default"));
    EXPECT_FLOAT_EQ(h.At({"slider", "fill"}).rect.w, c.fill);
    // The thumb is 14 wide and centred on the end of the fill, so its left edge sits 7 px before
    // it: 18.5 - 7 = 11.5. At a fill of 0 it reaches 7 px to the left of the track.
    EXPECT_FLOAT_EQ(h.At({"slider", "thumb"}).rect.x - s.rect.x, c.fill - 7);
    EXPECT_EQ(h.At({"slider", "thumb"}).rect.w, 14);
    EXPECT_EQ(h.At({"slider", "thumb"}).style.shadows.size(), 1u);
  }
}

TEST(Slider, CompactThumbGlowsWhilePressed) {
  Harness h;
  double v = 0.5;
  auto view = [&](const Kit& kit, ui::Ui& ui) { Slider(kit, ui, &v, {.Min = 0, .Max = 1, .Compact = true}); };
  h.Frame(view);
  ui::Rect r = h.Get("slider").rect;
  // Half of 74 by half of 28, the point where 0.5 already lies. Down comes without a release, so
  // the slider is still pressed when the frame is built.
  h.win().Down(r.x + 37, r.y + 14);
  h.Frame(view);
  const auto& sh = h.At({"slider", "thumb"}).style.shadows;
  // An ASSERT, because sh[1] is read below and would be out of bounds with the resting thumb's
  // single shadow.
  ASSERT_EQ(sh.size(), 2u);
  ui::Color accent = h.kit().Color("accent-500");
  EXPECT_EQ(sh[1].color.r, accent.r);
  // The glow is the accent at 32 % of its alpha, rounded and not cut off: 255 * 0.32 = 81.6 gives
  // 82.
  EXPECT_EQ(sh[1].color.a, static_cast<uint8_t>(std::lround(accent.a * 0.32)));
  EXPECT_EQ(sh[1].blur, 6);
}

TEST(Select, KeepsItsOwnValueWithoutABindingAndReportsOnlyRealChanges) {
  Harness h(false, 600, 400);
  SelectResult r;
  // Matches neither item's Value; used once use_bound is switched on at the end.
  std::string bound = "nope";
  bool use_bound = false;
  auto view = [&](const Kit& kit, ui::Ui& ui) {
    ui::Style w;
    w.width = 240;
    ui.Open(ui::Kind::Box, w);
    r = Select(kit, ui,
               {.Items = {{"zh-CN", "简体中文"}, {"en", "English"}},
                .Value = use_bound ? &bound : nullptr,
                .Label = "界面语言",
                .Placeholder = "选择语言"});
    ui.Close();
  };
  h.Frame(view);
  h.Frame(view);
  EXPECT_FALSE(r.Changed);
  // The design system's trigger, inside the kit's "select".
  ui::Rect trig = h.At({"select", "select"}).rect;
  // Opens the list; the rows are looked up only after the frames that follow.
  h.win().Click(trig.x + 10, trig.y + 10);
  h.Frame(view);
  h.Frame(view);
  const ui::Element* rows = h.ui().Find("rows");
  ASSERT_NE(rows, nullptr);
  const ui::Element* en = h.Child(*rows, "en");
  ASSERT_NE(en, nullptr);
  h.win().Click(en->rect.x + 5, en->rect.y + 5);
  h.Frame(view);
  EXPECT_TRUE(r.Changed);
  h.Frame(view);
  EXPECT_FALSE(r.Changed);                                 // an outcome holds for one frame
  EXPECT_EQ(h.At({"select", "select"}).value, "English");  // kept in the element
  // A bound value no item has: the placeholder, and no change reported.
  use_bound = true;
  // The same element now gets a binding in place of its own value. The unmatched string must be
  // left as it is, not replaced by the first item.
  h.Frame(view);
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(bound, "nope");
}

TEST(SegmentedControl, DesignSystemFormWithKitIconsAndItsOwnValue) {
  Harness h;
  SegmentedResult r;
  auto view = [&](const Kit& kit, ui::Ui& ui) {
    r = SegmentedControl(kit, ui, {.Items = {{"list", "列表", "list"}, {"grid", "网格", "grid"}}, .Label = "视图"});
  };
  h.Frame(view);
  h.Frame(view);
  EXPECT_FALSE(r.Changed);
  const ui::Element& grid = h.Get("grid");
  EXPECT_NE(h.Child(grid, "1"), nullptr);  // the kit icon, keyed by index
  EXPECT_EQ(h.Child(grid, "1")->icon, Kit::glyphSVG("grid"));
  h.win().Click(grid.rect.x + 5, grid.rect.y + 5);
  h.Frame(view);
  EXPECT_TRUE(r.Changed);
  // Looked up again after the frame, not read through the grid reference taken before it.
  EXPECT_TRUE(h.Get("grid").checked);
}

TEST(ToolbarSegmented, ClickShowsAtOnceAndThePillSlidesOver200ms) {
  for (bool reduced : {false, true}) {
    SCOPED_TRACE(reduced ? "reduced" : "motion");
    Harness h;
    h.win().SetReducedMotion(reduced);
    std::string value = "list";
    SegmentedResult r;
    auto view = [&](const Kit& kit, ui::Ui& ui) {
      // The three items cover the three segment forms: icon with text, icon only (the fourth
      // field), and text only.
      r = SegmentedControl(kit, ui,
                           {.Items = {{"list", "列表", "list"}, {"grid", "网格", "grid", true}, {"table", "表格"}},
                            .Value = &value,
                            .Label = "布局",
                            .Toolbar = true});
    };
    h.Frame(view);
    h.Frame(view);
    const Kit& kit = h.kit();
    const ui::Element& group = h.Get("segments");
    EXPECT_EQ(group.rect.h, 30);
    EXPECT_EQ(group.role, "group");
    EXPECT_EQ(group.style.background.Hex(), "#F1F1F4");
    EXPECT_EQ(h.Get("grid").rect.w, 26);
    EXPECT_EQ(h.Get("grid").rect.h, 24);
    EXPECT_TRUE(h.Get("list").checked);
    EXPECT_TRUE(h.Get("list").focusable);
    // The selected segment is the tab stop, so an unselected one must stay out of the Tab order.
    EXPECT_FALSE(h.Get("table").focusable);
    EXPECT_EQ(h.At({"list", "lbl"}).text_style.weight, 500);
    EXPECT_EQ(h.At({"table", "lbl"}).text_style.color, kit.Color("foreground-icon-secondary"));
    EXPECT_EQ(h.Child(h.Get("grid"), "lbl"), nullptr);  // icon only
    const ui::Element& pill = h.At({"segments", "selection"});
    EXPECT_EQ(pill.rect.x, h.Get("list").rect.x);
    EXPECT_EQ(pill.style.background.Hex(), "#FFFFFF");
    ASSERT_EQ(pill.style.shadows.size(), 1u);
    EXPECT_EQ(pill.style.shadows[0].color.Hex(), "#0000000F");
    float from = pill.rect.x;

    // Copied before the click: the place the pill has to reach, compared after later frames.
    ui::Rect t = h.Get("table").rect;
    h.win().Click(t.x + 5, t.y + 5);
    h.Frame(view);
    EXPECT_TRUE(r.Changed);
    EXPECT_EQ(value, "table");
    EXPECT_TRUE(h.Get("table").checked);  // on the same frame
    EXPECT_FALSE(h.Get("list").checked);
    h.Step(100);
    h.Frame(view);
    // Half of the 200 ms has passed. With motion the pill must be strictly between start and
    // target, which leaves the easing curve open; with reduced motion it must have arrived.
    float x = h.At({"segments", "selection"}).rect.x;
    if (reduced) {
      EXPECT_EQ(x, t.x);
      // Reduced motion also switches off the label's own transition, not just the slide.
      EXPECT_EQ(h.At({"table", "lbl"}).style.transition_ms, 0);
    } else {
      EXPECT_GT(x, from);
      EXPECT_LT(x, t.x);
    }
    h.Step(100);
    h.Frame(view);
    // 100 + 100 ms completes the slide, so the pill must sit exactly on the target, with no
    // rounding left over.
    EXPECT_EQ(h.At({"segments", "selection"}).rect.x, t.x);
  }
}

TEST(ToolbarSegmented, TheLaterOfTwoEqualValuesIsSelectedAndDarkHasNoPillShadow) {
  Harness h(true);
  std::string value = "a";
  auto view = [&](const Kit& kit, ui::Ui& ui) {
    // Calls the toolbar form directly, without going through SegmentedControl. The value "a"
    // occurs at index 0 and index 2, and index 2 has to win.
    toolbarSegmentedControl(kit, ui, &value, {{"a", "甲"}, {"b", "乙"}, {"a", "丙"}}, "组");
  };
  h.Frame(view);
  h.Frame(view);
  const auto& els = h.ui().elements();
  // Pointers into the current frame's elements; they are dereferenced only before the next Frame.
  std::vector<const ui::Element*> as;
  for (const auto& e : els) {
    if (e.key == "a") as.push_back(&e);
  }
  ASSERT_EQ(as.size(), 2u);
  EXPECT_FALSE(as[0]->checked);
  EXPECT_TRUE(as[1]->checked);
  const ui::Element* pill = h.ui().Find("selection");
  ASSERT_NE(pill, nullptr);
  EXPECT_TRUE(pill->style.shadows.empty());
  EXPECT_EQ(pill->style.background.Hex(), "#2C2C32");
  // No match: nothing selected, the first segment is the tab stop.
  value = "zzz";
  h.Frame(view);
  // With no match the pill is not built at all, rather than left at its last place.
  EXPECT_EQ(h.ui().Find("selection"), nullptr);
  EXPECT_TRUE(as.size() == 2);
  EXPECT_TRUE(h.ui().Find("a")->focusable);
  EXPECT_FALSE(h.ui().Find("b")->focusable);
}

}  // namespace
}  // namespace kivo::desktopkit
