#include "app/desktop/internal/ui/ui.h"

#include <cairo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/layout.h"
#include "app/desktop/internal/ui/painter.h"
#include "app/desktop/internal/ui/shape_masks.h"
#include "app/desktop/internal/ui/ui_testutil_test.h"

namespace kivo::ui {
namespace {

using testutil::RowStyle;
using testutil::Sized;

const Element& Get(Ui& ui, std::string_view key) {
  const Element* e = ui.Find(key);
  EXPECT_NE(e, nullptr) << key;
  static Element none;
  return e ? *e : none;
}

class UiTest : public ::testing::Test {
 protected:
  runtime::FakeClock clock_;
  HeadlessWindow win_{clock_, 400, 300};
  void Step(int ms) { clock_.Advance(std::chrono::milliseconds(ms)); }
};

TEST_F(UiTest, RowSharesFreeSpaceByGrowAndKeepsFixedSizes) {
  auto view = [](Ui& ui) {
    Style root = RowStyle(10);
    root.padding = Edges::All(20);
    ui.Open(Kind::Box, root);
    ui.Key("a");
    ui.Open(Kind::Box, Sized(50, 30));
    ui.Close();
    Style g1;
    g1.grow = 1;
    ui.Key("b");
    ui.Open(Kind::Box, g1);
    ui.Close();
    Style g3;
    g3.grow = 3;
    g3.margin.left = 5;
    ui.Key("c");
    ui.Open(Kind::Box, g3);
    ui.Close();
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
    ui.Key("centred");
    ui.Open(Kind::Box, Sized(100, 40));
    ui.Close();
    Style abs = Sized(20, 20);
    abs.absolute = true;
    abs.right = 10;
    abs.bottom = 5;
    ui.Key("corner");
    ui.Open(Kind::Box, abs);
    ui.Close();
    ui.Close();

  };
  win_.Frame(view);
  EXPECT_EQ(Get(win_.ui(), "centred").rect, (Rect{150, 130, 100, 40}));
  EXPECT_EQ(Get(win_.ui(), "corner").rect, (Rect{370, 275, 20, 20}));

  // Overflowing children shrink in proportion to their size, not past their minimum.
  auto squeeze = [](Ui& ui) {
    ui.Open(Kind::Box, RowStyle());
    Style a = Sized(300, 10);
    ui.Key("a");
    ui.Open(Kind::Box, a);
    ui.Close();
    Style b = Sized(300, 10);
    b.min_width = 250;
    ui.Key("b");
    ui.Open(Kind::Box, b);
    ui.Close();
    Style c = Sized(100, 10);
    c.shrink = 0;
    ui.Key("c");
    ui.Open(Kind::Box, c);
    ui.Close();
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

// The places of the last frame are kept from frame to frame; an element
// that was not built in between has none when it comes back, and the
// focus does not stay on it.
TEST_F(UiTest, AnElementLeftOutForAFrameComesBackWithoutItsOldPlace) {
  bool shown = true;
  Interaction seen;
  auto view = [&](Ui& ui) {
    ui.Open(Kind::Box, {});
    if (shown) {
      ui.Key("x");
      seen = ui.Open(Kind::Box, Sized(40, 20));
      ui.Current().focusable = true;
      ui.Close();
    }
    ui.Close();
  };
  win_.Frame(view);
  win_.Frame(view);
  EXPECT_FALSE(seen.bounds.Empty());
  win_.ui().Focus(seen.id);
  win_.Frame(view);
  ASSERT_EQ(win_.ui().focused(), seen.id);
  shown = false;
  win_.Frame(view);
  EXPECT_EQ(win_.ui().focused(), 0u);
  shown = true;
  win_.Frame(view);
  EXPECT_TRUE(seen.bounds.Empty());
}
// A window that has drawn many frames keeps what each frame builds and
// gathers (children lists, the pictures the damage compares) in storage of
// earlier frames. Frame after frame, over trees that grow, shrink, change
// shape and build one id twice, its tree and its damage are those of a
// window that drew only the frame before and this one, and its picture is
// the one a whole repaint draws.
TEST_F(UiTest, AWindowDrawingManyFramesBuildsAndDamagesAsAFreshOne) {
  struct Shape {
    int rows;         // rows in the list
    int first;        // the first row's number (rows come and go at both ends)
    float top;        // where the list starts
    int parts;        // children of each row
    Color twin;       // the colour of the later of two boxes built under one id
  };
  const Color red = Color::Rgba(220, 40, 40), blue = Color::Rgba(40, 40, 220);
  const std::vector<Shape> shapes = {
      {6, 0, 0, 1, red},   {6, 0, -10, 1, red},  {7, 1, -30, 3, blue}, {3, 2, 5, 2, blue}, {9, 0, 0, 4, red},
      {9, 4, -25, 1, red}, {2, 7, 10, 5, blue},  {8, 1, -5, 2, blue},  {8, 1, -5, 2, red}, {5, 3, 0, 3, red},
  };
  auto view = [](const Shape& sh) {
    return [sh](Ui& ui) {
      Style root;
      root.background = Color::Rgba(255, 255, 255);
      ui.Open(Kind::Box, root);
      Style list;
      list.absolute = true;
      list.left = 10;
      list.top = sh.top;
      list.width = 300;
      ui.Key("list");
      ui.Open(Kind::Box, list);
      for (int r = sh.first; r < sh.first + sh.rows; ++r) {
        Style row = RowStyle(4);
        row.height = 36;
        row.background = (r % 2) ? Color::Rgba(240, 240, 240) : Color::Rgba(250, 250, 230);
        row.radius = Corners::All(6);
        row.clip = r % 3 == 0;
        if (r % 4 == 1) row.opacity = 0.6f;
        ui.Key(fmt::format("row{}", r));
        ui.Open(Kind::Box, row);
        for (int c = 0; c < sh.parts; ++c) {
          Style part = Sized(static_cast<float>(20 + 7 * ((r + c) % 5)), 20);
          part.background = Color::Rgba(static_cast<uint8_t>(30 * c), 120, static_cast<uint8_t>(20 * r));
          if ((r + c) % 5 == 2) part.transform.tx = 3;
          ui.Open(Kind::Box, part);
          ui.Close();
        }
        ui.Close();
      }
      ui.Close();
      // Two boxes under one id: the later one's picture is the one kept.
      for (Color c : {Color::Rgba(20, 160, 20), sh.twin}) {
        Style twin = Sized(40, 40);
        twin.absolute = true;
        twin.left = 340;
        twin.top = 20;
        twin.background = c;
        ui.Key("twin");
        ui.Open(Kind::Box, twin);
        ui.Close();
      }
      ui.Close();
    };
  };
  auto tree = [](const Ui& ui) {
    std::vector<std::pair<uint64_t, std::vector<int>>> out;
    for (const Element& e : ui.elements()) out.emplace_back(e.id, e.children);
    return out;
  };
  for (int round = 0; round < 3; ++round) {
    for (size_t k = 0; k < shapes.size(); ++k) {
      const std::string at = fmt::format("round {} frame {}", round, k);
      win_.Frame(view(shapes[k]));
      runtime::FakeClock clock;
      HeadlessWindow fresh(clock, 400, 300);
      fresh.Frame(view(shapes[(k + shapes.size() - 1) % shapes.size()]));
      fresh.Frame(view(shapes[k]));
      EXPECT_EQ(tree(win_.ui()), tree(fresh.ui())) << at;
      if (round > 0 || k > 0) {
        EXPECT_EQ(win_.last_damage_areas(), fresh.last_damage_areas()) << at;
        EXPECT_EQ(win_.last_damage(), fresh.last_damage()) << at;
      }
      EXPECT_EQ(win_.Pixel(360, 40), shapes[k].twin) << at;
      EXPECT_EQ(win_.PixelsDifferingFromFullRepaint(), 0) << at;
    }
  }
}

TEST_F(UiTest, KeyedStateFollowsItsElementAndDiesWithIt) {
  std::vector<std::string> keys{"x", "y"};
  std::vector<int> seen;
  auto view = [&](Ui& ui) {
    ui.Open(Kind::Box, {});
    for (const std::string& k : keys) {
      ui.Key(k);
      ui.Open(Kind::Box, Sized(10, 10));
      int& n = ui.State<int>("count", k == "x" ? 100 : 200);
      seen.push_back(n++);
      ui.Close();
    }
    ui.Close();
  };
  win_.Frame(view);
  keys = {"y", "x"};  // reordered: state follows the key, not the position
  seen.clear();
  win_.Frame(view);
  EXPECT_EQ(seen, (std::vector<int>{201, 101}));
  size_t before = win_.ui().live_states();
  keys = {"y"};
  win_.Frame(view);
  EXPECT_EQ(win_.ui().live_states(), before - 1);
  keys = {"y", "x"};
  seen.clear();
  win_.Frame(view);
  EXPECT_EQ(seen, (std::vector<int>{203, 100}));  // x starts afresh
}

// A subtree whose input follows its transform is hit where it is painted,
// not where it was laid out: the window root of a zoomed window is scaled,
// so every click would otherwise land on the wrong control.
TEST_F(UiTest, HitTestingFollowsScaleAndTranslationOfAnAncestorThatAsksForIt) {
  struct Case {
    const char* name;
    Transform t;
    float hit_x, hit_y;    // where the button shows
    float miss_x, miss_y;  // inside its laid-out box, outside its picture
  } cases[] = {
      {"scale 2 from the top left", {.scale = 2, .origin_x = 0, .origin_y = 0}, 130, 130, 70, 70},
      {"moved right by 150", {.tx = 150}, 210, 70, 70, 70},
      {"scale 0.5 about the centre", {.scale = 0.5f}, 130, 110, 56, 56},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::FakeClock clock;
    HeadlessWindow win(clock, 400, 300);
    int clicks = 0;
    auto view = [&](Ui& ui) {
      Style frame = Sized(400, 300);
      frame.transform = c.t;
      ui.Open(Kind::Box, frame);
      ui.Current().transform_input = true;
      Style b = Sized(100, 40);
      b.margin = Edges::All(50);
      ui.Key("button");
      if (ui.Open(Kind::Box, b).clicked) ++clicks;
      ui.Current().hit = true;
      ui.Close();
      ui.Close();
    };
    win.Frame(view);
    win.Click(c.miss_x, c.miss_y);
    win.Frame(view);
    EXPECT_EQ(clicks, 0);
    win.Click(c.hit_x, c.hit_y);
    win.Frame(view);
    EXPECT_EQ(clicks, 1);
  }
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
      ui.Key(fmt::format("c{}", i));
      ui.Open(Kind::Box, Sized(100, 20));
      ui.Close();
    }
    ui.Close();
    ui.Key("after");
    ui.Open(Kind::Box, Sized(10, 10));
    ui.Close();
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

// Passing motion (an entrance's scale) leaves input on the laid-out box.
TEST_F(UiTest, OtherTransformsLeaveHitTestingOnTheLaidOutBoxes) {
  int clicks = 0;
  auto view = [&](Ui& ui) {
    Style frame = Sized(400, 300);
    frame.transform = Transform{.scale = 2, .origin_x = 0, .origin_y = 0};
    ui.Open(Kind::Box, frame);
    Style b = Sized(100, 40);
    b.margin = Edges::All(50);
    ui.Key("button");
    if (ui.Open(Kind::Box, b).clicked) ++clicks;
    ui.Current().hit = true;
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  win_.Click(70, 70);
  win_.Frame(view);
  EXPECT_EQ(clicks, 1);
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
    ui.Key("col");
    ui.Open(Kind::Box, col);
    ui.Close();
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
    ui.Key("text");
    ui.Open(Kind::Box, text);
    ui.Close();
    ui.Key("ctl");
    ui.Open(Kind::Box, Sized(100, 20));
    ui.Close();
    Style end = RowStyle();
    end.wrap = true;
    end.justify = Align::End;
    end.width = 400;
    ui.Key("end");
    ui.Open(Kind::Box, end);
    ui.Key("tail");
    ui.Open(Kind::Box, Sized(50, 10));
    ui.Close();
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

TEST(IconParse, SaysWhyATextIsNotAnSvg) {
  std::string why;
  EXPECT_EQ(Icon::Parse("<svg xmlns=\"http://www.w3.org/2000/svg\"><path", &why), nullptr);
  EXPECT_FALSE(why.empty());
  why.clear();
  auto ok = Icon::Parse(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" width=\"24\" height=\"24\">"
      "<path d=\"M0 0h24v24H0z\"/></svg>",
      &why);
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(why.empty());
  EXPECT_EQ(ok->width(), 24);
}

TEST_F(UiTest, ClickHoverAndPressedOutsideUseLastFrameBounds) {
  Interaction got;
  auto view = [&](Ui& ui) {
    ui.Open(Kind::Box, {});
    Style b = Sized(100, 40);
    b.margin = Edges::All(50);
    ui.Key("button");
    got = ui.Open(Kind::Box, b);
    ui.Current().hit = true;
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  EXPECT_FALSE(got.hovered);
  win_.Move(60, 60);
  win_.Frame(view);
  EXPECT_TRUE(got.hovered);
  EXPECT_FALSE(got.clicked);
  win_.Down(60, 60);
  win_.Frame(view);
  EXPECT_TRUE(got.pressed);
  EXPECT_FALSE(got.clicked);
  win_.Up(61, 61);
  win_.Frame(view);
  EXPECT_TRUE(got.clicked);
  win_.Frame(view);
  EXPECT_FALSE(got.clicked);  // an outcome holds for one frame
  // Down inside, up outside: no click.
  win_.Down(60, 60);
  win_.Up(300, 250);
  win_.Frame(view);
  EXPECT_FALSE(got.clicked);
  win_.Down(300, 250);
  win_.Frame(view);
  EXPECT_TRUE(got.pressed_outside);
  win_.Leave();
  win_.Frame(view);
  EXPECT_FALSE(got.hovered);
}

TEST_F(UiTest, TopmostChildTakesThePointerAndPassThroughLetsItGo) {
  Interaction under, over;
  bool pass = false;
  auto view = [&](Ui& ui) {
    ui.Open(Kind::Box, {});
    ui.Key("under");
    under = ui.Open(Kind::Box, Sized(100, 100));
    ui.Current().hit = true;
    ui.Close();
    Style o = Sized(100, 100);
    o.absolute = true;
    o.left = 0;
    o.top = 0;
    o.z = 1;
    ui.Key("over");
    over = ui.Open(Kind::Box, o);
    ui.Current().hit = true;
    ui.Current().pass_through = pass;
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  win_.Click(50, 50);
  win_.Frame(view);
  EXPECT_TRUE(over.clicked);
  EXPECT_FALSE(under.clicked);
  pass = true;
  win_.Frame(view);
  win_.Click(50, 50);
  win_.Frame(view);
  EXPECT_TRUE(under.clicked);
}

TEST_F(UiTest, TabCyclesFocusAndKeysReachOnlyTheFocused) {
  std::vector<Interaction> in(3);
  bool enter_on_second = false;
  auto view = [&](Ui& ui) {
    ui.Open(Kind::Box, RowStyle());
    for (int i = 0; i < 3; ++i) {
      in[i] = ui.Open(Kind::Box, Sized(50, 50));
      ui.Current().focusable = i != 1 || true;
      ui.Current().disabled = i == 2;
      if (i == 1) enter_on_second = ui.KeyPressed(in[i], "Enter");
      ui.Close();
    }
    ui.Close();
  };
  win_.Frame(view);
  win_.Key("Tab");
  win_.Frame(view);
  EXPECT_TRUE(in[0].focused && in[0].focus_visible);
  win_.Key("Tab");
  win_.Frame(view);
  EXPECT_TRUE(in[1].focused);
  win_.Key("Tab");  // the disabled one is skipped: back to the first
  win_.Frame(view);
  EXPECT_TRUE(in[0].focused);
  win_.Key("Tab", kShift);
  win_.Frame(view);
  EXPECT_TRUE(in[1].focused);
  win_.Key("Enter");
  win_.Frame(view);
  EXPECT_TRUE(enter_on_second);
  // A click focuses without a visible ring.
  win_.Click(10, 10);
  win_.Frame(view);
  EXPECT_TRUE(in[0].focused);
  EXPECT_FALSE(in[0].focus_visible);
  win_.Key("Enter");
  win_.Frame(view);
  EXPECT_FALSE(enter_on_second);
}

// Focus within holds for the focused element and the elements it was built
// under, not for its siblings, its children or another branch; it follows
// the focus when the focus moves.
TEST_F(UiTest, FocusWithinMarksTheFocusedElementsAncestorsOnly) {
  std::map<std::string, Interaction> in;
  auto box = [&](Ui& ui, const std::string& key, bool focusable) {
    ui.Key(key);
    in[key] = ui.Open(Kind::Box, Sized(40, 40));
    ui.Current().focusable = focusable;
  };
  auto view = [&](Ui& ui) {
    box(ui, "outer", false);
    box(ui, "mid", false);
    box(ui, "first", true);
    box(ui, "inside-first", false);
    ui.Close();
    ui.Close();  // first
    box(ui, "beside", false);
    ui.Close();
    ui.Close();  // mid
    box(ui, "second", true);
    ui.Close();
    ui.Close();  // outer
    box(ui, "other", false);
    ui.Close();
  };
  win_.Frame(view);
  for (const auto& [key, i] : in) EXPECT_FALSE(i.focus_within) << key << " with nothing focused";

  struct Case {
    const char* focused;
    std::set<std::string> within;
  };
  const Case cases[] = {
      {"first", {"outer", "mid", "first"}},
      {"second", {"outer", "second"}},
      {"first", {"outer", "mid", "first"}},  // Tab wraps round
  };
  for (const Case& c : cases) {
    win_.Key("Tab");
    win_.Frame(view);
    ASSERT_TRUE(in[c.focused].focused) << c.focused;
    for (const auto& [key, i] : in) {
      EXPECT_EQ(i.focus_within, c.within.contains(key)) << key << " while " << c.focused << " has the focus";
    }
  }
}

TEST_F(UiTest, ShortcutsParseModifiers) {
  bool k = false, plain = false;
  auto view = [&](Ui& ui) {
    ui.Open(Kind::Box, {});
    k = ui.Shortcut("Ctrl+Shift+K");
    plain = ui.Shortcut("K");
    ui.Close();
  };
  win_.Key("K", kCtrl | kShift);
  win_.Frame(view);
  EXPECT_TRUE(k);
  EXPECT_FALSE(plain);
  win_.Key("k");
  win_.Frame(view);
  EXPECT_FALSE(k);
  EXPECT_TRUE(plain);
  EXPECT_FALSE(ParseAccel("Hyper+K"));
  EXPECT_EQ(ParseAccel("Alt+Enter")->mods, kAlt);
}

TEST_F(UiTest, AnimationAsksForFramesOnlyWhileItMoves) {
  double target = 0, value = -1;
  auto view = [&](Ui& ui) {
    ui.Open(Kind::Box, {});
    value = ui.Animate("x", target, 100, CubicBezier::Linear());
    ui.Close();
  };
  win_.Frame(view);
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(win_.ui().NextFrameAt());  // idle: no deadline, no wake-up
  target = 1;
  win_.Frame(view);
  EXPECT_TRUE(win_.ui().NextFrameAt());
  Step(50);
  win_.Frame(view);
  EXPECT_DOUBLE_EQ(value, 0.5);
  Step(60);
  win_.Frame(view);
  EXPECT_DOUBLE_EQ(value, 1);
  EXPECT_FALSE(win_.ui().NextFrameAt());
  // Reduced motion: the move jumps.
  win_.SetReducedMotion(true);
  target = 0;
  win_.Frame(view);
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(win_.ui().NextFrameAt());
  // A delayed frame request is a deadline, not a loop.
  auto timer = [&](Ui& ui) {
    ui.Open(Kind::Box, {});
    ui.RequestFrameAfter(3000);
    ui.Close();
  };
  win_.Frame(timer);
  EXPECT_DOUBLE_EQ(*win_.ui().NextFrameAt(), win_.NowMs() + 3000);
}

// An idle window that keeps waking is found by what asked its frames: the
// cause names the kind of request and the nearest keyed element it came
// from (the channel too for a motion), the earliest request winning.
TEST_F(UiTest, TheNextFrameSaysWhatAskedForIt) {
  struct Case {
    const char* name;
    // Built inside a keyed "card" box holding an unkeyed child; `moved` is
    // false in the first frame and true in the second, whose cause is read.
    std::function<void(Ui&, bool moved)> build;
    bool key;
    std::string cause;
  };
  const std::vector<Case> cases{
      {"nothing", [](Ui&, bool) {}, false, ""},
      {"a channel", [](Ui& ui, bool moved) { ui.Animate("x", moved ? 1 : 0, 100, CubicBezier::Linear()); }, false,
       "animation card/x"},
      {"a spring", [](Ui& ui, bool moved) { ui.SpringTo("y", moved ? 50 : 0, SpringParams{}); }, false,
       "animation card/y"},
      {"a colour",
       [](Ui& ui, bool moved) {
         ui.AnimateColor("fill", moved ? Color::Rgba(0, 0, 0) : Color::Rgba(255, 255, 255), 100,
                         CubicBezier::Linear());
       },
       false, "animation card/color.fill"},
      {"a style transition",
       [](Ui& ui, bool moved) {
         ui.Current().style.transition_ms = 100;
         ui.Current().style.background = moved ? Color::Rgba(0, 0, 0) : Color::Rgba(255, 255, 255);
       },
       false, "animation card/transition.background"},
      {"a redraw", [](Ui& ui, bool moved) { if (moved) ui.RequestRedraw(); }, false, "redraw card"},
      {"a timed frame", [](Ui& ui, bool moved) { if (moved) ui.RequestFrameAfter(250); }, false, "after card 250 ms"},
      {"the earlier of two timed frames",
       [](Ui& ui, bool moved) {
         if (!moved) return;
         ui.RequestFrameAfter(900);
         ui.RequestFrameAfter(100);
         ui.RequestFrameAfter(400);
       },
       false, "after card 100 ms"},
      {"a motion before a later timed frame",
       [](Ui& ui, bool moved) {
         if (moved) ui.RequestFrameAfter(1000);
         ui.Animate("x", moved ? 1 : 0, 100, CubicBezier::Linear());
       },
       false, "animation card/x"},
      {"input", [](Ui&, bool) {}, true, "input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::FakeClock clock;
    HeadlessWindow win(clock, 200, 200);
    bool moved = false;
    auto view = [&](Ui& ui) {
      ui.Open(Kind::Box, {});
      ui.Key("card");
      ui.Open(Kind::Box, Sized(100, 100));
      ui.Open(Kind::Box, Sized(50, 50));
      c.build(ui, moved);
      ui.Close();
      ui.Close();
      ui.Close();
    };
    win.Frame(view);
    ASSERT_FALSE(win.ui().NextFrameAt()) << win.ui().NextFrameCause();
    EXPECT_EQ(win.ui().NextFrameCause(), "");
    moved = true;
    clock.Advance(std::chrono::milliseconds(20));
    if (c.key) win.Key("a");
    win.Frame(view);
    EXPECT_EQ(win.ui().NextFrameCause(), c.cause);
    EXPECT_EQ(win.ui().NextFrameAt().has_value(), !c.cause.empty());
  }
}

TEST_F(UiTest, ExitTransitionFadesTheLastPictureThenDropsState) {
  bool shown = true;
  auto view = [&](Ui& ui) {
    Style root;
    root.background = Color::Rgba(255, 255, 255);
    ui.Open(Kind::Box, root);
    if (shown) {
      Style s = Sized(100, 100);
      s.background = Color::Rgba(0, 0, 0);
      s.exit.ms = 200;
      ui.Key("leaving");
      ui.Open(Kind::Box, s);
      ui.State<int>("v", 1);
      ui.Close();
    }
    ui.Close();
  };
  win_.Frame(view);
  EXPECT_EQ(win_.Pixel(50, 50), Color::Rgba(0, 0, 0));
  shown = false;
  win_.Frame(view);
  EXPECT_EQ(win_.ui().ghosts(), 1u);
  EXPECT_EQ(win_.Pixel(50, 50), Color::Rgba(0, 0, 0));
  Step(100);
  win_.Frame(view);
  Color mid = win_.Pixel(50, 50);
  EXPECT_GT(mid.r, 20);
  EXPECT_LT(mid.r, 250);
  size_t states = win_.ui().live_states();
  Step(150);
  win_.Frame(view);
  EXPECT_EQ(win_.ui().ghosts(), 0u);
  EXPECT_EQ(win_.ui().live_states(), states - 1);
  EXPECT_EQ(win_.Pixel(50, 50), Color::Rgba(255, 255, 255));
  EXPECT_FALSE(win_.ui().NextFrameAt());
}

TEST_F(UiTest, PaintsRoundedCornersGradientsBordersShadowsAndOpacity) {
  auto view = [](Ui& ui) {
    Style root = RowStyle(20);
    root.padding = Edges::All(20);
    root.align_items = Align::Start;
    root.background = Color::Rgba(255, 255, 255);
    ui.Open(Kind::Box, root);
    Style r = Sized(60, 60);
    r.background = Color::Rgba(255, 0, 0);
    r.radius = Corners::All(20);
    ui.Open(Kind::Box, r);
    ui.Close();
    Style g = Sized(60, 60);
    g.gradient = Gradient{90, Color::Rgba(0, 0, 0), Color::Rgba(255, 255, 255)};
    ui.Open(Kind::Box, g);
    ui.Close();
    Style b = Sized(60, 60);
    b.border_width = 2;
    b.border_color = Color::Rgba(0, 0, 255);
    b.shadows = {Shadow{0, 10, 8, 0, Color::Rgba(0, 0, 0, 128)}};
    b.background = Color::Rgba(255, 255, 255);
    ui.Open(Kind::Box, b);
    ui.Close();
    Style o = Sized(60, 60);
    o.background = Color::Rgba(0, 0, 0);
    o.opacity = 0.5f;
    ui.Open(Kind::Box, o);
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  // Rounded: the corner pixel is the background, the centre is red.
  EXPECT_EQ(win_.Pixel(21, 21), Color::Rgba(255, 255, 255));
  EXPECT_EQ(win_.Pixel(50, 50), Color::Rgba(255, 0, 0));
  // Gradient left to right.
  EXPECT_LT(win_.Pixel(102, 50).r, 20);
  EXPECT_GT(win_.Pixel(158, 50).r, 235);
  EXPECT_NEAR(win_.Pixel(130, 50).r, 128, 8);
  // Border inside the box, and a shadow below it.
  EXPECT_EQ(win_.Pixel(181, 50), Color::Rgba(0, 0, 255));
  EXPECT_EQ(win_.Pixel(210, 50), Color::Rgba(255, 255, 255));
  Color below = win_.Pixel(210, 85);
  EXPECT_LT(below.r, 235);
  EXPECT_EQ(win_.Pixel(210, 120), Color::Rgba(255, 255, 255));
  // Half opacity black over white.
  EXPECT_NEAR(win_.Pixel(290, 50).r, 128, 1);
}

// A card's shadow is left out under its opaque fill: the window's pixels
// are those of the whole shadow painted and then filled over, on the
// sliced path and on the whole-mask path a size takes from its second use.
TEST(PainterShadow, LeftOutUnderTheCardsFillThePixelsStayTheSame) {
  struct Case {
    const char* name;
    Rect box;
    float radius;
    Shadow shadow;
    double scale;
  };
  const Case cases[] = {
      {"a card's faint shadow", {20, 20, 300, 160}, 14, Shadow{0, 1, 2, 0, Color::Rgba(15, 23, 42, 10)}, 1},
      {"a dropdown's deep one, off whole pixels", {20.3f, 17.6f, 180, 120}, 9,
       Shadow{0, 6, 18, 0, Color::Rgba(0, 0, 0, 60)}, 1},
      {"square, spread, scaled", {30, 25, 200, 90}, 0, Shadow{3, 4, 6, 2, Color::Rgba(0, 0, 0, 120)}, 1.5},
  };
  const Color fill = Color::Rgba(250, 250, 252);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::FakeClock clock;
    HeadlessWindow win(clock, 420, 260, c.scale);
    auto view = [&](Ui& ui) {
      Style root;
      root.width = 420;
      root.height = 260;
      root.background = Color::Rgba(255, 255, 255);
      ui.Open(Kind::Box, root);
      Style card;
      card.absolute = true;
      card.left = c.box.x;
      card.top = c.box.y;
      card.width = c.box.w;
      card.height = c.box.h;
      card.radius = Corners::All(c.radius);
      card.background = fill;
      card.shadows = {c.shadow};
      ui.Open(Kind::Box, card);
      ui.Close();
      ui.Close();
    };
    // The same shadow and fill painted straight, with nothing left out.
    const int w = static_cast<int>(420 * c.scale), h = static_cast<int>(260 * c.scale);
    cairo_surface_t* ref = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(ref);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_scale(cr, c.scale, c.scale);
    PaintCache cache;
    {
      Painter p(cr, c.scale, cache);
      p.Shadow(c.box, Corners::All(c.radius), c.shadow);
      p.FillRect(c.box, Corners::All(c.radius), fill);
    }
    cairo_destroy(cr);
    cairo_surface_flush(ref);
    for (int round = 0; round < 3; ++round) {
      win.Invalidate();
      win.Frame(view);
      ASSERT_EQ(win.ui().elements().size(), 2u);
      int differing = 0, shaded = 0;
      const unsigned char* data = cairo_image_surface_get_data(ref);
      const int stride = cairo_image_surface_get_stride(ref);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const unsigned char* px = data + y * stride + 4 * x;
          const Color want = Color::Rgba(px[2], px[1], px[0], px[3]);
          const Color got = win.Pixel(static_cast<float>((x + 0.5) / c.scale), static_cast<float>((y + 0.5) / c.scale));
          differing += !(got == want);
          shaded += want.b != 255 && want.b != 252;
        }
      }
      EXPECT_EQ(differing, 0) << "round " << round;
      EXPECT_GT(shaded, 0) << "a shadow was drawn";
    }
    cairo_surface_destroy(ref);
  }
}

// Pixels of two pictures of the same size that differ by more than
// `tolerance` in any channel.
int PixelsApart(cairo_surface_t* a, cairo_surface_t* b, int tolerance) {
  cairo_surface_flush(a);
  cairo_surface_flush(b);
  const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
  const int sa = cairo_image_surface_get_stride(a), sb = cairo_image_surface_get_stride(b);
  const unsigned char* da = cairo_image_surface_get_data(a);
  const unsigned char* db = cairo_image_surface_get_data(b);
  int n = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      bool apart = false;
      for (int c = 0; c < 4; ++c) apart |= std::abs(da[y * sa + x * 4 + c] - db[y * sb + x * 4 + c]) > tolerance;
      n += apart;
    }
  }
  return n;
}

// A partial repaint around rounded, bordered cards (opaque and see-through,
// at a fraction of a pixel, inside a panel that clips round) leaves the
// picture a whole repaint draws, wherever the change falls: inside a card
// clear of its border, just inside a rounded corner where the border
// bends in, across an edge, beside a card, in the panel's own corner.
TEST_F(UiTest, RepaintsAroundRoundedBorderedCardsEqualAWholeRepaint) {
  struct Case {
    const char* name;
    float x, y;  // the mark's place inside the panel
    bool panel_corner = false;
  };
  // Card A at (20.5, 10.25) 200 x 120 with corners of 12; card B at
  // (40, 150) 260 x 90 with corners of 10; the panel's corners are 16.
  const Case cases[] = {
      {"inside a card, clear of its border", 110, 60},  {"just inside a rounded corner", 23.5f, 13.25f},
      {"across a card's left edge", 14, 60},            {"across a card's bottom border", 120, 126},
      {"beside the cards", 250, 60},                    {"inside the see-through card", 150, 190},
      {"on the see-through card's corner", 41, 151},    {"in the panel's rounded corner", 1, 1, true},
  };
  for (double scale : {1.0, 2.0}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(fmt::format("{} at scale {}", tc.name, scale));
      runtime::FakeClock clock;
      HeadlessWindow win(clock, 400, 300, scale);
      bool flipped = false;
      auto card = [&](Ui& ui, Rect at, float radius, Color fill, Color border) {
        Style s;
        s.absolute = true;
        s.left = at.x;
        s.top = at.y;
        s.width = at.w;
        s.height = at.h;
        s.radius = Corners::All(radius);
        s.background = fill;
        s.border_width = 1;
        s.border_color = border;
        ui.Open(Kind::Box, s);
        ui.Close();
      };
      auto view = [&](Ui& ui) {
        Style root;
        root.background = Color::Rgba(255, 255, 255);
        root.padding = Edges::All(20);
        ui.Open(Kind::Box, root);
        Style panel = Sized(360, 260);
        panel.clip = true;
        panel.radius = Corners::All(16);
        panel.background = Color::Rgba(236, 238, 244);
        ui.Open(Kind::Box, panel);
        Style strip = Sized(360, 30);  // reaches the panel's corners: cut round
        strip.background = Color::Rgba(40, 60, 120);
        ui.Open(Kind::Box, strip);
        ui.Close();
        card(ui, Rect{20.5f, 10.25f, 200, 120}, 12, Color::Rgba(250, 250, 255), Color::Rgba(150, 150, 190));
        card(ui, Rect{40, 150, 260, 90}, 10, Color::Rgba(0, 0, 255, 60), Color::Rgba(0, 0, 0, 90));
        Style mark = Sized(6, 6);
        mark.absolute = true;
        mark.left = tc.x;
        mark.top = tc.y;
        mark.background = flipped ? Color::Rgba(0, 160, 0) : Color::Rgba(255, 0, 0, 128);
        ui.Open(Kind::Box, mark);
        ui.Close();
        ui.Close();
        ui.Close();
      };
      win.Frame(view);
      flipped = true;
      win.Frame(view);
      EXPECT_GT(win.last_damage_pixels(), 0);
      EXPECT_LT(win.last_damage_pixels(), 30 * 30);
      if (tc.panel_corner) {
        // The panel still cuts its corner round for what the repaint
        // reaches there: the window's background shows outside it.
        EXPECT_EQ(win.Pixel(21, 21), Color::Rgba(255, 255, 255));
      }
      // A rounded box's fill and border come from the same kept coverage
      // on a whole repaint and a partial one, so they match exactly. A
      // round clip is still Cairo's: at scale 2 inside a small repaint box
      // it starts the outline's edges at the box's own top, which can
      // blend an edge pixel a unit off the whole window's clip.
      if (!tc.panel_corner || scale == 1) {
        EXPECT_EQ(win.PixelsDifferingFromFullRepaint(), 0);
        continue;
      }
      HeadlessWindow whole(clock, 400, 300, scale);
      whole.Frame(view);
      EXPECT_EQ(PixelsApart(win.surface(), whole.surface(), 4), 0);
      EXPECT_LE(PixelsApart(win.surface(), whole.surface(), 0), 2);
    }
  }
}

// A rounded box filled or bordered through the painter's kept coverage
// draws what Cairo draws straight, a unit of rounding at most, at any
// fraction of a pixel and scale, on the first paint and the next.
TEST_F(UiTest, ARoundedBoxFromItsKeptCoverageDrawsWhatCairoDraws) {
  struct Case {
    Rect box;
    float radius, border;
    double scale;
  };
  const Case cases[] = {
      {{10, 10, 80, 30}, 8, 0, 1},     {{10.5f, 12.25f, 75, 28}, 8, 1, 1}, {{7.3f, 9.6f, 54, 54}, 13, 1, 2},
      {{20, 20, 118, 118}, 59, 1, 1}, {{5.5f, 5.5f, 190, 48}, 8, 0, 1.5}, {{4, 4, 60, 22}, 7, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} at {},{} radius {} border {} scale {}", c.box.w, c.box.h, c.box.x, c.box.y,
                             c.radius, c.border, c.scale));
    const int w = static_cast<int>(std::ceil(220 * c.scale)), h = static_cast<int>(std::ceil(160 * c.scale));
    auto paint = [&](bool straight, PaintCache& cache) {
      cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
      cairo_t* cr = cairo_create(s);
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_paint(cr);
      cairo_scale(cr, c.scale, c.scale);
      Painter p(cr, c.scale, cache);
      const Color fill = Color::Rgba(30, 90, 200, 200), line = Color::Rgba(10, 10, 10);
      if (straight) {
        p.PathRounded(c.box, Corners::All(c.radius));
        cairo_set_source_rgba(cr, fill.r / 255.0, fill.g / 255.0, fill.b / 255.0, fill.a / 255.0);
        cairo_fill(cr);
        if (c.border > 0) {
          PathInside(cr, c.box, Corners::All(c.radius), c.border);
          cairo_set_source_rgba(cr, line.r / 255.0, line.g / 255.0, line.b / 255.0, 1);
          cairo_set_line_width(cr, c.border);
          cairo_stroke(cr);
        }
      } else {
        p.FillRect(c.box, Corners::All(c.radius), fill);
        p.StrokeInside(c.box, Corners::All(c.radius), c.border, line);
      }
      cairo_destroy(cr);
      cairo_surface_flush(s);
      return s;
    };
    PaintCache cache, none;
    cairo_surface_t* want = paint(true, none);
    for (int round = 0; round < 2; ++round) {
      cairo_surface_t* got = paint(false, cache);
      EXPECT_EQ(ShapeMasks(cache), c.border > 0 ? 2u : 1u);
      int off = 0, drawn = 0;
      const unsigned char* a = cairo_image_surface_get_data(want);
      const unsigned char* b = cairo_image_surface_get_data(got);
      const int stride = cairo_image_surface_get_stride(want);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w * 4; ++x) {
          const int d = std::abs(a[y * stride + x] - b[y * stride + x]);
          off += d > 1;
          drawn += a[y * stride + x] != 255;
        }
      }
      EXPECT_EQ(off, 0) << "round " << round;
      EXPECT_GT(drawn, 0);
      cairo_surface_destroy(got);
    }
    cairo_surface_destroy(want);
  }
}

