/*
 * Plays the announcement card frame by frame and checks dismissal, the delayed entrance and an
 * open flag bound by the caller. Each Frame call builds the card once and stores its result, while
 * Step moves the clock, which shows only in the next frame. Tests therefore step first, then
 * build, then look at the card.
 */
#include "app/desktop/revorir/announcement.h"

#include <gtest/gtest.h>

#include "app/desktop/revorir/revorir_testutil_test.h"

namespace kivo::revorir {
namespace {

using testutil::Harness;

struct Ann {
  Harness h;
  AnnouncementOptions o;
  AnnouncementResult r;
  int closed = 0;
  void Frame() {
    h.Frame([&](const Kit& kit, ui::Ui& ui) {
      r = Announcement(kit, ui, o);
      // Closed is reported for a single frame, so the sum shows whether the exit ended exactly
      // once.
      closed += r.Closed;
    });
  }
};

TEST(Announcement, DismissFadesOutOnceAndStaysGone) {
  Ann a;
  a.o.Title = "新版本可用";
  a.o.Description = "重启后生效";
  a.o.Dismissible = true;
  a.Frame();
  ASSERT_TRUE(a.r.Visible);
  const ui::Element& card = a.h.At({"card"});
  EXPECT_EQ(card.style.opacity, 1);
  EXPECT_EQ(card.label, "新版本可用");
  EXPECT_EQ(a.h.At({"card", "close"}).children.size(), 1u);
  EXPECT_EQ(a.h.ui().elements()[a.h.At({"card", "close"}).children[0]].label, "Dismiss");
  a.Frame();
  const ui::Element& close = a.h.ui().elements()[a.h.At({"card", "close"}).children[0]];
  a.h.win().Click(close.rect.x + 5, close.rect.y + 5);
  // Progress is worked out before the close button is built, so this frame still draws the card
  // open and only records the dismissal.
  a.Frame();
  EXPECT_TRUE(a.r.Dismissed);
  a.Frame();  // the exit starts on the frame after the click
  a.h.Step(125);
  a.Frame();
  float mid = a.h.At({"card"}).style.opacity;
  // Halfway through the 250 ms exit the linear channel is at 0.5, which the in-out cubic maps to 4
  // * 0.125 = 0.5.
  EXPECT_GT(mid, 0.1f);
  EXPECT_LT(mid, 0.9f);
  EXPECT_TRUE(a.h.At({"card"}).pass_through);
  a.h.Step(130);
  a.Frame();
  EXPECT_EQ(a.closed, 1);
  EXPECT_FALSE(a.r.Visible);
  for (int i = 0; i < 3; ++i) {
    a.h.Step(100);
    a.Frame();
  }
  EXPECT_EQ(a.closed, 1);
  EXPECT_FALSE(a.r.Visible);
}

TEST(Announcement, DelayedEntranceRisesAndFades) {
  Ann a;
  a.o.Title = "公告";
  a.o.Delay = std::chrono::milliseconds(400);
  a.Frame();
  EXPECT_TRUE(a.r.Visible);
  EXPECT_EQ(a.h.At({"card"}).style.opacity, 0);
  EXPECT_FLOAT_EQ(a.h.At({"card"}).style.transform.ty, 15);
  a.h.Step(300);
  a.Frame();
  EXPECT_EQ(a.h.At({"card"}).style.opacity, 0);
  a.h.Step(225);  // 125 ms into the 250 ms entrance
  a.Frame();
  float f = a.h.At({"card"}).style.opacity;
  // The ease-out at 0.5 gives 1 - 0.125 = 0.875, which leaves the card 15 * 0.125 = 1.875 below
  // its place.
  EXPECT_NEAR(f, ui::EaseOutCubic(0.5), 1e-6);
  EXPECT_NEAR(a.h.At({"card"}).style.transform.ty, 15 * (1 - f), 1e-4);
  a.h.Step(300);
  a.Frame();
  EXPECT_EQ(a.h.At({"card"}).style.opacity, 1);
  EXPECT_EQ(a.h.At({"card"}).style.transform.ty, 0);
  // Reduced motion ignores the delay.
  Ann b;
  b.h.win().SetReducedMotion(true);
  b.o.Title = "公告";
  b.o.Delay = std::chrono::milliseconds(400);
  b.Frame();
  EXPECT_EQ(b.h.At({"card"}).style.opacity, 1);
}

TEST(Announcement, BoundFlagClosesAndReopensAtOnce) {
  Ann a;
  bool open = true;
  a.o.Open = &open;
  a.o.Title = "公告";
  a.Frame();
  open = false;
  a.Frame();
  a.h.Step(300);
  a.Frame();
  EXPECT_EQ(a.closed, 1);
  // With no delay, reopening jumps straight to full progress.
  open = true;
  a.Frame();
  EXPECT_TRUE(a.r.Visible);
  EXPECT_EQ(a.h.At({"card"}).style.opacity, 1);
  // Only icon and text without action and dismiss button.
  EXPECT_EQ(a.h.Child(a.h.At({"card"}), "action"), nullptr);
  EXPECT_EQ(a.h.Child(a.h.At({"card"}), "close"), nullptr);
  a.o.Icon = "star";
  EXPECT_DEATH(a.Frame(), "revorir: unknown icon star");
}

}  // namespace
}  // namespace kivo::revorir
