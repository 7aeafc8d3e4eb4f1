/*
 * Draws the window caption into a headless 480 × 200 window and checks its layout, labels, clicks,
 * colours and drag areas, then the rounded root frame. The fixture holds what a frame is built
 * from (actions, language, window), so a test changes a field and draws again to see the effect.
 * Elements and pixels are read back from the window, so a frame has to be drawn before anything is
 * looked up. Two plain tests call the look and root-frame functions directly, without a window.
 */
#include "app/desktop/internal/windowchrome/caption.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/windowchrome/root_frame.h"
#include "app/desktop/internal/windowchrome/session_caps.h"
#include "internal/runtime/clock.h"

namespace kivo::windowchrome {
namespace {

// Expected positions derive from this size: with 12 of right padding the last button ends at 480 -
// 12 = 468.
constexpr int kW = 480, kH = 200;

class Chrome : public ::testing::Test {
 protected:
  // `win_` is built from `clock_`, so `clock_` has to stay declared before it: members are
  // initialised in declaration order.
  Chrome() : win_(clock_, kW, kH) {}

  void Frame(const std::vector<std::string>& leading, const std::vector<std::string>& trailing,
             const RootDecoration& decorate = {}) {
    // The body grows to take the height the caption leaves, so points below the strip fall on
    // content. `actions_` and `language_` are handed over anew on each call, which is how a
    // changed field reaches the next frame.
    win_.Frame([&](ui::Ui& ui) {
      ViewWithLayout(
          ui, actions_, language_, decorate,
          [&] {
            ui::Style body;
            body.grow = 1;
            ui.Key("body");
            ui.Open(ui::Kind::Box, body);
            ui.Close();
          },
          leading, trailing);
    });
  }
  const ui::Element& At(std::string_view key) {
    const ui::Element* e = win_.ui().Find(key);
    EXPECT_NE(e, nullptr) << key;
    static ui::Element none;
    return e ? *e : none;
  }
  // The element keyed `name` inside the group keyed `group`.
  const ui::Element* Button(std::string_view group, std::string_view name) {
    const ui::Element* g = win_.ui().Find(group);
    if (!g) return nullptr;
    // Looks at the direct children of one group, because the same button name may sit in both the
    // leading and the trailing group. The pointer refers into the window's element list, so look
    // the button up again after drawing another frame.
    for (int c : g->children) {
      if (win_.ui().elements()[c].key == name) return &win_.ui().elements()[c];
    }
    return nullptr;
  }
  // The hover test compares painted pixels with this kit's colours, so it has to match the look
  // the view draws with.
  desktopkit::Kit kit_ = desktopkit::For(false);
  runtime::FakeClock clock_;
  ui::HeadlessWindow win_;
  Actions actions_;
  std::string language_ = "en";
};

TEST_F(Chrome, CloseOnlyAtTheTrailingEnd) {
  Frame({}, {"close"});
  const ui::Element& caption = At("caption");
  EXPECT_EQ(caption.rect.y, 0);
  EXPECT_EQ(caption.rect.h, 48);
  EXPECT_EQ(caption.rect.w, kW);
  // An empty list makes no group at all, rather than a group without children.
  EXPECT_EQ(win_.ui().Find("window-controls-leading"), nullptr);
  const ui::Element* close = Button("window-controls-trailing", "close");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->rect.w, 42);
  EXPECT_EQ(close->rect.h, 32);
  EXPECT_EQ(close->rect.x + close->rect.w, kW - 12);  // right padding
  // The strip is 48 high and the button 32, which leaves (48 - 32) / 2 = 8 above it.
  EXPECT_EQ(close->rect.y, 8);                        // centred in the strip
  EXPECT_EQ(close->label, "Close");
  EXPECT_EQ(close->tooltip, "Close");
}

TEST_F(Chrome, GroupsFollowTheLayoutAndFilter) {
  // Four things happen to the names: "appmenu" is dropped as no window button, "MINIMIZE" matches
  // despite its case, the second trailing "close" is dropped, and the order given is kept. Repeats
  // count per side, since "close" and "minimize" appear in both groups.
  Frame({"close", "appmenu", "MINIMIZE"}, {"minimize", "maximize", "close", "close"});
  const ui::Element& lead = At("window-controls-leading");
  ASSERT_EQ(lead.children.size(), 2u);
  EXPECT_EQ(win_.ui().elements()[lead.children[0]].key, "close");
  EXPECT_EQ(win_.ui().elements()[lead.children[1]].key, "minimize");
  EXPECT_EQ(lead.rect.x, 16);  // left padding
  const ui::Element& trail = At("window-controls-trailing");
  ASSERT_EQ(trail.children.size(), 3u);
  // Three buttons of 42 and the two gaps of 2 between them: 126 + 4 = 130, so the reserved width
  // below is 142.
  EXPECT_EQ(trail.rect.w, 42 * 3 + 2 * 2);
  // The width a toolbar reserves is the group plus its 12 of margin.
  EXPECT_EQ(SideControlsWidth({"minimize", "maximize", "close"}), trail.rect.w + 12);
}

TEST_F(Chrome, MaximizeShowsRestoreOnlyWhenTheWindowSaysSo) {
  Frame({}, {"maximize"});
  // `IsMaximized` is still empty here, and that reads as not maximized.
  EXPECT_EQ(Button("window-controls-trailing", "maximize")->label, "Maximize");
  bool maximized = true;
  // The lambda refers to the local flag, so flipping the flag later is enough; the label changes
  // with the next frame.
  actions_.IsMaximized = [&] { return maximized; };
  Frame({}, {"maximize"});
  EXPECT_EQ(Button("window-controls-trailing", "maximize")->label, "Restore");
  language_ = "de";
  maximized = false;
  Frame({}, {"maximize", "minimize"});
  EXPECT_EQ(Button("window-controls-trailing", "maximize")->label, "Maximieren");
  EXPECT_EQ(Button("window-controls-trailing", "minimize")->label, "Minimieren");
}

TEST_F(Chrome, ClicksRunTheirActionsAndEmptyActionsAreSafe) {
  int minimized = 0, toggled = 0, closed = 0;
  actions_.Minimize = [&] { ++minimized; };
  actions_.Close = [&] { ++closed; };
  std::vector<std::string> all = {"minimize", "maximize", "close"};
  Frame({}, all);
  // Reads the button's place from the latest frame. The name has to be one of those in `all`,
  // since the pointer is used directly.
  auto centre = [&](std::string_view name) {
    const ui::Element* b = Button("window-controls-trailing", name);
    return std::pair{b->rect.x + b->rect.w / 2, b->rect.y + b->rect.h / 2};
  };
  auto [cx, cy] = centre("close");
  win_.Click(cx, cy);
  Frame({}, all);
  auto [mx, my] = centre("maximize");
  win_.Click(mx, my);  // no ToggleMaximize: nothing happens
  Frame({}, all);
  // Set after the frame that follows the first press, so a final count of 1 shows that the press
  // without an action was not kept and run later. The layout is the same in each frame, so the old
  // coordinates still hit the button.
  actions_.ToggleMaximize = [&] { ++toggled; };
  win_.Click(mx, my);
  Frame({}, all);
  auto [nx, ny] = centre("minimize");
  win_.Click(nx, ny);
  Frame({}, all);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(toggled, 1);
  EXPECT_EQ(minimized, 1);
}

TEST_F(Chrome, HoverPaintsTheHotLook) {
  std::vector<std::string> all = {"minimize", "close"};
  Frame({}, all);
  const ui::Element* close = Button("window-controls-trailing", "close");
  float px = close->rect.x + 4, py = close->rect.y + close->rect.h / 2;  // beside the glyph
  ui::Color rest = win_.Pixel(px, py);
  // The pointer goes to the middle of the 42 × 32 button, while the colour is sampled 4 pixels
  // from its left edge. Sampling at the pointer could pick up the glyph instead of the background.
  win_.Move(close->rect.x + 21, close->rect.y + 16);
  Frame({}, all);
  Frame({}, all);
  EXPECT_NE(win_.Pixel(px, py), rest);
  EXPECT_EQ(win_.Pixel(px, py), kit_.Color("gradient-button-danger-default-to"));
  // Looked up after the last frame, so its style is the one drawn while the pointer was over the
  // other button.
  const ui::Element* min = Button("window-controls-trailing", "minimize");
  EXPECT_TRUE(min->style.background.Transparent());  // not hot
}

TEST(CaptionLook, ColoursByState) {
  desktopkit::Kit kit = desktopkit::For(true);
  ui::Color primary = kit.Color("foreground-icon-primary");
  ButtonLook rest = CaptionButtonLook(kit, "minimize", false, false);
  EXPECT_EQ(rest.Icon, kit.Color("foreground-icon-secondary"));
  EXPECT_TRUE(rest.Background.Transparent());
  ButtonLook hover = CaptionButtonLook(kit, "maximize", true, false);
  EXPECT_EQ(hover.Icon, primary);
  // The background is the primary icon colour with its alpha scaled: an alpha of 255 gives 20 when
  // hovered (20.4 rounded) and 36 when pressed (35.7 rounded).
  EXPECT_EQ(hover.Background.a, static_cast<uint8_t>(std::lround(primary.a * 0.08)));
  EXPECT_EQ(CaptionButtonLook(kit, "maximize", true, true).Background.a,
            static_cast<uint8_t>(std::lround(primary.a * 0.14)));
  // The close button has danger colours of its own, so the scaled alpha does not apply to it.
  ButtonLook danger = CaptionButtonLook(kit, "close", true, true);
  EXPECT_EQ(danger.Icon, kit.Color("text-on-danger"));
  EXPECT_EQ(danger.Background, kit.Color("gradient-button-danger-active-to"));
}

TEST_F(Chrome, DragStartsOnTheStripOnly) {
  Frame({"close"}, {"minimize", "maximize"});
  // The strip is 48 high, so y 20 is inside it and y 60 is below; x 240 lies between the two
  // groups.
  EXPECT_TRUE(CaptionDragAt(win_.ui(), kW / 2, 20));
  EXPECT_FALSE(CaptionDragAt(win_.ui(), kW / 2, 60));  // content below the strip
  const ui::Element* close = Button("window-controls-leading", "close");
  EXPECT_FALSE(CaptionDragAt(win_.ui(), close->rect.x + 5, close->rect.y + 5));
  const ui::Element* max = Button("window-controls-trailing", "maximize");
  EXPECT_FALSE(CaptionDragAt(win_.ui(), max->rect.x + 5, max->rect.y + 5));
}

// The import wizard under the window's own caption: its rail's head moves
// the window beside the rail, and so does its workspace header; in the
// narrow layout the header sits below the strip of steps and is content.
TEST_F(Chrome, TheImportWizardDragsByItsRailHeadAndItsWideHeader) {
  // Wide, the rail fills x 0 to 200 with its strip at y 0 to 40 and its head at 40 to 114, and the
  // header starts at x 200. Narrow, the parts stack: strip 0 to 40, steps 40 to 114, header 114 to
  // 174. The points checked below are picked from these ranges.
  for (bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "wide" : "narrow");
    win_.Frame([&](ui::Ui& ui) {
      ui::Style root;
      root.grow = 1;
      root.axis = wide ? ui::Axis::Row : ui::Axis::Column;
      ui.Key(wide ? "mig-split" : "mig-compact");
      ui.Open(ui::Kind::Box, root);
      ui::Style rail;
      rail.width = wide ? 200 : ui::kAuto;
      ui.Key(wide ? "j-rail" : "j-rail-compact-wrap");
      ui.Open(ui::Kind::Box, rail);
      ui::Style strip;
      strip.height = 40;
      ui.Key(wide ? "j-caption" : "j-caption-compact");
      ui.Open(ui::Kind::Box, strip);
      ui.Close();
      ui::Style head;
      head.height = 74;
      ui.Key(wide ? "j-head" : "j-rail-compact");
      ui.Open(ui::Kind::Box, head);
      ui.Close();
      ui.Close();
      ui::Style pane;
      pane.grow = 1;
      ui.Open(ui::Kind::Box, pane);
      ui::Style header;
      header.height = wide ? 114 : 60;
      // The key is the same in both layouts but the expected answer differs, so the key alone
      // cannot decide whether the header drags.
      ui.Key("m-head");
      ui.Open(ui::Kind::Box, header);
      ui.Close();
      ui.Close();
      ui.Close();
    });
    EXPECT_TRUE(CaptionDragAt(win_.ui(), 100, 20)) << "the rail's caption strip";
    if (wide) {
      EXPECT_TRUE(CaptionDragAt(win_.ui(), 100, 80)) << "the rail's head";
      EXPECT_TRUE(CaptionDragAt(win_.ui(), 300, 90)) << "the workspace header";
      EXPECT_FALSE(CaptionDragAt(win_.ui(), 300, 150)) << "the body";
    } else {
      EXPECT_FALSE(CaptionDragAt(win_.ui(), 100, 80)) << "the strip of steps";
      EXPECT_FALSE(CaptionDragAt(win_.ui(), 100, 130)) << "the narrow header";
    }
  }
}

