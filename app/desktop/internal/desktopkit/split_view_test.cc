/*
 * Drives the split view through a headless window with a fake clock and reads the built elements
 * back by key. A test sets props on a Shell, builds a frame, changes a flag or clicks, advances
 * the clock and builds again. Time stands still unless Step is called, so an animation starts in
 * the frame that first sees the changed flag and moves on only in a frame built after a Step. The
 * width functions are checked directly, without a window.
 */
#include "app/desktop/internal/desktopkit/split_view.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/desktop/internal/desktopkit/shell_internal.h"
#include "app/desktop/internal/desktopkit/shell_testutil_test.h"
#include "app/desktop/internal/desktopkit/toolbar.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopkit {
namespace {

// A window showing the split view alone, as the main window does.
class Shell {
 public:
  // The sidebar builder captures this and SidebarHidden points at a member, so a Shell has to stay
  // where it was constructed.
  Shell(int w, int h, bool dark = false) : kit_(For(dark)), win_(clock_, w, h) {
    props.Title = "History";
    props.Sidebar = [this] {
      ui::Style s;
      s.height = 30;
      win_.ui().Key("sidebar-row");
      win_.ui().Open(ui::Kind::Box, s);
      win_.ui().Close();
    };
    props.SidebarHidden = &hidden;
    props.SidebarToggleLabel = "Toggle sidebar";
  }
  // Builds exactly one frame and returns its result. A flag flipped by a click in this frame is
  // laid out only by the next call.
  SplitViewResult Frame() {
    SplitViewResult r;
    win_.Frame([&](ui::Ui& ui) {
      kit_.ScaledUiRoot(
          ui,
          [&] {
            ui.Key("workspace-shell");
            r = SplitView(kit_, ui, props, [&] {
              ui.Key("content-body");
              ui::Style s;
              s.grow = 1;
              ui.Open(ui::Kind::Box, s);
              ui.Close();
            });
          },
          1);
    });
    return r;
  }
  // Moves the clock without building anything; the effect shows after the next Frame.
  void Step(int ms) { clock_.Advance(std::chrono::milliseconds(ms)); }
  const ui::Element* Find(std::string_view k) { return win_.ui().Find(k); }
  // A missing key is recorded as a failure without ending the test, and the empty element lets the
  // remaining expectations run. Tests that cannot go on without the element assert on Find first.
  const ui::Element& Get(std::string_view k) {
    const ui::Element* e = Find(k);
    if (!e) {
      ADD_FAILURE() << "no element " << k;
      static ui::Element none;
      return none;
    }
    return *e;
  }
  // Takes the position as fractions of the element's rectangle from the last frame, then builds
  // the frame that handles the click and returns that frame's result.
  SplitViewResult Click(std::string_view k, float fx = 0.5f, float fy = 0.5f) {
    const ui::Element& e = Get(k);
    win_.Click(e.rect.x + e.rect.w * fx, e.rect.y + e.rect.h * fy);
    return Frame();
  }
  ui::HeadlessWindow& win() { return win_; }
  const Kit& kit() const { return kit_; }

  SplitViewProps props;
  bool hidden = false;
  bool detail = false;

