#include "app/desktop/internal/desktopkit/grid_grouped.h"

#include <gtest/gtest.h>


#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/grid_cards.h"
#include "app/desktop/internal/ui/headless.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopkit {
namespace {

std::vector<GridItem> Items(int n) {
  std::vector<GridItem> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    out[static_cast<size_t>(i)].ID = "item-" + std::to_string(i);
    out[static_cast<size_t>(i)].Title = "Item " + std::to_string(i);
    out[static_cast<size_t>(i)].Text = "text of item " + std::to_string(i);
    out[static_cast<size_t>(i)].Time = "09:0" + std::to_string(i % 10);
  }
  return out;
}

// A window showing one grid inside a box of width `width` (the grid's
// usable width is that less 32).
class GridTest : public ::testing::Test {
 protected:
  runtime::FakeClock clock_;
  ui::HeadlessWindow win_{clock_, 1100, 700};
  Kit kit_ = For(false);
  ListState st_;
  GroupedGridProps props_;
  float width_ = 672;  // usable 640: 4 columns at size 0

  void Frame() {
    win_.Frame([&](ui::Ui& ui) {
      kit_.ScaledUiRoot(
          ui,
          [&] {
            ui::Style box;
            box.width = width_;
            box.grow = 1;
            box.min_height = 0;
            ui.Open(ui::Kind::Box, box);
            GroupedGrid(kit_, ui, st_, props_);
            ui.Close();
          },
          1);
    });
    clock_.Advance(std::chrono::milliseconds(16));
  }
  // Frames until the window is idle (the first layout asks for another).
  void Settle() {
    for (int i = 0; i < 8; ++i) {
      Frame();
      if (!win_.ui().NextFrameAt()) return;
    }
  }
  const ui::Element& Card(int i) {
    const ui::Element* e = win_.ui().Find("item-" + std::to_string(i));
    EXPECT_NE(e, nullptr) << i;
    static ui::Element none;
    return e ? *e : none;
  }
  void ClickCard(int i, uint32_t mods = 0) {
    ui::Rect r = Card(i).rect;
    win_.ClickWith(r.x + r.w / 2, r.y + r.h - 20, mods);
    Frame();
  }
  void Press(const char* key, uint32_t mods = 0) {
    win_.Key(key, mods);
    Frame();
  }
  std::vector<std::string> Selected() {
    std::vector<std::string> out(st_.sel.keys().begin(), st_.sel.keys().end());
    return out;
  }
  static std::vector<std::string> Ids(std::initializer_list<int> is) {
    std::vector<std::string> out;
    for (int i : is) out.push_back("item-" + std::to_string(i));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(GridLayout, ColumnsCardHeightsAndTheRowModel) {
  EXPECT_EQ(gridColumns(0, 0), 4);  // not measured: 640 assumed
  EXPECT_EQ(gridColumns(640, 0), 4);
  EXPECT_EQ(gridColumns(640, 1), 2);
  EXPECT_EQ(gridColumns(100, 0), 1);
  EXPECT_EQ(gridColumns(-5, 0), 4);
  EXPECT_EQ(gridColumns(1232, 0), 7);
  EXPECT_FLOAT_EQ(gridCardHeight(0), 154);
  EXPECT_FLOAT_EQ(gridCardHeight(1), 210);

  struct Row {
    int header, first, n;
  };
  auto model = [](std::vector<ListGroup> groups, int items, int cols) {
    std::vector<ggRow> rows;
    std::vector<int> rowOf;
    gridRows(groups, items, cols, rows, rowOf);
    std::vector<Row> out;
    for (const ggRow& r : rows) out.push_back({r.header, r.first, r.n});
    // Every item is in the row that holds its card.
    for (int i = 0; i < items; ++i) {
      const ggRow& r = rows[static_cast<size_t>(rowOf[static_cast<size_t>(i)])];
      EXPECT_TRUE(r.header < 0 && i >= r.first && i < r.first + r.n) << i;
    }
    return out;
  };
  auto eq = [](const std::vector<Row>& got, const std::vector<Row>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].header, want[i].header) << i;
      EXPECT_EQ(got[i].first, want[i].first) << i;
      EXPECT_EQ(got[i].n, want[i].n) << i;
    }
  };
  eq(model({}, 10, 4), {{-1, 0, 4}, {-1, 4, 4}, {-1, 8, 2}});
  eq(model({{"a", "A", "", "", 3}, {"b", "B", "", "", 5}}, 8, 4),
     {{0, -1, 0}, {-1, 0, 3}, {1, -1, 0}, {-1, 3, 4}, {-1, 7, 1}});
  // A group with a count but no items left keeps its header; one with a
  // count of 0 gets nothing; items after the last group follow headerless.
  eq(model({{"a", "A", "", "", 2}, {"z", "Z", "", "", 0}, {"c", "C", "", "", 2}}, 3, 4),
     {{0, -1, 0}, {-1, 0, 2}, {2, -1, 0}, {-1, 2, 1}});
  eq(model({{"a", "A", "", "", 1}}, 3, 4), {{0, -1, 0}, {-1, 0, 1}, {-1, 1, 2}});
  eq(model({{"a", "A", "", "", 2}}, 0, 4), {{0, -1, 0}});
}

