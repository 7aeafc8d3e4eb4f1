/*
 * Drives feedSchedule with made-up times, so no test waits on a real clock. The first test replays
 * short scripts of calls on a fresh schedule and compares the state left at the end. The second
 * walks one schedule through a single sequence, where each check depends on the calls before it.
 */
#include "app/desktop/internal/desktopui/roomkit/feed_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;

// One step of a feed's life, at a time in seconds from t0.
struct Step {
  enum Kind { kFail, kSucceed, kInvalidate, kStart, kDueBy, kReset } kind;
  // Only kFail hands this time to the schedule; for the other kinds it just shows the order of the
  // story.
  int atSec = 0;    // when it happens
  int nextSec = -1; // kSucceed and kDueBy: the moment they name; -1: none
};

// The doubling cases add up like this: failures at 0, 2 and 6 s wait 2, 4 and 8 s, so the feed is
// due at 14 s. With a 60 s cap the waits run 2, 4, 8, 16, 32, then 60 instead of 64, and a seventh
// failure at 100 s gives 160 s.
TEST(FeedSchedule, FailuresBackOffDoublingToTheCapAndSuccessEndsTheStreak) {
  const runtime::TimePoint t0 = runtime::FromUnixMs(1'000'000);
  // A negative second becomes the zero time point, which the schedule reads as no moment. t0 is
  // itself not zero, so second 0 stays a real moment.
  auto at = [&](int s) { return s < 0 ? runtime::TimePoint{} : t0 + std::chrono::seconds(s); };
  struct Case {
    std::string name;
    runtime::Duration first, most;
    std::vector<Step> steps;
    int wantAtSec;        // -1: no moment
    int wantWaitSec;      // the running wait
    bool wantInvalidated;
  } cases[] = {
      {"nothing yet", 2s, 60s, {}, -1, 0, false},
      {"one failure waits first", 2s, 60s, {{Step::kFail, 0}}, 2, 2, false},
      {"each failure doubles the wait from its own moment",
       2s, 60s, {{Step::kFail, 0}, {Step::kFail, 2}, {Step::kFail, 6}}, 14, 8, false},
      {"the wait stops at the cap",
       2s, 60s,
       {{Step::kFail, 0}, {Step::kFail, 0}, {Step::kFail, 0}, {Step::kFail, 0}, {Step::kFail, 0}, {Step::kFail, 0},
        {Step::kFail, 100}},
       160, 60, false},
      {"a cap that is no power of two of the first", 2s, 30s,
       {{Step::kFail, 0}, {Step::kFail, 0}, {Step::kFail, 0}, {Step::kFail, 0}, {Step::kFail, 10}}, 40, 30, false},
      {"a fixed wait", 2s, 2s, {{Step::kFail, 0}, {Step::kFail, 2}, {Step::kFail, 4}}, 6, 2, false},
      {"success ends the streak and sets the revalidation",
       2s, 60s, {{Step::kFail, 0}, {Step::kFail, 2}, {Step::kSucceed, 6, 9}}, 9, 0, false},
      {"after a success the next failure waits first again",
       2s, 60s, {{Step::kFail, 0}, {Step::kFail, 2}, {Step::kSucceed, 6}, {Step::kFail, 10}}, 12, 2, false},
      {"success without a revalidation leaves no moment", 2s, 60s, {{Step::kFail, 0}, {Step::kSucceed, 3}}, -1, 0,
       false},
      {"invalidation keeps the moment and the streak", 2s, 60s, {{Step::kFail, 0}, {Step::kInvalidate, 1}}, 2, 2, true},
      {"a started read answers the invalidation", 2s, 60s, {{Step::kInvalidate, 0}, {Step::kStart, 0}}, -1, 0, false},
      {"due-by sets a moment when none is", 2s, 60s, {{Step::kDueBy, 0, 5}}, 5, 0, false},
      {"due-by brings a later moment forward", 2s, 60s, {{Step::kSucceed, 0, 8}, {Step::kDueBy, 1, 5}}, 5, 0, false},
      {"due-by keeps an earlier moment", 2s, 60s, {{Step::kSucceed, 0, 3}, {Step::kDueBy, 1, 5}}, 3, 0, false},
      {"reset forgets the streak and the moment, not an invalidation",
       2s, 60s, {{Step::kFail, 0}, {Step::kFail, 0}, {Step::kInvalidate, 1}, {Step::kReset, 1}}, -1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feedSchedule s(c.first, c.most);
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::kFail:
          s.Failed(at(step.atSec));
          break;
        case Step::kSucceed:
          s.Succeeded(at(step.nextSec));
          break;
        case Step::kInvalidate:
          s.Invalidate("asked");
          break;
        case Step::kStart:
          s.Started();
          break;
        case Step::kDueBy:
          s.DueBy(at(step.nextSec));
          break;
        case Step::kReset:
          s.Reset();
          break;
      }
    }
    EXPECT_EQ(s.At(), at(c.wantAtSec));
    EXPECT_EQ(s.Wait(), std::chrono::seconds(c.wantWaitSec));
    // Failing is nothing but a positive wait, so it needs no column of its own in the table.
    EXPECT_EQ(s.Failing(), c.wantWaitSec > 0);
    EXPECT_EQ(s.Invalidated(), c.wantInvalidated);
  }
}

// One object carries its state through all the steps, so reordering them changes what the later
// checks mean.
TEST(FeedSchedule, DueWhenInvalidatedOrOnceItsMomentIsReached) {
  const runtime::TimePoint t = runtime::FromUnixMs(50'000);
  feedSchedule s(2s, 60s);
  EXPECT_FALSE(s.Due(t)) << "no moment, nothing asked: never due on its own";
  EXPECT_TRUE(s.Reason().empty());

  s.Succeeded(t + 500ms);
  EXPECT_FALSE(s.Due(t + 499ms));
  EXPECT_TRUE(s.Due(t + 500ms)) << "due at the moment itself";
  EXPECT_TRUE(s.Due(t + 1h));

  s.Invalidate("a send started");
  // The set moment is 500 ms ahead of t, so only the invalidation flag can make this true.
  EXPECT_TRUE(s.Due(t)) << "an invalidation is due at once, before the moment";
  EXPECT_EQ(s.Reason(), "a send started");
  s.Invalidate("service event");
  EXPECT_EQ(s.Reason(), "service event") << "the last ask is the one told";
  s.Started();
  EXPECT_TRUE(s.Reason().empty());
  EXPECT_FALSE(s.Due(t)) << "the read answered it; the moment is still ahead";
  EXPECT_TRUE(s.Due(t + 500ms));

  // The earlier success cleared the wait, so this failure waits the first 2 s, from t + 1 s to t +
  // 3 s. If the old moment at t + 500 ms survived, the check at t + 2999 ms would find the feed
  // due.
  s.Failed(t + 1s);
  EXPECT_FALSE(s.Due(t + 2999ms)) << "a failure's wait replaces the revalidation";
  EXPECT_TRUE(s.Due(t + 3s));
}

}  // namespace
}  // namespace kivo::desktopui
