/*
 * Draws real frames in a headless window and checks what the kit put into the elements and the
 * pixels: text styles, surface colours, the scaled root, popup and dialog dressing, shadows, the
 * check mark and line-break flattening. Expected colours are mostly looked up by token name in a
 * kit of the same scheme, so the tests pin which token a helper uses, not its value. Many tests go
 * through Harness, which hands a kit and the ui to a view and later finds elements by the key set
 * just before they were made. The root tests drive a HeadlessWindow directly and pick elements by
 * index.
 */
#include "app/desktop/internal/desktopkit/kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/revorir/tokens.h"

namespace kivo::desktopkit {
namespace {

using testutil::Harness;

// Pins the precedence of the options. Display wins over both Role and Strong; Strong changes
// nothing for a title; a role outside the known ones gives body-regular even with Strong, so role
// 7 does not become body-medium.
TEST(KitText, RoleStrongAndDisplayPickTheTypeStyle) {
  struct Case {
    TextOptions o;
    const char* style;
  } cases[] = {
      {{}, "body-regular"},
      {{.Strong = true}, "body-medium"},
      {{.Role = TextTitle}, "title-2-medium"},
      {{.Role = TextTitle, .Strong = true}, "title-2-medium"},
      {{.Role = TextHeadline}, "headline-medium"},
      {{.Role = TextHeadline, .Strong = true}, "headline-semibold"},
      {{.Role = TextSmall}, "body-2-regular"},
      {{.Role = TextSmall, .Strong = true}, "body-2-medium"},
      {{.Role = TextCaption}, "caption-1-regular"},
      {{.Role = TextCaption, .Strong = true}, "caption-1-medium"},
      {{.Role = 7, .Strong = true}, "body-regular"},
      {{.Role = -1}, "body-regular"},
      {{.Role = TextCaption, .Strong = true, .Display = true}, "display-4-medium"},
      {{.Display = true}, "display-4-medium"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextStyleName(c.o), c.style) << c.o.Role << c.o.Strong << c.o.Display;

  // The element carries the chosen style's size, line height and weight.
  Harness h;
  h.Frame([](const Kit& kit, ui::Ui& ui) {
    ui.Key("t");
    kit.Text(ui, "标题", {.Role = TextHeadline, .Strong = true});
    ui.Key("d");
    kit.Text(ui, "42", {.Role = TextCaption, .Display = true});
  });
  const ui::Element& t = h.Get("t");
  EXPECT_EQ(t.text_style.size, 16);
  EXPECT_EQ(t.text_style.line_height, 22);
  EXPECT_EQ(t.text_style.weight, 600);
  EXPECT_EQ(t.text_style.family, "RevorIR Inter");
  // This text also asks for the caption role, so the size of 32 shows that Display wins in the
  // drawn element too, not just in the name lookup.
  const ui::Element& d = h.Get("d");
  EXPECT_EQ(d.text_style.size, 32);
  EXPECT_EQ(d.text_style.line_height, 44);
  EXPECT_EQ(d.text_style.weight, 500);
}

// Tone 9 stands for any unknown tone and must fall back to the primary text colour.
TEST(KitText, TonesColourTheTextInBothSchemesAndMonoAndSingleLineApply) {
  for (bool dark : {false, true}) {
    Kit kit = For(dark);
    struct Case {
      int tone;
      const char* token;
    } cases[] = {
        {TonePrimary, "text-primary"},     {ToneSecondary, "text-secondary"}, {ToneTertiary, "text-tertiary"},
        {ToneSuccess, "status-lime-text"}, {ToneError, "text-error-primary"}, {9, "text-primary"},
    };
    Harness h(dark);
    h.Frame([&](const Kit& k, ui::Ui& ui) {
      for (const Case& c : cases) {
        // The number keeps the keys distinct, so each tone's element can be fetched on its own
        // after the frame.
        ui.Key("tone" + std::to_string(c.tone));
        k.Text(ui, "文字 text", {.Tone = c.tone});
      }
      ui.Key("mono");
      k.Text(ui, "a\nb", {.Mono = true, .SingleLine = true});
    });
    for (const Case& c : cases) {
      EXPECT_EQ(kit.toneColor(c.tone).Hex(), kit.Color(c.token).Hex()) << c.tone;
      EXPECT_EQ(h.Get("tone" + std::to_string(c.tone)).text_style.color.Hex(), kit.Color(c.token).Hex()) << c.tone;
    }
    EXPECT_EQ(h.Get("mono").text_style.family, "monospace");
    EXPECT_TRUE(h.Get("mono").text_style.single_line);
    EXPECT_FALSE(h.Get("tone0").text_style.single_line);
  }
  // Inside the loop both sides come from the same scheme, so it would still pass if light and dark
  // were mixed up or equal. This line rules that out.
  EXPECT_NE(For(false).toneColor(TonePrimary), For(true).toneColor(TonePrimary));
}

// In the light scheme canvas and cards share one colour. In the dark one the canvas is a mix of
// two backgrounds, the drawer follows the canvas, and both card surfaces take the primary
// background.
TEST(KitSurfaces, ColoursOfBothSchemes) {
  Kit light = For(false), dark = For(true);
  EXPECT_EQ(light.workspaceCanvas(), light.CardSurface());
  EXPECT_EQ(light.workspaceCanvas(), light.Color("background-primary-default"));
  EXPECT_EQ(light.SubtleCardSurface(), light.Color("background-secondary-default"));
  EXPECT_EQ(light.DrawerInnerSurface(), light.Color("background-secondary-default"));

  // Dark: the canvas sits 38 % of the way from the secondary towards the
  // primary background, mixed in Oklab.
  ui::Color from = dark.Color("background-secondary-default"), to = dark.Color("background-primary-default");
  // Mixing two equal colours gives the same colour back, which would make the checks on the mix
  // below meaningless, so the test stops here if they match.
  ASSERT_NE(from, to);
  EXPECT_EQ(dark.workspaceCanvas(), ui::MixOklab(from, to, 0.38));
  EXPECT_NE(dark.workspaceCanvas(), from);
  EXPECT_NE(dark.workspaceCanvas(), to);
  EXPECT_EQ(dark.CardSurface(), to);
  EXPECT_EQ(dark.SubtleCardSurface(), to);
  EXPECT_EQ(dark.DrawerInnerSurface(), dark.workspaceCanvas());

  for (bool d : {false, true}) {
    Kit kit = For(d);
    EXPECT_EQ(kit.scrim(), kit.Color("dialog-backdrop"));
    EXPECT_EQ(kit.dangerText(), kit.Color("text-error-primary"));
    EXPECT_EQ(kit.hoverFill(), kit.Color("dropdown-item-hover-background"));
    EXPECT_EQ(kit.dividerColor(), kit.Color("separator-border"));
    // The binding goes by position: fgTone has to return primary, secondary and tertiary in that
    // order.
    auto [p, s, t] = kit.fgTone();
    EXPECT_EQ(p, kit.Color("text-primary"));
    EXPECT_EQ(s, kit.Color("text-secondary"));
    EXPECT_EQ(t, kit.Color("text-tertiary"));
  }
}

// Only the sidebar kind gets the secondary background; content and the unnamed kind 5 both get the
// canvas. A caller's base style is kept except for min_width, which Surface sets to 0: width 120
// survives, min_width 50 does not.
TEST(KitSurfaces, SurfaceColumnsTakeTheSidebarOrTheCanvasBackground) {
  for (bool dark : {false, true}) {
    Harness h(dark);
    h.Frame([](const Kit& kit, ui::Ui& ui) {
      ui.Key("side");
      kit.Surface(ui, SurfaceSidebar, [&] { kit.Text(ui, "侧栏"); });
      ui.Key("content");
      ui::Style base;
      base.width = 120;
      base.min_width = 50;
      kit.Surface(
          ui, SurfaceContent, [&] { kit.Text(ui, "内容"); }, base);
      ui.Key("other");
      kit.Surface(ui, static_cast<SurfaceKind>(5), {});
    });
    const Kit& kit = h.kit();
    EXPECT_EQ(h.Get("side").style.background, kit.Color("background-secondary-default"));
    EXPECT_EQ(h.Get("content").style.background, kit.workspaceCanvas());
    EXPECT_EQ(h.Get("other").style.background, kit.workspaceCanvas());
    EXPECT_EQ(h.Get("content").style.min_width, 0);
    EXPECT_EQ(h.Get("content").style.width, 120);
    EXPECT_EQ(h.Get("side").children.size(), 1u);
    // The background is what is painted.
    const ui::Element& side = h.Get("side");
    // Samples one pixel in from the corner, inside the column and clear of its edge.
    EXPECT_EQ(h.win().Pixel(side.rect.x + 1, side.rect.y + 1).Hex(), kit.Color("background-secondary-default").Hex());
  }
}

// With scale 1 the root is the first element, laid out in flow at the full window size. At other
// scales the scaled element is the second one, which is why the next test reads index 1.
TEST(ScaledUiRoot, ScaleOneFillsTheWindowWithNoTransform) {
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 1200, 800);
  Kit kit = For(false);
  win.Frame([&](ui::Ui& ui) {
    kit.ScaledUiRoot(
        ui, [&] { ui.Key("child"); }, 1);
  });
  const ui::Element& root = win.ui().elements().at(0);
  EXPECT_FALSE(root.style.absolute);
  EXPECT_TRUE(root.style.transform.Identity());
  EXPECT_EQ(root.rect, (ui::Rect{0, 0, 1200, 800}));
  EXPECT_EQ(root.style.background, kit.Color("background-full"));
  EXPECT_EQ(win.Pixel(600, 400).Hex(), kit.Color("background-full").Hex());
  // Apply installed the design system's theme.
  EXPECT_EQ(win.ui().theme().font_family, "RevorIR Inter");
  EXPECT_EQ(win.ui().menu_presentation(), ui::MenuPresentation::Toolkit);
}

// Layout size is the window divided by the scale: 1200 / 1.2 = 1000 and 800 / 1.2 = 666.67.
// Drawing then multiplies by 1.2 from the origin (0, 0), so the picture covers the whole window
// again.
TEST(ScaledUiRoot, OtherScalesLayOutSmallerAndDrawScaledFromTheTopLeft) {
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 1200, 800);
  Kit kit = For(true);
  int clicks = 0;
  // Kept in a variable because the same view has to be drawn again after each click: the press is
  // sent between frames and Open reports it in the next one.
  auto view = [&](ui::Ui& ui) {
    kit.ScaledUiRoot(
        ui,
        [&] {
          ui::Style s;
          s.absolute = true;
          s.left = 500;
          s.top = 300;
          s.width = 100;
          s.height = 50;
          s.background = ui::Color::Rgba(255, 0, 0);
          ui.Key("target");
          ui::Interaction in = ui.Open(ui::Kind::Box, s);
          ui.Current().hit = true;
          if (in.clicked) ++clicks;
          ui.Close();
        },
        1.2f);
  };
  win.Frame(view);
  const ui::Element& root = win.ui().elements().at(1);
  EXPECT_TRUE(root.style.absolute);
  EXPECT_FLOAT_EQ(root.rect.w, 1000);
  EXPECT_NEAR(root.rect.h, 666.67, 0.01);
  EXPECT_FLOAT_EQ(root.style.transform.scale, 1.2f);
  EXPECT_EQ(root.style.transform.origin_x, 0);
  EXPECT_EQ(root.style.transform.origin_y, 0);
  // Drawn scaled: the box laid out at (500, 300) shows at (600, 360) and
  // fills the window's lower right to its edge.
  EXPECT_EQ(win.Pixel(610, 370).Hex(), "#FF0000");
  EXPECT_EQ(win.Pixel(590, 370).Hex(), kit.Color("background-full").Hex());
  // Maps back to about (995.8, 662.5), just inside the 1000 by 666.67 layout, so the scaled
  // background must reach this corner.
  EXPECT_EQ(win.Pixel(1195, 795).Hex(), kit.Color("background-full").Hex());
  // And hit where it shows: a click at (610, 370) reaches it, one at
  // (505, 305), inside its unscaled box but outside its picture, does not.
  win.Click(505, 305);
  // The click at (505, 305) maps back to about (420.8, 254.2), left of and above the box at (500,
  // 300), so this frame must not count it.
  win.Frame(view);
  EXPECT_EQ(clicks, 0);
  win.Click(610, 370);
  // The click at (610, 370) maps back to about (508.3, 308.3), inside the 100 by 50 box.
  win.Frame(view);
  EXPECT_EQ(clicks, 1);
}

// A zoom that is not a positive finite number draws the interface
// unscaled rather than a blank window.
TEST(ScaledUiRoot, ScalesThatAreNotPositiveFiniteNumbersCountAsOne) {
  // NaN needs its own case because every ordered comparison with it is false, so a plain test for
  // scale <= 0 would let it through.
  for (float scale : {std::nanf(""), 0.f, -2.f, std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(scale);
    runtime::FakeClock clock;
    ui::HeadlessWindow win(clock, 400, 300);
    Kit kit = For(false);
    win.Frame([&](ui::Ui& ui) {
      kit.ScaledUiRoot(
          ui,
          [&] {
            ui::Style s;
            s.width = 100;
            s.height = 50;
            s.background = ui::Color::Rgba(255, 0, 0);
            ui.Open(ui::Kind::Box, s);
            ui.Close();
          },
          scale);
    });
    const ui::Element& root = win.ui().elements().at(0);
    EXPECT_TRUE(root.style.transform.Identity());
    EXPECT_EQ(root.rect, (ui::Rect{0, 0, 400, 300}));
    // The middle of the 100 by 50 box when it is drawn at its own size from the window's corner.
    EXPECT_EQ(win.Pixel(50, 25).Hex(), "#FF0000");
  }
}

// Follows one entry through its 150 ms: the first frame starts at opacity 0, a middle frame is
// partly faded in, and a frame past the end is at rest. Both motion settings share the path and
// differ only in the starting scale.
TEST(KitLooks, PopupSurfaceDressesAndEntersFromOpacityZeroAndScale95) {
  for (bool reduced : {false, true}) {
    SCOPED_TRACE(reduced ? "reduced motion" : "motion");
    Harness h;
    h.win().SetReducedMotion(reduced);
    auto view = [](const Kit& kit, ui::Ui& ui) {
      ui.Key("popup");
      ui.Open(ui::Kind::Box, {});
      // popupSurface dresses the element that is currently open, so it has to be called between
      // Open and Close.
      kit.popupSurface(ui);
      kit.Text(ui, "菜单项");
      ui.Close();
    };
    h.Frame(view);
    const Kit& kit = h.kit();
    const ui::Element& p = h.Get("popup");
    EXPECT_EQ(p.style.padding.left, 8);
    EXPECT_EQ(p.style.radius.tl, 16);
    EXPECT_EQ(p.style.background, kit.Color("background-popover"));
    EXPECT_EQ(p.style.border_width, 1);
    EXPECT_EQ(p.style.border_color, kit.Color("separator-border"));
    EXPECT_EQ(p.style.min_width, 200);
    EXPECT_EQ(p.style.transition_ms, 150);
    EXPECT_EQ(p.style.transform.origin_x, 0.5f);
    EXPECT_EQ(p.style.transform.origin_y, 0);
    EXPECT_EQ(p.style.shadows.size(), kit.rv().Shadows("dropdown").size());
    EXPECT_FALSE(p.style.shadows.empty());
    EXPECT_EQ(p.style.opacity, 0);
    // Reduced motion: the scale jumps, the fade still runs.
    EXPECT_FLOAT_EQ(h.Get("popup").style.transform.scale, reduced ? 1.f : 0.95f);
    // Half of the 150 ms. The opacity must already be above 0.5 here, so the fade runs ahead of a
    // straight line.
    h.Step(75);
    h.Frame(view);
    EXPECT_GT(h.Get("popup").style.opacity, 0.5);
    EXPECT_LT(h.Get("popup").style.opacity, 1);
    // 75 + 80 = 155 ms, just past the end of the transition, so opacity and scale must be exactly
    // 1.
    h.Step(80);
    h.Frame(view);
    EXPECT_EQ(h.Get("popup").style.opacity, 1);
    EXPECT_EQ(h.Get("popup").style.transform.scale, 1);
    // At rest the window sleeps.
    h.Frame(view);
    // An empty result means no redraw is scheduled; a transition still running would leave a time
    // here.
    EXPECT_FALSE(h.ui().NextFrameAt());
  }
}

// Unlike the popup, the dialog leaves padding and border at 0, so a caller that wants an inset has
// to add it itself.
TEST(KitLooks, DialogSurfaceHasRadiusBackgroundAndShadowButNoPaddingOrBorder) {
  Harness h(true);
  h.Frame([](const Kit& kit, ui::Ui& ui) {
    ui.Key("dlg");
    ui.Open(ui::Kind::Box, {});
    kit.dialogSurface(ui);
    ui.Close();
  });
  const ui::Element& d = h.Get("dlg");
  EXPECT_EQ(d.style.radius.tl, 24);
  EXPECT_EQ(d.style.background, h.kit().Color("background-popover"));
  EXPECT_EQ(d.style.padding.left, 0);
  EXPECT_EQ(d.style.border_width, 0);
  auto want = h.kit().rv().Shadows("dropdown");
  // The loop below indexes both lists with the same counter, so the test must stop here when their
  // lengths differ.
  ASSERT_EQ(d.style.shadows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(d.style.shadows[i].blur, want[i].Blur);
    EXPECT_EQ(d.style.shadows[i].color, want[i].Color);
    EXPECT_EQ(d.style.shadows[i].inset, want[i].Inset);
  }
}

// shadowed appends to what the element already has and replaces nothing. A name the design system
// does not know ends the process.
TEST(KitLooks, ShadowedAddsEntriesInOrderAndUnknownListsStop) {
  Kit kit = For(false);
  ui::Element e;
  e.style.shadows.push_back(ui::Shadow{.blur = 99});
  kit.shadowed(e, "dropdown");
  auto want = kit.rv().Shadows("dropdown");
  ASSERT_EQ(e.style.shadows.size(), want.size() + 1);
  EXPECT_EQ(e.style.shadows[0].blur, 99);
  // Offset by one because index 0 still holds the shadow with blur 99 that was there before the
  // call.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(e.style.shadows[i + 1].y, want[i].Y);
  // The call dies in a child process that gtest starts for it, so the test itself carries on.
  EXPECT_DEATH(kit.shadowed(e, "cloudy"), "revorir: unknown shadow cloudy");
}

// Positions are taken from the centre of the 14 by 14 box, so the checks hold wherever layout
// places it.
TEST(DrawCheck, StrokesTheMarkThroughTheBoxCentre) {
  Harness h;
  h.Frame([](const Kit&, ui::Ui& ui) {
    ui::Style s;
    s.width = s.height = 14;
    ui.Key("box");
    ui.Open(ui::Kind::Box, s);
    // drawCheck returns a draw function instead of painting at once; it is set on the open element
    // and runs when the frame is painted.
    ui.Current().draw = drawCheck(1.6f, ui::Color::Rgba(255, 0, 0));
    ui.Close();
  });
  const ui::Rect r = h.Get("box").rect;
  float cx = r.x + r.w / 2, cy = r.y + r.h / 2;
  // The corner of the mark (cx - 1, cy + 3) and a point on the long arm.
  ui::Color corner = h.win().Pixel(cx - 1, cy + 2.6f);
  // The sample sits 0.4 above the corner of the mark, less than half the 1.6 stroke (0.8), so it
  // falls on the line. Loose bounds leave room for blending at the stroke's edges.
  EXPECT_GT(corner.r, 200);
  EXPECT_LT(corner.g, 100);
  ui::Color arm = h.win().Pixel(cx + 2, cy - 1);
  EXPECT_GT(arm.r, 200);
  EXPECT_LT(arm.g, 100);
  // Away from the stroke the box stays clear.
  EXPECT_EQ(h.win().Pixel(r.x + 1, r.y + 1).Hex(), h.kit().Color("background-full").Hex());
  EXPECT_EQ(h.win().Pixel(cx - 4, cy + 4).Hex(), h.kit().Color("background-full").Hex());
}

// Each break character turns into one space and none are merged, so the pair \r\n yields two
// spaces and the byte length stays the same.
TEST(FlattenLineBreaks, TurnsLineFeedsAndCarriageReturnsIntoSpaces) {
  EXPECT_EQ(flattenLineBreaks("a\nb\r\nc"), "a b  c");
  EXPECT_EQ(flattenLineBreaks("一行"), "一行");
}

}  // namespace
}  // namespace kivo::desktopkit
