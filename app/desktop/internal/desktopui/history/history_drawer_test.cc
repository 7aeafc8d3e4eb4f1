/*
 * Checks the pager's arithmetic with a table, then the drawn drawer in a desktop shell backed by a
 * test service. The window tests open the drawer by setting view fields, click elements by key,
 * and read the outcome from the selection and the element tree. A slide is observed by drawing the
 * frame that starts it, moving the clock 40 ms and drawing again; Settle moves the clock far
 * enough to end it. Newer items have higher numbers and come first, so "next" leads to a lower
 * one.
 */
#include "app/desktop/internal/desktopui/history/history_drawer.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/desktop/internal/desktopui/desktop_window.h"
#include "app/desktop/internal/desktopui/history/history_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/view.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

// The step from n = 3, j = 2 appears with three combinations of first and last, since these alone
// decide between wrapping, paging on and staying.
TEST(HistoryDrawer, ThePagerPagesOnAndWrapsOnlyOverTheWholeResult) {
  using M = drawerPagerMove;
  struct row {
    int n, j, delta;
    bool first, last;
    M::Kind kind;
    int index;
  } rows[] = {
      {0, 0, 1, true, true, M::none, -1},      // nothing visible
      {3, -1, 1, true, true, M::none, -1},     // the shown entry is not visible
      {3, 0, 1, true, true, M::select, 1},     // on
      {3, 1, -1, true, true, M::select, 0},    // back
      {3, 2, 1, true, true, M::select, 0},     // the whole result: wraps to the first
      {3, 0, -1, true, true, M::select, 2},    // and to the last
      {3, 2, 1, true, false, M::loadMore, -1}, // more pages: page on, no wrap
      {3, 0, -1, true, false, M::none, -1},    // the end is not loaded: no wrap to the window's last
      {3, 0, -1, false, true, M::none, -1},    // a window further down: no wrap to its last
      {3, 2, 1, false, true, M::none, -1},     // nor from its end to its first
  };
  for (const row& r : rows) {
    const M m = drawerPagerStep(r.n, r.j, r.delta, r.first, r.last);
    EXPECT_EQ(m.kind, r.kind) << r.n << " " << r.j << " " << r.delta << " " << r.first << r.last;
    EXPECT_EQ(m.index, r.index) << r.n << " " << r.j << " " << r.delta << " " << r.first << r.last;
  }
}

struct Shell : testing::DesktopShell {
  Shell() : DesktopShell(1100, 720) {}
  // The tests fill the service before this call, so the first load finds their items.
  void Start() {
    StartDesktop();
    installMainWindow(*desktop);
  }
  // One second is well past the length of a switch, so a slide in progress ends.
  void Settle() {
    clock.Advance(1s);
    Frame();
    Frame();
  }
  std::string Text(std::string_view key) {
    const ui::Element* e = Find(key);
    return e ? e->text : "<none>";
  }
  // ASSERT_TRUE returns from this helper alone: after a failed opening the calling test still runs
  // on. The two flags are the ones the close button clears.
  void OpenDrawer(const std::string& id) {
    v().layout = "grid";
    v().selectEntry(id);
    v().inspector = v().detailOpen = true;
    ASSERT_TRUE(FramesUntil([&] { return Find("drawer-root") != nullptr; }));
    Settle();
  }
  std::string Counter() { return Text("counter"); }
};

