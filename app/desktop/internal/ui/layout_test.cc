// The flex layout as a frame runs it: rows and columns, growth and
// shrinking, wrapping rows, measured texts, nested layouts.
#include "app/desktop/internal/ui/ui.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/layout.h"
#include "app/desktop/internal/ui/ui_testutil_test.h"

namespace kivo::ui {
namespace {

using testutil::Get;
using testutil::Leaf;
using testutil::RowStyle;
using testutil::Sized;
using testutil::UiTest;

TEST_F(UiTest, RowSharesFreeSpaceByGrowAndKeepsFixedSizes) {
  auto view = [](Ui& ui) {
    Style root = RowStyle(10);
    root.padding = Edges::All(20);
    ui.Open(Kind::Box, root);
    Leaf(ui, "a", Sized(50, 30));
    Style g1;
    g1.grow = 1;
    Leaf(ui, "b", g1);
    Style g3;
    g3.grow = 3;
    g3.margin.left = 5;
    Leaf(ui, "c", g3);
    ui.Close();
  };
  win_.Frame(view);
  Ui& ui = win_.ui();
  // 400 - 40 padding - 20 gaps - 50 fixed - 5 margin = 285 shared 1:3.
  EXPECT_EQ(Get(ui, "a").rect, (Rect{20, 20, 50, 30}));
  EXPECT_FLOAT_EQ(Get(ui, "b").rect.x, 80);
  EXPECT_FLOAT_EQ(Get(ui, "b").rect.w, 71.25f);
  EXPECT_FLOAT_EQ(Get(ui, "c").rect.x, 80 + 71.25f + 10 + 5);
  EXPECT_FLOAT_EQ(Get(ui, "c").rect.w, 213.75f);
  // Cross axis stretches to the content height when no height is set.
  EXPECT_FLOAT_EQ(Get(ui, "b").rect.h, 260);
}

TEST_F(UiTest, ShrinkJustifyAlignAndAbsolute) {
  auto view = [](Ui& ui) {
    Style root = RowStyle();
    root.justify = Align::Center;
    root.align_items = Align::Center;
    ui.Open(Kind::Box, root);
    Leaf(ui, "centred", Sized(100, 40));
    Style abs = Sized(20, 20);
    abs.absolute = true;
    abs.right = 10;
    abs.bottom = 5;
    Leaf(ui, "corner", abs);
    ui.Close();

  };
  win_.Frame(view);
  EXPECT_EQ(Get(win_.ui(), "centred").rect, (Rect{150, 130, 100, 40}));
  EXPECT_EQ(Get(win_.ui(), "corner").rect, (Rect{370, 275, 20, 20}));

  // Overflowing children shrink in proportion to their size, not past their minimum.
  auto squeeze = [](Ui& ui) {
    ui.Open(Kind::Box, RowStyle());
    Style a = Sized(300, 10);
    Leaf(ui, "a", a);
    Style b = Sized(300, 10);
    b.min_width = 250;
    Leaf(ui, "b", b);
    Style c = Sized(100, 10);
    c.shrink = 0;
    Leaf(ui, "c", c);
    ui.Close();
  };
  win_.Frame(squeeze);
  EXPECT_FLOAT_EQ(Get(win_.ui(), "a").rect.w, 150);
  EXPECT_FLOAT_EQ(Get(win_.ui(), "b").rect.w, 250);
  EXPECT_FLOAT_EQ(Get(win_.ui(), "c").rect.w, 100);
}

TEST_F(UiTest, ColumnMeasuresWrappedTextAtItsWidth) {
  std::string long_text(200, 'x');
  for (size_t i = 5; i < long_text.size(); i += 6) long_text[i] = ' ';
  auto view = [&](Ui& ui) {
    ui.Open(Kind::Box, {});  // the root fills the window
    Style col;
    col.width = 120;
    col.align_self = Align::Start;
    ui.Open(Kind::Box, col);
    TextStyle ts;
    ui.Key("one");
    ui.Text("One line", ts);
    ui.Key("many");
    ui.Text(long_text, ts);
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  const Element& one = Get(win_.ui(), "one");
  const Element& many = Get(win_.ui(), "many");
  EXPECT_GT(one.rect.h, 10);
  EXPECT_LT(one.rect.h, 25);
  EXPECT_GT(many.text_block->lines(), 5);
  EXPECT_FLOAT_EQ(many.rect.y, one.rect.h);
  EXPECT_NEAR(many.rect.h, one.rect.h * many.text_block->lines(), many.text_block->lines() * 2);
}

// A layout keeps what it borrowed from one frame to the next; what a box
// measured in one frame must never stand for it in the next, where the
// same place in the tree holds another text.
TEST_F(UiTest, EachFrameMeasuresItsOwnTexts) {
  for (const auto& [first, second] : std::vector<std::pair<std::string, std::string>>{
           {"i", "WWWWWWWWWWWWWWWW"}, {"WWWWWWWWWWWWWWWW", "i"}, {"one two", "one two three four five"}}) {
    std::string text = first;
    auto view = [&](Ui& ui) {
      ui.Open(Kind::Box, RowStyle(0));
      Style s;
      s.align_self = Align::Start;
      ui.Key("t");
      ui.Text(text, TextStyle{}, s);
      ui.Close();
    };
    win_.Frame(view);
    const float was = Get(win_.ui(), "t").rect.w;
    text = second;
    win_.Invalidate();
    win_.Frame(view);
    const Element& t = Get(win_.ui(), "t");
    ASSERT_NE(t.text_block, nullptr);
    EXPECT_EQ(t.text_block->lines(), 1) << second;
    EXPECT_FLOAT_EQ(t.rect.w, std::ceil(t.text_block->width())) << second;
    EXPECT_NE(t.rect.w, was) << first << " -> " << second;
  }
}

// A layout keeps the thread's vectors and measurements between passes; a
// pass started while another runs on the thread (from the middle of its
// text measuring) lays out its own tree and leaves the running one's
// results as they would have been alone. The two trees have one shape and
// other texts, so a measurement of one taken for the other shows.
TEST_F(UiTest, ALayoutNestedInAnotherLeavesTheOuterOnesResult) {
  auto tree = [&](const std::vector<std::string>& words, const std::string& paragraph) {
    win_.Frame([&](Ui& ui) {
      ui.Open(Kind::Box, {});
      Style chips = RowStyle(6);
      chips.wrap = true;
      ui.Open(Kind::Box, chips);
      for (const std::string& w : words) {
        Style chip;
        chip.padding = Edges::XY(8, 2);
        chip.grow = 1;
        ui.Open(Kind::Box, chip);
        ui.Text(w, TextStyle{});
        ui.Close();
      }
      ui.Close();
      Style col;
      col.width = 180;
      col.gap = 3;
      ui.Open(Kind::Box, col);
      ui.Text(paragraph, TextStyle{});
      Style row = RowStyle(4);
      ui.Open(Kind::Box, row);
      ui.Text(words.front(), TextStyle{});
      Style rest;
      rest.grow = 1;
      rest.min_width = 0;
      ui.Text(paragraph, TextStyle{}, rest);
      ui.Close();
      ui.Close();
      ui.Close();
    });
    return win_.ui().elements();
  };
  const std::vector<Element> outer = tree({"a", "bb", "ccc", "dddd", "e", "ff"}, "one two three four five six seven");
  const std::vector<Element> inner =
      tree({"WWWWWWWW", "MMMMMMMMMMMM", "W W W W", "MMMM", "WWWWWWWWWWWWWW", "M"}, std::string(60, 'W'));
  ASSERT_EQ(outer.size(), inner.size());
  const Rect viewport{0, 0, 400, 300};
  auto laidOut = [&](std::vector<Element> t) {
    LayoutTree(t, 0, viewport, win_.text());
    std::vector<Rect> rects;
    for (const Element& e : t) rects.push_back(e.rect);
    return rects;
  };
  const std::vector<Rect> outerAlone = laidOut(outer), innerAlone = laidOut(inner);
  ASSERT_NE(outerAlone, innerAlone) << "the trees must lay out apart";

  int nested = 0;
  bool inside = false;
  SetTextMeasureHookForTest([&](int) {
    if (inside) return;
    inside = true;
    EXPECT_EQ(laidOut(inner), innerAlone) << "nested pass " << nested;
    ++nested;
    inside = false;
  });
  const std::vector<Rect> outerWithNested = laidOut(outer);
  SetTextMeasureHookForTest({});
  EXPECT_GT(nested, 3);
  ASSERT_EQ(outerWithNested.size(), outerAlone.size());
  for (size_t i = 0; i < outerAlone.size(); ++i) {
    EXPECT_EQ(outerWithNested[i], outerAlone[i]) << "element " << i;
  }
  EXPECT_EQ(laidOut(outer), outerAlone) << "and the next pass alone";
}

TEST_F(UiTest, AWrappingRowMovesChildrenToFurtherLinesAtItsWidth) {
  auto view = [](Ui& ui) {
    Style col;
    col.width = 300;
    col.align_items = Align::Start;
    ui.Open(Kind::Box, col);
    Style row = RowStyle(10);
    row.wrap = true;
    row.width = 300;
    ui.Key("row");
    ui.Open(Kind::Box, row);
    for (int i = 0; i < 5; ++i) {
      Leaf(ui, fmt::format("c{}", i), Sized(100, 20));
    }
    ui.Close();
    Leaf(ui, "after", Sized(10, 10));
    ui.Close();
  };
  win_.Frame(view);
  Ui& ui = win_.ui();
  // Two a line (100 + 10 + 100 + 10 + 100 > 300), three lines 10 apart.
  const Rect want[] = {{0, 0, 100, 20}, {110, 0, 100, 20}, {0, 30, 100, 20}, {110, 30, 100, 20}, {0, 60, 100, 20}};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get(ui, fmt::format("c{}", i)).rect, want[i]) << i;
  EXPECT_EQ(Get(ui, "row").rect.h, 80);
  // What follows the row sits below all its lines.
  EXPECT_EQ(Get(ui, "after").rect.y, 80);
}

TEST_F(UiTest, SpaceAGrowingChildCannotTakeIsJustified) {
  auto view = [](Ui& ui) {
    Style row = RowStyle();
    row.width = 400;
    row.justify = Align::Center;
    ui.Open(Kind::Box, row);
    Style col;
    col.grow = 1;
    col.max_width = 200;
    col.height = 10;
    Leaf(ui, "col", col);
    ui.Close();
  };
  win_.Frame(view);
  EXPECT_EQ(Get(win_.ui(), "col").rect, (Rect{100, 0, 200, 10}));
}

TEST_F(UiTest, AWrappingRowGrowsCentresAndJustifiesWithinItsLines) {
  auto view = [](Ui& ui) {
    Style row = RowStyle(16);
    row.wrap = true;
    row.line_gap = 8;
    row.width = 400;
    row.align_items = Align::Center;
    ui.Open(Kind::Box, row);
    Style text = Sized(kAuto, 40);
    text.basis = 150;
    text.grow = 1;
    Leaf(ui, "text", text);
    Leaf(ui, "ctl", Sized(100, 20));
    Style end = RowStyle();
    end.wrap = true;
    end.justify = Align::End;
    end.width = 400;
    ui.Key("end");
    ui.Open(Kind::Box, end);
    Leaf(ui, "tail", Sized(50, 10));
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  Ui& ui = win_.ui();
  // Line one: the text grows into what the control leaves, the control is
  // centred on the line's height; line two (8 below): the packed-end row.
  EXPECT_EQ(Get(ui, "text").rect, (Rect{0, 0, 284, 40}));
  EXPECT_EQ(Get(ui, "ctl").rect, (Rect{300, 10, 100, 20}));
  EXPECT_EQ(Get(ui, "end").rect.y, 48);
  EXPECT_EQ(Get(ui, "tail").rect.x, 350);
}

}  // namespace
}  // namespace kivo::ui
