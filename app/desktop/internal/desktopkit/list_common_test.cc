/*
 * Drives ListState by hand: the cases call begin and bind as a view would, then read the cursor,
 * row keys, selection and scroll commands straight from the record. The selection set it rests on
 * is checked first, for its change stamp. The last case needs real input, so it builds a box in a
 * test harness and sends pointer events to a context menu attached to it.
 */
#include "app/desktop/internal/desktopkit/list_common.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"

#include <string>
#include <vector>

namespace kivo::desktopkit {
namespace {

using Ids = std::vector<std::string>;

// Add and Remove return whether the set changed, and the stamp moves with that answer: the second
// Add of x and the Remove of the absent y both leave it at s1.
TEST(SelectionSetTest, StampMovesOnlyOnChangeAndIsSharedAcrossSets) {
  ui::SelectionSet a, b;
  uint64_t s0 = a.stamp();
  a.Clear();  // empty: no change
  EXPECT_EQ(a.stamp(), s0);
  EXPECT_TRUE(a.Add("x"));
  uint64_t s1 = a.stamp();
  EXPECT_NE(s1, s0);
  EXPECT_FALSE(a.Add("x"));
  EXPECT_FALSE(a.Remove("y"));
  EXPECT_EQ(a.stamp(), s1);
  b.Add("x");
  EXPECT_GT(b.stamp(), s1);  // one counter for the process
  EXPECT_TRUE(a.Remove("x"));
  EXPECT_GT(a.stamp(), b.stamp());
}

TEST(ListStateTest, RowKeysAndTheirLookup) {
  ListState st;
  st.begin();
  st.bind(Ids{"", "a", "b", "", "a"}, [](int i) { return i == 0 || i == 3; });
  EXPECT_EQ(st.rowKey(1), "a");
  // The explicit lengths are needed because a plain C string would end at the leading NUL and come
  // out empty. NUL plus row0 is 5 bytes, NUL plus row-2 is 6.
  EXPECT_EQ(st.rowKey(0), std::string("\0row0", 5));
  EXPECT_EQ(st.rowKey(-2), std::string("\0row-2", 6));
  EXPECT_EQ(st.rowKey(9), std::string("\0row9", 5));
  EXPECT_EQ(st.rowOf.at("a"), 4);  // a later duplicate wins
  EXPECT_EQ(st.rowOfKey(std::string("\0row3", 5)), 3);
  EXPECT_EQ(st.rowOfKey(std::string("\0row1", 5)), -1);  // row 1 has an id
  EXPECT_EQ(st.rowOfKey("zz"), -1);
}

TEST(ListStateTest, SelectionKeyAndOrder) {
  ListState st;
  st.begin();
  st.bind(Ids{"c", "a", "b"}, nullptr);
  st.sel.Add("b");
  st.sel.Add("gone");
  st.sel.Add("c");
  std::string k1 = st.selKey();
  ListState other;
  other.sel.Add("c");
  other.sel.Add("gone");
  other.sel.Add("b");
  EXPECT_EQ(k1, other.selKey());
  // The order of insertion does not show in the key. Three ids of 1, 1 and 4 bytes with two NULs
  // between them make 8 bytes.
  EXPECT_EQ(k1, std::string("b\0c\0gone", 8));
  EXPECT_EQ(st.Selection(), (Ids{"c", "b", "gone"}));  // rows first, then the rest sorted
  EXPECT_EQ(st.selectionInRows(), (Ids{"c", "b"}));
}

TEST(ListStateTest, SelectPlacesTheCursorNowAndAtTheNextBind) {
  struct Case {
    Ids rows_before, select, rows_after;
    int cur_now, cur_after;
  };
  // The last selected id that has a row gets the cursor. In the second case b has no row, so the
  // cursor falls back to a at 0; in the third neither id has one, giving -1 until the next bind
  // brings b in at row 1.
  const Case cases[] = {
      {{"a", "b", "c"}, {"a", "b"}, {"a", "b", "c"}, 1, 1},
      {{"a", "x", "c"}, {"a", "b"}, {"a", "x", "c"}, 0, 0},
      {{"x", "y"}, {"a", "b"}, {"q", "b"}, -1, 1},
      {{"x", "y"}, {"a", "b"}, {"a", "q"}, -1, 0},
      {{"x", "y"}, {"a", "b"}, {"q"}, -1, -1},
  };
  for (const Case& c : cases) {
    ListState st;
    st.begin();
    st.bind(c.rows_before, nullptr);
    st.Select(c.select);
    EXPECT_EQ(st.cur, c.cur_now);
    st.begin();
    st.bind(c.rows_after, nullptr);
    EXPECT_EQ(st.cur, c.cur_after);
    // The pending ids are dropped after one bind even when none of them matched, as in the last
    // case, so a later frame cannot move the cursor for an old Select.
    EXPECT_TRUE(st.pendingSelection.empty());
  }
}

TEST(ListStateTest, FirstFrameAndSelectRaiseNoChangeEdge) {
  ListState st;
  st.sel.Add("a");  // before the first frame
  st.begin();
  EXPECT_EQ(st.cur, -1);
  // The selection found by the first begin becomes the baseline for change detection, and Select
  // moves that baseline along with the selection.
  EXPECT_EQ(st.prevSel, "a");
  st.Select({"b"});
  EXPECT_EQ(st.prevSel, "b");
}

TEST(ListStateTest, PendingScrollsBecomeOneRequest) {
  ListState st;
  st.begin();
  st.bind(Ids{"a", "b"}, nullptr);
  st.pendingScrollID = "nope";
  st.applyPendingScroll([&](std::string_view k) { return st.rowOfKey(k); });
  EXPECT_TRUE(st.pendingScrollID.empty());  // dropped, not retried
  st.pendingScrollTop = true;
  st.pendingScrollID = "b";
  st.applyPendingScroll([&](std::string_view k) { return st.rowOfKey(k); });
  EXPECT_FALSE(st.pendingScrollTop);
  EXPECT_TRUE(st.pendingScrollID.empty());
}

TEST(ListStateTest, VisibleMapsThroughThePositions) {
  ListState st;
  st.visible(0);
  EXPECT_EQ(st.first, 0);
  EXPECT_EQ(st.last, -1);
  st.visible(5, [](int r) { return r * 10; });  // before any layout: 0 and -1 mapped
  EXPECT_EQ(st.first, 0);
  // The -1 goes through the callback like a real row, so a position callback has to accept it.
  EXPECT_EQ(st.last, -10);
}

TEST(ListStateTest, GridRangeEdges) {
  struct Case {
    int items, anchor, target;
    Ids want;
  };
  // Anchor and target may come in either order, and a target past the end stops at the last item:
  // 9 among 4 items ends at i3. Anchors -1 and 8 lie outside 6 items, so the range shrinks to the
  // target.
  const Case cases[] = {
      {6, 5, 2, {"i2", "i3", "i4", "i5"}},
      {4, 2, 9, {"i2", "i3"}},
      {6, -1, 3, {"i3"}},
      {6, 8, 1, {"i1"}},
  };
  for (const Case& c : cases) {
    ListState st;
    for (int i = 0; i < c.items; ++i) st.grid.ids.push_back(fmt::format("i{}", i));
    st.sel.Add("stale");
    st.gridRange(c.anchor, c.target);
    Ids got(st.sel.keys().begin(), st.sel.keys().end());
    EXPECT_EQ(got, c.want) << c.anchor << "→" << c.target;
  }
  ListState fresh;
  EXPECT_EQ(fresh.grid.anchor, 0);
  EXPECT_EQ(fresh.grid.cols, 1);
}

TEST(AttachContextMenuTest, SecondaryClickOpensItAndAPickReachesTheCallback) {
  for (bool with_pick : {true, false}) {
    testutil::Harness h;
    std::string picked;
    int asked = 0;
    auto frame = [&] {
      h.Frame([&](const Kit& kit, ui::Ui& ui) {
        ui::Style s;
        s.width = 200;
        s.height = 60;
        ui.Key("tag");
        ui::Interaction in = ui.Open(ui::Kind::Box, s);
        ui.Current().hit = true;
        ui.Close();
        ui.Key("tag-menu");
        AttachContextMenu(
            kit, ui, in,
            [&] {
              ++asked;
              return std::vector<MenuEntry>{{.ID = "rename", .Label = "Rename"}};
            },
            with_pick ? std::function<void(const std::string&)>([&](const std::string& id) { picked = id; })
                      : nullptr);
      });
    };
    frame();
    EXPECT_EQ(asked, 0);  // closed: the entries are not asked for
    const ui::Element& tag = h.Get("tag");
    // Button 3 is the secondary button. The entry is looked for after two frames.
    h.win().ClickWith(tag.rect.x + 20, tag.rect.y + 20, 0, 3);
    frame();
    frame();
    if (!with_pick) {
      EXPECT_EQ(h.ui().Find("rename"), nullptr);
      continue;
    }
    const ui::Element* row = h.ui().Find("rename");
    ASSERT_NE(row, nullptr);
    float x = row->rect.x + 10, y = row->rect.y + row->rect.h / 2;
    h.win().Move(x, y);
    frame();
    h.win().Click(x, y);
    frame();
    EXPECT_EQ(picked, "rename");
    frame();
    EXPECT_EQ(h.ui().Find("rename"), nullptr);
  }
}

}  // namespace
}  // namespace kivo::desktopkit