TEST_F(UiTest, RoundedClipStillCutsCornersAndFadedGroupsKeepOverflow) {
  auto view = [](Ui& ui) {
    Style root = RowStyle(20);
    root.padding = Edges::All(20);
    root.align_items = Align::Start;
    root.background = Color::Rgba(255, 255, 255);
    ui.Open(Kind::Box, root);
    Style clip = Sized(100, 100);
    clip.clip = true;
    clip.radius = Corners::All(30);
    ui.Open(Kind::Box, clip);
    Style fill = Sized(100, 100);
    fill.background = Color::Rgba(255, 0, 0);
    ui.Open(Kind::Box, fill);  // reaches every corner: cut round
    ui.Close();
    Style mid = Sized(20, 20);
    mid.absolute = true;
    mid.left = mid.top = 40;
    mid.background = Color::Rgba(0, 0, 255);
    ui.Open(Kind::Box, mid);  // touches no corner: a plain clip is enough
    ui.Close();
    ui.Close();
    Style faded = Sized(40, 40);
    faded.opacity = 0.5f;
    faded.background = Color::Rgba(0, 0, 0);
    ui.Open(Kind::Box, faded);
    Style out = Sized(20, 20);
    out.absolute = true;
    out.left = 60;  // outside the faded box
    out.top = 0;
    out.background = Color::Rgba(0, 0, 0);
    ui.Open(Kind::Box, out);
    ui.Close();
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  EXPECT_EQ(win_.Pixel(22, 22), Color::Rgba(255, 255, 255));
  EXPECT_EQ(win_.Pixel(70, 30), Color::Rgba(255, 0, 0));
  EXPECT_EQ(win_.Pixel(70, 70), Color::Rgba(0, 0, 255));
  EXPECT_NEAR(win_.Pixel(150, 30).r, 128, 1);
  EXPECT_NEAR(win_.Pixel(150 + 60, 30).r, 128, 1);  // the overflowing child fades too
}

TEST_F(UiTest, ShadowNineSliceMatchesADirectBlurAcrossSizes) {
  // The same shadow at two sizes reuses one blurred template.
  int w = 80;
  auto view = [&](Ui& ui) {
    Style root;
    root.background = Color::Rgba(255, 255, 255);
    root.padding = Edges::All(40);
    root.align_items = Align::Start;
    ui.Open(Kind::Box, root);
    Style s = Sized(static_cast<float>(w), 60);
    s.radius = Corners::All(8);
    s.background = Color::Rgba(255, 255, 255);
    s.shadows = {Shadow{0, 4, 16, 0, Color::Rgba(0, 0, 0, 100)}};
    ui.Open(Kind::Box, s);
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  Color edge_small = win_.Pixel(80, 104 + 6);
  w = 200;
  win_.Frame(view);
  Color edge_big = win_.Pixel(80, 104 + 6);
  EXPECT_EQ(win_.cache().shadow_templates(), 1u);
  // Along a straight edge the shadow's falloff does not depend on the width.
  EXPECT_NEAR(edge_small.r, edge_big.r, 2);
  EXPECT_LT(edge_big.r, 250);
}

// Under a box with no background the shadow's middle shows: one even
// shade that meets the stretched edges without a seam, at the strength
// the blurred shape has there.
TEST_F(UiTest, AShadowsMiddleIsEvenAndMeetsItsEdges) {
  win_.Frame([&](Ui& ui) {
    Style root;
    root.background = Color::Rgba(255, 255, 255);
    root.padding = Edges::All(40);
    root.align_items = Align::Start;
    ui.Open(Kind::Box, root);
    Style s = Sized(200, 100);
    s.radius = Corners::All(8);
    s.shadows = {Shadow{0, 0, 4, 0, Color::Rgba(0, 0, 0, 100)}};
    ui.Open(Kind::Box, s);
    ui.Close();
    ui.Close();
  });
  // The template's corners reach 16 px in from the blurred outline at 36.
  const Color middle = win_.Pixel(140, 90);
  EXPECT_NEAR(middle.r, 255 - 100, 4);
  for (auto [x, y] : {std::pair{60.f, 60.f}, std::pair{220.f, 120.f}, std::pair{140.f, 53.f}}) {
    EXPECT_EQ(win_.Pixel(x, y), middle) << x << "," << y;
  }
  // Just inside each edge slice, beside the middle.
  EXPECT_NEAR(win_.Pixel(51.5f, 90).r, middle.r, 2);
  EXPECT_NEAR(win_.Pixel(228.5f, 90).r, middle.r, 2);
  EXPECT_NEAR(win_.Pixel(140, 51.5f).r, middle.r, 2);
  EXPECT_NEAR(win_.Pixel(140, 128.5f).r, middle.r, 2);
}

// A shadow painted again at the same size (from the second time on, from
// one whole mask kept for its size) draws the pixels its first painting
// drew, wherever the box stands.
TEST_F(UiTest, AShadowPaintedAgainAtItsSizeDrawsTheSamePixels) {
  float pad = 40;
  auto view = [&](Ui& ui) {
    Style root;
    root.background = Color::Rgba(255, 255, 255);
    root.padding = Edges{pad, 0, 0, pad};
    root.align_items = Align::Start;
    ui.Open(Kind::Box, root);
    Style s = Sized(150, 70);
    s.radius = Corners::All(12);
    // Nine slices, and one blur too wide for them (its template squeezed).
    s.shadows = {Shadow{0, 6, 18, 0, Color::Rgba(20, 40, 200, 90)}, Shadow{0, 1, 3, 0, Color::Rgba(0, 0, 0, 60)},
                 Shadow{0, 12, 32, 0, Color::Rgba(200, 0, 0, 70)}};
    ui.Open(Kind::Box, s);
    ui.Close();
    ui.Close();
  };
  auto picture = [&](int dx, int dy) {
    std::vector<Color> out;
    for (int y = 0; y < 200; ++y) {
      for (int x = 0; x < 260; ++x) out.push_back(win_.Pixel(static_cast<float>(x + dx) + 0.5f, static_cast<float>(y + dy) + 0.5f));
    }
    return out;
  };
  win_.Frame(view);
  const std::vector<Color> first = picture(0, 0);
  for (auto [p, shift] : {std::pair{53.f, 13}, std::pair{40.f, 0}, std::pair{71.f, 31}}) {
    pad = p;
    win_.Frame(view);
    const std::vector<Color> again = picture(shift, shift);
    size_t differ = 0;
    int worst = 0;
    for (size_t i = 0; i < first.size(); ++i) {
      const int d = std::max({std::abs(first[i].r - again[i].r), std::abs(first[i].g - again[i].g),
                              std::abs(first[i].b - again[i].b)});
      worst = std::max(worst, d);
      differ += d > 0;
    }
    EXPECT_LE(worst, 1) << "at " << p << ": " << differ << " pixels differ";
  }
}

TEST_F(UiTest, TransformsMoveThePicture) {
  auto view = [](Ui& ui) {
    Style root;
    root.background = Color::Rgba(255, 255, 255);
    root.align_items = Align::Start;
    ui.Open(Kind::Box, root);
    Style s = Sized(40, 40);
    s.background = Color::Rgba(0, 128, 0);
    s.transform.tx = 100;
    s.transform.scale = 2;
    ui.Open(Kind::Box, s);
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  EXPECT_EQ(win_.Pixel(10, 10), Color::Rgba(255, 255, 255));
  // Scaled 2x about its centre (20,20), then moved 100 right: x 80..160.
  EXPECT_EQ(win_.Pixel(85, 35), Color::Rgba(0, 128, 0));
  EXPECT_EQ(win_.Pixel(155, 55), Color::Rgba(0, 128, 0));
  EXPECT_EQ(win_.Pixel(165, 30), Color::Rgba(255, 255, 255));
}

TEST_F(UiTest, DamageCoversOnlyWhatChanged) {
  Color c = Color::Rgba(255, 0, 0);
  auto view = [&](Ui& ui) {
    Style root = RowStyle(10);
    root.background = Color::Rgba(255, 255, 255);
    root.align_items = Align::Start;
    ui.Open(Kind::Box, root);
    Style a = Sized(50, 50);
    a.background = c;
    ui.Open(Kind::Box, a);
    ui.Close();
    Style b = Sized(50, 50);
    b.background = Color::Rgba(0, 0, 255);
    ui.Open(Kind::Box, b);
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  EXPECT_EQ(win_.last_damage(), (Rect{0, 0, 400, 300}));
  win_.Frame(view);
  EXPECT_TRUE(win_.last_damage().Empty());
  c = Color::Rgba(0, 255, 0);
  win_.Frame(view);
  Rect d = win_.last_damage();
  EXPECT_LE(d.x, 0);
  EXPECT_GE(d.right(), 50);
  EXPECT_LT(d.right(), 60);  // the blue box is untouched
  EXPECT_EQ(win_.Pixel(25, 25), Color::Rgba(0, 255, 0));
  EXPECT_EQ(win_.Pixel(85, 25), Color::Rgba(0, 0, 255));
}

TEST_F(UiTest, DistantChangesStaySeparateAreas) {
  Color c = Color::Rgba(255, 0, 0);
  auto view = [&](Ui& ui) {
    Style root;
    root.background = Color::Rgba(255, 255, 255);
    root.justify = Align::SpaceBetween;
    root.align_items = Align::Start;
    ui.Open(Kind::Box, root);
    for (int i = 0; i < 2; ++i) {
      Style a = Sized(20, 20);
      a.background = c;
      ui.Open(Kind::Box, a);
      ui.Close();
    }
    ui.Close();
  };
  win_.Frame(view);
  c = Color::Rgba(0, 0, 255);
  win_.Frame(view);
  // Two small areas at the top and the bottom, not the box between them.
  ASSERT_EQ(win_.last_damage_areas().size(), 2u);
  EXPECT_LT(win_.last_damage_pixels(), 2 * 30 * 30);
  EXPECT_EQ(win_.Pixel(10, 10), Color::Rgba(0, 0, 255));
  EXPECT_EQ(win_.Pixel(10, 290), Color::Rgba(0, 0, 255));
}

// Changes scattered over the window (a dozen small boxes in a grid) are
// repainted as a few areas around them, never as the box around them all,
// and the partial repaint leaves the picture a whole repaint would draw.
TEST_F(UiTest, ScatteredChangesRepaintFewSmallAreas) {
  Color c = Color::Rgba(255, 0, 0);
  auto view = [&](Ui& ui) {
    Style root;
    root.background = Color::Rgba(255, 255, 255);
    ui.Open(Kind::Box, root);
    for (int i = 0; i < 12; ++i) {
      Style a = Sized(10, 10);
      a.absolute = true;
      a.left = static_cast<float>(20 + (i % 4) * 110);
      a.top = static_cast<float>(20 + (i / 4) * 110);
      a.background = c;
      ui.Open(Kind::Box, a);
      ui.Close();
    }
    ui.Close();
  };
  win_.Frame(view);
  c = Color::Rgba(0, 0, 255);
  win_.Frame(view);
  EXPECT_LE(win_.last_damage_areas().size(), 8u);
  EXPECT_LT(win_.last_damage_pixels(), 400 * 300 / 4);
  EXPECT_EQ(win_.PixelsDifferingFromFullRepaint(), 0);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(win_.Pixel(static_cast<float>(25 + (i % 4) * 110), static_cast<float>(25 + (i / 4) * 110)), c) << i;
  }
}

// A pane keyed by what it shows (another item picked) gets new ids for all
// it holds. What draws nothing of its own, and a card drawn exactly as the
// one that left, repaint nothing; what differs is repainted, and nothing of
// the old picture stays behind.
TEST_F(UiTest, APaneKeyedByWhatItShowsRepaintsOnlyWhatDiffers) {
  struct Case {
    const char* name;
    float second_card_top;  // where the other item's card sits
    bool card_damaged;      // the card itself must be repainted
  };
  const Case cases[] = {
      {"the same card in the same place", 40, false},
      {"the card one pixel lower", 41, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    runtime::FakeClock clock;
    HeadlessWindow win(clock, 400, 300);
    int item = 1;
    auto view = [&](Ui& ui) {
      Style root;
      root.background = Color::Rgba(255, 255, 255);
      ui.Open(Kind::Box, root);
      ui.Key(fmt::format("pane-{}", item));
      Style pane;  // transparent: a column that only places the card
      pane.padding = {item == 1 ? 40.f : tc.second_card_top, 0, 0, 40};
      ui.Open(Kind::Box, pane);
      Style card = Sized(300, 200);
      card.background = Color::Rgba(230, 230, 240);
      card.radius = Corners::All(8);
      ui.Key("card");
      ui.Open(Kind::Box, card);
      Style mark = Sized(20, 20);
      mark.margin.left = 10;
      mark.margin.top = 10;
      mark.background = item == 1 ? Color::Rgba(255, 0, 0) : Color::Rgba(0, 160, 0);
      ui.Key("mark");
      ui.Open(Kind::Box, mark);
      ui.Close();
      ui.Close();
      ui.Close();
      ui.Close();
    };
    win.Frame(view);
    ASSERT_NE(win.ui().Find("card"), nullptr);
    const Rect was = win.ui().Find("card")->rect;
    item = 2;
    win.Frame(view);
    EXPECT_EQ(win.PixelsDifferingFromFullRepaint(), 0);
    EXPECT_EQ(win.Pixel(was.x + 15, was.y + 15 + (tc.second_card_top - 40)), Color::Rgba(0, 160, 0));
    // The mark's place is repainted in every case.
    EXPECT_FALSE(win.last_damage().Intersect(Rect{was.x + 10, was.y + 10, 20, 20}).Empty());
    if (tc.card_damaged) {
      EXPECT_GE(win.last_damage_pixels(), 300 * 200);
    } else {
      EXPECT_LT(win.last_damage_pixels(), 40 * 40);
    }
  }
}

// A text with a set line height is that many lines of it tall, whatever
// fonts its script falls back to, so two names in different scripts give
// their rows one height.
TEST_F(UiTest, ATextWithASetLineHeightIsItsLinesTallInAnyScript) {
  const char* texts[] = {"Studio iMac 2", "王小明的手机 1", "Nettrell 同步", "builtin.relay 中继", "一行\n两行"};
  for (float lh : {20.f, 26.f}) {
    for (const char* text : texts) {
      SCOPED_TRACE(fmt::format("{} at {}", text, lh));
      auto view = [&](Ui& ui) {
        Style root;
        root.align_items = Align::Start;
        ui.Open(Kind::Box, root);
        TextStyle ts;
        ts.size = lh - 6;
        ts.line_height = lh;
        ui.Key("t");
        ui.Text(text, ts);
        ui.Close();
      };
      win_.Frame(view);
      const Element& t = Get(win_.ui(), "t");
      ASSERT_TRUE(t.text_block);
      EXPECT_EQ(t.rect.h, lh * static_cast<float>(t.text_block->lines()));
    }
  }
}

// A 200 px square "list" scrolling 50 rows `row_h` high, each its own colour.
std::function<void(Ui&)> ColouredRows(float row_h) {
  return [row_h](Ui& ui) {
    Style root;
    root.background = Color::Rgba(255, 255, 255);
    ui.Open(Kind::Box, root);
    ui.Key("list");
    ui.Open(Kind::Scroll, Sized(200, 200));
    for (int i = 0; i < 50; ++i) {
      Style row = Sized(200, row_h);
      row.background = Color::Rgba(static_cast<uint8_t>(i * 5), 0, static_cast<uint8_t>(255 - i * 5));
      ui.Open(Kind::Box, row);
      ui.Close();
    }
    ui.Close();
    ui.Close();
  };
}

TEST_F(UiTest, ScrollMovesPixelsAndPaintsOnlyTheStrip) {
  auto view = ColouredRows(20);
  win_.Frame(view);
  win_.Wheel(100, 100, 30);
  win_.Frame(view);
  ASSERT_TRUE(win_.ui().scroll_move());
  EXPECT_FLOAT_EQ(win_.ui().scroll_move()->dy, -30);
  EXPECT_EQ(win_.last_damage(), (Rect{0, 170, 200, 30}));
  // Every row is where a full repaint would put it.
  for (int y = 5; y < 200; y += 10) {
    int i = (y + 30) / 20;
    EXPECT_EQ(win_.Pixel(100, static_cast<float>(y)),
              Color::Rgba(static_cast<uint8_t>(i * 5), 0, static_cast<uint8_t>(255 - i * 5)))
        << y;
  }
  EXPECT_FLOAT_EQ(win_.ui().Find("list")->scroll_y, 30);
  // Scrolling past the end stops at the content's end.
  win_.Wheel(100, 100, 5000);
  win_.Frame(view);
  EXPECT_FLOAT_EQ(win_.ui().Find("list")->scroll_y, 1000 - 200);
}

// Content is drawn at its scroll offset on whole device pixels, the rest
// carried in the offset: any scroll (by a part of a pixel too: a
// touchpad's fine steps, an offset clamped at a content end that lies
// between pixels) moves the pixels by whole device pixels, and every frame
// is what a whole repaint draws. Rows 20.25 high put an antialiased edge
// between pixels, where a move by a part of a pixel, or by another amount
// than the damage map takes, shows.
TEST(UiScrollTest, AnyScrollMovesWholeDevicePixelsAndDrawsWhatAWholeRepaintDraws) {
  enum class Then { Moved, Repainted, Still };
  struct Step {
    float wheel;
    int times;  // wheel turns, a frame each
    float offset;
    Then then;  // Moved: pixels moved, only strips painted; Still: none moved
  };
  // 1012.5 of content in 200: the offset ends at 812.5.
  const Step steps[] = {
      {30, 1, 30, Then::Moved},
      {10.5f, 1, 40.5f, Then::Moved},
      {29.5f, 1, 70, Then::Moved},
      {0.3f, 10, 73, Then::Moved},   // a touchpad's run
      {-0.3f, 10, 70, Then::Moved},  // and back
      {20, 1, 90, Then::Moved},
      {710, 1, 800, Then::Repainted},  // more than the container's height
      {100, 1, 812.5f, Then::Moved},   // clamped at the content's end, between pixels
      {0.3f, 2, 812.5f, Then::Still},  // nothing further to go
      {-20, 1, 792.5f, Then::Moved},
      {-0.3f, 7, 790.4f, Then::Moved},
  };
  const Color last_row = Color::Rgba(49 * 5, 0, 255 - 49 * 5);
  for (double scale : {1.0, 2.0, 1.5}) {
    SCOPED_TRACE(scale);
    runtime::FakeClock clock;
    HeadlessWindow win(clock, 400, 300, scale);
    auto view = ColouredRows(20.25f);
    win.Frame(view);
    for (const Step& st : steps) {
      SCOPED_TRACE(::testing::Message() << st.wheel << " x" << st.times);
      bool any_move = false;
      for (int i = 0; i < st.times; ++i) {
        win.Wheel(100, 100, st.wheel);
        win.Frame(view);
        const Element& list = Get(win.ui(), "list");
        const double device = list.scroll_drawn * scale;
        EXPECT_NEAR(device, std::round(device), 1e-3) << "drawn between device pixels";
        EXPECT_LE(std::fabs(list.scroll_drawn - list.scroll_y) * scale, 1 + 1e-3);
        any_move = any_move || win.ui().scroll_move().has_value();
        if (st.then != Then::Repainted) {
          EXPECT_LT(win.last_damage_pixels(), 200 * 200) << "frame " << i;
        }
        ASSERT_EQ(win.PixelsDifferingFromFullRepaint(), 0) << "frame " << i;
      }
      // Not a part of a pixel lost or gained over the run.
      EXPECT_NEAR(Get(win.ui(), "list").scroll_y, st.offset, 1e-3);
      EXPECT_EQ(any_move, st.then == Then::Moved);
      // At the end the last row reaches the container's bottom pixel:
      // no part of a pixel of what lies behind shows under it.
      if (st.offset == 812.5f) {
        EXPECT_EQ(win.Pixel(100, 200 - 0.5f / static_cast<float>(scale)), last_row);
      }
    }
  }
}

// An element that is not a scroll container's content but shares its area
// (a button floating over it, a picture under it seen between its rows)
// stays where it is when the container's pixels move: its copy carried by
// the move is painted over and it is painted again in its place, while the
// rows still move rather than repaint.
TEST(UiScrollTest, WhatLiesOverOrUnderAScrollContainerStaysPutWhenItsPixelsMove) {
  struct Case {
    const char* name;
    bool over;  // else under, seen through the gaps between the rows
  };
  for (const Case& c : {Case{"over", true}, Case{"under", false}}) {
    SCOPED_TRACE(c.name);
    runtime::FakeClock clock;
    HeadlessWindow win(clock, 400, 300);
    auto view = [&](Ui& ui) {
      Style root;
      root.background = Color::Rgba(255, 255, 255);
      ui.Open(Kind::Box, root);
      auto stray = [&] {
        Style s;
        s.absolute = true;
        s.left = 50;
        s.top = 50;
        s.width = 40;
        s.height = 40;
        s.background = Color::Rgba(0, 255, 0);
        ui.Key("stray");
        ui.Open(Kind::Box, s);
        ui.Close();
      };
      if (!c.over) stray();
      Style list = Sized(200, 200);
      list.gap = 4;
      ui.Key("list");
      ui.Open(Kind::Scroll, list);
      for (int i = 0; i < 50; ++i) {
        Style row = Sized(200, 20);
        row.background = Color::Rgba(static_cast<uint8_t>(i * 5), 0, static_cast<uint8_t>(255 - i * 5));
        ui.Open(Kind::Box, row);
        ui.Close();
      }
      ui.Close();
      if (c.over) stray();
      ui.Close();
    };
    win.Frame(view);
    for (float wheel : {30.f, 30.f, -50.f, 7.f}) {
      SCOPED_TRACE(wheel);
      win.Wheel(100, 150, wheel);
      win.Frame(view);
      EXPECT_TRUE(win.ui().scroll_move().has_value());
      EXPECT_LT(win.last_damage_pixels(), 200 * 200 / 2);
      EXPECT_EQ(win.PixelsDifferingFromFullRepaint(), 0);
    }
  }
}

// A box scrolled into view lies whole inside its container as drawn,
// where the offset that aligns it lies between device pixels.
TEST(UiScrollTest, ABoxScrolledIntoViewBetweenDevicePixelsIsShownWhole) {
  struct Case {
    const char* name;
    double scale;
    float wheel;  // from the top, before
    int target;
  };
  const Case cases[] = {
      {"below, scale 1", 1, 0, 20},  // bottom at 425.25
      {"below, scale 2", 2, 0, 20},
      {"above, scale 1", 1, 100, 3},  // top at 60.75
      {"above, scale 2", 2, 100, 3},
      {"above, scale 1.5", 1.5, 100, 3},
      {"above, after a part of a pixel", 1, 100.4f, 3},  // drawn at 100
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::FakeClock clock;
    HeadlessWindow win(clock, 300, 300, c.scale);
    int target = -1;
    auto view = [&](Ui& ui) {
      ui.Open(Kind::Box, Style{});
      ui.Key("list");
      ui.Open(Kind::Scroll, Sized(200, 200));
      for (int i = 0; i < 40; ++i) {
        Style row = Sized(200, 20.25f);
        row.shrink = 0;
        row.background = Color::Rgba(static_cast<uint8_t>(i * 6), 0, 0);
        ui.Key(fmt::format("r{}", i));
        ui.Open(Kind::Box, row);
        if (i == target) ui.ScrollIntoView();
        ui.Close();
      }
      ui.Close();
      ui.Close();
    };
    win.Frame(view);
    if (c.wheel != 0) win.Wheel(100, 100, c.wheel);
    win.Frame(view);
    target = c.target;
    win.Frame(view);
    target = -1;
    win.Frame(view);
    const Rect box = Get(win.ui(), fmt::format("r{}", c.target)).rect;
    const Rect list = Get(win.ui(), "list").rect;
    EXPECT_GE(box.y, list.y) << box.y;
    EXPECT_LE(box.bottom(), list.bottom()) << box.bottom();
    // Less than a device pixel from the edge it was brought to.
    const float gap = c.target == 20 ? list.bottom() - box.bottom() : box.y - list.y;
    EXPECT_LT(gap * c.scale, 1) << gap;
    EXPECT_EQ(win.PixelsDifferingFromFullRepaint(), 0);
  }
}

TEST_F(UiTest, AScrollThumbFollowsTheLaidOutOffsetAndAWheelStepRepaintsOnlyTheStripAndTheThumb) {
  int rows = 50;
  auto view = [&](Ui& ui) {
    Style root;
    root.background = Color::Rgba(255, 255, 255);
    ui.Open(Kind::Box, root);
    ui.Key("list");
    ui.Open(Kind::Scroll, Sized(200, 200));
    Style bar;
    bar.absolute = true;
    bar.right = 2;
    bar.width = 4;
    bar.min_height = 24;
    bar.background = Color::Rgba(0, 0, 0);
    bar.z = 5;
    ui.Key("thumb");
    ui.Open(Kind::Box, bar);
    ui.Current().scroll_thumb = true;
    ui.Close();
    for (int i = 0; i < rows; ++i) {
      Style row = Sized(200, 20);
      row.background = Color::Rgba(static_cast<uint8_t>(i * 5), 200, static_cast<uint8_t>(255 - i * 5));
      ui.Key(fmt::format("r{}", i));
      ui.Open(Kind::Box, row);
      ui.Close();
    }
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  // 1000 of content in 200: a thumb of 40 whose top runs over 160 as the
  // offset runs over 800.
  struct Step {
    float wheel, top;
  };
  for (Step st : {Step{0, 0}, Step{30, 6}, Step{270, 60}, Step{5000, 160}, Step{-800, 0}}) {
    SCOPED_TRACE(st.wheel);
    if (st.wheel != 0) win_.Wheel(100, 100, st.wheel);
    win_.Frame(view);
    const Element* t = win_.ui().Find("thumb");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->rect, (Rect{194, st.top, 4, 40}));
  }
  // A wheel step: the rows' pixels move, the strip that came in and the
  // thumb's two places are painted, and the picture is a full repaint's.
  win_.Wheel(100, 100, 30);
  win_.Frame(view);
  ASSERT_TRUE(win_.ui().scroll_move());
  EXPECT_LT(win_.last_damage_pixels(), 200 * 30 + 2 * 8 * 50);
  EXPECT_EQ(win_.PixelsDifferingFromFullRepaint(), 0) << "pixels left from the thumb's old place";
  // Content that fits: no thumb to paint.
  rows = 5;
  win_.Frame(view);
  EXPECT_TRUE(win_.ui().Find("thumb")->rect.Empty());
}

// An overlay built while a row is open (a tooltip made beside its item)
// belongs to the root: the dump lists it after the row's last item, at the
// depth of a root child, never between the row's items.
TEST_F(UiTest, DumpIsInTreeOrderWithAnOverlayBuiltInsideARow) {
  auto view = [](Ui& ui) {
    ui.Key("window");
    ui.Open(Kind::Box, Style{});
    ui.Key("rail");
    ui.Open(Kind::Box, Style{});
    for (const char* item : {"a", "b"}) {
      ui.Key(item);
      ui.Open(Kind::Box, Style{});
      ui.Close();
      if (std::string_view(item) == "a") {
        ui.OpenLayer();
        ui.Key("tip");
        ui.Open(Kind::Box, Style{.absolute = true});
        ui.Key("tip-text");
        ui.Text("hint", TextStyle{});
        ui.Close();
        ui.CloseLayer();
      }
    }
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  std::vector<std::pair<std::string, int>> order;
  std::istringstream lines(win_.ui().Dump());
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line);
    if (j.contains("key")) order.emplace_back(j["key"].get<std::string>(), j["depth"].get<int>());
  }
  const std::vector<std::pair<std::string, int>> want{{"window", 0}, {"rail", 1}, {"a", 2},
                                                      {"b", 2},      {"tip", 1},  {"tip-text", 2}};
  EXPECT_EQ(order, want);
}

// A one-line text cut short where it was placed says so in the dump; one
// that fits does not.
TEST_F(UiTest, DumpMarksATextCutWithAnEllipsis) {
  auto view = [](Ui& ui) {
    ui.Open(Kind::Box, Style{});
    TextStyle ts;
    ts.single_line = true;
    ui.Key("narrow");
    ui.Text("a label much wider than its forty pixels", ts, Style{.width = 40});
    ui.Key("wide");
    ui.Text("fits", ts);
    ui.Close();
  };
  win_.Frame(view);
  std::map<std::string, bool> cut;
  std::istringstream lines(win_.ui().Dump());
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line);
    if (j.contains("key")) cut[j["key"].get<std::string>()] = j.value("ellipsized", false);
  }
  EXPECT_TRUE(cut["narrow"]);
  EXPECT_FALSE(cut["wide"]);
}

TEST_F(UiTest, DumpListsKeysRolesBoundsAndColours) {
  auto view = [](Ui& ui) {
    Style root;
    root.background = Color::Rgba(0x12, 0x34, 0x56);
    ui.Key("root");
    ui.Open(Kind::Box, root);
    ui.Current().role = "group";
    TextStyle ts;
    ts.color = *Color::Parse("#0A0A0A");
    ui.Key("title");
    ui.Text("Hello", ts);
    ui.Current().label = "Hello";
    ui.Close();
  };
  std::string path = ::testing::TempDir() + "/ui_dump.jsonl";
  setenv("KIVO_UI_DUMP", path.c_str(), 1);
  win_.Frame(view);
  unsetenv("KIVO_UI_DUMP");
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string dump = ss.str();
  EXPECT_EQ(dump, win_.ui().Dump());
  EXPECT_NE(dump.find(R"("key":"root","role":"group")"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"("background":"#123456")"), std::string::npos);
  EXPECT_NE(dump.find(R"("key":"title","label":"Hello","text":"Hello","x":0.0,"y":0.0)"), std::string::npos)
      << dump;
  EXPECT_NE(dump.find(R"("color":"#0A0A0A")"), std::string::npos);
  std::remove(path.c_str());
}


// The plain form of the blur: three box passes per channel, each pass a
// sliding window clamped at the edges, horizontally then vertically.
static void ReferenceBlur(std::vector<unsigned char>& img, int w, int h, int r) {
  auto px = [&](int x, int y, int c) -> unsigned char& { return img[(static_cast<size_t>(y) * w + x) * 4 + c]; };
  for (int pass = 0; pass < 3; ++pass) {
    for (int c = 0; c < 4; ++c) {
      std::vector<unsigned char> t(img);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          int sum = 0;
          for (int k = -r; k <= r; ++k) sum += t[(static_cast<size_t>(y) * w + std::clamp(x + k, 0, w - 1)) * 4 + c];
          px(x, y, c) = static_cast<unsigned char>((sum + r) / (2 * r + 1));
        }
      }
      t = img;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          int sum = 0;
          for (int k = -r; k <= r; ++k) sum += t[(static_cast<size_t>(std::clamp(y + k, 0, h - 1)) * w + x) * 4 + c];
          px(x, y, c) = static_cast<unsigned char>((sum + r) / (2 * r + 1));
        }
      }
    }
  }
}

TEST(BlurImageTest, MatchesThePlainBlurAndKeepsPremultipliedPixelsValid) {
  // Sizes around the window's radius, odd widths, and a padded stride.
  struct Case {
    int w, h;
    double sigma;
  };
  for (Case c : {Case{37, 23, 4}, Case{5, 40, 2}, Case{64, 3, 6}, Case{1, 1, 3}}) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, c.w, c.h);
    int stride = cairo_image_surface_get_stride(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    std::vector<unsigned char> ref(static_cast<size_t>(c.w) * c.h * 4);
    uint32_t seed = 12345;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        seed = seed * 1103515245 + 12345;
        unsigned char a = static_cast<unsigned char>(seed >> 24);
        for (int k = 0; k < 3; ++k) {
          seed = seed * 1103515245 + 12345;
          ref[(static_cast<size_t>(y) * c.w + x) * 4 + k] = static_cast<unsigned char>((seed >> 24) % (a + 1));
        }
        ref[(static_cast<size_t>(y) * c.w + x) * 4 + 3] = a;
        std::memcpy(data + y * stride + x * 4, &ref[(static_cast<size_t>(y) * c.w + x) * 4], 4);
      }
    }
    cairo_surface_mark_dirty(s);
    BlurImage(s, c.sigma);
    int r = std::max(1, static_cast<int>(std::lround(std::sqrt(12 * c.sigma * c.sigma / 3 + 1) / 2)));
    ReferenceBlur(ref, c.w, c.h, r);
    int worst = 0;
    bool valid = true;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const unsigned char* got = data + y * stride + x * 4;
        for (int k = 0; k < 4; ++k) {
          worst = std::max(worst, std::abs(got[k] - ref[(static_cast<size_t>(y) * c.w + x) * 4 + k]));
        }
        valid = valid && got[0] <= got[3] && got[1] <= got[3] && got[2] <= got[3];
      }
    }
    // Rounding of the two forms differs by at most a step per pass.
    EXPECT_LE(worst, 3) << c.w << "x" << c.h << " sigma " << c.sigma;
    EXPECT_TRUE(valid) << "a colour channel above its alpha";
    cairo_surface_destroy(s);
  }
}