 private:
  // Declared before the window because members are constructed in this order and the window is
  // given the clock.
  runtime::FakeClock clock_;
  Kit kit_;
  ui::HeadlessWindow win_;
};

TEST(SplitWidths, SidebarDefaults) {
  auto noop = [] {};
  struct Case {
    const char* name;
    bool sidebar, rail, rail_hidden;
    float width, want;
  };
  // The last case gives a width of 300 but no sidebar and still expects 0; the fourth shows a
  // given width winning over the default beside a rail.
  const Case cases[] = {
      {"no rail", true, false, false, 0, 250},     {"shown rail", true, true, false, 0, 214},
      {"hidden rail", true, true, true, 0, 266},   {"given", true, true, false, 300, 300},
      {"no sidebar", false, true, false, 300, 0},
  };
  for (const Case& c : cases) {
    SplitViewProps p;
    if (c.sidebar) p.Sidebar = noop;
    if (c.rail) p.ActivityRail = noop;
    p.ActivityRailHidden = c.rail_hidden;
    p.SidebarWidth = c.width;
    EXPECT_EQ(splitSidebarWidth(p), c.want) << c.name;
  }
}

TEST(SplitWidths, DrawerLimitedByTheContentWidth) {
  SplitViewProps p;
  p.DrawerWidth = 436;
  p.DrawerInset = 8;
  // At 700 the 54% share is 378. At 500 it is 270 and is raised to 320. At 300 the raised 320 is
  // cut to 300 - 16 = 284 by the inset on both sides. A width of 0 applies no limit and leaves
  // 436.
  const std::pair<float, float> cases[] = {{700, 378}, {500, 320}, {300, 284}, {0, 436}};
  for (auto [w, want] : cases) EXPECT_FLOAT_EQ(splitDrawerWidth(p, w), want) << w;
  EXPECT_FLOAT_EQ(splitContentWidth(1350, 1.5f), 900);
  EXPECT_FLOAT_EQ(splitContentWidth(900, 0), 900);
}

// The toolbar row's two layouts give the toolbar layout these widths: with
// a rail, the host controls at their defaults at both ends (8 + 8 + 144 +
// 144); without one, the expanded inline sidebar first, then trailing
// controls alone (16 + 8 + 144).
TEST(SplitToolbar, WidthLeftForTheRowsContent) {
  runtime::FakeClock clock;
  ui::HeadlessWindow win(clock, 1280, 800);
  ToolbarMetrics rail, inline_sidebar;
  win.Frame([&](ui::Ui& ui) {
    rail = ToolbarLayoutWithHost(ui, 1, 0, 144, 144);
    inline_sidebar = ToolbarLayoutWithHost(ui, 1, 250, 0, 144);
  });
  EXPECT_FLOAT_EQ(rail.AvailWidth, 1280 - 304);
  EXPECT_FLOAT_EQ(inline_sidebar.AvailWidth, 1280 - 250 - (16 + 8 + 144));
}

TEST(SplitView, BackButtonIsIconOnlyWhenCompact) {
  for (bool compact : {true, false}) {
    // Both widths are below 760, so the back button exists in each case and only its form differs:
    // 28 wide at 500, wider with its label at 740.
    Shell s(compact ? 500 : 740, 500);
    s.detail = true;
    s.props.DetailOpen = &s.detail;
    s.props.BackLabel = "Back";
    // Collapsed, so the inline sidebar does not take 250 of the width from the toolbar row.
    s.hidden = true;
    s.Frame();
    const ui::Element& back = s.Get("split-back");
    EXPECT_EQ(back.label, "Back");
    EXPECT_EQ(back.rect.w == 28, compact) << back.rect.w;
  }
}

TEST(SplitView, BackButtonBelow760) {
  struct Case {
    float content_width;
    bool back;
  };
  for (Case c : {Case{759.9f, true}, Case{760, false}, Case{1000, false}}) {
    Shell s(760, 500);
    s.detail = true;
    s.props.DetailOpen = &s.detail;
    s.props.BackLabel = "Back";
    // The window stays 760 wide and the scale does the rest: 760 / 1000 = 0.76, and 760 / 0.76 is
    // a content width of 1000.
    s.props.ContentScale = 760 / c.content_width;
    s.Frame();
    EXPECT_EQ(s.Find("split-back") != nullptr, c.back) << c.content_width;
    if (c.back) {
      s.Click("split-back");
      EXPECT_FALSE(s.detail);
    }
  }
}

TEST(SplitView, CollapsingAnInlineSidebarAnimatesItsWidth) {
  Shell s(1200, 700);
  s.Frame();
  EXPECT_EQ(s.Get("split-sidebar").rect.w, 250);
  const ui::Element& toggle = s.Get("split-toggle");
  EXPECT_EQ(toggle.rect.w, 28);
  EXPECT_EQ(toggle.rect.h, 28);
  EXPECT_EQ(toggle.label, "Toggle sidebar");
  SplitViewResult r = s.Click("split-toggle");
  EXPECT_TRUE(r.SidebarToggled);
  EXPECT_TRUE(s.hidden);
  // The clicked frame was still laid out as expanded, so the collapse starts in this one, which no
  // longer reports a toggle.
  r = s.Frame();
  EXPECT_FALSE(r.SidebarToggled);
  // Hidden from accessibility at once, while its content keeps width S.
  EXPECT_EQ(s.Get("split-sidebar-body").role, "presentation");
  // Half of the 280 ms. The curve is eased, so only the bounds are checked and not a width of 125.
  s.Step(140);
  s.Frame();
  float mid = s.Get("split-sidebar").rect.w;
  EXPECT_GT(mid, 0);
  EXPECT_LT(mid, 250);
  EXPECT_EQ(s.Get("split-sidebar-body").rect.w, 250);
  // 290 ms in total, past the 280 ms of the animation; the content then has the whole window.
  s.Step(150);
  s.Frame();
  EXPECT_EQ(s.Get("split-sidebar").rect.w, 0);
  EXPECT_EQ(s.Get("split-content").rect.w, 1200);
}

TEST(SplitView, ScrimAndEscapeCloseTheOverlay) {
  enum class How { Scrim, Escape };
  for (How how : {How::Scrim, How::Escape}) {
    Shell s(800, 600);
    s.props.SidebarOverlay = true;
    s.Frame();
    // Open from the first frame, without animating.
    ASSERT_NE(s.Find("split-scrim"), nullptr);
    const ui::Element& panel = s.Get("split-sidebar");
    EXPECT_EQ(panel.rect.w, 250);
    EXPECT_EQ(panel.style.opacity, 1);
    EXPECT_EQ(panel.role, "dialog");
    EXPECT_EQ(s.Get("split-content").rect.w, 800);  // no layout width taken
    SplitViewResult r;
    if (how == How::Scrim) {
      // 0.9 of 800 is x = 720, clear of the 250-wide panel that covers the scrim's leading part.
      r = s.Click("split-scrim", 0.9f, 0.5f);
    } else {
      s.win().Key("Escape");
      r = s.Frame();
    }
    EXPECT_TRUE(r.SidebarToggled);
    EXPECT_TRUE(s.hidden);
    // The closing animation starts here, in the first frame that reads the flag as collapsed.
    s.Frame();
    // Closing: the scrim is gone, the panel slides out ignoring the pointer.
    EXPECT_EQ(s.Find("split-scrim"), nullptr);
    ASSERT_NE(s.Find("split-sidebar"), nullptr);
    EXPECT_TRUE(s.Get("split-sidebar").pass_through);
    s.Step(100);
    s.Frame();
    ASSERT_NE(s.Find("split-sidebar"), nullptr);
    EXPECT_LT(s.Get("split-sidebar").style.opacity, 1);
    // 220 ms in total, past the 210 ms an overlay without a rail takes to close.
    s.Step(120);
    s.Frame();
    s.Frame();
    EXPECT_EQ(s.Find("split-sidebar"), nullptr);
    // Escape on the closed overlay changes nothing.
    s.win().Key("Escape");
    r = s.Frame();
    EXPECT_FALSE(r.SidebarToggled);
    EXPECT_TRUE(s.hidden);
  }
}

TEST(SplitView, WithoutACollapsedFlagTheOverlayStaysOpen) {
  Shell s(800, 600);
  s.props.SidebarOverlay = true;
  // With a null flag the overlay counts as open for good: the scrim is built, but neither the
  // click nor Escape has a flag to write.
  s.props.SidebarHidden = nullptr;
  s.Frame();
  EXPECT_EQ(s.Find("split-toggle"), nullptr);
  SplitViewResult r = s.Click("split-scrim", 0.9f, 0.5f);
  EXPECT_FALSE(r.SidebarToggled);
  s.win().Key("Escape");
  r = s.Frame();
  EXPECT_FALSE(r.SidebarToggled);
  EXPECT_NE(s.Find("split-scrim"), nullptr);
}

TEST(SplitView, LeavingOverlayModeDropsTheOverlayAtOnce) {
  Shell s(1000, 600);
  s.props.SidebarOverlay = true;
  s.Frame();
  ASSERT_NE(s.Find("split-scrim"), nullptr);
  // Dropped without a Step in between, which shows that the closing animation is skipped and not
  // merely finished.
  s.props.SidebarOverlay = false;
  s.Frame();
  EXPECT_EQ(s.Find("split-scrim"), nullptr);
  // The inline sidebar grows from 0 to its width.
  EXPECT_EQ(s.Get("split-sidebar").rect.w, 0);
  // Longer than the 280 ms in which the inline width grows.
  s.Step(300);
  s.Frame();
  s.Frame();
  EXPECT_EQ(s.Get("split-sidebar").rect.w, 250);
}

TEST(SplitView, ReducedMotionJumpsTheOverlay) {
  Shell s(800, 600);
  s.win().SetReducedMotion(true);
  s.props.SidebarOverlay = true;
  s.hidden = true;
  s.Frame();
  EXPECT_EQ(s.Find("split-sidebar"), nullptr);
  // No Step follows, so an opacity of 1 can only come from the jump.
  s.hidden = false;
  s.Frame();
  EXPECT_EQ(s.Get("split-sidebar").style.opacity, 1);
  s.hidden = true;
  s.Frame();
  s.Frame();
  EXPECT_EQ(s.Find("split-sidebar"), nullptr);
}

TEST(SplitView, ToggleBadgeOnlyWhileCollapsed) {
  Shell s(1200, 600);
  // The props hold a pointer to the tone, so it has to live as long as frames are built with it.
  StatusTone tone = StatusWarning;
  s.props.SidebarBadge = &tone;
  s.Frame();
  EXPECT_FALSE(s.Get("split-toggle").draw_over);
  s.hidden = true;
  s.Frame();
  EXPECT_TRUE(s.Get("split-toggle").draw_over);
  // An empty label removes the button even though the collapsed flag is still set.
  s.props.SidebarToggleLabel.clear();
  s.Frame();
  EXPECT_EQ(s.Find("split-toggle"), nullptr);
}

TEST(SplitView, DrawerOpensAndFadesTheToolbar) {
  Shell s(1200, 700);
  // Empty builders are enough: the split view only asks whether a builder is set, and these tests
  // look at the elements around its content.
  s.props.Drawer = [] {};
  s.props.Search = [] {};
  s.props.Toolbar = [] {};
  // A first frame with the drawer closed is needed: opened from the start, it would appear at full
  // progress with no animation to observe.
  s.Frame();
  EXPECT_EQ(s.Find("split-drawer"), nullptr);
  s.props.DrawerOpen = true;
  s.Frame();
  s.Step(140);
  s.Frame();
  const ui::Element& d = s.Get("split-drawer");
  EXPECT_EQ(d.label, "Detail");
  // 54% of 1200 is 648, so the default of 436 is not limited.
  EXPECT_EQ(d.rect.w, 436);
  EXPECT_GT(d.style.opacity, 0);
  EXPECT_LT(d.style.opacity, 1);
  s.Step(200);
  s.Frame();
  EXPECT_EQ(s.Find("split-trailing"), nullptr);  // not built once open
  s.props.DrawerOpen = false;
  s.Frame();
  EXPECT_TRUE(s.Get("split-drawer").pass_through);
  // Closing takes 210 ms, less than the 280 ms of opening, so 250 is enough.
  s.Step(250);
  s.Frame();
  s.Frame();
  EXPECT_EQ(s.Find("split-drawer"), nullptr);
}

// The search and commands are not built while the drawer is open; while it
// closes they come back faded by 1 − 1.4 q, fully transparent until q is
// below 1/1.4.
TEST(SplitView, TheDrawerFadesTheSearchAndCommands) {
  Shell s(1400, 700);
  s.props.Drawer = [] {};
  s.props.Search = [] {};
  s.props.SearchCentered = true;
  s.props.Toolbar = [] {};
  s.hidden = true;
  // Open from the first frame, which puts q at 1 without any Step.
  s.props.DrawerOpen = true;
  s.Frame();
  EXPECT_EQ(s.Find("split-search"), nullptr);
  EXPECT_NE(s.Find("split-heading"), nullptr);
  s.props.DrawerOpen = false;
  s.Frame();
  // The clock has not moved since the flag changed, and 1 - 1.4 x 1 = -0.4 is held at 0.
  EXPECT_EQ(s.Get("split-search").style.opacity, 0);  // q still 1
  s.Step(120);
  s.Frame();
  float mid = s.Get("split-search").style.opacity;
  EXPECT_GT(mid, 0);
  EXPECT_LT(mid, 1);
  EXPECT_EQ(s.Get("split-trailing").style.opacity, mid);
  s.Step(200);
  s.Frame();
  s.Frame();
  EXPECT_EQ(s.Get("split-search").style.opacity, 1);
}

TEST(SplitView, MutedSubtitleFades) {
  Shell s(1200, 600);
  s.props.Subtitle = "128";
  s.Frame();
  EXPECT_EQ(s.Get("s").style.opacity, 1);
  s.props.SubtitleMuted = true;
  s.Frame();
  s.Step(200);
  s.Frame();
  EXPECT_NEAR(s.Get("s").style.opacity, 0.42, 1e-3);
}

TEST(SplitView, SearchTakeover) {
  Shell s(500, 600);
  s.props.Search = [] {};
  s.props.SearchCentered = true;
  s.props.SearchTakeover = true;
  bool closed = false;
  s.props.OnSearchClose = [&] { closed = true; };
  s.Frame();
  EXPECT_NE(s.Find("split-search"), nullptr);
  EXPECT_EQ(s.Find("split-heading"), nullptr);
  EXPECT_EQ(s.Find("split-toggle"), nullptr);
  ASSERT_NE(s.Find("split-search-close"), nullptr);
  EXPECT_EQ(s.Get("split-search-close").label, "Close search");
  // Runs the callback and nothing more: SearchTakeover remains as the test set it, and the second
  // half below relies on that.
  s.Click("split-search-close");
  EXPECT_TRUE(closed);
  // Not while the drawer is open: the heading and a spacer instead.
  s.props.Drawer = [] {};
  s.props.DrawerOpen = true;
  s.Frame();
  EXPECT_NE(s.Find("split-heading"), nullptr);
  EXPECT_EQ(s.Find("split-search"), nullptr);
}

TEST(SplitView, CentredSearchIs456WideWhenTheToolbarIsWide) {
  Shell s(1400, 600);
  s.props.Search = [] {};
  s.props.SearchCentered = true;
  // Leaves the full 1400 to the toolbar instead of 1150 beside an expanded sidebar.
  s.hidden = true;
  s.Frame();
  s.Step(300);
  s.Frame();
  s.Frame();
  EXPECT_EQ(s.Get("split-search").rect.w, 456);
  EXPECT_NE(s.Find("split-sp-l"), nullptr);
}

struct SchemeCase {
  bool dark;
  ui::Color chrome;
};

TEST(SplitView, RailLayoutColoursInBothSchemes) {
  for (SchemeCase c : {SchemeCase{false, ui::Color::Rgba(0xEF, 0xEF, 0xF2)},
                       SchemeCase{true, ui::Color::Rgba(0x10, 0x10, 0x12)}}) {
    Shell s(1200, 700, c.dark);
    // Stands in as a bare box 58 wide, since the rail decides its own width.
    s.props.ActivityRail = [&] {
      ui::Style r;
      r.width = 58;
      s.win().ui().Key("rail");
      s.win().ui().Open(ui::Kind::Box, r);
      s.win().ui().Close();
    };
    s.Frame();
    layTokens t = s.kit().layTok();
    EXPECT_EQ(s.Get("workspace-shell").style.background, c.chrome);
    const ui::Element& bar = s.Get("split-toolbar");
    EXPECT_EQ(bar.style.background, c.chrome);
    EXPECT_EQ(bar.rect.w, 1200);  // across the full window
    EXPECT_EQ(bar.rect.h, 52);
    EXPECT_TRUE(bar.style.shadows.empty());
    const ui::Element& ws = s.Get("split-workspace");
    EXPECT_EQ(ws.style.background, t.Window);
    EXPECT_EQ(ws.style.radius.tl, 12);
    // The default beside a shown rail, 214 instead of 250.
    EXPECT_EQ(s.Get("split-sidebar").rect.w, 214);
    // The frame border: a hairline in Border along the top edge.
    ui::Color top = s.win().Pixel(ws.rect.x + 100, ws.rect.y + 0.5f);
    // The expected red is Border laid over Window by its alpha. The pixel is taken 100 in from the
    // corner, well past the rounding of 12, and a difference of up to 40 is accepted.
    EXPECT_NEAR(top.r, t.Border.r * t.Border.a / 255.0 + t.Window.r * (1 - t.Border.a / 255.0), 40);
    // Below 540 the main window hides the rail: chrome toolbar with a hairline.
    s.props.ActivityRailHidden = true;
    // The same shell goes on with its rail hidden: the workspace panel disappears and the root
    // changes from the chrome colour to Window, while the toolbar keeps chrome.
    s.Frame();
    EXPECT_EQ(s.Get("workspace-shell").style.background, t.Window);
    EXPECT_EQ(s.Get("split-toolbar").style.background, c.chrome);
    EXPECT_FALSE(s.Get("split-toolbar").style.shadows.empty());
    EXPECT_EQ(s.Find("split-workspace"), nullptr);
  }
}

TEST(SplitView, WithoutARailTheToolbarSpansTheContent) {
  for (bool dark : {false, true}) {
    Shell s(1200, 700, dark);
    s.Frame();
    layTokens t = s.kit().layTok();
    const ui::Element& bar = s.Get("split-toolbar");
    EXPECT_EQ(bar.style.background, t.View);
    // The toolbar starts where the inline sidebar ends and takes the rest: 250 + 950 = 1200.
    EXPECT_EQ(bar.rect.x, 250);
    EXPECT_EQ(bar.rect.w, 950);
    EXPECT_EQ(s.Get("workspace-shell").style.background, t.Window);
    EXPECT_EQ(s.Get("split-sidebar").style.background, s.kit().Color("background-secondary-default"));
    EXPECT_EQ(s.Get("split-content").style.background, s.kit().workspaceCanvas());
  }
}

TEST(SplitView, OverlayScrimShadeByScheme) {
  for (bool dark : {false, true}) {
    Shell s(800, 600, dark);
    s.props.SidebarOverlay = true;
    // An empty rail is enough to get the shaded scrim; without a rail the scrim is built with no
    // background.
    s.props.ActivityRail = [] {};
    s.Frame();
    const ui::Element& scrim = s.Get("split-scrim");
    // Open from the first frame, so p is 1: 0.16 x 255 = 40.8 gives 41 and 0.06 x 255 = 15.3 gives
    // 15.
    EXPECT_EQ(scrim.style.background, ui::Color::Rgba(0, 0, 0, dark ? 41 : 15)) << dark;
    EXPECT_EQ(scrim.label, "Toggle sidebar");
    EXPECT_FALSE(scrim.focusable);
  }
}

}  // namespace
}  // namespace kivo::desktopkit