// A window with a toolbar of its own drags by the toolbar's free space;
// a dialog's scrim drawn over the strip takes the press for itself.
TEST_F(Chrome, DragStartsOnAToolbarsFreeSpaceAndNotUnderAnOverlay) {
  bool scrim = false;
  // Both frames come from this one lambda and differ just in `scrim`, so a changed answer at the
  // same point is due to the overlay.
  auto frame = [&] {
    win_.Frame([&](ui::Ui& ui) {
      ui::Style root;
      root.grow = 1;
      ui.Open(ui::Kind::Box, root);
      ui::Style bar;
      bar.axis = ui::Axis::Row;
      bar.height = 52;
      bar.shrink = 0;
      ui.Key("split-toolbar");
      ui.Open(ui::Kind::Box, bar);
      ui::Style field;
      field.width = 100;
      field.height = 30;
      ui.Key("search");
      ui.Open(ui::Kind::Box, field);
      ui.Current().focusable = true;
      ui.Close();
      // The spacer takes the width between the field and the buttons; x 240 falls on it and stands
      // for the toolbar's free space.
      ui.Spacer(1);
      ControlsForSide(ui, kit_, "trailing", actions_, language_, {"close"});
      ui.Close();
      if (scrim) {
        ui.OpenLayer();
        ui::Style cover;
        cover.absolute = true;
        // Zero on all four sides stretches the cover over the whole window, toolbar included.
        cover.top = cover.left = cover.right = cover.bottom = 0;
        ui.Key("scrim");
        ui.Open(ui::Kind::Box, cover);
        // The cover has no look of its own here; `hit` is what makes it take the pointer.
        ui.Current().hit = true;
        ui.Close();
        ui.CloseLayer();
      }
      ui.Close();
    });
  };
  frame();
  EXPECT_TRUE(CaptionDragAt(win_.ui(), kW / 2, 20));
  EXPECT_FALSE(CaptionDragAt(win_.ui(), 10, 10)) << "the search field";
  const ui::Element* close = Button("window-controls-trailing", "close");
  ASSERT_NE(close, nullptr);
  EXPECT_FALSE(CaptionDragAt(win_.ui(), close->rect.x + 5, close->rect.y + 5));
  EXPECT_FALSE(CaptionDragAt(win_.ui(), kW / 2, 60)) << "below the toolbar";
  scrim = true;
  frame();
  EXPECT_FALSE(CaptionDragAt(win_.ui(), kW / 2, 20));
}