// A black 40 × 40 square at (100, 100) on white, blurred by `blur`.
static void BlurredSquare(Ui& ui, float blur, bool shown, float exit_blur) {
  ui.Open(Kind::Box, Style{});
  if (shown) {
    Style s = Sized(40, 40);
    s.absolute = true;
    s.left = s.top = 100;
    s.background = Color::Rgba(0, 0, 0);
    s.blur = blur;
    s.exit = ExitTransition{100, 0, 1, exit_blur};
    ui.Key("square");
    ui.Open(Kind::Box, s);
    ui.Close();
  }
  ui.Close();
}

TEST_F(UiTest, BlurSpreadsAnElementsPictureAndItsDamage) {
  win_.Frame([](Ui& ui) { BlurredSquare(ui, 0, true, 0); });
  EXPECT_EQ(win_.Pixel(97, 120), Color::Rgba(255, 255, 255));
  EXPECT_EQ(win_.Pixel(120, 120), Color::Rgba(0, 0, 0));
  win_.Frame([](Ui& ui) { BlurredSquare(ui, 4, true, 0); });
  // Past the edge the picture has spread; the middle stays dark, the edge
  // is half-way.
  Color out = win_.Pixel(97, 120), edge = win_.Pixel(100, 120), mid = win_.Pixel(120, 120);
  EXPECT_LT(out.r, 250);
  EXPECT_GT(edge.r, 60);
  EXPECT_LT(edge.r, 200);
  EXPECT_LT(mid.r, 10);
  // The repaint covered the spread (three deviations past the box).
  EXPECT_LE(win_.last_damage().x, 100 - 12);
  EXPECT_GE(win_.last_damage().right(), 140 + 12);
}