TEST(HistoryDrawer, StepsThroughTheGridWithASlideAndWrapsOverAWholeResult) {
  Shell s;
  s.service->Add(3);
  s.Start();
  ASSERT_TRUE(s.FramesUntil([&] { return s.v().entries.size() == 3; }));
  s.OpenDrawer("i3");
  EXPECT_EQ(s.Counter(), "1 / 3");
  EXPECT_NE(s.Find("title-in-i3"), nullptr);
  EXPECT_NE(s.Find("entry-title"), nullptr) << "no application name: the title";
  EXPECT_NE(s.Find("drawer-dock"), nullptr);

  s.ClickOn("next");
  EXPECT_EQ(s.v().selected, "i2");
  EXPECT_EQ(s.v().list.pendingScrollID, "i2") << "the grid brings the card into view";
  // The pager acts at the end of a frame, so one more frame is needed to start the slide before
  // the clock moves into it.
  s.Frame();
  s.clock.Advance(40ms);
  s.Frame();
  ASSERT_NE(s.Find("body-out-i3"), nullptr) << "the old body slides out";
  ASSERT_NE(s.Find("body-in-i2"), nullptr);
  EXPECT_LT(s.Find("body-out-i3")->style.transform.tx, 0) << "forward: the old one leaves to the left";
  EXPECT_GT(s.Find("body-in-i2")->style.transform.tx, 0);
  EXPECT_TRUE(s.Find("body-out-i3")->pass_through);
  EXPECT_EQ(s.Find("drawer-scroll-out-i3") != nullptr, true);
  s.Settle();
  EXPECT_EQ(s.Find("body-out-i3"), nullptr) << "the outgoing copy is dropped when the switch ends";
  EXPECT_EQ(s.Counter(), "2 / 3");

  // Selected directly to reach the last position, index 2, from which the next step has to wrap.
  s.v().selectEntry("i1");
  s.Settle();
  s.ClickOn("next");
  EXPECT_EQ(s.v().selected, "i3") << "the window holds the whole result: wraps to the first";
  s.Frame();
  s.clock.Advance(40ms);
  s.Frame();
  ASSERT_NE(s.Find("body-in-i3"), nullptr);
  // By list order, going from index 2 to 0 would slide backward; the stored step direction
  // overrides that.
  EXPECT_GT(s.Find("body-in-i3")->style.transform.tx, 0) << "the step's direction, even when it wraps";
  s.Settle();
  s.ClickOn("prev");
  EXPECT_EQ(s.v().selected, "i1");

  // From here a switch must show the new entry at once and still use up the stored direction.
  s.win.SetReducedMotion(true);
  s.Settle();
  s.ClickOn("prev");
  s.Frame();
  EXPECT_EQ(s.v().selected, "i2");
  EXPECT_EQ(s.Find("body-out-i1"), nullptr) << "reduced motion: no outgoing layer";
  EXPECT_EQ(s.v().history.drawerSwitchDir, 0);

  s.ClickOn("drawer-close");
  EXPECT_FALSE(s.v().inspector);
  EXPECT_FALSE(s.v().detailOpen);
  // The press is applied after drawing, so the drawer leaves the element tree one frame later.
  s.Frame();
  EXPECT_EQ(s.Find("drawer-root"), nullptr);
}

// 620 items are more than the 500 a loaded window holds, so the last loaded entry is not the end
// of the result.
TEST(HistoryDrawer, NextOnTheLastLoadedEntryPagesOnInsteadOfWrapping) {
  Shell s;
  s.service->Add(620);
  s.Start();
  ASSERT_TRUE(s.FramesUntil([&] { return !s.v().entries.empty() && !s.desktop->live().history.cursor.empty(); }));
  // A load still running could change the entries after last and held are taken.
  ASSERT_TRUE(s.FramesUntil([&] { return !s.desktop->live().history.loading; }));
  const std::string last = s.v().entries.back().id;
  const size_t held = s.v().entries.size();
  s.OpenDrawer(last);
  const std::string counter = s.Counter();
  // The window starts at the result's first entry, so the last entry's place equals the number
  // held.
  EXPECT_EQ(counter.substr(0, counter.find(' ')), std::to_string(held));
  EXPECT_TRUE(counter.ends_with("/ 620") || counter.ends_with("+")) << counter << ": never the window's size alone";
  const size_t searches = s.service->Searches();
  s.ClickOn("next");
  EXPECT_NE(s.v().selected, s.v().entries.front().id) << "no wrap to the newest item";
  // The step completes in a frame after the page has arrived, when followDrawerSelection finds an
  // entry behind the last one.
  ASSERT_TRUE(s.FramesUntil([&] { return s.v().selected != last; }));
  EXPECT_GT(s.service->Searches(), searches) << "one page asked for";
  // Drops the leading "i" to get the number: if the last loaded entry is i121, the next must be
  // i120.
  const int n = std::stoi(last.substr(1));
  EXPECT_EQ(s.v().selected, "i" + std::to_string(n - 1)) << "the entry after the last loaded one";
}