// The root decoration drawn through the view: corners cut to the clear
// colour, the frame line along the edges that are not tiled.
TEST_F(Chrome, RootFrameRoundsAndLinesTheFreeEdges) {
  // A loud clear colour that is easy to tell from the window's background: where it shows, nothing
  // was painted.
  win_.SetClear(ui::Color::Rgba(255, 0, 255));
  ui::Color magenta = ui::Color::Rgba(255, 0, 255);
  auto decorate = [&](const CornerRadii& radii, float scale) {
    // The returned lambda runs after `decorate` has returned, so it keeps copies; a reference to
    // `scale` would dangle.
    return [radii, scale](ui::Ui&, ui::Element& root) {
      ApplyRootFrame(nullptr, root, true, true, false, false, scale, radii);
    };
  };
  Frame({}, {}, decorate({12, 12, 12, 12}, 1));
  // The pixel's centre is 11.5 from the arc's centre (12, 12) on both axes, about 16.3 away and so
  // beyond the radius of 12.
  EXPECT_EQ(win_.Pixel(0.5f, 0.5f), magenta);  // outside the corner
  EXPECT_EQ(win_.Pixel(kW - 0.5f, kH - 0.5f), magenta);
  ui::Color inside = win_.Pixel(kW / 2, kH / 2);
  ui::Color edge = win_.Pixel(kW / 2, 0.5f);  // the frame line on the top edge
  EXPECT_NE(edge, inside);
  EXPECT_LT(edge.r, inside.r);  // black at 0x24 darkens the background

  // Only the left edge tiled: its corners square, no line along it.
  win_.Invalidate();
  // Resolves to {0, 12, 12, 0}. No tiled flag reaches the root frame, so it tells the tiled edge
  // by its two square corners. The point checked at the top right is 9.5 from the arc's centre on
  // both axes, about 13.4 away, so it is cut.
  Frame({}, {}, decorate(ResolveCornerRadii(false, false, false, false, false, true, 12), 1));
  EXPECT_NE(win_.Pixel(0.5f, 0.5f), magenta);
  // Inside the top-right cut, clear of the lines that run the edges' full length.
  EXPECT_EQ(win_.Pixel(kW - 2.5f, 2.5f), magenta);
  EXPECT_EQ(win_.Pixel(0.5f, kH / 2), inside);
  EXPECT_NE(win_.Pixel(kW - 0.5f, kH / 2), inside);

  // Maximized: square, the frame a square rectangle.
  win_.Invalidate();
  Frame({}, {}, decorate({}, 1));
  EXPECT_NE(win_.Pixel(0.5f, 0.5f), magenta);
  // Four square corners bring the left line back, unlike the frame before, where the left corners
  // alone were square.
  EXPECT_NE(win_.Pixel(0.5f, kH / 2), inside);
}

