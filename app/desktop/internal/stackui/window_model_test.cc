/*
 * Drives WindowModel through a fake toolkit and a fake clock, so that no window, timer or real
 * time is involved. A test builds a snapshot, calls Start, then feeds signals, ticks or layout
 * reports and compares the text log of the calls the model made on the surface. The log keeps the
 * order of calls, and several tests clear it after Start so that the counts cover later steps
 * alone. Frames are fetched with ForFrame, which also tells the model what the view last drew.
 */
#include "app/desktop/internal/stackui/window_model.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kivo::stackui {
namespace {

using namespace std::chrono_literals;
using stackhelper::Entry;
using stackhelper::Snapshot;

// Answers Displays and Sample from plain fields that a test may change between ticks, and writes
// the calls that change the window to the log. Reading the pointer leaves no trace, while reading
// the displays is counted, since the model is expected to avoid it when nothing moved.
struct FakeSurface final : Surface {
  std::vector<quickpanel::Display> displays = {
      {.ID = 1, .Bounds = {0, 0, 1920, 1080}, .WorkArea = {0, 0, 1920, 1040}, .Primary = true}};
  PointerSample pointer{500, 400, true, quickpanel::Rect{100, 100, 800, 600}};
  std::vector<std::string> log;
  std::vector<std::pair<runtime::Duration, std::function<void()>>> later;
  int display_reads = 0;
  std::vector<quickpanel::Display> Displays() override {
    ++display_reads;
    return displays;
  }
  PointerSample Sample() override { return pointer; }
  void SetBounds(int x, int y, int w, int h) override { log.push_back(fmt::format("bounds {} {} {} {}", x, y, w, h)); }
  void SetInputRegion(std::optional<quickpanel::Rect> r) override {
    log.push_back(r ? fmt::format("region {} {} {} {}", r->X, r->Y, r->Width, r->Height) : "region empty");
  }
  void Redraw() override { log.push_back("redraw"); }
  void Quit() override { log.push_back("quit"); }
  // The callback is kept and not run, so a test checks the delay first and then decides when the
  // time is up.
  void After(runtime::Duration d, std::function<void()> fn) override { later.emplace_back(d, std::move(fn)); }
  // Matches by prefix: "region" counts both "region empty" and a region with numbers, "bounds" any
  // move or resize.
  size_t Count(std::string_view prefix) const {
    return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
};

// A running session with n text entries h0, h1 and so on. The defaults satisfy what the cursor
// stack asks of the snapshot; turning off shortcuts or changing pref gives the control bar.
Snapshot snap(int n, bool shortcuts = true, std::string pref = "cursor") {
  Snapshot s;
  s.Active = true;
  s.Mode = "empty_collect";
  s.Capacity = 50;
  s.DisplayModePref = std::move(pref);
  s.ShortcutsActive = shortcuts;
  for (int i = 0; i < n; ++i) s.Items.push_back(Entry{"h" + std::to_string(i), "text", "t"});
  return s;
}

// Starts from a case that gives the cursor stack and takes away one condition at a time: the
// preference, the session keys, the pointer, the displays. Each loss alone must lead to the bar.
TEST(StackWindowModel, ModeChoiceAndSizes) {
  const std::vector<quickpanel::Display> one = {{.ID = 1, .Bounds = {0, 0, 100, 100}, .WorkArea = {0, 0, 100, 100}}};
  const PointerSample at{5, 5, true, std::nullopt}, nowhere{};
  EXPECT_EQ(ChooseMode(snap(1), at, one), DisplayMode::CursorStack);
  EXPECT_EQ(ChooseMode(snap(1, true, "cue"), at, one), DisplayMode::ControlBar);
  EXPECT_EQ(ChooseMode(snap(1, false), at, one), DisplayMode::ControlBar);
  EXPECT_EQ(ChooseMode(snap(1), nowhere, one), DisplayMode::ControlBar);
  EXPECT_EQ(ChooseMode(snap(1), at, {}), DisplayMode::ControlBar);
  EXPECT_EQ(SizeFor(DisplayMode::ControlBar, 0), (WindowSize{604, 124}));
  EXPECT_EQ(SizeFor(DisplayMode::CursorStack, 0), (WindowSize{306, 140}));
  EXPECT_EQ(SizeFor(DisplayMode::CursorStack, 3), (WindowSize{306, 170}));
}

TEST(StackWindowModel, TheCursorStackFollowsThePointerAndNeverTakesInput) {
  runtime::FakeClock clock;
  FakeSurface s;
  WindowModel m(s, clock, snap(2));
  const auto g = m.Start();
  EXPECT_EQ(g.Mode, DisplayMode::CursorStack);
  EXPECT_EQ(g.W, 306);
  EXPECT_EQ(g.H, 170);
  // Start hands the bounds back in its result and does not call SetBounds, so the emptied region
  // is the only entry.
  EXPECT_EQ(s.log, std::vector<std::string>{"region empty"});
  s.log.clear();
  m.OnTick(1);  // the pointer has not moved
  EXPECT_TRUE(s.log.empty());
  // Ticks that find the pointer where the stack last followed it ask for
  // nothing more than its place.
  const int reads = s.display_reads;
  // The count was taken after the first tick, so whatever that tick had to read is left out. Ticks
  // 2 and 3 must add nothing to it.
  m.OnTick(2);
  m.OnTick(3);
  EXPECT_EQ(s.display_reads, reads);
  s.pointer.X += 40;
  m.OnTick(4);
  EXPECT_EQ(s.Count("bounds"), 1u);
  EXPECT_EQ(s.display_reads, reads + 1);
  m.OnTick(5);
  EXPECT_EQ(s.display_reads, reads + 1);
  EXPECT_EQ(s.Count("bounds"), 1u);
  s.pointer.Y -= 30;
  m.OnTick(6);
  EXPECT_EQ(s.Count("bounds"), 2u);
  s.pointer.HasPointer = false;  // lost: the window stays
  m.OnTick(7);
  EXPECT_EQ(s.Count("bounds"), 2u);
  // The clock has not moved, but no frame was fetched yet either, so there is no drawn cat to
  // compare with and the redraw goes ahead. The total of one also shows that the moves above asked
  // for no redraw.
  m.OnTick(18);  // the idle cat's redraw
  EXPECT_EQ(s.Count("redraw"), 1u);
  // A bar layout report in this mode changes nothing.
  m.OnBarLayout({10, 10, 540, 44});
  EXPECT_EQ(s.Count("region"), 0u);
}

TEST(StackWindowModel, LosingTheShortcutsMovesToTheBarWhoseRegionIsThePill) {
  runtime::FakeClock clock;
  FakeSurface s;
  WindowModel m(s, clock, snap(1));
  m.Start();
  s.log.clear();
  m.ApplySignal({snap(1, false), false});
  EXPECT_EQ(m.ForFrame(clock.Now(), false).Mode, DisplayMode::ControlBar);
  ASSERT_EQ(s.Count("bounds"), 1u);
  EXPECT_TRUE(s.log[0].ends_with(" 604 124")) << s.log[0];
  EXPECT_EQ(s.Count("region"), 0u);  // empty until the pill reports
  m.OnBarLayout({32.5f, 14.25f, 540, 44});
  m.OnBarLayout({32.5f, 14.25f, 540, 44});  // the same again: once
  m.OnBarLayout({0, 0, 0, 44});             // no width: ignored
  EXPECT_EQ(s.Count("region"), 1u);
  // Fractions are cut off: 32.5 and 14.25 become 32 and 14.
  EXPECT_EQ(s.log.back(), "region 32 14 540 44");
  // Ticks in the bar mode never move it.
  s.pointer.X += 100;
  m.OnTick(1);
  EXPECT_EQ(s.Count("bounds"), 1u);
  // Back to the cursor stack: the region is emptied again.
  m.ApplySignal({snap(1), false});
  // Two more surface calls follow the emptied region, hence the third entry from the end.
  EXPECT_EQ(s.log[s.log.size() - 3], "region empty");
}

// Close is false in the first block, so the "completed" event alone starts the farewell. The later
// snapshot has three items and the farewell one has none, which is how the test sees that the
// later one was dropped.
TEST(StackWindowModel, ACompletedSessionSaysFarewellOthersCloseAtOnce) {
  runtime::FakeClock clock;
  {
    FakeSurface s;
    WindowModel m(s, clock, snap(1));
    m.Start();
    Snapshot done;
    done.LastEvent = "completed";
    m.ApplySignal({done, false});
    EXPECT_TRUE(m.closing());
    EXPECT_EQ(s.Count("quit"), 0u);
    ASSERT_EQ(s.later.size(), 1u);
    EXPECT_EQ(s.later[0].first, 550ms);
    EXPECT_EQ(m.ForFrame(clock.Now(), false).Snapshot.LastEvent, "completed");
    m.ApplySignal({snap(3), false});  // ignored during the farewell
    EXPECT_EQ(m.ForFrame(clock.Now(), false).Snapshot.Items.size(), 0u);
    s.later[0].second();
    EXPECT_EQ(s.Count("quit"), 1u);
  }
  // Each round gives just one reason to end: first Close with a session still active, then an
  // inactive session without Close. Either must quit at once, with nothing scheduled.
  for (bool close : {true, false}) {
    FakeSurface s;
    WindowModel m(s, clock, snap(1));
    m.Start();
    Snapshot sn = snap(1);
    sn.Active = close;  // a close of a running session, or an ended one
    sn.LastEvent = "exited";
    m.ApplySignal({sn, close});
    EXPECT_EQ(s.Count("quit"), 1u);
    EXPECT_TRUE(s.later.empty());
  }
}

TEST(StackWindowModel, TheIdleRedrawComesOnlyWhenTheIdleCatLooksDifferent) {
  runtime::FakeClock clock;
  FakeSurface s;
  WindowModel m(s, clock, snap(1, false));
  m.Start();
  // Fetching the frame stands for the view's drawing: it gives the model the cat that later idle
  // ticks are compared with.
  CatFrame drawn = m.ForFrame(clock.Now(), false).Cat;
  size_t redraws = 0, skipped = 0;
  for (uint64_t k = 1; k <= 200; ++k) {
    // A step is 56 ms shorter than the 650 ms flick, so about one step in twelve stays within the
    // same flick. Two hundred steps therefore give both outcomes.
    clock.Advance(594ms);
    const size_t before = s.Count("redraw");
    // Multiples of 18 are the ticks on which an idle redraw is considered.
    m.OnTick(18 * k);
    {
      SCOPED_TRACE(k);
      if (s.Count("redraw") > before) {
        ++redraws;
        const CatFrame now = m.ForFrame(clock.Now(), false).Cat;
        EXPECT_NE(now, drawn) << "a redraw of the same cat";
        drawn = now;
      } else {
        ++skipped;
        EXPECT_EQ(m.ForFrame(clock.Now(), false).Cat, drawn) << "a changed cat was not drawn";
      }
    }
  }
  // The tail flicks every 650 ms, so most idle redraws are needed; those
  // that fall on the same pose are not.
  EXPECT_GT(redraws, 0u);
  EXPECT_GT(skipped, 0u);
}

TEST(StackWindowModel, EveryTickMattersOnlyToTheCursorStackOrAPlayingCat) {
  runtime::FakeClock clock;
  FakeSurface s;
  WindowModel m(s, clock, snap(1, true));
  m.Start();
  EXPECT_TRUE(m.WantsEveryTick()) << "the cursor stack follows the pointer";
  m.ApplySignal({snap(1, false), false});
  EXPECT_FALSE(m.WantsEveryTick()) << "an idle bar";
  Snapshot more = snap(2, false);
  more.LastEvent = "enqueued";
  m.ApplySignal({more, false});
  EXPECT_TRUE(m.WantsEveryTick()) << "the cat catches the new clip";
  // Long enough for the catch to be over, after which the idle bar is back to needing few ticks.
  clock.Advance(5s);
  EXPECT_FALSE(m.WantsEveryTick());
}

// An event already present in the initial snapshot must count too, not only those that arrive by
// signal.
TEST(StackWindowModel, SessionEventsWakeTheCat) {
  runtime::FakeClock clock;
  FakeSurface s;
  Snapshot first = snap(1);
  first.LastEvent = "enqueued";
  WindowModel m(s, clock, first);
  m.Start();
  EXPECT_NE(m.ForFrame(clock.Now(), false).Cat.Mood, CatMood::Idle);
  clock.Advance(10s);
  EXPECT_EQ(m.ForFrame(clock.Now(), false).Cat.Mood, CatMood::Idle);
  Snapshot nav = snap(1);
  nav.LastEvent = "navigated";  // not an event the cat plays
  m.ApplySignal({nav, false});
  EXPECT_EQ(m.ForFrame(clock.Now(), false).Cat.Mood, CatMood::Idle);
}

}  // namespace
}  // namespace kivo::stackui
