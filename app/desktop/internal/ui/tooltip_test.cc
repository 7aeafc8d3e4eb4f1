/*
 * Drives TooltipBase in a headless window under a fake clock, so delays are exact and take no real
 * time. The tests move the pointer, send input or advance the clock, then build a frame, because a
 * tooltip changes only while TooltipBase runs. Outcomes are read from the flags it returned or
 * from the last built element tree, and the popover test also reads a painted pixel.
 */
#include "app/desktop/internal/ui/tooltip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/desktop/internal/ui/headless.h"
#include "app/desktop/internal/ui/ui_testutil_test.h"

namespace kivo::ui {
namespace {

using testutil::Sized;

// Two 40 × 20 anchors, "a" at (20, y) and "b" at (80, y), each with a
// tooltip 60 × 16.
struct TooltipFixture : ::testing::Test {
  runtime::FakeClock clock_;
  HeadlessWindow win_{clock_, 400, 300};
  float y_ = 20;
  bool a_shown_ = false, b_shown_ = false;

  void Frame() {
    win_.Frame([&](Ui& ui) {
      ui.Open(Kind::Box, Style{});
      auto anchor = [&](const char* key, float x, bool& shown) {
        Style s = Sized(40, 20);
        s.absolute = true;
        s.left = x;
        s.top = y_;
        ui.Key(key);
        Interaction in = ui.Open(Kind::Box, s);
        ui.Current().hit = true;
        ui.Close();
        shown = TooltipBase(ui, in, TooltipOptions{}, [&] {
          ui.Open(Kind::Box, Sized(60, 16));
          ui.Close();
        });
      };
      anchor("a", 20, a_shown_);
      anchor("b", 80, b_shown_);
      ui.Close();
    });
  }
  // The tooltip's key holds its anchor's id, so the anchor is found first; null means one of the
  // two was not built. Look it up again after a frame, as the tree is replaced.
  const Element* Tip(const char* anchor) {
    const Element* a = win_.ui().Find(anchor);
    return a ? win_.ui().Find("ui.tooltip:" + std::to_string(a->id)) : nullptr;
  }
  void Step(int ms) { clock_.Advance(std::chrono::milliseconds(ms)); }
  // The pointer comes to (x, y) and rests there for the tooltip's wait: a
  // frame before it moves, one on arrival and one when the wait is up.
  void RestAt(float x, float y) {
    Frame();
    win_.Move(x, y);
    Frame();
    // Equals the default delay_ms. The rest began in the arrival frame, and exactly 500 is enough
    // because the wait lasts only while the rest is below the delay.
    Step(500);
    Frame();
  }
};

TEST_F(TooltipFixture, ShowsAfterTheRestDelayWithOneWakeUpAndPlacesBelowCentred) {
  Frame();
  win_.Move(30, 25);
  Frame();
  EXPECT_FALSE(a_shown_);
  // One deadline at the end of the delay; nothing before it.
  ASSERT_TRUE(win_.ui().NextFrameAt().has_value());
  // EndFrame keeps the earliest wake-up, so a stray redraw request would show here as about 16.7
  // ms instead of 500.
  EXPECT_DOUBLE_EQ(*win_.ui().NextFrameAt(), win_.NowMs() + 500);
  Step(499);
  Frame();
  EXPECT_FALSE(a_shown_);
  Step(1);
  Frame();
  EXPECT_TRUE(a_shown_);
  Frame();  // measured: placed
  const Element* tip = Tip("a");
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->role, "tooltip");
  EXPECT_EQ(tip->style.opacity, 1);
  // The anchor's centre is 20 + 40 / 2 = 40, less half the tooltip's width gives x = 10; the 6 is
  // the gap.
  EXPECT_EQ(tip->rect, (Rect{10, 20 + 20 + 6, 60, 16}));
  // Shown and still: the window sleeps.
  EXPECT_FALSE(win_.ui().NextFrameAt().has_value());
}

TEST_F(TooltipFixture, FlipsAboveNearTheBottom) {
  // Below, the tooltip would start at 275 + 20 + 6 = 301, already past the window's height of 300.
  y_ = 275;
  RestAt(30, 280);
  Frame();
  const Element* tip = Tip("a");
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->rect.bottom(), 275 - 6);
}