TEST(RootFrame, ScaleAndClipRules) {
  ui::Element ctx, root;
  ctx.style.background = ui::Color::Rgba(1, 2, 3);
  ApplyRootFrame(&ctx, root, false, true, false, false, 2, {12, 12, 12, 12});
  // The radii come in device pixels and the style wants logical ones: 12 at scale 2 is 6.
  EXPECT_EQ(root.style.radius.tl, 6);
  EXPECT_TRUE(root.style.clip);
  EXPECT_TRUE(ctx.style.background.Transparent());
  EXPECT_FALSE(root.draw_over);

  // A box clip already rounds the drawing: no radius, the context keeps its background.
  ui::Element ctx2, root2;
  ctx2.style.background = ui::Color::Rgba(1, 2, 3);
  ApplyRootFrame(&ctx2, root2, true, true, true, true, 0, {12, 12, 12, 12});
  EXPECT_FALSE(root2.style.radius.Any());
  EXPECT_TRUE(root2.style.clip);
  EXPECT_EQ(ctx2.style.background, ui::Color::Rgba(1, 2, 3));
  EXPECT_TRUE(root2.draw_over);

  // Opaque X11 with a shape: the context background stays as set.
  ui::Element ctx3, root3;
  ctx3.style.background = ui::Color::Rgba(1, 2, 3);
  ApplyRootFrame(&ctx3, root3, true, false, true, false, 1, {12, 12, 12, 12});
  EXPECT_EQ(ctx3.style.background, ui::Color::Rgba(1, 2, 3));
  // Keeping the context's background does not stop the rounding: at scale 1 the radius stays 12.
  EXPECT_EQ(root3.style.radius.br, 12);

  ui::Element ctx4, root4;
  DecorateFloatingRootUnopened(&ctx4, root4, true, ui::Color::Rgba(9, 9, 9));
  // No radii are passed in; the 12 and the border width of 1 come from the function itself.
  EXPECT_EQ(root4.style.radius.tl, 12);
  EXPECT_EQ(root4.style.border_width, 1);
  EXPECT_EQ(root4.style.border_color, ui::Color::Rgba(9, 9, 9));
  EXPECT_TRUE(root4.style.clip);
  EXPECT_TRUE(ctx4.style.background.Transparent());
  EXPECT_EQ(FrameColor(true), ui::Color::Rgba(255, 255, 255, 0x24));
}

}  // namespace
}  // namespace kivo::windowchrome