TEST_F(GridTest, CardRowsShareTheWidthAndShortRowsKeepTheColumns) {
  props_.Items = Items(10);
  Settle();
  EXPECT_EQ(st_.grid.cols, 4);
  EXPECT_FLOAT_EQ(st_.grid.width, 640);
  float w = Card(0).rect.w;
  EXPECT_NEAR(w, (640 - 3 * 12) / 4.f, 0.5);
  for (int i = 0; i < 10; ++i) {
    EXPECT_NEAR(Card(i).rect.w, w, 0.5) << i;
    EXPECT_FLOAT_EQ(Card(i).rect.h, 154) << i;
    EXPECT_EQ(Card(i).role, "listitem");
    EXPECT_EQ(Card(i).label, "Item " + std::to_string(i));
  }
  // The last row: two cards and the fillers "pad2" and "pad3".
  const ui::Element* pad2 = win_.ui().Find("pad2");
  const ui::Element* pad3 = win_.ui().Find("pad3");
  ASSERT_NE(pad2, nullptr);
  ASSERT_NE(pad3, nullptr);
  EXPECT_NEAR(pad2->rect.w, w, 0.5);
  EXPECT_NEAR(pad2->rect.x, Card(2).rect.x, 0.5);
  EXPECT_NEAR(Card(9).rect.x, Card(1).rect.x, 0.5);
  EXPECT_NEAR(Card(4).rect.y - Card(0).rect.y, 154 + 12, 0.5);
  EXPECT_EQ(st_.first, 0);
  EXPECT_EQ(st_.last, 9);

  props_.Size = 1;
  Settle();
  EXPECT_EQ(st_.grid.cols, 2);
  EXPECT_FLOAT_EQ(Card(0).rect.h, 210);
  props_.Size = 7;  // clamped to 1
  Settle();
  EXPECT_EQ(st_.grid.cols, 2);
}

TEST_F(GridTest, AWidthChangeShowsInTheColumnsOneFrameLater) {
  props_.Items = Items(20);
  Settle();
  ASSERT_EQ(st_.grid.cols, 4);
  width_ = 1000;  // usable 968: 6 columns
  Frame();
  EXPECT_EQ(st_.grid.cols, 4);  // built from the last layout's width
  EXPECT_TRUE(win_.ui().NextFrameAt());  // and asks for the frame that shows it
  Frame();
  EXPECT_EQ(st_.grid.cols, 6);
  EXPECT_NEAR(Card(6).rect.y - Card(0).rect.y, 166, 0.5);  // item 6 starts the second row
  Frame();
  EXPECT_FALSE(win_.ui().NextFrameAt());
}