TEST_F(UiTest, ExitBlurGrowsWhileTheGhostFades) {
  auto shown = [](Ui& ui) { BlurredSquare(ui, 0, true, 4); };
  auto gone = [](Ui& ui) { BlurredSquare(ui, 0, false, 4); };
  win_.Frame(shown);
  win_.Frame(gone);
  Step(50);
  win_.Frame(gone);
  ASSERT_EQ(win_.ui().ghosts(), 1u);
  // Half-way the ghost is both faded and blurred: darker than white just
  // outside its box, lighter than black in the middle.
  EXPECT_LT(win_.Pixel(98, 120).r, 255);
  EXPECT_GT(win_.Pixel(120, 120).r, 20);
  Step(60);
  win_.Frame(gone);
  EXPECT_EQ(win_.ui().ghosts(), 0u);
  EXPECT_EQ(win_.Pixel(98, 120), Color::Rgba(255, 255, 255));
}

// A column of "a" (50 high, when shown) above "b" (30 high); "b" glides.
static void GlideColumn(Ui& ui, bool with_a, float a_height = 50) {
  ui.Open(Kind::Box, Style{});
  if (with_a) {
    ui.Key("a");
    ui.Open(Kind::Box, Sized(100, a_height));
    ui.Close();
  }
  Style b = Sized(100, 30);
  b.layout_motion.ms = 250;
  ui.Key("b");
  ui.Open(Kind::Box, b);
  ui.Close();
  ui.Close();
}

