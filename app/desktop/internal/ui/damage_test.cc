// The damage pass: what a frame repaints after a change, and the scroll
// moves it blits instead.
#include "app/desktop/internal/ui/ui.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/ui_testutil_test.h"

namespace kivo::ui {
namespace {

using testutil::Get;
using testutil::RowStyle;
using testutil::Sized;
using testutil::UiTest;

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

// `n` boxes, each styled by `box(i)`, in a white root laid out by `root`:
// a frame with them red, then one with them blue, so that the last frame's
// damage is the recolouring's alone.
void RecolourBoxes(HeadlessWindow& win, Style root, int n, const std::function<Style(int)>& box) {
  Color c = Color::Rgba(255, 0, 0);
  root.background = Color::Rgba(255, 255, 255);
  auto view = [&](Ui& ui) {
    ui.Open(Kind::Box, root);
    for (int i = 0; i < n; ++i) {
      Style a = box(i);
      a.background = c;
      ui.Open(Kind::Box, a);
      ui.Close();
    }
    ui.Close();
  };
  win.Frame(view);
  c = Color::Rgba(0, 0, 255);
  win.Frame(view);
}

TEST_F(UiTest, DistantChangesStaySeparateAreas) {
  Style root;
  root.justify = Align::SpaceBetween;
  root.align_items = Align::Start;
  RecolourBoxes(win_, root, 2, [](int) { return Sized(20, 20); });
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
  RecolourBoxes(win_, Style{}, 12, [](int i) {
    Style a = Sized(10, 10);
    a.absolute = true;
    a.left = static_cast<float>(20 + (i % 4) * 110);
    a.top = static_cast<float>(20 + (i / 4) * 110);
    return a;
  });
  EXPECT_LE(win_.last_damage_areas().size(), 8u);
  EXPECT_LT(win_.last_damage_pixels(), 400 * 300 / 4);
  EXPECT_EQ(win_.PixelsDifferingFromFullRepaint(), 0);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(win_.Pixel(static_cast<float>(25 + (i % 4) * 110), static_cast<float>(25 + (i / 4) * 110)), Color::Rgba(0, 0, 255)) << i;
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

}  // namespace
}  // namespace kivo::ui