TEST_F(GridTest, TheGridIsMultiSelectableAndAWheelStepMovesTheCardsPixels) {
  props_.Label = "History grid";
  props_.Items = Items(60);
  props_.Groups = {{"a", "A", "", "", 20}, {"b", "B", "", "", 20}, {"c", "C", "", "", 20}};
  Settle();
  std::string dump = win_.ui().Dump();
  size_t at = dump.find(R"("role":"listbox")");
  ASSERT_NE(at, std::string::npos);
  std::string line = dump.substr(at, dump.find('\n', at) - at);
  EXPECT_NE(line.find(R"("label":"History grid")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("multiselectable":true)"), std::string::npos) << line;

  const ui::Element& c = Card(0);
  float x = c.rect.x + 20, y = c.rect.y + 20;
  for (int step = 0; step < 3; ++step) {
    win_.Wheel(x, y, 60);
    Frame();
    ASSERT_TRUE(win_.ui().scroll_move()) << step;
    ASSERT_NE(win_.ui().Find("desktopkit.scroll-thumb"), nullptr);
  }
  EXPECT_LT(win_.last_damage_pixels(), 1100 * 700 / 4) << "a strip, the thumb and the pinned header";
  EXPECT_EQ(win_.PixelsDifferingFromFullRepaint(), 0) << "pixels left from an old picture";

  // The bar rests, then a key that scrolls shows it in the frame that moved.
  clock_.Advance(std::chrono::milliseconds(700));
  Settle();
  ASSERT_EQ(win_.ui().Find("desktopkit.scroll-thumb"), nullptr);
  ClickCard(st_.first + 4);  // the second visible row: clear of the pinned header
  Press("End");
  EXPECT_EQ(st_.cur, 59);
  EXPECT_NE(win_.ui().Find("desktopkit.scroll-thumb"), nullptr);
}