TEST_F(TooltipFixture, LeavingPressOrEscapeHidesAndPressKeepsItHiddenUntilLeave) {
  RestAt(30, 25);
  ASSERT_TRUE(a_shown_);
  win_.Key("Escape");
  Frame();
  EXPECT_FALSE(a_shown_);
  Step(2000);
  Frame();
  EXPECT_FALSE(a_shown_) << "stays hidden while the pointer rests";

  win_.Move(200, 200);  // leave
  // The first frame in here sees the pointer away and resets TipState; without it the suppression
  // from Escape would outlast the move back.
  RestAt(30, 25);
  ASSERT_TRUE(a_shown_);
  win_.Click(30, 25);
  Frame();
  EXPECT_FALSE(a_shown_);
  Step(1000);
  Frame();
  EXPECT_FALSE(a_shown_);

  win_.Move(200, 200);
  Frame();
  EXPECT_EQ(Tip("a"), nullptr);
}

TEST_F(TooltipFixture, AWheelTurnHides) {
  RestAt(30, 25);
  ASSERT_TRUE(a_shown_);
  // Sets the same suppressed flag as a press, not just a new wait.
  win_.Wheel(30, 25, 10);
  Frame();
  EXPECT_FALSE(a_shown_);
}

TEST_F(TooltipFixture, MovingToANeighbourSoonAfterShowsAtOnceButNotLater) {
  RestAt(30, 25);
  ASSERT_TRUE(a_shown_);
  // 100 ms since the last shown frame is under warm_ms (300), so b skips its delay.
  Step(100);
  win_.Move(90, 25);
  Frame();
  EXPECT_FALSE(a_shown_);
  EXPECT_TRUE(b_shown_) << "warm: no second wait";

  win_.Move(200, 200);
  Frame();
  Step(1000);
  Frame();
  win_.Move(30, 25);
  Frame();
  EXPECT_FALSE(a_shown_) << "cold again after the warm time";
}

TEST_F(TooltipFixture, TheTooltipLetsThePointerThrough) {
  RestAt(30, 25);
  Frame();
  const Element* tip = Tip("a");
  ASSERT_NE(tip, nullptr);
  EXPECT_TRUE(tip->pass_through);
  EXPECT_FALSE(tip->hit);
}

// A tooltip of a button inside a popover (a menu's layer, above sheets)
// is drawn over the popover, whose next row it overlaps, not under it.
TEST(TooltipLayer, ATooltipInsideAPopoverIsDrawnOverThePopover) {
  runtime::FakeClock clock;
  HeadlessWindow win(clock, 300, 200);
  const Color popover = Color::Rgba(240, 240, 240), tip = Color::Rgba(20, 20, 20);
  auto frame = [&] {
    win.Frame([&](Ui& ui) {
      ui.Open(Kind::Box, Style{});
      ui.OpenLayer();
      Style layer = Sized(200, 120);
      layer.absolute = true;
      layer.left = layer.top = 10;
      layer.z = 250;
      layer.background = popover;
      ui.Key("popover");
      ui.Open(Kind::Box, layer);
      Style button = Sized(40, 20);
      button.absolute = true;
      button.left = button.top = 20;
      ui.Key("button");
      Interaction in = ui.Open(Kind::Box, button);
      ui.Current().hit = true;
      ui.Close();
      TooltipOptions o;
      o.style.background = tip;
      // Its layer hangs from the root, not the popover, so z decides the order: 0 becomes 300,
      // over 250. CloseLayer then restores the popover as the open box.
      TooltipBase(ui, in, o, [&] {
        ui.Open(Kind::Box, Sized(80, 16));
        ui.Close();
      });
      ui.Close();
      ui.CloseLayer();
      ui.Close();
    });
  };
  frame();
  win.Move(50, 40);
  frame();
  clock.Advance(std::chrono::milliseconds(500));
  frame();
  // The frame before only measured the tooltip at opacity 0; this one places and shows it.
  frame();
  const Element* b = win.ui().Find("button");
  ASSERT_NE(b, nullptr);
  const Element* t = win.ui().Find("ui.tooltip:" + std::to_string(b->id));
  ASSERT_NE(t, nullptr);
  ASSERT_GT(t->rect.w, 0);
  // Below the button, inside the popover.
  EXPECT_GE(t->rect.y, b->rect.bottom());
  // The popover ends at 10 + 120 = 130.
  EXPECT_LT(t->rect.bottom(), 130);
  EXPECT_EQ(win.Pixel(t->rect.x + t->rect.w / 2, t->rect.y + t->rect.h / 2), tip);
}

}  // namespace
}  // namespace kivo::ui
