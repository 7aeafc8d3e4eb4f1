/*
 * Checks popup placement against a table of rectangles, then drives a whole menu through a
 * headless 400 by 300 window with simulated pointer and keys. The fixture's Frame rebuilds the
 * trigger and the open popups from scratch, so what lasts between frames is open_, the recorded
 * picks and the Ui's element state. A test feeds input, runs Frame or Settle, then looks at the
 * recorded rows or finds elements by key.
 */
#include "app/desktop/internal/ui/menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/placement.h"
#include "app/desktop/internal/ui/ui_testutil_test.h"

namespace kivo::ui {
namespace {

using testutil::Sized;

// want and side are the expected result: side is the one used after a flip, not the one p asks
// for.
struct PlaceCase {
  const char* name;
  Rect anchor;
  float w, h;
  Placement p;
  Rect want;
  Side side;
};

// The default gap is 4, so a popup under an anchor at 20 with height 24 starts at 20 + 24 + 4 =
// 48. With the anchor at 250 it would start at 278 and pass the limit of 292, so it flips to 250 -
// 4 - 100 = 146. With 200 to fit, and 144 free below against 108 above, it stays below, pulled up
// to 292 - 200 = 92.
TEST(PlacePopupTest, FlipsAndStaysInsideTheWindow) {
  // Window 400 × 300, margin 8.
  const PlaceCase cases[] = {
      {"below, start edges aligned", {20, 20, 80, 24}, 120, 100, {}, {20, 48, 120, 100}, Side::Bottom},
      {"no room below: flips above", {20, 250, 80, 24}, 120, 100, {}, {20, 146, 120, 100}, Side::Top},
      {"room on neither side: the larger one (below), kept inside", {20, 120, 80, 24}, 120, 200, {},
       {20, 92, 120, 200}, Side::Bottom},
      {"room on neither side, more above", {20, 160, 80, 24}, 120, 200, {}, {20, 8, 120, 200}, Side::Top},
      {"near the right edge: shifted left", {350, 20, 40, 24}, 120, 50, {}, {272, 48, 120, 50}, Side::Bottom},
      {"centred under the anchor", {100, 20, 80, 24}, 40, 20, {Side::Bottom, Align::Center, 6, 8},
       {120, 50, 40, 20}, Side::Bottom},
      {"end aligned", {100, 20, 80, 24}, 40, 20, {Side::Bottom, Align::End, 4, 8}, {140, 48, 40, 20},
       Side::Bottom},
      {"right side", {20, 40, 120, 32}, 100, 80, {Side::Right, Align::Start, 2, 8}, {142, 40, 100, 80},
       Side::Right},
      {"no room on the right: flips left", {250, 40, 120, 32}, 100, 80, {Side::Right, Align::Start, 2, 8},
       {148, 40, 100, 80}, Side::Left},
      {"right side near the bottom: shifted up", {20, 260, 120, 32}, 100, 80, {Side::Right, Align::Start, 2, 8},
       {142, 212, 100, 80}, Side::Right},
      {"wider than the window: start at the margin", {20, 20, 80, 24}, 500, 50, {}, {8, 48, 500, 50},
       Side::Bottom},
  };
  for (const PlaceCase& c : cases) {
    Placed got = PlacePopup(c.anchor, c.w, c.h, 400, 300, c.p);
    EXPECT_EQ(got.rect, c.want) << c.name << ": " << got.rect.x << "," << got.rect.y;
    EXPECT_EQ(got.side, c.side) << c.name;
  }
}

// A menu of: "copy", "paste" (disabled), "more ▸" {"one", "deep ▸" {"two"}},
// "quit". Rows are 120 × 24, the popup has padding 4.
struct MenuFixture : ::testing::Test {
  runtime::FakeClock clock_;
  HeadlessWindow win_{clock_, 400, 300};
  bool open_ = false;
  bool disabled_ = false;
  float trigger_y_ = 20;
  // Grows over the whole test, while highlighted_ holds the last frame alone; an empty picked_
  // therefore means no pick so far.
  std::vector<std::string> picked_;
  std::vector<std::string> highlighted_;
  bool outside_clicked_ = false;

