#include "app/desktop/internal/ui/list_view.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/menu.h"
#include "app/desktop/internal/ui/ui_testutil_test.h"
#include "internal/runtime/clock.h"

namespace kivo::ui {
namespace {

// A 300 x 200 window holding one list of fixed 20-pixel rows (`row_h`
// when set); every `header_every`-th row (from 0) is a header when that is
// set.
class ListFixture {
 public:
  explicit ListFixture(int rows, int every = 0, double scale = 1)
      : header_every(every), win_(clock_, 300, 200, scale) {
    for (int i = 0; i < rows; ++i) keys.push_back(fmt::format("k{}", i));
  }
  void Frame() {
    win_.Frame([&](Ui& ui) {
      Style root;
      root.width = 300;
      root.height = 200;
      ui.Open(Kind::Box, root);
      st.cursor = bound ? &cursor : nullptr;
      st.selection = bound ? &sel : nullptr;
      st.key = [&](int i) {
        ++key_reads;
        return keys[static_cast<size_t>(i)];
      };
      st.header = [&](int i) {
        ++header_reads;
        return header_every > 0 && i % header_every == 0;
      };
      ListProps p;
      p.count = static_cast<int>(keys.size());
      p.estimate = row_h;
      p.overscan = overscan;
      p.multi = multi;
      p.revision = revision;
      if (decorate) p.decorate = [&] { decorate(ui); };
      Style s;
      s.grow = 1;
      built.clear();
      last = List(ui, st, p, s, [&](int row, bool) {
        built.push_back(row);
        Style r;
        auto h = heights.find(row);
        r.height = h == heights.end() ? row_h : h->second;
        ui.Open(Kind::Box, r);
        ui.Close();
      });
      ui.Close();
    });
  }
  void Settle() {
    Frame();
    Frame();
  }
  // The window y of row r by the last layout, or -1 when not built.
  float RowY(int r) {
    const Element* e = win_.ui().Find(keys[static_cast<size_t>(r)]);
    return e ? e->rect.y : -1;
  }
  std::vector<std::string> Selected() const { return {sel.keys().begin(), sel.keys().end()}; }
  HeadlessWindow& win() { return win_; }

  std::vector<std::string> keys;
  ListViewState st;
  SelectionSet sel;
  int cursor = -1;
  bool bound = true;  // false: a view that does its own selection
  bool multi = true;
  std::function<void(Ui&)> decorate;
  uint64_t revision = 0;
  float overscan = 0;
  float row_h = 20;
  std::map<int, float> heights;  // rows not row_h pixels high
  int key_reads = 0;             // calls of st.key
  int header_reads = 0;          // calls of st.header
  int header_every;              // every header_every-th row is a header (0: none)
  std::vector<int> built;
  ListResult last;