TEST_F(UiTest, LayoutMotionGlidesFromTheOldPlaceAndThenSleeps) {
  win_.Frame([](Ui& ui) { GlideColumn(ui, true); });
  EXPECT_EQ(Get(win_.ui(), "b").style.transform.ty, 0);
  EXPECT_FALSE(win_.ui().NextFrameAt());
  // "a" leaves: "b" moves up 50 but is first drawn where it was.
  win_.Frame([](Ui& ui) { GlideColumn(ui, false); });
  EXPECT_EQ(Get(win_.ui(), "b").rect.y, 0);
  EXPECT_FLOAT_EQ(Get(win_.ui(), "b").style.transform.ty, 50);
  EXPECT_TRUE(win_.ui().NextFrameAt());
  Step(125);  // cubic ease-out: 1 - 0.5³ of the way
  win_.Frame([](Ui& ui) { GlideColumn(ui, false); });
  EXPECT_NEAR(Get(win_.ui(), "b").style.transform.ty, 50 * 0.125, 0.01);
  // Moved again mid-glide: it starts from where it is seen (6.25 below
  // 0), towards its new place at 20.
  win_.Frame([](Ui& ui) { GlideColumn(ui, true, 20); });
  EXPECT_EQ(Get(win_.ui(), "b").rect.y, 20);
  EXPECT_NEAR(Get(win_.ui(), "b").style.transform.ty, 6.25 - 20, 0.01);
  Step(250);
  win_.Frame([](Ui& ui) { GlideColumn(ui, true, 20); });
  EXPECT_EQ(Get(win_.ui(), "b").style.transform.ty, 0);
  EXPECT_FALSE(win_.ui().NextFrameAt());
}

