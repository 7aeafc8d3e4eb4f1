/*
 * Checks the transfer centre at two levels. The functions behind the ring's arc, the colours and
 * the bar values are called directly with tables of cases. The widget itself is built in a test
 * window through CenterFixture, which owns the open flag, the filter and the props that
 * TransferCenter reads and writes. Tests change those props, build a frame, click elements found
 * by key, and then look at the flag, the recorded callbacks or the elements built. A changed prop
 * shows in the elements after the next frame, so the order of change, frame and click matters.
 */
#include "app/desktop/internal/desktopkit/transfer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"

namespace kivo::desktopkit {
namespace {

using testutil::Harness;
constexpr double kPi = 3.14159265358979323846;

// Angles are in radians with −π/2 at twelve o'clock, and progress is in percent: 25 sweeps a
// quarter turn, π/2. The spinner covers 0.28 of a turn and goes round in 1.15 s; after one full
// turn the start is −π/2 again and not 3π/2, so it has to wrap.
TEST(TransferRing, ArcByToneProgressAndTime) {
  struct Case {
    bool animating, reduced;
    std::optional<double> progress;
    int64_t t_ns;
    double start, sweep;
  } cases[] = {
      {false, false, std::nullopt, 0, -kPi / 2, 2 * kPi},        // settled: a full ring
      {false, false, 30.0, 0, -kPi / 2, 2 * kPi},                // progress only counts while running
      {true, false, 0.0, 0, -kPi / 2, 0},                        // nothing drawn
      {true, false, 150.0, 0, -kPi / 2, 2 * kPi},                // clamped
      {true, false, 25.0, 0, -kPi / 2, kPi / 2},
      {true, false, std::nullopt, 0, -kPi / 2, 0.28 * 2 * kPi},  // the spinner at twelve o'clock
      {true, false, std::nullopt, 575'000'000, kPi / 2, 0.28 * 2 * kPi},  // half a turn in 0.575 s
      {true, false, std::nullopt, 1'150'000'000, -kPi / 2, 0.28 * 2 * kPi},
      {true, true, std::nullopt, 575'000'000, -kPi / 2, 0.28 * 2 * kPi},  // reduced: stands still
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.animating << c.reduced << " t " << c.t_ns);
    // Tone, direction and colours keep their defaults: the arc is expected to follow from these
    // three members and the time.
    TransferRingLook look{.animating = c.animating, .reduced = c.reduced, .progress = c.progress};
    auto [start, sweep] = transferRingArc(look, c.t_ns);
    EXPECT_NEAR(start, c.start, 1e-9);
    EXPECT_NEAR(sweep, c.sweep, 1e-9);
  }
  // The numbers fit ten segments per radian, rounded down, with a lower bound: 2π gives 62, the
  // spinner's 1.759 gives 17, and 0.3 gets 6 where the ratio alone would give 3.
  EXPECT_EQ(transferRingSegments(2 * kPi), 62);
  EXPECT_EQ(transferRingSegments(0.3), 6);
  EXPECT_EQ(transferRingSegments(1.7592918860102842), 17);
}

TEST(TransferCenter, AccentAndStatusColours) {
  for (bool dark : {false, true}) {
    Kit k = For(dark);
    EXPECT_EQ(transferAccentFor(k, 0, StatusNeutral), k.Color("text-secondary"));
    EXPECT_EQ(transferAccentFor(k, 0, StatusSuccess), k.Color("status-lime-text"));
    EXPECT_EQ(transferAccentFor(k, 0, StatusWarning), k.Color("status-yellow-text"));
    EXPECT_EQ(transferAccentFor(k, 1, StatusError), k.Color("foreground-icon-error"));
    EXPECT_EQ(transferAccentFor(k, 0, StatusAccent), k.Color("accent-500"));
    EXPECT_EQ(transferAccentFor(k, 1, StatusAccent), transferReceiveAccent(k));
    // An unknown tone ends differently in the two functions: the accent treats it like the running
    // tone, the status text falls back to the secondary colour.
    EXPECT_EQ(transferAccentFor(k, 1, static_cast<StatusTone>(9)), transferReceiveAccent(k));
    EXPECT_EQ(transferStatusTextColor(k, 1, StatusAccent), transferReceiveInk(k));
    EXPECT_EQ(transferStatusTextColor(k, 0, StatusAccent), k.Color(dark ? "accent-400" : "accent-600"));
    EXPECT_EQ(transferStatusTextColor(k, 0, static_cast<StatusTone>(7)), k.Color("text-secondary"));
  }
  // Literal values pin the colours themselves, where the checks above compare one lookup with
  // another. The tint is translucent: 184 of 255 is about 0.72.
  EXPECT_EQ(transferReceiveInk(For(false)).Hex(), "#0084A8");
  EXPECT_EQ(transferSendTint(For(true)), ui::Color::Rgba(22, 37, 86, 184));
}

TEST(TransferCenter, BarValuesByStateAndTone) {
  // State 1 is full whatever the progress says. State 2 is full without a progress, but a small
  // one is raised to 12 so that the bar stays visible. State 0 follows the progress, capped at
  // 100, and is indeterminate when there is none.
  struct Recv {
    TransferTaskState state;
    std::optional<double> progress;
    double value;
    bool ind;
  } recv[] = {{1, 3.0, 100, false}, {2, std::nullopt, 100, false}, {2, 5.0, 12, false},
              {0, std::nullopt, 0, true}, {0, 140.0, 100, false}, {0, 40.0, 40, false}};
  for (const Recv& c : recv) {
    TransferTaskItem t;
    t.State = c.state;
    t.Progress = c.progress;
    TransferBar b = transferReceiveBar(t);
    EXPECT_EQ(b.value, c.value);
    EXPECT_EQ(b.indeterminate, c.ind);
  }
  // For a target a negative progress means unknown. Success and warning fill the bar, and an error
  // at 0 still shows 12. Queued gives a stub of 8 in the neutral tone, but the accent tone keeps
  // its 60 although queued is set.
  struct Row {
    StatusTone tone;
    double progress;
    bool queued;
    double value;
    bool ind;
  } rows[] = {{StatusAccent, -1, false, 0, true},   {StatusNeutral, 50, true, 8, false},
              {StatusError, 0, false, 12, false},   {StatusSuccess, 3, false, 100, false},
              {StatusWarning, 3, false, 100, false}, {StatusNeutral, -1, false, 0, true},
              {StatusAccent, 60, true, 60, false}};
  for (const Row& c : rows) {
    TransferBar b = transferTargetBar({.Tone = c.tone, .Progress = c.progress, .Queued = c.queued});
    EXPECT_EQ(b.value, c.value);
    EXPECT_EQ(b.indeterminate, c.ind);
  }
}

// The props point at `open` and `filter`, and the callbacks capture `this`, so a fixture must stay
// where it was constructed: a copy would still write to the first one.
struct CenterFixture {
  // At 900 by 700 the popover gets its full 382 by 432, as the window shares of 828 and 588 are
  // larger.
  Harness h{false, 900, 700};
  bool open = false;
  std::string filter;
  std::vector<std::string> calls;
  TransferCenterProps p;

