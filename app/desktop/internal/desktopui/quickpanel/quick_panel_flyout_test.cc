#include "app/desktop/internal/desktopui/quickpanel/quick_panel_flyout.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace kivo::desktopui {
namespace {

// A flyout window that records what it was asked, in order, and lands
// wherever the test says.
struct FakeFlyout : qpFlyoutHandle {
  std::vector<std::string>* calls;
  std::optional<float>* top;
  FakeFlyout(std::vector<std::string>* c, std::optional<float>* t) : calls(c), top(t) {}
  void Destroy() override { calls->push_back("destroy"); }
  void Hide() override { calls->push_back("hide"); }
  void Invalidate() override { calls->push_back("redraw"); }
  void SetAnchor(const ui::Rect& a) override { calls->push_back(fmt::format("anchor {},{}", a.x, a.y)); }
  void SetSize(int w, int h) override { calls->push_back(fmt::format("size {}x{}", w, h)); }
  void ShowInactive() override { calls->push_back("show"); }
  std::optional<float> Top() const override { return *top; }
};

struct Host {
  explicit Host(bool stable)
      : flyout(p, stable, [this](std::function<void()> fn) { loop.push_back(std::move(fn)); },
               [this](std::function<void()> m) {
                 ++made;
                 moved = std::move(m);
                 return std::make_unique<FakeFlyout>(&calls, &top);
               }) {}
  // Runs what was posted; returns the calls made since the last take.
  std::vector<std::string> take() {
    while (!loop.empty()) {
      auto fn = std::move(loop.front());
      loop.pop_front();
      fn();
    }
    return std::exchange(calls, {});
  }
  quickPanelState p;
  std::deque<std::function<void()>> loop;
  std::vector<std::string> calls;
  std::optional<float> top;
  std::function<void()> moved;
  int made = 0;
  qpSuggestionFlyout flyout;
};

using Calls = std::vector<std::string>;
const ui::Rect kAnchor{20, 0, 248, 48};

TEST(QuickPanelSuggestionFlyout, MadeOnceShownWithoutFocusRedrawnOnARebuildAndHiddenAtHeightZero) {
  Host h(false);
  h.flyout.sync({}, 0);
  EXPECT_EQ(h.made, 0) << "nothing to show, nothing made";
  h.p.suggestionCache.version = 1;
  h.flyout.sync(kAnchor, 100);
  EXPECT_EQ(h.made, 1);
  EXPECT_TRUE(h.flyout.shown());
  EXPECT_EQ(h.take(), (Calls{"redraw", "size 248x100", "anchor 20,0", "show"}));
  // The same list, anchor and height: nothing to do.
  h.flyout.sync(kAnchor, 100);
  EXPECT_EQ(h.take(), Calls{});
  // A rebuilt list redraws the flyout in place.
  h.p.suggestionCache.version = 2;
  h.flyout.sync(kAnchor, 100);
  EXPECT_EQ(h.take(), Calls{"redraw"});
  // Height 0 hides it once, and the list's order goes back to below.
  h.p.suggestBelow = true;
  h.flyout.sync({}, 0);
  h.flyout.sync({}, 0);
  EXPECT_FALSE(h.flyout.shown());
  EXPECT_FALSE(h.p.suggestBelow);
  EXPECT_EQ(h.take(), Calls{"hide"});
  // Shown again: the same window, redrawn and shown at the anchor it had.
  h.flyout.sync(kAnchor, 100);
  EXPECT_EQ(h.made, 1);
  EXPECT_EQ(h.take(), (Calls{"redraw", "show"}));
  // Hidden and shown again before the loop ran: it stays shown.
  h.flyout.hide();
  h.flyout.sync(kAnchor, 100);
  EXPECT_EQ(h.take(), (Calls{"redraw", "show"}));
}

// A flyout that must move and grow at once is hidden first where popups
// stay where they were mapped (Wayland), and moved while shown elsewhere.
TEST(QuickPanelSuggestionFlyout, AMoveThatAlsoResizesHidesAStableFlyoutFirst) {
  struct Case {
    bool stable;
    ui::Rect anchor;
    int height;
    Calls want;
  } cases[] = {
      {false, {40, 0, 248, 48}, 130, {"anchor 40,0", "size 248x130"}},
      {true, {40, 0, 248, 48}, 130, {"redraw", "hide", "anchor 40,0", "size 248x130", "show"}},
      {true, {40, 0, 248, 48}, 100, {"anchor 40,0"}},
      {true, {20, 0, 248, 48}, 130, {"size 248x130"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("stable {} x {} height {}", c.stable, c.anchor.x, c.height));
    Host h(c.stable);
    h.flyout.sync(kAnchor, 100);
    h.take();
    h.flyout.sync(c.anchor, c.height);
    EXPECT_EQ(h.take(), c.want);
    EXPECT_TRUE(h.flyout.shown());
  }
}

// Where the window system put the flyout decides the list's order: at or
// below the anchor's bottom it lies below the search field.
TEST(QuickPanelSuggestionFlyout, WhereItLandedSetsBelowAndRedrawsOnAChange) {
  Host h(false);
  h.top = -110;  // above the panel
  h.flyout.sync(kAnchor, 100);
  h.take();
  EXPECT_FALSE(h.p.suggestBelow);
  h.top = 56;  // no room above: below the search row
  h.moved();
  EXPECT_TRUE(h.p.suggestBelow);
  EXPECT_EQ(h.take(), Calls{"redraw"});
  h.moved();
  EXPECT_EQ(h.take(), Calls{}) << "no change, no redraw";
  h.top = 47;
  h.moved();
  EXPECT_FALSE(h.p.suggestBelow) << "over the search row is not below it";
  h.take();
  // Hidden, a late move changes nothing.
  h.flyout.hide();
  h.top = 56;
  h.moved();
  EXPECT_FALSE(h.p.suggestBelow);
}

// The panel moved: a shown flyout is placed anew against the same band of
// the panel (a popup mapped anew, so the compositor picks its side again),
// and where it then lands sets the list's order; a hidden one stays so.
TEST(QuickPanelSuggestionFlyout, APanelMoveRePlacesAShownFlyoutAndReadsWhereItLanded) {
  struct Case {
    bool stable;
    Calls want;
  } cases[] = {
      {false, {"anchor 20,0"}},
      {true, {"hide", "anchor 20,0", "show"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("stable {}", c.stable));
    Host h(c.stable);
    h.flyout.panelMoved();
    EXPECT_EQ(h.take(), Calls{}) << "nothing made yet";
    h.top = -110;
    h.flyout.sync(kAnchor, 100);
    h.take();
    h.flyout.panelMoved();
    EXPECT_EQ(h.take(), c.want);
    EXPECT_FALSE(h.p.suggestBelow);
    // Now at the screen's top: the window system put it below the row.
    h.top = 56;
    h.moved();
    EXPECT_TRUE(h.p.suggestBelow);
    EXPECT_EQ(h.take(), Calls{"redraw"});
    // Moved, then hidden before the loop ran: it is not shown again.
    h.flyout.panelMoved();
    h.flyout.hide();
    const Calls after = h.take();
    EXPECT_EQ(std::count(after.begin(), after.end(), "show"), 0) << fmt::format("{}", fmt::join(after, " "));
    EXPECT_FALSE(h.p.suggestBelow);
    h.flyout.panelMoved();
    EXPECT_EQ(h.take(), Calls{}) << "hidden: nothing to place";
  }
}

TEST(QuickPanelSuggestionFlyout, WorkPostedBeforeTheHostWentDoesNothing) {
  std::vector<std::string> calls;
  std::deque<std::function<void()>> loop;
  std::optional<float> top;
  quickPanelState p;
  {
    qpSuggestionFlyout f(p, false, [&](std::function<void()> fn) { loop.push_back(std::move(fn)); },
                         [&](std::function<void()>) { return std::make_unique<FakeFlyout>(&calls, &top); });
    f.sync(kAnchor, 100);
  }
  EXPECT_EQ(calls, (Calls{"redraw", "destroy"}));
  for (auto& fn : loop) fn();
  EXPECT_EQ(calls, (Calls{"redraw", "destroy"}));
}

}  // namespace
}  // namespace kivo::desktopui