TEST_F(UiTest, LayoutMotionJumpsUnderReducedMotion) {
  win_.SetReducedMotion(true);
  win_.Frame([](Ui& ui) { GlideColumn(ui, true); });
  win_.Frame([](Ui& ui) { GlideColumn(ui, false); });
  EXPECT_EQ(Get(win_.ui(), "b").style.transform.ty, 0);
}
TEST_F(UiTest, AWidthChangeOfAnElementSizedByItsLastWidthAsksForOneMoreFrame) {
  float w = 200;
  bool flag = true;
  auto view = [&](Ui& ui) {
    ui.Open(Kind::Box, Style{.align_items = Align::Start});
    Style s;
    s.width = w;
    s.height = 20;
    ui.Key("grid");
    ui.Open(Kind::Box, s);
    ui.Current().redraw_on_width = flag;
    ui.Close();
    ui.Close();
  };
  win_.Frame(view);
  win_.Frame(view);
  EXPECT_FALSE(win_.ui().NextFrameAt());  // same width: idle
  w = 300;
  win_.Frame(view);
  EXPECT_TRUE(win_.ui().NextFrameAt());
  win_.Frame(view);
  EXPECT_FALSE(win_.ui().NextFrameAt());  // the follow-up frame saw the width it was built for
  flag = false;
  w = 250;
  win_.Frame(view);
  EXPECT_FALSE(win_.ui().NextFrameAt());  // without the flag a width change is only damage
}

