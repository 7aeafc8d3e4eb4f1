/*
 * Steps the motion helpers through a test clock: build a frame, advance the time, build again,
 * then look at the returned value or the element's style. State carries over because each frame
 * builds an element with the same key. Besides the values, the tests check whether another frame
 * is still wanted, since a motion that never comes to rest would keep the window redrawing.
 */
#include "app/desktop/internal/desktopkit/motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"

namespace kivo::desktopkit {
namespace {

using testutil::Harness;

// One frame with an element keyed "m" on which `fn` runs.
void On(Harness& h, const std::function<void(ui::Ui&)>& fn, bool present = true) {
  // With present false the frame is built without the element, which is how a test makes its state
  // go away.
  h.Frame([&](const Kit&, ui::Ui& ui) {
    if (!present) return;
    ui::Style s;
    s.width = s.height = 40;
    ui.Key("m");
    ui.Open(ui::Kind::Box, s);
    fn(ui);
    ui.Close();
  });
}

TEST(SnappyMorphBox, JumpsOnFirstSightThenSpringsAndJumpsOnRequest) {
  Harness h;
  MorphBox got;
  const MorphBox a{100, 40, 20}, b{200, 60, 12};
  On(h, [&](ui::Ui& ui) { got = SnappyMorphBox(ui, "dock.morph", false, a); });
  EXPECT_EQ(got, a);
  h.Step(16);
  // The target changes in this frame but no time has passed for the spring yet; the next frame, 16
  // ms later, is the first to show movement.
  On(h, [&](ui::Ui& ui) { got = SnappyMorphBox(ui, "dock.morph", false, b); });
  h.Step(16);
  On(h, [&](ui::Ui& ui) { got = SnappyMorphBox(ui, "dock.morph", false, b); });
  EXPECT_GT(got.Width, a.Width);
  EXPECT_LT(got.Width, b.Width);
  EXPECT_GT(got.Height, a.Height);
  EXPECT_LT(got.Radius, a.Radius);
  EXPECT_GT(got.Radius, b.Radius);
  // Runs until no further frame is wanted; the limit of 200 steps, 3.2 s, keeps a spring that
  // never settles from hanging the test.
  for (int i = 0; i < 200 && h.ui().NextFrameAt(); ++i) {
    h.Step(16);
    On(h, [&](ui::Ui& ui) { got = SnappyMorphBox(ui, "dock.morph", false, b); });
  }
  // Exact equality: the spring has to end on the target itself, not just near it.
  EXPECT_EQ(got, b);
  EXPECT_FALSE(h.ui().NextFrameAt());
  // The jump flag lands at once.
  On(h, [&](ui::Ui& ui) { got = SnappyMorphBox(ui, "dock.morph", true, a); });
  EXPECT_EQ(got, a);
  // Gone from the tree, the state goes: the next appearance jumps again.
  On(
      h, [](ui::Ui&) {}, false);
  On(h, [&](ui::Ui& ui) { got = SnappyMorphBox(ui, "dock.morph", false, b); });
  EXPECT_EQ(got, b);
}

TEST(SnappyMorphBox, ASeededBoxAnimatesFromTheSeedOnItsFirstMorph) {
  Harness h;
  MorphBox got;
  On(h, [&](ui::Ui& ui) {
    seedSnappyMorphBox(ui, "k", 10, 10, 5);
    got = SnappyMorphBox(ui, "k", false, {100, 50, 25});
  });
  // The seeding frame returns the seed, not the target, because the spring has had no time to
  // move.
  EXPECT_EQ(got, (MorphBox{10, 10, 5}));
  h.Step(16);
  On(h, [&](ui::Ui& ui) { got = SnappyMorphBox(ui, "k", false, {100, 50, 25}); });
  EXPECT_GT(got.Width, 10);
  EXPECT_LT(got.Width, 100);
}

// One frame (as On) of the error shake `key` at the error `error_seq`,
// `still` as SnappyErrorShake takes it; the offset it gives.
float ShakeFrame(Harness& h, std::string_view key, int64_t error_seq, bool still) {
  // Starts at a value other than 0, so a helper that did not run cannot pass for a shake at rest.
  float x = -1;
  On(h, [&](ui::Ui& ui) { x = SnappyErrorShake(ui, key, error_seq, still); });
  return x;
}

TEST(SnappyErrorShake, IgnoresAPresentErrorShakesOnANewOneAndSettlesAtZero) {
  Harness h;
  // Error 3 is there on first sight, so it must neither shake nor ask for a frame; only the change
  // to 4 starts one.
  float x = ShakeFrame(h, "dock.shake", 3, false);
  EXPECT_EQ(x, 0);
  EXPECT_FALSE(h.ui().NextFrameAt());
  h.Step(16);
  x = ShakeFrame(h, "dock.shake", 4, false);
  EXPECT_EQ(x, 6);
  // With mass 0.8, stiffness 780 and damping 22 the damping ratio is 22 / (2 * sqrt(624)), about
  // 0.44. Below 1 a spring swings past its target, here to the negative side.
  bool swung_past = false;
  int frames = 0;
  while (h.ui().NextFrameAt() && frames < 500) {
    h.Step(8);
    x = ShakeFrame(h, "dock.shake", 4, false);
    if (x < 0) swung_past = true;
    ++frames;
  }
  EXPECT_TRUE(swung_past) << "an underdamped spring overshoots";
  EXPECT_EQ(x, 0);
  EXPECT_LT(frames, 500);
  // At rest: 0, and no more frames asked for.
  h.Step(8);
  x = ShakeFrame(h, "dock.shake", 4, false);
  EXPECT_EQ(x, 0);
  EXPECT_FALSE(h.ui().NextFrameAt());
}

TEST(SnappyErrorShake, StillRecordsTheErrorWithoutShaking) {
  Harness h;
  ShakeFrame(h, "s", 1, false);
  // Error 2 arrives while still is set. The later frame with the same number must stay at 0, which
  // shows that the number was recorded and not saved up for a shake.
  float x = ShakeFrame(h, "s", 2, true);
  EXPECT_EQ(x, 0);
  h.Step(16);
  x = ShakeFrame(h, "s", 2, false);
  EXPECT_EQ(x, 0);
  EXPECT_FALSE(h.ui().NextFrameAt());
}

TEST(DetailSwitchProgress, RestartsBetweenTwoDetailsOnlyAndNotUnderReducedMotion) {
  Harness h;
  float p = -1;
  auto frame = [&](std::string_view detail, bool reduce) {
    On(h, [&](ui::Ui& ui) { p = DetailSwitchProgress(ui, "detail-s1", detail, reduce); });
  };
  frame("", false);
  EXPECT_EQ(p, 1);
  frame("a", false);  // from nothing: no animation
  EXPECT_EQ(p, 1);
  frame("b", false);  // between two details: starts again
  EXPECT_EQ(p, 0);
  // Half of the 180 ms. The easing is front-loaded, so the progress is already past one half, and
  // a second step of 90 reaches the end.
  h.Step(90);
  frame("b", false);
  EXPECT_GT(p, 0.5);
  EXPECT_LT(p, 1);
  h.Step(90);
  frame("b", false);
  EXPECT_EQ(p, 1);
  frame("", false);  // to nothing
  EXPECT_EQ(p, 1);
  frame("c", true);
  EXPECT_EQ(p, 1);
  // From "c" to "d" is a change between two details, which would restart from 0 without reduced
  // motion.
  frame("d", true);
  EXPECT_EQ(p, 1);
  EXPECT_FALSE(h.ui().NextFrameAt());
}

// The row at 0.999 is the boundary: the motion applies strictly below it, so the style stays
// untouched there instead of getting a shift of 0.014.
TEST(ApplyDetailSwitchMotion, SlidesAndFadesBelowTheEndOnly) {
  struct Case {
    float p;
    float tx, opacity;
  } cases[] = {{0, 14, 0.45f}, {0.5f, 7, 0.725f}, {0.999f, 0, 1}, {1, 0, 1}};
  for (const Case& c : cases) {
    Harness h;
    On(h, [&](ui::Ui& ui) { ApplyDetailSwitchMotion(ui, c.p); });
    EXPECT_FLOAT_EQ(h.Get("m").style.transform.tx, c.tx) << c.p;
    EXPECT_FLOAT_EQ(h.Get("m").style.opacity, c.opacity) << c.p;
  }
}

TEST(ApplyStaleDimming, DimsTo78PercentAndBackAndRunsUnderReducedMotion) {
  for (bool reduced : {false, true}) {
    SCOPED_TRACE(reduced ? "reduced" : "motion");
    Harness h;
    h.win().SetReducedMotion(reduced);
    auto frame = [&](bool stale) { On(h, [&](ui::Ui& ui) { ApplyStaleDimming(ui, "audit-detail", stale); }); };
    frame(false);
    EXPECT_EQ(h.Get("m").style.opacity, 1);
    EXPECT_FALSE(h.ui().NextFrameAt());
    // This frame only starts the fade at time zero; the steps of 70 and 70 ms then make up its 140
    // ms.
    frame(true);
    h.Step(70);
    frame(true);
    // Cubic ease-out: at half the time 7/8 of the way.
    EXPECT_NEAR(h.Get("m").style.opacity, 1 - 0.22 * 0.875, 0.01);
    h.Step(70);
    frame(true);
    EXPECT_FLOAT_EQ(h.Get("m").style.opacity, 0.78f);
    // Starts the way back from 0.78, and one full step of 140 ms must bring it to exactly 1 with
    // no frame left to draw.
    frame(false);
    h.Step(140);
    frame(false);
    EXPECT_EQ(h.Get("m").style.opacity, 1);
    EXPECT_FALSE(h.ui().NextFrameAt());
  }
}

}  // namespace
}  // namespace kivo::desktopkit