  Style Popup() {
    Style s;
    s.padding = Edges::All(4);
    return s;
  }
  void Rows(MenuBase& m, int depth) {
    auto item = [&](const char* id, bool disabled) {
      ui::Ui& ui = win_.ui();
      ui.Key(id);
      MenuItemState r = m.Item(Sized(120, 24), disabled);
      ui.Close();
      if (r.activated) picked_.push_back(id);
      if (r.highlighted) highlighted_.push_back(id);
    };
    auto sub = [&](const char* id, int d) {
      ui::Ui& ui = win_.ui();
      ui.Key(id);
      MenuItemState r = m.SubmenuItem(Sized(120, 24), false);
      ui.Close();
      if (r.highlighted) highlighted_.push_back(id);
      // Must come before another submenu row is built, as BeginSubmenu looks at the last one. The
      // nesting also makes highlighted_ list a parent row before the rows of its submenu.
      if (m.BeginSubmenu(Popup())) {
        Rows(m, d);
        m.EndPopup();
      }
    };
    if (depth == 0) {
      item("copy", false);
      item("paste", true);
      sub("more", 1);
      item("quit", false);
    } else if (depth == 1) {
      item("one", false);
      sub("deep", 2);
    } else {
      item("two", false);
    }
  }
  void Frame() {
    highlighted_.clear();
    win_.Frame([&](Ui& ui) {
      Style root;
      ui.Open(Kind::Box, root);
      Style t = Sized(80, 24);
      t.absolute = true;
      t.left = 20;
      t.top = trigger_y_;
      MenuBase m(ui, &open_, disabled_);
      ui.Key("trigger");
      m.Trigger(t);
      ui.Close();
      if (m.BeginPopup(Popup())) {
        Rows(m, 0);
        m.EndPopup();
      }
      m.End();
      ui.Close();
    });
  }
  // Frames until nothing more is due (popups measure themselves first).
  void Settle() {
    Frame();
    // The cap of four extra frames keeps a menu that asks for frames endlessly from hanging the
    // test.
    for (int i = 0; i < 4 && win_.ui().NextFrameAt(); ++i) Frame();
  }
  const Element* Popup(uint64_t anchor_id) {
    return win_.ui().Find("ui.menu:" + std::to_string(anchor_id));
  }
  const Element* ByKey(const char* key) { return win_.ui().Find(key); }
  void ClickOn(const char* key) {
    const Element* e = ByKey(key);
    // A failed ASSERT leaves just this helper, so the test itself goes on without the click.
    ASSERT_NE(e, nullptr) << key;
    win_.Move(e->rect.x + 5, e->rect.y + 5);
    win_.Click(e->rect.x + 5, e->rect.y + 5);
  }
  void HoverOn(const char* key) {
    const Element* e = ByKey(key);
    ASSERT_NE(e, nullptr) << key;
    // One off from ClickOn's 5, so hovering where a click just landed still moves the pointer; Row
    // ignores a resting one.
    win_.Move(e->rect.x + 6, e->rect.y + 6);
  }
};

TEST_F(MenuFixture, ClickOpensBelowTheTriggerAndAPickClosesInTheSameFrame) {
  Settle();
  ClickOn("trigger");
  Settle();
  ASSERT_TRUE(open_);
  const Element* trigger = ByKey("trigger");
  const Element* popup = Popup(trigger->id);
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(popup->role, "menu");
  EXPECT_EQ(popup->rect.x, 20);
  EXPECT_EQ(popup->rect.y, 20 + 24 + 4);
  EXPECT_EQ(popup->style.opacity, 1);
  EXPECT_TRUE(trigger->expanded);

  ClickOn("quit");
  // One frame must both report the pick and clear open_. The popup is still built in that frame,
  // hence the Settle before the last check.
  Frame();
  EXPECT_EQ(picked_, (std::vector<std::string>{"quit"}));
  EXPECT_FALSE(open_);
  Settle();
  EXPECT_EQ(Popup(ByKey("trigger")->id), nullptr);
}

TEST_F(MenuFixture, DisabledRowNeitherHighlightsNorPicks) {
  Settle();
  ClickOn("trigger");
  Settle();
  HoverOn("paste");
  Frame();
  EXPECT_TRUE(highlighted_.empty());
  ClickOn("paste");
  Frame();
  EXPECT_TRUE(picked_.empty());
  // The press fell on a row inside the popup, so End does not take it as outside.
  EXPECT_TRUE(open_);
}

TEST_F(MenuFixture, KeysMoveOverEnabledRowsWrapAndActivate) {
  Settle();
  win_.Key("Tab");
  Frame();
  win_.Key("ArrowDown");
  Settle();
  ASSERT_TRUE(open_);
  EXPECT_EQ(highlighted_, (std::vector<std::string>{"copy"}));
  win_.Key("ArrowDown");  // skips the disabled "paste"
  // One frame is enough: the popup moves the highlight before it builds its rows.
  Frame();
  EXPECT_EQ(highlighted_, (std::vector<std::string>{"more"}));
  win_.Key("ArrowDown");
  Frame();
  win_.Key("ArrowDown");  // wraps to the top
  Frame();
  EXPECT_EQ(highlighted_, (std::vector<std::string>{"copy"}));
  win_.Key("ArrowUp");
  Frame();
  EXPECT_EQ(highlighted_, (std::vector<std::string>{"quit"}));
  win_.Key("Home");
  Frame();
  EXPECT_EQ(highlighted_, (std::vector<std::string>{"copy"}));
  win_.Key("End");
  Frame();
  win_.Key("Enter");
  Frame();
  EXPECT_EQ(picked_, (std::vector<std::string>{"quit"}));
  EXPECT_FALSE(open_);
}

TEST_F(MenuFixture, SpaceThatPicksDoesNotReopenOnItsRelease) {
  Settle();
  win_.Key("Tab");
  Frame();
  win_.Key("Space");  // opens on the release
  Settle();
  ASSERT_TRUE(open_);
  // Pressed but not released: the pick comes on the way down, and the release below must find
  // swallow_space set.
  win_.KeyDown("Space");
  Frame();
  EXPECT_EQ(picked_, (std::vector<std::string>{"copy"}));
  EXPECT_FALSE(open_);
  win_.KeyUp("Space");
  Settle();
  EXPECT_FALSE(open_);
}

TEST_F(MenuFixture, SubmenusOpenBesideTheirRowAndAPickTwoLevelsDownReachesTheCaller) {
  Settle();
  ClickOn("trigger");
  Settle();
  HoverOn("more");
  Settle();
  const Element* more = ByKey("more");
  const Element* sub = Popup(more->id);
  ASSERT_NE(sub, nullptr);
  EXPECT_TRUE(more->expanded);
  EXPECT_EQ(sub->rect.x, more->rect.right() + 2);
  EXPECT_EQ(sub->rect.y, more->rect.y);
  HoverOn("deep");
  Settle();
  ASSERT_NE(Popup(ByKey("deep")->id), nullptr);
  // A pick in the third level clears the one flag that all levels share, so the whole menu closes.
  ClickOn("two");
  Frame();
  EXPECT_EQ(picked_, (std::vector<std::string>{"two"}));
  EXPECT_FALSE(open_);
}

TEST_F(MenuFixture, HoveringAPlainRowClosesTheOpenSubmenu) {
  Settle();
  ClickOn("trigger");
  Settle();
  HoverOn("more");
  Settle();
  ASSERT_NE(Popup(ByKey("more")->id), nullptr);
  // This row is in the same level as "more", so hovering it resets that level's open_sub.
  HoverOn("quit");
  Settle();
  EXPECT_EQ(Popup(ByKey("more")->id), nullptr);
  EXPECT_TRUE(open_);
}

TEST_F(MenuFixture, ArrowRightOpensASubmenuAndArrowLeftOrEscapeClosesOnlyIt) {
  Settle();
  win_.Key("Tab");
  Frame();
  win_.Key("Enter");
  Settle();
  win_.Key("ArrowDown");
  Frame();
  win_.Key("ArrowRight");
  Settle();
  ASSERT_NE(Popup(ByKey("more")->id), nullptr);
  // The pointer is never moved in this test, so the submenu opens with its first row highlighted;
  // the parent row keeps its own highlight.
  EXPECT_EQ(highlighted_, (std::vector<std::string>{"more", "one"}));
  win_.Key("ArrowLeft");
  Settle();
  EXPECT_EQ(Popup(ByKey("more")->id), nullptr);
  EXPECT_TRUE(open_);
  win_.Key("Enter");  // on the submenu row: opens it
  Settle();
  ASSERT_NE(Popup(ByKey("more")->id), nullptr);
  // The submenu takes this Escape and the top level does not see it as its own, so the menu needs
  // a second one to close.
  win_.Key("Escape");
  Settle();
  EXPECT_EQ(Popup(ByKey("more")->id), nullptr);
  EXPECT_TRUE(open_);
  win_.Key("Escape");
  Settle();
  EXPECT_FALSE(open_);
  EXPECT_EQ(win_.ui().focused(), ByKey("trigger")->id);
  EXPECT_TRUE(picked_.empty());
}

TEST_F(MenuFixture, PressOutsideClosesAndAPressInsideAPopupDoesNot) {
  Settle();
  ClickOn("trigger");
  Settle();
  HoverOn("more");
  Settle();
  const Element* sub = Popup(ByKey("more")->id);
  ASSERT_NE(sub, nullptr);
  // On the submenu's padding: inside a popup, not on a row.
  win_.Click(sub->rect.x + 1, sub->rect.y + 1);
  Frame();
  EXPECT_TRUE(open_);
  // This point lies in neither the trigger nor a popup, so outside_ stays true until End.
  win_.Click(390, 290);
  Frame();
  EXPECT_FALSE(open_);
  EXPECT_TRUE(picked_.empty());
}

// Below the trigger the popup would start at 260 + 24 + 4 = 288, with 4 left before the margin at
// 292, so it goes above and ends at 256.
TEST_F(MenuFixture, FlipsAboveATriggerNearTheBottom) {
  trigger_y_ = 260;
  Settle();
  ClickOn("trigger");
  Settle();
  const Element* popup = Popup(ByKey("trigger")->id);
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(popup->rect.bottom(), 260 - 4);
}

TEST_F(MenuFixture, DisabledMenuCloses) {
  Settle();
  ClickOn("trigger");
  Settle();
  ASSERT_TRUE(open_);
  // Trigger clears the flag before BeginPopup reads it, so one frame closes the menu; the later
  // click is ignored because a disabled trigger does not toggle.
  disabled_ = true;
  Frame();
  EXPECT_FALSE(open_);
  ClickOn("trigger");
  Settle();
  EXPECT_FALSE(open_);
}

// Redraw requests in the menu must depend on a change. One made on every frame would leave a next
// frame due here, and an open menu would keep the window drawing.
TEST_F(MenuFixture, IdleOpenMenuAsksForNoFrames) {
  Settle();
  ClickOn("trigger");
  Settle();
  EXPECT_FALSE(win_.ui().NextFrameAt().has_value());
}

}  // namespace
}  // namespace kivo::ui
