#include "app/desktop/cmd/kit-gallery/gallery_shell.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/ui/headless.h"
#include "internal/runtime/clock.h"

namespace kivo::kitgallery {
namespace {

TEST(FollowShellWidth, CollapsesOnEachCrossingOf900) {
  struct Step {
    float width;
    bool set_hidden;  // what the user did just before (false: nothing)
    bool hidden, overlay, rail_hidden;
  };
  ShellState s;
  const Step steps[] = {
      {1280, false, false, false, false},  // wide: expanded, inline
      {1100, false, false, false, false},  // no crossing: unchanged
      {899, false, true, true, false},     // became narrow: collapsed
      {800, true, true, true, false},      // the user opened it: a crossing only resets
      {900, false, false, false, false},   // became wide: expanded
      {539, false, true, true, true},      // narrow again; the rail is hidden below 540
  };
  for (const Step& st : steps) {
    if (st.set_hidden) s.sidebar_hidden = false;
    ShellLayout l = FollowShellWidth(s, st.width);
    if (!st.set_hidden) {
      EXPECT_EQ(s.sidebar_hidden, st.hidden) << st.width;
    }
    EXPECT_EQ(l.overlay, st.overlay) << st.width;
    EXPECT_EQ(l.rail_hidden, st.rail_hidden) << st.width;
  }
  ShellState narrow_start;
  FollowShellWidth(narrow_start, 700);
  EXPECT_TRUE(narrow_start.sidebar_hidden);
}

// The shell in windows of the three widths the main window switches at,
// as a user drives it: toggle, scrim, Escape.
class ShellWindow {
 public:
  ShellWindow(ShellState& s, int w, int h, bool dark = false) : s_(s), kit_(desktopkit::For(dark)), win_(clock_, w, h) {}
  void Frame() {
    win_.Frame([&](ui::Ui& ui) { kit_.ScaledUiRoot(ui, [&] { ShellView(ui, kit_, s_, nullptr); }, 1); });
  }
  void Settle() {
    for (int i = 0; i < 40; ++i) {
      clock_.Advance(std::chrono::milliseconds(16));
      Frame();
    }
  }
  const ui::Element* Find(std::string_view k) { return win_.ui().Find(k); }
  void Click(std::string_view k, float fx = 0.5f) {
    const ui::Element* e = Find(k);
    ASSERT_TRUE(e) << k;
    win_.Click(e->rect.x + e->rect.w * fx, e->rect.y + e->rect.h / 2);
    Frame();
  }
  ui::HeadlessWindow& win() { return win_; }

 private:
  ShellState& s_;
  runtime::FakeClock clock_;
  desktopkit::Kit kit_;
  ui::HeadlessWindow win_;
};

TEST(ShellView, WideInlineNarrowOverlay) {
  ShellState s;
  s.language = "en";
  {
    ShellWindow w(s, 1280, 800);
    w.Frame();
    w.Settle();
    ASSERT_TRUE(w.Find("activity-rail"));
    const ui::Element* side = w.Find("split-sidebar");
    ASSERT_TRUE(side);
    EXPECT_EQ(side->rect.w, 214);
    const ui::Element* toggle = w.Find("split-toggle");
    ASSERT_TRUE(toggle);
    EXPECT_EQ(toggle->label, "Toggle sidebar");
    EXPECT_EQ(toggle->tooltip, "Toggle sidebar (Ctrl+B)");
    w.Click("split-toggle");
    EXPECT_TRUE(s.sidebar_hidden);
    EXPECT_EQ(s.toggles, 1);
    w.Click("split-toggle");
    EXPECT_FALSE(s.sidebar_hidden);
  }
  {
    // Crossing 900: collapsed, and the sidebar is an overlay.
    ShellWindow w(s, 800, 600);
    w.Frame();
    EXPECT_TRUE(s.sidebar_hidden);
    w.Settle();
    EXPECT_EQ(w.Find("split-sidebar"), nullptr);
    w.Click("split-toggle");
    EXPECT_FALSE(s.sidebar_hidden);
    w.Settle();
    ASSERT_TRUE(w.Find("split-scrim"));
    w.Click("split-scrim", 0.9f);
    EXPECT_TRUE(s.sidebar_hidden);
    w.Settle();
    EXPECT_EQ(w.Find("split-sidebar"), nullptr);
    w.Click("split-toggle");
    w.Settle();
    w.win().Key("Escape");
    w.Frame();
    EXPECT_TRUE(s.sidebar_hidden);
    EXPECT_EQ(s.toggles, 6);
  }
  {
    // Below 540 the rail is hidden; opened, the drawer carries its strip.
    ShellWindow w(s, 500, 700);
    w.Frame();
    EXPECT_EQ(w.Find("activity-rail"), nullptr);
    w.Click("split-toggle");
    w.Settle();
    ASSERT_TRUE(w.Find("ultra-drawer-header"));
    ASSERT_TRUE(w.Find("activity-rail-strip"));
    EXPECT_EQ(w.Find("split-sidebar")->rect.w, 266);
    w.Click("devices");
    EXPECT_EQ(s.workspace, "devices");
  }
}

// A real window delivers the press and the release in frames of their
// own, and draws again only when asked: the frame that saw the toggle
// must ask for the one that shows the overlay.
TEST(ShellView, AToggleInItsOwnFrameAsksForTheNext) {
  ShellState s;
  ShellWindow w(s, 800, 600);
  w.Frame();
  w.Settle();
  const ui::Element* t = w.Find("split-toggle");
  ASSERT_TRUE(t);
  float x = t->rect.x + 10, y = t->rect.y + 10;
  w.win().Move(x, y);
  w.Frame();
  w.win().Down(x, y);
  w.Frame();
  w.win().Up(x, y);
  w.Frame();
  EXPECT_EQ(s.toggles, 1);
  EXPECT_FALSE(s.sidebar_hidden);
  EXPECT_EQ(w.Find("split-scrim"), nullptr);  // laid out before the flag flipped
  ASSERT_TRUE(w.win().ui().NextFrameAt());
  EXPECT_LE(*w.win().ui().NextFrameAt(), w.win().NowMs() + 17);  // the next vsync
  w.Frame();
  EXPECT_NE(w.Find("split-scrim"), nullptr);
}

// The screen owns the collapsed flag: the sidebar only reports the toggle.
TEST(ShellView, TheDevicesSectionCollapsesOnItsCommand) {
  ShellState s;
  ShellWindow w(s, 1280, 800);
  w.Frame();
  ASSERT_TRUE(w.Find("dev-0"));
  w.Click("collapse");
  EXPECT_TRUE(s.devices_collapsed);
  w.Frame();
  EXPECT_EQ(w.Find("dev-0"), nullptr);
  EXPECT_TRUE(w.Find("collapse"));
}

TEST(ShellView, ChineseIsTheSource) {
  ShellState s;
  ShellWindow w(s, 1280, 800, true);
  w.Frame();
  const ui::Element* toggle = w.Find("split-toggle");
  ASSERT_TRUE(toggle);
  EXPECT_EQ(toggle->label, "切换侧栏");
  EXPECT_EQ(w.Find("activity-rail")->style.background, ui::Color::Rgba(0x10, 0x10, 0x12));
}

}  // namespace
}  // namespace kivo::kitgallery