TEST_F(GridTest, GroupHeadersAndTheKeyboardInItemOrder) {
  props_.Items = Items(8);
  props_.Groups = {{"g1", "Today", "3 items", "Tue", 3}, {"g2", "Yesterday", "", "", 5}};
  Settle();
  const ui::Element* title = win_.ui().Find("title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text, "Today");
  EXPECT_EQ(win_.ui().Find("detail")->text, "3 items");
  // Card 3 opens the second group, below its header.
  EXPECT_NEAR(Card(3).rect.y - Card(0).rect.y, 154 + 12 + 34, 0.5);

  ClickCard(2);
  EXPECT_EQ(st_.cur, 2);
  Press("ArrowDown");  // 2 + 4: the fourth card of the second group's first row
  EXPECT_EQ(st_.cur, 6);
  EXPECT_EQ(Selected(), Ids({6}));
  EXPECT_TRUE(st_.changed);
  ClickCard(5);
  Press("ArrowDown");  // 9 clamped to the last item
  EXPECT_EQ(st_.cur, 7);
  Press("ArrowRight");
  EXPECT_EQ(st_.cur, 7);
  Press("ArrowLeft");
  EXPECT_EQ(st_.cur, 6);
  Press("ArrowUp");
  EXPECT_EQ(st_.cur, 2);
  Press("Home");
  EXPECT_EQ(st_.cur, 0);
  Press("End");
  EXPECT_EQ(st_.cur, 7);
  EXPECT_EQ(Selected(), Ids({7}));

  // Shift extends from the anchor, which stays.
  st_.grid.anchor = 2;
  st_.cur = 2;
  Press("ArrowDown", ui::kShift);
  EXPECT_EQ(Selected(), Ids({2, 3, 4, 5, 6}));
  EXPECT_EQ(st_.grid.anchor, 2);
  Press("a", ui::kCtrl);
  EXPECT_EQ(st_.sel.Count(), 8u);
  Press("Enter");
  EXPECT_TRUE(st_.activatedB);
  EXPECT_EQ(st_.activated, "item-6");
  Press("Delete");
  ASSERT_TRUE(st_.deletedB);
  EXPECT_EQ(st_.deleted.size(), 8u);
  EXPECT_EQ(st_.deleted.front(), "item-0");  // in item order
  EXPECT_EQ(st_.deleted.back(), "item-7");
  Frame();
  EXPECT_FALSE(st_.deletedB);  // an edge lasts one frame
}

TEST_F(GridTest, WithoutACursorEveryMoveStartsAtTheFirstItem) {
  props_.Items = Items(8);
  struct Case {
    const char* key;
    int want;
  } cases[] = {{"ArrowRight", 0}, {"ArrowDown", 0}, {"Home", 0}, {"ArrowLeft", 0}, {"ArrowUp", 0}, {"End", 7}};
  for (const auto& c : cases) {
    ListState fresh;
    st_ = std::move(fresh);
    Settle();
    ClickCard(3);  // focus; then forget the cursor
    st_.cur = -1;
    Press(c.key);
    EXPECT_EQ(st_.cur, c.want) << c.key;
    EXPECT_EQ(Selected(), Ids({c.want})) << c.key;
  }
}

TEST_F(GridTest, PointerRules) {
  props_.Items = Items(12);
  Settle();
  // A fresh record's anchor is 0: Shift+click on the sixth card selects six.
  ClickCard(5, ui::kShift);
  EXPECT_EQ(Selected(), Ids({0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(st_.cur, 5);
  EXPECT_TRUE(st_.clickedB);
  EXPECT_EQ(st_.clicked, "item-5");
  EXPECT_TRUE(st_.changed);
  ClickCard(3, ui::kCtrl);  // toggles it out, the others stay
  EXPECT_EQ(Selected(), Ids({0, 1, 2, 4, 5}));
  EXPECT_EQ(st_.grid.anchor, 3);
  ClickCard(4);  // a plain click leaves that card alone selected
  EXPECT_EQ(Selected(), Ids({4}));
  EXPECT_EQ(st_.grid.anchor, 4);
  ClickCard(6, ui::kShift);
  EXPECT_EQ(Selected(), Ids({4, 5, 6}));
  EXPECT_EQ(st_.grid.anchor, 4);

  // A double click activates.
  ui::Rect r = Card(1).rect;
  win_.Click(r.x + 20, r.y + r.h - 20);
  win_.Click(r.x + 20, r.y + r.h - 20);
  Frame();
  EXPECT_TRUE(st_.activatedB);
  EXPECT_EQ(st_.activated, "item-1");
  EXPECT_EQ(Selected(), Ids({1}));

  // Selected look: the accent ring and the tinted surface.
  Frame();
  EXPECT_TRUE(Card(1).selected);
  EXPECT_TRUE(static_cast<bool>(Card(1).draw_over));
  EXPECT_FALSE(Card(2).selected);
  EXPECT_NE(Card(1).style.background, Card(2).style.background);
}

TEST_F(GridTest, QuickActionsLeaveTheSelectionAloneAndTakeTheHeaderTrail) {
  props_.Items = Items(4);
  int copies = 0, pins = 0;
  props_.Items[1].OnCopy = [&] { ++copies; };
  props_.Items[1].OnPin = [&] { ++pins; };
  props_.Items[1].Pinned = true;
  Settle();
  ClickCard(0);
  ASSERT_EQ(Selected(), Ids({0}));
  // Not hot: the trail shows the pin and the time, no quick actions.
  EXPECT_NE(win_.ui().Find("trail"), nullptr);
  ui::Rect r = Card(1).rect;
  win_.Move(r.x + r.w / 2, r.y + r.h / 2);
  Frame();
  Frame();
  const ui::Element* qa = win_.ui().Find("qa");
  ASSERT_NE(qa, nullptr);
  EXPECT_EQ(st_.grid.hover, "item-1");
  // The header of the hovered card loses its trail and keeps 66 free.
  bool found = false;
  for (int c : Card(1).children) {
    const ui::Element& e = win_.ui().elements()[c];
    if (e.key == "head") {
      found = true;
      EXPECT_FLOAT_EQ(e.style.padding.right, 66);
      for (int k : e.children) EXPECT_NE(win_.ui().elements()[k].key, "trail");
    }
  }
  EXPECT_TRUE(found);
  const ui::Element* copy = win_.ui().Find("copy");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->label, "Copy");
  EXPECT_FALSE(copy->focusable);
  const int cur = st_.cur;
  win_.Click(copy->rect.x + 11, copy->rect.y + 11);
  Frame();
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(pins, 0);
  EXPECT_EQ(Selected(), Ids({0}));
  EXPECT_EQ(st_.cur, cur);
  EXPECT_FALSE(st_.clickedB);
  EXPECT_FALSE(st_.changed);
  const ui::Element* pin = win_.ui().Find("pin");
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->label, "Pin");
  win_.Click(pin->rect.x + 11, pin->rect.y + 11);
  Frame();
  EXPECT_EQ(pins, 1);
  EXPECT_EQ(Selected(), Ids({0}));
}

TEST_F(GridTest, ProgrammaticSelectionPlacesTheCursorAndScrolls) {
  props_.Items = Items(200);
  Settle();
  st_.Select({"item-3", "item-150"});
  st_.pendingScrollID = "item-150";
  Settle();
  EXPECT_EQ(st_.cur, 150);
  EXPECT_FALSE(st_.changed);
  EXPECT_NE(win_.ui().Find("item-150"), nullptr);
  EXPECT_LE(st_.first, 150);
  EXPECT_GE(st_.last, 150);
  EXPECT_EQ(st_.Selection(), (std::vector<std::string>{"item-3", "item-150"}));
  st_.pendingScrollTop = true;
  Settle();
  EXPECT_EQ(st_.first, 0);
  // Items leaving: the cursor is clamped, the selection kept.
  props_.Items.resize(100);
  Settle();
  EXPECT_EQ(st_.cur, 99);
  EXPECT_TRUE(st_.sel.Has("item-150"));
}

// Cards given by index: a frame asks only for the cards of the rows it
// builds, every id is known (selection and scrolling by id work for cards
// never built), and the grid draws what the same cards given whole draw.
TEST_F(GridTest, CardsGivenByIndexAreMadeOnlyForTheRowsInView) {
  const std::vector<GridItem> all = Items(2000);
  std::set<size_t> asked;
  props_.ItemCount = all.size();
  props_.ItemID = [&](size_t i) -> const std::string& { return all[i].ID; };
  props_.ItemAt = [&](size_t i) -> const GridItem& {
    asked.insert(i);
    return all[i];
  };
  Settle();
  ASSERT_FALSE(asked.empty());
  EXPECT_LE(*asked.rbegin(), static_cast<size_t>(st_.last) + 4 * 4) << "at most a few rows past the view";
  EXPECT_LT(asked.size(), 100u);
  EXPECT_EQ(st_.grid.ids.size(), all.size());
  EXPECT_EQ(st_.grid.ids[1999], "item-1999");

  asked.clear();
  st_.Select({"item-1500"});
  st_.pendingScrollID = "item-1500";
  Settle();
  EXPECT_EQ(st_.cur, 1500);
  EXPECT_TRUE(asked.contains(1500));
  EXPECT_FALSE(asked.contains(0)) << "the top rows are not made any more";
  EXPECT_LT(asked.size(), 100u);
  const ui::Element* lazy = win_.ui().Find("item-1500");
  ASSERT_NE(lazy, nullptr);
  const ui::Rect at = lazy->rect;
  auto texts = [&](const ui::Element& card) {
    std::string out;
    const auto& els = win_.ui().elements();
    std::function<void(const ui::Element&)> walk = [&](const ui::Element& e) {
      if (!e.text.empty()) out += e.text + "|";
      for (int c : e.children) walk(els[static_cast<size_t>(c)]);
    };
    walk(card);
    return out;
  };
  const std::string shown = texts(*lazy);
  EXPECT_NE(shown.find("Item 1500"), std::string::npos) << shown;

  // The same grid with the cards given whole, scrolled to the same card.
  props_.ItemAt = nullptr;
  props_.ItemID = nullptr;
  props_.Items = all;
  win_.Invalidate();
  Settle();
  const ui::Element* whole = win_.ui().Find("item-1500");
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->rect.x, at.x);
  EXPECT_EQ(whole->rect.y, at.y);
  EXPECT_EQ(whole->rect.w, at.w);
  EXPECT_EQ(texts(*whole), shown);
}

TEST_F(GridTest, CardClassesPickTheBody) {
  props_.Items = Items(4);
  props_.Items[0].Kind = KindImage;  // no Media, not loading: the image icon
  props_.Items[1].Media = [](ui::Ui&, const ui::Rect&) {};  // text kind with media: an image card
  props_.Items[2].LinkTitle = "Example";
  props_.Items[2].VideoPreview = std::make_shared<GridVideoPreview>();  // link wins over video
  props_.Items[3].VideoPreview = std::make_shared<GridVideoPreview>();
  Settle();
  auto child = [&](int i, std::string_view key) {
    for (int c : Card(i).children) {
      if (win_.ui().elements()[c].key == key) return true;
    }
    return false;
  };
  EXPECT_TRUE(child(0, "img-wrap"));
  EXPECT_NE(win_.ui().Find("img-icon"), nullptr);
  EXPECT_TRUE(child(1, "img-wrap"));
  EXPECT_FALSE(child(1, "head"));
  EXPECT_TRUE(child(2, "link-fg"));
  EXPECT_EQ(Card(2).style.background, ui::Color::Rgba(0xF8, 0xFA, 0xFE));
  EXPECT_EQ(Card(2).style.border_color, ui::Color::Rgba(0, 0, 0, 0x1F));  // a dark card's border
  EXPECT_TRUE(child(3, "video-fg"));
  EXPECT_EQ(Card(3).style.background, ui::Color::Rgba(0x18, 0x13, 0x2C));
}

TEST_F(GridTest, AnImageThatArrivesLaterFadesIn) {
  props_.Items = Items(2);
  props_.Items[0].Kind = KindImage;
  props_.Items[0].ImageLoading = true;
  props_.Items[1].Kind = KindImage;
  props_.Items[1].Media = [](ui::Ui&, const ui::Rect&) {};
  Settle();
  ASSERT_NE(win_.ui().Find("img-skel"), nullptr);
  // Shown with its image from the start: full opacity at once.
  auto opacity = [&](int i) {
    for (int c : Card(i).children) {
      const ui::Element& wrap = win_.ui().elements()[c];
      if (wrap.key != "img-wrap") continue;
      for (int k : wrap.children) {
        if (win_.ui().elements()[k].key == "media-box") return win_.ui().elements()[k].style.opacity;
      }
    }
    return -1.f;
  };
  EXPECT_FLOAT_EQ(opacity(1), 1);
  props_.Items[0].ImageLoading = false;
  props_.Items[0].Media = [](ui::Ui&, const ui::Rect&) {};
  Frame();
  EXPECT_LT(opacity(0), 0.2f);
  for (int i = 0; i < 12; ++i) Frame();  // 16 ms apart: past 140 ms
  EXPECT_FLOAT_EQ(opacity(0), 1);
}

TEST_F(GridTest, ContextMenuTargetsTheCardUnderThePointer) {
  props_.Items = Items(6);
  std::vector<std::string> asked;
  props_.Menu = [&](const std::vector<std::string>& ids) {
    asked = ids;
    return std::vector<MenuEntry>{{.ID = "delete", .Label = "Delete"}};
  };
  props_.Items[4].OnCopy = [] {};
  Settle();
  ClickCard(0);
  ui::Rect r = Card(4).rect;
  win_.Move(r.x + 20, r.y + r.h - 20);
  Frame();
  win_.ClickWith(r.x + 20, r.y + r.h - 20, 0, 3);
  Frame();
  Frame();
  EXPECT_TRUE(st_.menuOpen);
  EXPECT_EQ(st_.menuTarget, (std::vector<std::string>{"item-4"}));
  EXPECT_EQ(Selected(), Ids({4}));
  EXPECT_EQ(asked, (std::vector<std::string>{"item-4"}));
  // While the menu is open no card is hot: no quick actions, no hover look.
  EXPECT_EQ(win_.ui().Find("qa"), nullptr);
}

// Rows leaving above (the history window trimmed) must not move keyboard
// browsing to other items: the cursor and the anchor follow their ids.
TEST_F(GridTest, CursorAndAnchorFollowTheirItemsWhenItemsAboveLeave) {
  props_.Items = Items(20);
  Settle();
  ClickCard(7);
  ASSERT_EQ(st_.cur, 7);
  props_.Items.erase(props_.Items.begin(), props_.Items.begin() + 4);  // item-7 is now at 3
  Settle();
  EXPECT_EQ(st_.cur, 3);
  EXPECT_EQ(st_.grid.anchor, 3);
  Press("ArrowRight");
  EXPECT_EQ(Selected(), Ids({8}));
  Press("ArrowLeft", ui::kShift);  // from the anchor (item-8 now) to item-7
  EXPECT_EQ(Selected(), Ids({7, 8}));
  // The cursor's own item leaves: its index stays.
  int cur = st_.cur;
  props_.Items.erase(props_.Items.begin() + cur);
  Settle();
  EXPECT_EQ(st_.cur, cur);
  // An index written from outside is taken as it is.
  st_.cur = 10;
  Settle();
  EXPECT_EQ(st_.cur, 10);
}

}  // namespace
}  // namespace kivo::desktopkit