TEST(HistoryDrawer, APinnedEntryAndAnApplicationWithoutIcon) {
  Shell s;
  testing::FakeItem it;
  it.text = "from an app";
  // This tag is what makes the entry pinned.
  it.tags = {"favorite"};
  const std::string id = s.service->AddItem(it);
  s.Start();
  ASSERT_TRUE(s.FramesUntil([&] { return s.v().entries.size() == 1; }));
  s.OpenDrawer(id);
  ASSERT_TRUE(s.v().entries[0].pinned);
  // Neither dark nor themed, it has to match the window's own colours for the comparison below to
  // hold.
  const desktopkit::Kit kit{false, nullptr};
  const ui::Element* pin = s.Find("drawer-pin");
  ASSERT_NE(pin, nullptr);
  ASSERT_FALSE(pin->children.empty());
  // children holds indices into the flat element list, and the icon is the button's first child.
  EXPECT_EQ(s.win.ui().elements()[static_cast<size_t>(pin->children[0])].icon_color, kit.Color("status-orange-text"));
  EXPECT_TRUE(s.Find("prev")->disabled) << "one visible entry";
  EXPECT_TRUE(s.Find("next")->disabled);
  EXPECT_EQ(s.Counter(), "1 / 1");

  // The name is written straight into the loaded entry and no icon is set, which takes titleLayer
  // into its fallback branch.
  s.v().entries[0].sourceAppName = "Editor";
  s.Frame();
  EXPECT_NE(s.Find("app-fallback"), nullptr);
  EXPECT_EQ(s.Text("app-name"), "Editor");
}

// Only the current layer carries the tag row (its editor belongs to the
// selected entry); both carry the delivery section, and the drawer never
// shows the pane's image facts.
TEST(HistoryDrawer, TheTagRowOnlyOnTheCurrentLayer) {
  Shell s;
  s.service->Add(3);
  s.Start();
  ASSERT_TRUE(s.FramesUntil([&] { return s.v().entries.size() == 3; }));
  s.OpenDrawer("i3");
  // Find takes no parent, so it cannot tell two layers apart when both hold an element with the
  // same key. This searches below one parent, at any depth.
  const auto under = [&](std::string_view parent, std::string_view key) {
    const ui::Element* from = s.Find(parent);
    if (!from) return false;
    // A std::function, so that the lambda can call itself by name.
    std::function<bool(const ui::Element&)> walk = [&](const ui::Element& e) {
      for (int c : e.children) {
        const ui::Element& x = s.win.ui().elements()[static_cast<size_t>(c)];
        if (x.key == key || walk(x)) return true;
      }
      return false;
    };
    return walk(*from);
  };
  EXPECT_TRUE(under("drawer-root", "drawer-tags"));
  EXPECT_TRUE(under("drawer-root", "delivery"));
  EXPECT_EQ(s.Find("image-facts"), nullptr);

  s.ClickOn("next");
  s.Frame();
  s.clock.Advance(40ms);
  s.Frame();
  // Partway through the slide both bodies exist and can be compared.
  ASSERT_NE(s.Find("body-out-i3"), nullptr);
  EXPECT_FALSE(under("body-out-i3", "drawer-tags")) << "the outgoing layer has no tag row";
  EXPECT_TRUE(under("body-out-i3", "delivery"));
  EXPECT_TRUE(under("body-in-i2", "drawer-tags"));
}

}  // namespace
}  // namespace kivo::desktopui