 private:
  runtime::FakeClock clock_;
  HeadlessWindow win_;
};

TEST(ListViewTest, BuildsOnlyTheRowsMeetingTheViewport) {
  ListFixture f(10000);
  f.Settle();
  EXPECT_LE(f.built.size(), 11u);  // 200 / 20 and the one cut at the bottom
  EXPECT_EQ(f.st.first_visible(), 0);
  EXPECT_EQ(f.st.last_visible(), 9);
  f.win().Wheel(100, 100, 400);
  f.Frame();
  EXPECT_EQ(f.st.first_visible(), 20);
  EXPECT_FLOAT_EQ(f.RowY(20), 0);
  EXPECT_LE(f.built.size(), 11u);
}

// Beyond the viewport `overscan` pixels of rows are built in all: at the
// top all of them below it, deep in the list half on each side, at the
// bottom all above. A wheel step deep in a list builds as many rows as one
// at its top.
TEST(ListViewTest, TheRowsBuiltBeyondTheViewportAreAsManyAtTheTopAsDeepInTheList) {
  ListFixture f(10000);
  f.overscan = 60;  // three rows
  f.Settle();
  EXPECT_EQ(f.built.front(), 0);
  EXPECT_EQ(f.built.back(), 13);  // 10 rows shown, 3 below and the one cut
  f.win().Wheel(100, 100, 100000);
  f.Settle();
  const int first = f.st.first_visible();
  ASSERT_EQ(first, 5000);
  EXPECT_EQ(f.built.front(), first - 2);  // 30 px above: the row it meets
  EXPECT_EQ(f.built.back(), first + 11);
  const size_t deep = f.built.size();
  f.win().Wheel(100, 100, -100000 + 40);
  f.Settle();
  ASSERT_EQ(f.st.first_visible(), 2);
  f.win().Wheel(100, 100, -40);
  f.Frame();
  ASSERT_EQ(f.st.first_visible(), 0);
  // The top after a step from two rows down, last frame's rows with it:
  // those of the top alone.
  EXPECT_EQ(f.built.front(), 0);
  EXPECT_EQ(f.built.back(), 13);
  EXPECT_EQ(f.built.size(), deep);
  f.win().Wheel(100, 100, 1000000);
  f.Settle();
  ASSERT_EQ(f.st.last_visible(), 9999);
  EXPECT_EQ(f.built.front(), f.st.first_visible() - 3);
  EXPECT_EQ(f.built.back(), 9999);
}

// Rows taller than their estimate, wheeled a little back and forth where a
// row comes in at the top every other step: the rows move by the wheel's
// pixels exactly (so the scrolled pixels can be moved and only the strip
// uncovered painted), once the row at the edge was measured.
TEST(ListViewTest, AWheelTurnedBackAndForthMovesTheRowsByItsPixels) {
  ListFixture f(2000);
  for (int i = 0; i < 2000; ++i) f.heights[i] = 26;
  f.Settle();
  f.win().Wheel(100, 100, 13000);  // among rows never measured
  f.Settle();
  const int top = f.st.first_visible();
  ASSERT_GT(top, 100);
  // The row above the first comes in by 3 px, then goes and comes with
  // each step.
  f.win().Wheel(100, 100, -(3 - f.RowY(top)));
  f.Frame();
  ASSERT_EQ(f.st.first_visible(), top - 1);
  float was = f.RowY(top + 2);
  for (int step = 0; step < 8; ++step) {
    const float dy = step % 2 ? -6 : 6;
    f.win().Wheel(100, 100, dy);
    f.Frame();
    ASSERT_EQ(f.st.first_visible(), step % 2 ? top - 1 : top) << "step " << step;
    const float now = f.RowY(top + 2);
    if (step >= 2) {
      EXPECT_FLOAT_EQ(now, was - dy) << "step " << step;
    }
    was = now;
  }
}

// A decoration (a scroll bar) runs inside the container once the frame's
// offset is settled, so a scroll request shows in the frame that makes it.
TEST(ListViewTest, ADecorationSeesTheSettledOffsetAndTheListSaysWhetherItIsMultiSelectable) {
  ListFixture f(200);
  float seen = -1;
  bool in_container = false;
  f.decorate = [&](Ui& ui) {
    seen = ui.Current().scroll_y;
    in_container = ui.Current().role == "listbox";
    Style dot = testutil::Sized(4, 4);
    dot.absolute = true;
    ui.Key("decoration");
    ui.Open(Kind::Box, dot);
    ui.Close();
  };
  f.Settle();
  f.st.ScrollToRow(100);
  f.Frame();
  EXPECT_TRUE(in_container);
  EXPECT_EQ(seen, 100 * 20 + 20 - 200) << "the offset the request settled on";
  EXPECT_EQ(f.st.first_visible(), 91);
  const Element* list = nullptr;
  for (const Element& e : f.win().ui().elements()) {
    if (e.role == "listbox") list = &e;
  }
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->scroll_y, seen);
  EXPECT_TRUE(list->multiselectable);
  EXPECT_NE(f.win().ui().Dump().find(R"("role":"listbox","x":0.0,"y":0.0,"w":300.0,"h":200.0,"multiselectable":true)"),
            std::string::npos);
  f.multi = false;
  f.Frame();
  EXPECT_EQ(f.win().ui().Dump().find("multiselectable"), std::string::npos);
}

TEST(ListViewTest, RowsAddedOrRemovedAboveLeaveTheVisibleRowsInPlace) {
  ListFixture f(200);
  f.Settle();
  f.win().Wheel(100, 100, 1010);  // row 50 at -10
  f.Frame();
  ASSERT_FLOAT_EQ(f.RowY(51), 10);
  // A page of 50 rows appears above.
  std::vector<std::string> more;
  for (int i = 0; i < 50; ++i) more.push_back(fmt::format("new{}", i));
  f.keys.insert(f.keys.begin(), more.begin(), more.end());
  f.Frame();
  EXPECT_FLOAT_EQ(f.RowY(101), 10);  // "k51", 50 rows further down the model
  EXPECT_EQ(f.st.first_visible(), 100);
  // The window is trimmed: 80 rows go from the top.
  f.keys.erase(f.keys.begin(), f.keys.begin() + 80);
  f.Frame();
  EXPECT_FLOAT_EQ(f.RowY(21), 10);
  EXPECT_EQ(f.keys[21], "k51");
}

// With a known revision a frame reads the keys of the rows it builds and
// few more, however long the list; a row whose height changes still moves
// the rows below it, and a new revision reads every row again.
TEST(ListViewTest, AKnownRevisionReadsOnlyTheRowsInViewYetFollowsChangedHeights) {
  ListFixture f(20000);
  f.heights[3] = 50;
  f.revision = 1;
  // A row is measured in the frame after its first layout, and the rows'
  // positions follow in the frame after that.
  auto settle = [&] {
    f.Settle();
    f.Frame();
  };
  settle();
  EXPECT_FLOAT_EQ(f.RowY(4), 3 * 20 + 50);
  f.key_reads = 0;
  f.Frame();
  EXPECT_LT(f.key_reads, 100);
  // Back to its estimate: the rows below move up.
  f.heights.erase(3);
  settle();
  EXPECT_FLOAT_EQ(f.RowY(4), 80);
  // Deep down, a row in view grows: the next row moves with it, and a
  // wheel step there still reads only what is in view.
  f.win().Wheel(100, 100, 15000 * 20);
  settle();
  ASSERT_EQ(f.st.first_visible(), 15000);
  f.heights[15002] = 60;
  settle();
  EXPECT_FLOAT_EQ(f.RowY(15003) - f.RowY(15002), 60);
  EXPECT_FLOAT_EQ(f.RowY(15000), 0);
  f.key_reads = 0;
  f.win().Wheel(100, 100, 40);
  f.Frame();
  EXPECT_LT(f.key_reads, 100);
  EXPECT_EQ(f.st.first_visible(), 15002);
  // The same revision under new keys would be the owner's mistake; a new
  // one reads them, and the row in view stays where it was.
  for (size_t i = 0; i < 100; ++i) f.keys.insert(f.keys.begin(), fmt::format("top{}", i));
  f.heights = {{15102, 60}};
  f.revision = 2;
  f.key_reads = 0;
  f.Frame();
  EXPECT_GE(f.key_reads, 20000);
  EXPECT_EQ(f.st.first_visible(), 15102);
  EXPECT_FLOAT_EQ(f.RowY(15103) - f.RowY(15102), 60);
  // Without a revision every frame reads every row (the measured one among them).
  f.revision = 0;
  f.Frame();
  f.key_reads = 0;
  f.Frame();
  EXPECT_GE(f.key_reads, 20000);
}

TEST(ListViewTest, PointerGestures) {
  ListFixture f(30);
  f.Settle();
  auto at = [](int row) { return 10.f + 20.f * static_cast<float>(row); };
  f.win().Click(50, at(2));
  f.Frame();
  EXPECT_EQ(f.Selected(), (std::vector<std::string>{"k2"}));
  EXPECT_EQ(f.cursor, 2);
  f.win().ClickWith(50, at(5), kShift);
  f.Frame();
  EXPECT_EQ(f.Selected(), (std::vector<std::string>{"k2", "k3", "k4", "k5"}));
  EXPECT_EQ(f.cursor, 5);
  f.win().ClickWith(50, at(3), kCtrl);
  f.Frame();
  EXPECT_EQ(f.Selected(), (std::vector<std::string>{"k2", "k4", "k5"}));
  f.win().ClickWith(50, at(8), kCtrl | kShift);  // from the pivot (3), added
  f.Frame();
  EXPECT_EQ(f.Selected(), (std::vector<std::string>{"k2", "k3", "k4", "k5", "k6", "k7", "k8"}));
  // A secondary click neither selects nor moves the cursor.
  f.win().ClickWith(50, at(0), 0, 3);
  f.Frame();
  EXPECT_EQ(f.cursor, 8);
  EXPECT_EQ(f.sel.Count(), 7u);
  // A double click submits.
  f.win().Click(50, at(1));
  f.Frame();
  EXPECT_FALSE(f.last.submitted);
  f.win().Click(50, at(1));
  f.Frame();
  EXPECT_TRUE(f.last.submitted);
  EXPECT_EQ(f.cursor, 1);
}

TEST(ListViewTest, KeyboardGesturesSkipHeaders) {
  ListFixture f(40, 10);  // headers at 0, 10, 20, 30
  f.Settle();
  f.win().Click(50, 30);  // row 1
  f.Frame();
  ASSERT_EQ(f.cursor, 1);
  struct Step {
    const char* key;
    uint32_t mods;
    int cursor;
    size_t selected;
  };
  const Step steps[] = {
      {"ArrowUp", 0, 1, 1},          // the header above is not a stop
      {"ArrowDown", 0, 2, 1},
      {"ArrowDown", kShift, 3, 2},   // extends from the pivot
      {"End", kShift, 39, 35},       // 2..39 without the headers 10, 20, 30
      {"Home", kCtrl, 1, 35},        // the cursor alone
      {"a", kCtrl, 1, 36},           // every row that is not a header
      {"Space", kCtrl, 1, 35},       // toggles the cursor row
      {"PageDown", 0, 11, 1},        // 200 pixels on, past the header at 10
  };
  for (const Step& s : steps) {
    f.win().Key(s.key, s.mods);
    f.Frame();
    EXPECT_EQ(f.cursor, s.cursor) << s.key;
    EXPECT_EQ(f.sel.Count(), s.selected) << s.key;
  }
  f.win().Key("Enter");
  f.Frame();
  EXPECT_TRUE(f.last.submitted);
}

TEST(ListViewTest, TheCursorRowIsRingedOnlyAfterTheKeys) {
  ListFixture f(10);
  f.Settle();
  f.win().Click(50, 30);  // row 1
  f.Frame();
  EXPECT_EQ(f.win().ui().Find("k1")->style.border_width, 0);
  f.win().Key("ArrowDown", kCtrl);  // the cursor alone: nothing else shows it
  f.Frame();
  ASSERT_EQ(f.cursor, 2);
  const Element* row = f.win().ui().Find("k2");
  EXPECT_GT(row->style.border_width, 0);
  EXPECT_EQ(row->style.border_color, f.win().ui().theme().focus_ring);
  EXPECT_EQ(f.win().ui().Find("k1")->style.border_width, 0);
}

TEST(ListViewTest, KeyboardMoveScrollsTheCursorIntoViewBelowThePinnedHeader) {
  ListFixture f(100, 10);
  f.Settle();
  f.win().Click(50, 30);
  f.Frame();
  for (int i = 0; i < 12; ++i) f.win().Key("ArrowDown");
  f.Frame();
  f.Frame();
  ASSERT_EQ(f.cursor, 14);  // 12 moves from 1, skipping the header at 10
  float y = f.RowY(14);
  EXPECT_GE(y, 0);
  EXPECT_LE(y + 20, 200);
  // The header of row 14's section is pinned at the top.
  const Element* pinned = f.win().ui().Find(std::string("\x01" "pinned"));
  ASSERT_NE(pinned, nullptr);
  EXPECT_FLOAT_EQ(pinned->rect.y, 0);
  f.win().Key("ArrowUp");
  f.win().Key("ArrowUp");
  f.win().Key("ArrowUp");  // 11: just under the header at 10
  f.Frame();
  f.Frame();
  ASSERT_EQ(f.cursor, 11);
  EXPECT_GE(f.RowY(11), 20) << "hidden under the pinned header";
}

// Runs `check` over a settled list of 100 rows 20.75 high, whose edges lie
// between device pixels, at scales 1 and 2.
void OverRowsBetweenDevicePixels(int header_every, const std::function<void(ListFixture&, double)>& check) {
  for (double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    ListFixture f(100, header_every, scale);
    f.row_h = 20.75f;
    f.Settle();
    check(f, scale);
  }
}

// The offset that brings a row's edge to the viewport's lies between device
// pixels. The one taken shows the row whole as drawn.
TEST(ListViewTest, ARowScrolledToBetweenDevicePixelsIsShownWhole) {
  OverRowsBetweenDevicePixels(0, [](ListFixture& f, double scale) {
    struct Want {
      int row;
      bool bottom;  // brought to the viewport's bottom edge, else its top
    };
    for (Want w : {Want{50, true}, Want{10, false}, Want{61, true}}) {
      SCOPED_TRACE(w.row);
      f.st.ScrollToRow(w.row);
      f.Frame();
      f.Frame();
      const float y = f.RowY(w.row);
      EXPECT_GE(y, 0);
      EXPECT_LE(y + f.row_h, 200);
      EXPECT_LT((w.bottom ? 200 - (y + f.row_h) : y) * scale, 1) << "not at the edge it was brought to";
      EXPECT_EQ(f.win().PixelsDifferingFromFullRepaint(), 0);
    }
  });
}

// Scrolled by parts of a pixel, the pinned header is pushed out by the next
// one where that one is drawn: no overlap, no gap, and the picture is a
// whole repaint's.
TEST(ListViewTest, ThePinnedHeaderMeetsTheNextOneAsDrawnBetweenDevicePixels) {
  OverRowsBetweenDevicePixels(10, [](ListFixture& f, double) {
    // Header 10's top at 207.5: pushing header 0 out from 186.75 on.
    f.win().Wheel(50, 50, 190.3f);
    f.Frame();
    for (int i = 0; i < 12; ++i) {
      SCOPED_TRACE(i);
      f.win().Wheel(50, 50, 1.3f);
      f.Frame();
      const Element* pinned = f.win().ui().Find(std::string("\x01" "pinned"));
      ASSERT_NE(pinned, nullptr);
      EXPECT_FLOAT_EQ(pinned->rect.bottom(), f.RowY(10));
      EXPECT_EQ(f.win().PixelsDifferingFromFullRepaint(), 0);
    }
  });
}

// A section thousands of rows long: deep in it the header pinned at the
// top is its section's, pushed up as the next header comes; a step there
// asks only the rows it builds whether they are headers; and with the
// sections moved under a new revision (or no revision) the pinned header
// is the new section's.
TEST(ListViewTest, DeepInALongSectionItsHeaderIsPinnedWithoutAWalkBackToIt) {
  ListFixture f(20000, 5000);  // headers at rows 0, 5000, 10000 and 15000
  f.revision = 1;
  f.Settle();
  const auto pinned = [&]() -> const Element* { return f.win().ui().Find(std::string("\x01" "pinned")); };
  f.win().Wheel(100, 100, 4900 * 20);
  f.Settle();
  ASSERT_EQ(f.st.first_visible(), 4900);
  ASSERT_NE(pinned(), nullptr);
  EXPECT_EQ(f.built.back(), 0);  // the pinned copy is built last
  EXPECT_FLOAT_EQ(pinned()->rect.y, 0);
  f.header_reads = 0;
  f.win().Wheel(100, 100, 40);
  f.Frame();
  EXPECT_LT(f.header_reads, 100);
  ASSERT_EQ(f.st.first_visible(), 4902);
  EXPECT_EQ(f.built.back(), 0);
  // 10 px short of the next header's row: it pushes the pinned one up by
  // what it overlaps; past it, it is the one pinned.
  f.win().Wheel(100, 100, 99990 - 4902 * 20);
  f.Frame();
  ASSERT_NE(pinned(), nullptr);
  EXPECT_EQ(f.built.back(), 0);
  EXPECT_FLOAT_EQ(pinned()->rect.y, -10);
  f.win().Wheel(100, 100, 20);
  f.Frame();
  ASSERT_EQ(f.st.first_visible(), 5000);
  ASSERT_NE(pinned(), nullptr);
  EXPECT_EQ(f.built.back(), 5000);
  EXPECT_FLOAT_EQ(pinned()->rect.y, 0);
  // The sections change: row 5000 now lies in the one that starts at 4000.
  f.header_every = 4000;
  for (const uint64_t revision : {uint64_t{2}, uint64_t{0}}) {
    f.revision = revision;
    f.Frame();
    ASSERT_NE(pinned(), nullptr) << revision;
    EXPECT_EQ(f.built.back(), 4000) << revision;
    EXPECT_FLOAT_EQ(pinned()->rect.y, 0) << revision;
  }
}

TEST(ListViewTest, CursorFollowsItsKeyAndKeepsTheIndexWhenTheKeyLeft) {
  ListFixture f(100);
  f.Settle();
  f.win().Click(50, 50);  // row 2: k2
  f.Frame();
  ASSERT_EQ(f.cursor, 2);
  f.keys.insert(f.keys.begin(), {"a", "b", "c"});
  f.Frame();
  EXPECT_EQ(f.cursor, 5);
  f.win().Key("ArrowDown", kShift);
  f.Frame();
  EXPECT_EQ(f.Selected(), (std::vector<std::string>{"k2", "k3"}));
  f.keys.erase(f.keys.begin() + 6);  // k3, the cursor's row, leaves
  f.Frame();
  EXPECT_EQ(f.cursor, 6);
  EXPECT_EQ(f.keys[6], "k4");
  // An outside write to the cursor is taken as it is.
  f.cursor = 40;
  f.Frame();
  EXPECT_EQ(f.cursor, 40);
}

TEST(ListViewTest, ScrollRequests) {
  ListFixture f(100);
  f.Settle();
  f.st.ScrollToRow(50);
  f.Frame();
  EXPECT_FLOAT_EQ(f.RowY(50), 180);  // nearest edge: the bottom
  f.st.ScrollToRow(30);
  f.st.ScrollToTop();  // the later request wins
  f.Frame();
  EXPECT_FLOAT_EQ(f.st.offset(), 0);
  EXPECT_EQ(f.st.first_visible(), 0);
}

TEST(ListViewTest, ContextMenuOpensAtThePointerAndClosesOnAPressOutside) {
  runtime::FakeClock clock;
  HeadlessWindow win(clock, 300, 200);
  bool open = false, picked = false;
  auto frame = [&] {
    win.Frame([&](Ui& ui) {
      Style s = testutil::Sized(300, 200);
      Interaction target = ui.Open(Kind::Box, s);
      ui.Current().hit = true;
      ui.Close();
      MenuBase m(ui, &open, false);
      m.ContextTarget(target);
      if (m.BeginPopup(testutil::Sized(100, 40))) {
        ui.Key("item");
        if (m.Item(testutil::Sized(100, 20), false).activated) picked = true;
        ui.Close();
        m.EndPopup();
      }
      m.End();
    });
  };
  frame();
  win.Click(40, 40);  // a primary click does not open it
  frame();
  EXPECT_FALSE(open);
  win.ClickWith(60, 50, 0, 3);
  frame();
  frame();
  ASSERT_TRUE(open);
  const Element* item = win.ui().Find("item");
  ASSERT_NE(item, nullptr);
  EXPECT_FLOAT_EQ(item->rect.x, 60);
  win.Click(250, 180);
  frame();
  EXPECT_FALSE(open);
  EXPECT_FALSE(picked);
  win.ClickWith(60, 50, 0, 3);
  frame();
  frame();
  win.Click(70, 60);
  frame();
  EXPECT_TRUE(picked);
  EXPECT_FALSE(open);
}

// A view that binds no cursor does its own keyboard (the grouped grid):
// the list's keys must not move a cursor of their own and scroll to it.
TEST(ListViewTest, AnUnboundListLeavesTheKeysToItsView) {
  ListFixture f(100);
  f.bound = false;
  f.Settle();
  f.win().Click(100, 50);
  f.Settle();
  f.win().Wheel(100, 50, 400);
  f.Settle();
  const float offset = f.st.offset();
  ASSERT_GT(offset, 0);
  for (const char* key : {"ArrowDown", "ArrowUp", "Home", "End", "PageDown"}) {
    f.win().Key(key);
    f.Settle();
    EXPECT_EQ(f.st.offset(), offset) << key;
    EXPECT_FALSE(f.last.submitted) << key;
  }
  f.win().Key("Enter");
  f.Frame();
  EXPECT_FALSE(f.last.submitted);
}

}  // namespace
}  // namespace kivo::ui