  CenterFixture() {
    p.Visible = true;
    p.Open = &open;
    p.Filter = &filter;
    p.Tone = StatusAccent;
    p.Progress = 40.0;
    // The counts are independent of p.Tasks: the tabs show what the props say, so "all 12" stands
    // above two cards.
    p.TotalCount = 12;
    p.ActiveCount = 1;
    p.CountLabel = "1";
    TransferTaskItem send{.ID = "t1", .Direction = 0, .Title = "report.pdf", .StatusText = "40%"};
    // Progress −1 makes this target's bar indeterminate, so an open popover holds a sweeping bar
    // unless a test replaces the tasks.
    send.Targets = {{.ID = "m", .Name = "Mac", .Status = "sending", .Tone = StatusAccent, .Progress = -1}};
    send.CanCancel = true;
    send.StatusTone = StatusAccent;
    TransferTaskItem recv{.ID = "t2", .Direction = 1, .State = 2, .Title = "photo.png", .StatusText = "failed"};
    recv.CanRetry = recv.CanRemove = true;
    p.Tasks = {send, recv};
    p.OnCancelTask = [this](const std::string& id) { calls.push_back("cancel " + id); };
    p.OnRetryTask = [this](const std::string& id) { calls.push_back("retry " + id); };
    p.OnRemoveTask = [this](const std::string& id) { calls.push_back("remove " + id); };
    p.OnClearFinished = [this] { calls.push_back("clear"); };
  }
  void Frame() {
    h.Frame([&](const Kit& kit, ui::Ui& ui) { TransferCenter(kit, ui, p); });
  }
  // Presses the centre of the element as the last frame laid it out, then builds the frame that
  // handles the press. The element must exist in that last frame.
  void Click(const char* key) {
    const ui::Element& e = h.Get(key);
    h.win().Click(e.rect.x + e.rect.w / 2, e.rect.y + e.rect.h / 2);
    Frame();
  }
  // The shell is built just when the popover's Begin returns true, so its presence tells whether
  // the content is there.
  bool Shown() { return h.ui().Find("shell") != nullptr; }
};

TEST(TransferCenter, PopoverOpensClosesAndDismisses) {
  CenterFixture f;
  f.h.win().SetReducedMotion(true);
  f.Frame();
  EXPECT_FALSE(f.Shown());
  f.Click("trigger");
  EXPECT_TRUE(f.open);
  // No further frame is needed: the trigger flips the flag before the popover reads it.
  EXPECT_TRUE(f.Shown());
  f.Frame();
  EXPECT_TRUE(f.h.Get("trigger").selected);
  // A press on the trigger toggles it shut; it is not a press outside.
  f.Click("trigger");
  EXPECT_FALSE(f.open);
  f.Frame();
  EXPECT_FALSE(f.Shown());
  // Escape; a press outside; the close button.
  for (const char* how : {"escape", "outside", "close"}) {
    SCOPED_TRACE(how);
    f.open = true;
    f.Frame();
    f.Frame();
    ASSERT_TRUE(f.Shown());
    if (std::string(how) == "escape") {
      f.h.win().Key("Escape");
      f.Frame();
    } else if (std::string(how) == "outside") {
      // Close to the window's bottom right corner, clear of both trigger and popover.
      f.h.win().Click(880, 680);
      f.Frame();
    } else {
      f.Click("close");
    }
    EXPECT_FALSE(f.open);
  }
  // Not visible: nothing built and the flag cleared.
  f.open = true;
  f.p.Visible = false;
  f.Frame();
  EXPECT_FALSE(f.open);
  EXPECT_EQ(f.h.ui().Find("trigger"), nullptr);
}

TEST(TransferCenter, TabsCardsAndFooter) {
  CenterFixture f;
  f.h.win().SetReducedMotion(true);
  f.open = true;
  f.Frame();
  f.Frame();
  EXPECT_TRUE(f.h.Get("all").selected) << "an empty filter reads as all";
  EXPECT_EQ(f.h.Get("all").label, "all 12");
  f.Click("done");
  EXPECT_EQ(f.filter, "done");
  // The fallback to "all" is for an empty filter; an unknown one leaves all tabs unselected.
  f.filter = "bogus";
  f.Frame();
  EXPECT_FALSE(f.h.Get("all").selected);
  EXPECT_FALSE(f.h.Get("done").selected);
  // Clear is disabled with nothing done.
  EXPECT_TRUE(f.h.Get("clear").disabled);
  f.Click("clear");
  EXPECT_TRUE(f.calls.empty());
  f.p.DoneCount = 2;
  // The button has to be rebuilt as enabled before the click can count.
  f.Frame();
  f.Click("clear");
  EXPECT_EQ(f.calls, std::vector<std::string>{"clear"});
  f.calls.clear();
  // Card buttons report their task's id.
  f.Click("cancel");
  f.Click("retry");
  f.Click("remove");
  EXPECT_EQ(f.calls, (std::vector<std::string>{"cancel t1", "retry t2", "remove t2"}));
  // The path looks for the text within card t1. The fixture's theme is the light one, hence
  // accent-600 for a running send.
  EXPECT_EQ(f.h.At({"t1", "st"}).text_style.color, f.h.kit().Color("accent-600"));
  EXPECT_NE(f.h.ui().Find("targets"), nullptr);
  EXPECT_NE(f.h.ui().Find("prog"), nullptr);
  // The footer: cancel-all only with its callback; else pill, else text.
  f.p.CancelAllLabel = "Cancel all";
  f.p.AutoHidePill = "auto";
  f.p.FooterRight = "right";
  f.Frame();
  // With label, pill and text all set but no cancel callback, the pill is shown and the text gives
  // way to it.
  EXPECT_NE(f.h.ui().Find("autohide"), nullptr);
  EXPECT_EQ(f.h.ui().Find("cancel-all"), nullptr);
  EXPECT_EQ(f.h.ui().Find("right"), nullptr);
  f.p.OnCancelAll = [&] { f.calls.push_back("all"); };
  f.Frame();
  f.Click("cancel-all");
  EXPECT_EQ(f.calls.back(), "all");
  f.p.Tasks.clear();
  f.Frame();
  EXPECT_EQ(f.h.Get("msg").text, "No transfer tasks");
}

// Hundreds of tasks: only the cards in view are built, scrolling brings
// later ones, and their buttons still answer for their own task.
TEST(TransferCenter, OnlyTheCardsInViewAreBuilt) {
  CenterFixture f;
  f.h.win().SetReducedMotion(true);
  f.open = true;
  f.p.Tasks.clear();
  // With a progress and no targets a card is estimated at 70 + 14 = 84, so a popover at most 432
  // high shows about five; the bound of 30 leaves ample room for extra rows.
  for (int i = 0; i < 300; ++i) {
    TransferTaskItem t{.ID = "task" + std::to_string(i), .Title = "file " + std::to_string(i) + ".bin",
                       .StatusText = "40%"};
    t.Progress = 40.0;
    t.CanCancel = true;
    f.p.Tasks.push_back(t);
  }
  auto cards = [&] {
    int n = 0;
    // rfind from position 0 is a prefix test: it matches keys that begin with "task".
    for (const auto& e : f.h.ui().elements()) n += e.role == "listitem" && e.key.rfind("task", 0) == 0 ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 3; ++i) f.Frame();
  EXPECT_GT(cards(), 2);
  EXPECT_LT(cards(), 30) << "a screen of cards, not all 300";
  EXPECT_EQ(f.h.ui().Find("task299"), nullptr);
  // All the built cards have a "cancel" button, and the lookup gives the first, hence task0.
  f.Click("cancel");
  EXPECT_EQ(f.calls, std::vector<std::string>{"cancel task0"});
  // A copy, as the loop below rebuilds the elements many times.
  const ui::Rect body = f.h.Get("body").rect;
  // Steps shorter than the viewport, so no card is stepped over.
  for (int i = 0; i < 120 && f.h.ui().Find("task150") == nullptr; ++i) {
    f.h.win().Wheel(body.x + 40, body.y + 40, 200);
    f.Frame();
    f.Frame();
  }
  EXPECT_NE(f.h.ui().Find("task150"), nullptr);
  EXPECT_EQ(f.h.ui().Find("task0"), nullptr);
  EXPECT_LT(cards(), 30);
}

// Frames are asked for only by the running ring (and sweeping bars) with
// motion allowed; a moving ring repaints its own box only.
TEST(TransferCenter, RingFramesOnlyAtToneTwo) {
  struct Case {
    StatusTone tone;
    bool reduced;
    bool frames;
  } cases[] = {{StatusAccent, false, true}, {StatusAccent, true, false}, {StatusSuccess, false, false},
               {StatusError, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tone << " reduced " << c.reduced);
    CenterFixture f;
    f.p.Tone = c.tone;
    // Without a progress the ring is a spinner. The popover stays closed here, so no bar is built
    // that could ask for frames as well.
    f.p.Progress.reset();
    f.h.win().SetReducedMotion(c.reduced);
    f.Frame();
    f.Frame();
    EXPECT_EQ(f.h.ui().NextFrameAt().has_value(), c.frames);
    if (c.frames) {
      // Moves the clock on so that the ring's paint key changes; the damage read below is then
      // that of a ring repaint.
      f.h.Step(100);
      f.Frame();
      ui::Rect ring = f.h.Get("ring").rect;
      ui::Rect d = f.h.win().last_damage();
      EXPECT_FALSE(d.Empty());
      // The margin of 4 on either side leaves room for antialiased edges.
      EXPECT_GE(d.x, ring.x - 4);
      EXPECT_LE(d.right(), ring.right() + 4);
      EXPECT_LE(d.h, ring.h + 8);
    }
  }
}

TEST(TransferCenter, IndeterminateBarsStandStillUnderReducedMotion) {
  for (bool reduced : {false, true}) {
    CenterFixture f;
    // With the ring at rest, a requested frame has to come from the sweeping bar of the fixture's
    // sending target.
    f.p.Tone = StatusSuccess;  // the ring is still
    f.open = true;
    f.h.win().SetReducedMotion(reduced);
    f.Frame();
    f.Frame();
    f.Frame();
    EXPECT_EQ(f.h.ui().NextFrameAt().has_value(), !reduced);
  }
}

}  // namespace
}  // namespace kivo::desktopkit