// A view that shows a state above the control that changes it: the frame
// that delivers the input has already built the old state when the control
// reads it. Each input that a view can act on asks for the frame that shows
// the outcome; pointer moves and wheel turns, applied before the build, do
// not.
TEST_F(UiTest, AFrameThatDeliveredAnActionAsksForTheFrameShowingItsOutcome) {
  struct Case {
    const char* name;
    std::function<void(HeadlessWindow&)> act;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"click", [](HeadlessWindow& w) { w.Click(60, 60); }, true},
      {"secondary click", [](HeadlessWindow& w) { w.ClickWith(60, 60, 0, 3); }, true},
      {"key", [](HeadlessWindow& w) { w.Key("Enter"); }, true},
      {"key up", [](HeadlessWindow& w) { w.KeyUp("Shift_L"); }, true},
      {"text", [](HeadlessWindow& w) { w.Type("a"); }, true},
      {"drop", [](HeadlessWindow& w) { w.Drop(60, 60, "dropped"); }, true},
      {"move", [](HeadlessWindow& w) { w.Move(70, 70); }, false},
      {"wheel", [](HeadlessWindow& w) { w.Wheel(70, 70, 10); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::FakeClock clock;
    HeadlessWindow win(clock, 400, 300);
    bool on = false;
    auto view = [&](Ui& ui) {
      ui.Open(Kind::Box, {});
      if (on) {
        ui.Key("outcome");
        ui.Open(Kind::Box, Sized(20, 20));
        ui.Close();
      }
      Style b = Sized(100, 40);
      b.margin = Edges::All(50);
      ui.Key("control");
      Interaction got = ui.Open(Kind::Box, b);
      ui.Current().hit = true;
      ui.Current().focusable = true;
      const bool dropped = ui.DropTarget().has_value();
      ui.Close();
      ui.Close();
      if (got.clicked || ui.SecondaryPressed(got) || dropped || !ui.FrameText().empty() ||
          ui.KeyPressed(got, "Enter") || ui.KeyReleased(got, "Shift_L")) {
        on = true;
      }
    };
    win.Frame(view);
    win.Click(60, 60);  // focus for the keys
    win.Frame(view);
    on = false;
    clock.Advance(std::chrono::milliseconds(20));
    win.FramesDue(view);
    ASSERT_FALSE(win.ui().NextFrameAt()) << "idle before the input";
    c.act(win);
    win.Frame(view);
    EXPECT_EQ(win.ui().NextFrameAt().has_value(), c.asks);
    if (!c.asks) continue;
    EXPECT_TRUE(on);
    EXPECT_EQ(win.ui().Find("outcome"), nullptr) << "built before the control read the input";
    clock.Advance(std::chrono::milliseconds(20));
    EXPECT_EQ(win.FramesDue(view), 1);
    EXPECT_NE(win.ui().Find("outcome"), nullptr);
    EXPECT_FALSE(win.ui().NextFrameAt()) << "the follow-up frame asks for nothing more";
  }
}

}  // namespace
}  // namespace kivo::ui
