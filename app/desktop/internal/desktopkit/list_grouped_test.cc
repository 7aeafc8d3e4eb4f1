/*
 * Checks the grouped list from its row arithmetic up to painted pixels. The first tests compare
 * the flat row model with hand-worked tables, and the by-index mode with the same items given
 * whole. A fixture then replays clicks, keys and wheel steps on 30 items and reads the edges from
 * the ListState after a frame. Since edges live for one frame, how many frames run between input
 * and check is part of each test. The last test puts the list and the grid inside a sheet to see
 * which layer takes the click.
 */
#include "app/desktop/internal/desktopkit/list_grouped.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopkit/grid_grouped.h"
#include "app/desktop/internal/desktopkit/sheets.h"
#include "app/desktop/internal/desktopkit/highlight.h"

namespace kivo::desktopkit {
namespace {

using Ids = std::vector<std::string>;

std::vector<ItemListItem> Items(int n) {
  std::vector<ItemListItem> out;
  for (int i = 0; i < n; ++i) {
    ItemListItem it;
    // The ids double as element keys, which is how the tests find a row's element.
    it.ID = "i" + std::to_string(i);
    it.Title = "item " + std::to_string(i);
    it.Time = "12:00";
    out.push_back(std::move(it));
  }
  return out;
}

TEST(GroupedListRowsTest, RowModel) {
  struct Case {
    const char* name;
    std::vector<int> counts;
    int items;
    std::vector<int> kinds, positions;
  };
  // Positions count items, not rows, and a header shares the number of the item after it. With
  // counts 3 and 3 and 5 items, the second header is row 4 at position 3, the same as item 3 in
  // row 5.
  const Case cases[] = {
      {"a short last group", {3, 3}, 5, {1, 0, 0, 0, 1, 0, 0}, {0, 0, 1, 2, 3, 3, 4}},
      {"no groups", {}, 3, {0, 0, 0}, {0, 1, 2}},
      {"an empty group between two adds nothing", {1, 0, 1}, 2, {1, 0, 1, 0}, {0, 0, 1, 1}},
      {"items run out: the header stays", {2, 2}, 2, {1, 0, 0, 1}, {0, 0, 1, 2}},
      {"items left after the groups", {1}, 3, {1, 0, 0, 0}, {0, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<ListGroup> groups;
    for (int n : c.counts) groups.push_back({.Count = n});
    auto items = Items(c.items);
    listRowModel rows;
    buildListRows(groups, items, rows);
    EXPECT_EQ(rows.kind, c.kinds) << c.name;
    EXPECT_EQ(rows.position, c.positions) << c.name;
  }
  // 20 items in groups of 12 and 12: the second header sits at position 12.
  std::vector<ListGroup> groups{{.Count = 12}, {.Count = 12}};
  auto items = Items(20);
  listRowModel rows;
  buildListRows(groups, items, rows);
  ASSERT_EQ(rows.size(), 22u);
  // Row 0 is the first header and rows 1 to 12 hold its items, so the second header is row 13. The
  // remaining 8 items fill rows 14 to 21.
  EXPECT_EQ(rows.kind[13], 1);
  EXPECT_EQ(rows.position[13], 12);
  EXPECT_EQ(rows.group[21], 1);
}

// Items given by index: a frame asks only for the items of the rows it
// builds, and lays them out where the same items given whole go.
TEST(GroupedListByIndexTest, BuildsOnlyTheRowsInViewWhereTheWholeListPutsThem) {
  // Declared outside the runs because ItemID and ItemAt hand out references into it, which must
  // hold for a whole frame.
  const std::vector<ItemListItem> items = Items(10000);
  const std::vector<ListGroup> groups = {{.ID = "a", .Title = "A", .Count = 4000},
                                         {.ID = "b", .Title = "B", .Count = 6000}};
  struct Run {
    std::vector<std::pair<std::string, ui::Rect>> rows;  // the item rows built, in order
    size_t asked = 0;                                       // ItemAt calls, last frame
  };
  // Each run starts from a new harness and a new ListState, so the two modes begin with the same
  // scroll position and no measured rows in common.
  auto run = [&](bool byIndex, int wheelSteps) {
    testutil::Harness h(false, 480, 600);
    ListState st;
    Run out;
    auto frame = [&] {
      // Reset per frame, so the count that is returned belongs to the last frame and not to the
      // scrolling before it.
      out.asked = 0;
      h.win().Frame([&](ui::Ui& ui) {
        h.kit().ScaledUiRoot(
            ui,
            [&] {
              GroupedListProps p;
              p.Label = "History";
              p.Groups = groups;
              if (byIndex) {
                p.ItemCount = items.size();
                p.ItemID = [&](size_t i) -> const std::string& { return items[i].ID; };
                p.ItemEstimate = [&](size_t i) { return l1ListRowEstimate(items[i]); };
                p.ItemAt = [&](size_t i) -> const ItemListItem& {
                  ++out.asked;
                  return items[i];
                };
                // Any constant other than 0 will do, since the items keep their ids and estimates
                // for the whole run.
                p.Revision = 7;
              } else {
                p.Items = items;
              }
              GroupedList(h.kit(), ui, st, p);
            },
            1);
      });
    };
    frame();
    frame();
    for (int i = 0; i < wheelSteps; ++i) {
      h.win().Wheel(240, 300, 3000);
      frame();
    }
    frame();
    // Looking up all 10000 ids finds only those whose rows were built in the last frame, and
    // yields them in item order.
    for (const ItemListItem& it : items) {
      if (const ui::Element* e = h.win().ui().Find(it.ID)) out.rows.push_back({it.ID, e->rect});
    }
    return out;
  };
  // 0 steps compares the top of the list; 40 steps of 3000 compare rows far down, where a row's
  // place depends on the heights assumed for the rows skipped above it.
  for (int steps : {0, 40}) {
    SCOPED_TRACE(steps);
    const Run whole = run(false, steps), byIndex = run(true, steps);
    ASSERT_FALSE(whole.rows.empty());
    ASSERT_EQ(byIndex.rows.size(), whole.rows.size());
    for (size_t i = 0; i < whole.rows.size(); ++i) {
      EXPECT_EQ(byIndex.rows[i].first, whole.rows[i].first);
      EXPECT_EQ(byIndex.rows[i].second.y, whole.rows[i].second.y) << whole.rows[i].first;
    }
    if (steps > 0) {
      EXPECT_NE(whole.rows.front().first, "i0");  // the wheel went deep
    }
    // Each built row asks for its item a few times (content, label), never
    // one for every item of the list.
    EXPECT_GT(byIndex.asked, 0u);
    // With 10 rows built the limit is 96 calls, far below the 10000 a pass over the whole list
    // would make.
    EXPECT_LT(byIndex.asked, 8 * byIndex.rows.size() + 16);
  }
}

// A list of 30 items in groups of 10 at 480 x 600.
class GroupedListFixture : public ::testing::Test {
 protected:
  GroupedListFixture() : h_(false, 480, 600) { items_ = Items(30); }
  // The props are made anew from items_ in each frame, so a test that edits items_ sees the effect
  // after its next Frame.
  void Frame() {
    h_.win().Frame([&](ui::Ui& ui) {
      h_.kit().ScaledUiRoot(
          ui,
          [&] {
            GroupedListProps p;
            p.Label = "History";
            p.Groups = {{.ID = "a", .Title = "A", .Count = 10}, {.ID = "b", .Title = "B", .Count = 10},
                        {.ID = "c", .Title = "C", .Count = 10}};
            p.Items = items_;
            if (with_menu_) {
              p.Menu = [&](const Ids& ids) {
                // Keeps the ids the menu was last asked about, so a test can compare them with the
                // selection.
                menu_for_ = ids;
                return std::vector<MenuEntry>{{.ID = "delete", .Label = "Delete"}};
              };
            }
            GroupedList(h_.kit(), ui, st, p);
          },
          1);
    });
  }
  // Centre of the card of item i, by the last layout.
  std::pair<float, float> At(int i) {
    // The item needs an element in the last frame, so a test runs Frame before its first click.
    const ui::Element& e = h_.Get(items_[static_cast<size_t>(i)].ID);
    return {e.rect.x + e.rect.w / 2, e.rect.y + e.rect.h / 2};
  }
  // Runs two frames after the press, by which time the edges of the first are cleared. Tests that
  // check an edge send the input themselves and run a single Frame.
  void Click(int i, uint32_t mods = 0, int button = 1) {
    auto [x, y] = At(i);
    h_.win().Move(x, y);
    h_.win().ClickWith(x, y, mods, button);
    Frame();
    Frame();
  }

  testutil::Harness h_;
  std::vector<ItemListItem> items_;
  ListState st;
  bool with_menu_ = true;
  Ids menu_for_;
};

TEST_F(GroupedListFixture, ClickRaisesOneChangeEdgeAndSpaceToggles) {
  Frame();
  Frame();
  auto [x, y] = At(2);
  // Sent without the Click helper, because the change edge has to be read after exactly one frame.
  h_.win().ClickWith(x, y, 0);
  Frame();
  EXPECT_TRUE(st.changed);
  EXPECT_EQ(st.Selection(), (Ids{"i2"}));
  Frame();
  EXPECT_FALSE(st.changed);  // seen once
  h_.win().Key("Space");
  Frame();
  EXPECT_TRUE(st.Selection().empty());
  h_.win().Key("Space");
  Frame();
  EXPECT_EQ(st.Selection(), (Ids{"i2"}));
  // Space and Enter on a header row do nothing.
  st.cur = 0;
  // Row 0 is the header of group A. Its key is empty, so the toggle in runList finds no id to act
  // on.
  h_.win().Key("Space");
  Frame();
  EXPECT_EQ(st.Selection(), (Ids{"i2"}));
  h_.win().Key("Enter");
  Frame();
  EXPECT_FALSE(st.activatedB);
  // Enter on an item row activates it.
  h_.win().Key("ArrowDown");
  // Both keys arrive in the same frame and take effect in order: the cursor goes from header row 0
  // to row 1, which holds i0, and Enter then activates that row.
  h_.win().Key("Enter");
  Frame();
  EXPECT_TRUE(st.activatedB);
  EXPECT_EQ(st.activated, "i0");
}

TEST_F(GroupedListFixture, DeleteCarriesOnlyIdsWithRowsAndTheRestStaySelected) {
  Frame();
  Frame();
  Click(0);
  Click(1, ui::kCtrl);
  st.sel.Add("elsewhere");  // deleted by another window, still selected
  h_.win().Key("Delete");
  Frame();
  ASSERT_TRUE(st.deletedB);
  // Three ids are selected, but the edge carries the two that have rows, in row order.
  EXPECT_EQ(st.deleted, (Ids{"i0", "i1"}));
  EXPECT_TRUE(st.sel.Has("elsewhere"));
  Frame();
  EXPECT_FALSE(st.deletedB);
  // Nothing with a row selected: no edge.
  st.Select({"elsewhere"});
  h_.win().Key("Delete");
  Frame();
  EXPECT_FALSE(st.deletedB);
}

TEST_F(GroupedListFixture, CursorStaysOnItsItemWhenRowsAboveGo) {
  Frame();
  Frame();
  Click(4);
  ASSERT_GE(st.cur, 0);
  ASSERT_EQ(st.ids[static_cast<size_t>(st.cur)], "i4");
  // With its header above it, i4 sits in row 5. Once i0 to i2 are gone the rows are header, i3,
  // i4, so the cursor has to move to row 2 to stay on it.
  items_.erase(items_.begin(), items_.begin() + 3);  // the mirror trims the window
  Frame();
  ASSERT_GE(st.cur, 0);
  EXPECT_EQ(st.ids[static_cast<size_t>(st.cur)], "i4");
  h_.win().Key("ArrowDown", ui::kShift);
  Frame();
  // Shift extends from i4, not from whatever now occupies row 5, so the range anchor must follow
  // its item as the cursor does.
  EXPECT_EQ(st.Selection(), (Ids{"i4", "i5"}));
}

TEST_F(GroupedListFixture, SecondaryClickOnAnUnselectedRowTargetsOnlyIt) {
  Frame();
  Frame();
  Click(0);
  Click(1, ui::kCtrl);
  Click(2, ui::kCtrl);
  ASSERT_EQ(st.Selection().size(), 3u);
  Frame();
  // Button 3 on a row outside the three selected ones: the selection is replaced and the cursor
  // moves along with it.
  Click(5, 0, 3);
  EXPECT_TRUE(st.menuOpen);
  EXPECT_EQ(st.Selection(), (Ids{"i5"}));
  ASSERT_GE(st.cur, 0);
  EXPECT_EQ(st.ids[static_cast<size_t>(st.cur)], "i5");
  EXPECT_FALSE(st.changed);
  EXPECT_EQ(menu_for_, (Ids{"i5"}));
  // While the menu is open no row shows the hover look nor the copy button.
  EXPECT_EQ(h_.ui().Find("quick-copy"), nullptr);
  const ui::Element* entry = h_.ui().Find("delete");
  ASSERT_NE(entry, nullptr);
  float x = entry->rect.x + 10, y = entry->rect.y + entry->rect.h / 2;
  // The pointer is moved and a frame run before the click, so the entry is already under the
  // pointer when the press arrives.
  h_.win().Move(x, y);
  Frame();
  h_.win().Click(x, y);
  Frame();
  // Read straight after the frame that took the click, as the menu edge does not survive the next
  // begin.
  ASSERT_TRUE(st.menuB);
  EXPECT_EQ(st.menuPick, "delete");
  EXPECT_EQ(st.menuIDs, (Ids{"i5"}));
  EXPECT_FALSE(st.menuOpen);
}

TEST_F(GroupedListFixture, SecondaryClickOnASelectedRowActsOnTheWholeSelection) {
  Frame();
  Frame();
  Click(0);
  Click(3, ui::kShift);
  // Row i2 lies inside the range i0 to i3 made by the shift click, so the secondary click leaves
  // the selection alone and the menu targets all four.
  Click(2, 0, 3);
  EXPECT_TRUE(st.menuOpen);
  EXPECT_EQ(st.menuTarget, (Ids{"i0", "i1", "i2", "i3"}));
}

TEST_F(GroupedListFixture, NoTargetNoMenu) {
  Frame();
  Frame();
  // A secondary press on a header with nothing selected.
  const ui::Element* header = h_.ui().Find("group-header");
  ASSERT_NE(header, nullptr);
  // An offset of 10 stays inside the header, which is 30 high. Headers do not set the hovered id,
  // so with an empty selection nothing is left for a menu to act on.
  float x = header->rect.x + 20, y = header->rect.y + 10;
  h_.win().Move(x, y);
  h_.win().ClickWith(x, y, 0, 3);
  Frame();
  Frame();
  EXPECT_FALSE(st.menuOpen);
  EXPECT_TRUE(st.menuTarget.empty());
}

TEST_F(GroupedListFixture, CardThemeLeavesTheRowLookToTheCard) {
  Frame();
  Frame();
  Click(1);
  Frame();
  const ui::Element& row = h_.Get("i1");
  EXPECT_TRUE(row.selected);
  EXPECT_EQ(row.role, "option");
  EXPECT_EQ(row.label, "item 1");
  EXPECT_EQ(row.style.background.a, 0);  // the toolkit's fill is transparent
  // The selected look is drawn by this child and not by the option row, so the accent fill and
  // border are checked here.
  const ui::Element* card = h_.Child(row, "card");
  ASSERT_NE(card, nullptr);
  ui::Color accent = h_.kit().Color("accent-500");
  EXPECT_EQ(card->style.background, scaleAlpha(accent, 0.09));
  EXPECT_EQ(card->style.border_color, scaleAlpha(accent, 0.48));
}

// The dump line of the first element with `role`.
std::string DumpLineOf(const ui::Ui& ui, std::string_view role) {
  std::string dump = ui.Dump();
  size_t at = dump.find(R"("role":")" + std::string(role) + '"');
  if (at == std::string::npos) return {};
  size_t start = dump.rfind('\n', at);
  // An element on the first line has no newline before it, so its line starts at 0.
  start = start == std::string::npos ? 0 : start + 1;
  // When no newline follows, find gives npos and the length is still huge, so substr returns the
  // rest of the dump.
  return dump.substr(start, dump.find('\n', at) - start);
}

TEST_F(GroupedListFixture, TheListIsMultiSelectable) {
  Frame();
  // The flag comes from the multi setting that GroupedList passes down to the toolkit list.
  EXPECT_NE(DumpLineOf(h_.ui(), "listbox").find(R"("multiselectable":true)"), std::string::npos)
      << DumpLineOf(h_.ui(), "listbox");
}

// A wheel step moves the rows' pixels: the strip that came in, the thumb
// and the pinned header are painted, not the list, and the picture is the
// one a full repaint draws.
TEST_F(GroupedListFixture, AWheelStepRepaintsTheStripAndTheThumbNotTheList) {
  Frame();
  Frame();
  auto [x, y] = At(2);
  // Several steps in a row, because each one has to reuse the pixels the previous step left
  // behind.
  for (int step = 0; step < 3; ++step) {
    h_.win().Wheel(x, y, 48);
    Frame();
    ASSERT_TRUE(h_.ui().scroll_move()) << step;
    ASSERT_NE(h_.ui().Find("desktopkit.scroll-thumb"), nullptr);
  }
  const ui::Element* list = nullptr;
  for (const ui::Element& e : h_.ui().elements()) {
    // The list is found by its role, since the tests give it no id of their own.
    if (e.role == "listbox") list = &e;
  }
  ASSERT_NE(list, nullptr);
  // A step of 48 against a height of 600 is 8 percent, so a quarter of the list's area leaves room
  // for the thumb and the pinned header but not for a repaint of the rows.
  EXPECT_LT(h_.win().last_damage_pixels(), list->rect.w * list->rect.h / 4);
  // Guards the other side of the saving: moved pixels must equal what drawing everything afresh
  // would give.
  EXPECT_EQ(h_.win().PixelsDifferingFromFullRepaint(), 0) << "pixels left from an old picture";
}

// The context menu of a list or grid shown inside a sheet opens over the
// sheet: its entry takes the click (a menu under the sheet's layer would
// leave the click to the sheet) and the pick reaches the list.
TEST(ListMenuInASheet, OpensOverTheSheetAndItsEntryTakesTheClick) {
  // The grid and the list share the context menu code and the ListState record, so the same steps
  // and checks serve both.
  for (bool grid : {false, true}) {
    SCOPED_TRACE(grid ? "grid" : "list");
    testutil::Harness h(false, 900, 640);
    ListState st;
    // Handed to the sheet by address, so the sheet can clear it; the check at the end depends on
    // that.
    bool open = true;
    auto menu = [](const Ids&) { return std::vector<MenuEntry>{{.ID = "delete", .Label = "Delete"}}; };
    auto frame = [&] {
      h.Frame([&](const Kit& kit, ui::Ui& ui) {
        Sheet(
            kit, ui,
            [&] {
              ui::Style box;
              box.width = 520;
              box.height = 360;
              ui.Open(ui::Kind::Box, box);
              if (grid) {
                GroupedGridProps p;
                p.Label = "Grid";
                for (int i = 0; i < 6; ++i) {
                  GridItem it;
                  it.ID = "i" + std::to_string(i);
                  it.Title = "item " + std::to_string(i);
                  p.Items.push_back(std::move(it));
                }
                p.Menu = menu;
                GroupedGrid(kit, ui, st, p);
              } else {
                GroupedListProps p;
                p.Label = "List";
                // No groups are given, so these rows have no header and i1 is simply the second
                // row.
                p.Items = Items(6);
                p.Menu = menu;
                GroupedList(kit, ui, st, p);
              }
              ui.Close();
            },
            {.Open = &open, .Title = "Sheet"});
      });
    };
    // Lets 1200 units of time pass over six frames before the row's rectangle is read, because the
    // click goes to coordinates taken from it.
    for (int i = 0; i < 6; ++i) {
      h.Step(200);
      frame();
    }
    const ui::Element& row = h.Get("i1");
    ASSERT_GT(row.rect.w, 0);
    const float rx = row.rect.x + row.rect.w / 2, ry = row.rect.y + row.rect.h / 2;
    h.win().Move(rx, ry);
    h.win().ClickWith(rx, ry, 0, 3);
    frame();
    frame();
    ASSERT_TRUE(st.menuOpen);
    // Time moves on with the menu open as well, before the entry's rectangle is taken for the
    // second click.
    for (int i = 0; i < 4; ++i) {
      h.Step(100);
      frame();
    }
    const ui::Element* entry = h.ui().Find("delete");
    ASSERT_NE(entry, nullptr);
    const float x = entry->rect.x + 10, y = entry->rect.y + entry->rect.h / 2;
    h.win().Move(x, y);
    frame();
    h.win().Click(x, y);
    frame();
    ASSERT_TRUE(st.menuB) << "the click went to the sheet";
    EXPECT_EQ(st.menuPick, "delete");
    EXPECT_EQ(st.menuIDs, (Ids{"i1"}));
    // The sheet must still be open: the click on the entry picks from the menu and does not count
    // as one that dismisses the sheet.
    EXPECT_TRUE(open);
  }
}

}  // namespace
}  // namespace kivo::desktopkit
