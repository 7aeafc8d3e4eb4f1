#include "app/desktop/internal/cue/controller.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace kivo::cue {
namespace {

using namespace std::chrono_literals;

// Tests move time by hand: every call gets an explicit instant measured
// from T0, and the slots' expiry is in the same Unix milliseconds.
const TimePoint T0 = TimePoint(std::chrono::milliseconds(1'700'000'000'000));
TimePoint at(Duration d) { return T0 + d; }

api::CueSlot slotFor(const std::string& id, Duration lives_from_t0, int actions = 1) {
  api::CueSlot s;
  s.cue_id = id;
  s.history_id = "h-" + id;
  for (int i = 0; i < actions; ++i) {
    s.actions.push_back({.key = fmt::format("k{}", i), .kind = "open", .title = "Open", .icon = "link"});
  }
  s.expires_at_ms = runtime::ToUnixMs(T0 + lives_from_t0);
  return s;
}

ReceiveSnapshot recv(const std::string& id, ReceivePhase phase, float fraction = 0.5f) {
  ReceiveSnapshot r;
  r.OperationID = id;
  r.Phase = phase;
  r.TotalBytes = 1000;
  r.BytesReceived = 500;
  r.Fraction = fraction;
  return r;
}

struct Fixture {
  std::vector<std::string> keep_alives;
  Controller c;
  explicit Fixture(int64_t duration_ms = 5000)
      : c(ControllerOptions{.duration_ms = duration_ms,
                            .shortcut = "space",
                            .on_keep_alive = [this](const std::string& id) { keep_alives.push_back(id); }}) {}
};

// The service's own action titles are desktop source texts: the pill
// shows them in the user's language; a plug-in's own title stays as it
// came, and so does every title for a Chinese desktop.
TEST(CueController, TheServicesActionTitlesAreShownInTheUsersLanguage) {
  for (const auto& [language, web, mail, plugin] :
       {std::tuple{"en", "Open web page", "Send email", "Zu Notion senden"},
        std::tuple{"de", "Webseite öffnen", "E-Mail senden", "Zu Notion senden"},
        std::tuple{"zh-CN", "打开网页", "发送邮件", "Zu Notion senden"}}) {
    Fixture f;
    f.c.SetLanguage(language);
    api::CueSlot slot = slotFor("a", 5s, 0);
    slot.actions = {{.key = "host.open/url", .kind = "host_open", .title = "打开网页", .icon = "globe"},
                    {.key = "host.open/email", .kind = "host_open", .title = "发送邮件", .icon = "send"},
                    {.key = "notion.send", .kind = "plugin", .title = "Zu Notion senden", .icon = "send"}};
    f.c.Update(slot, T0);
    const auto s = f.c.Snapshot();
    ASSERT_TRUE(s.Slot) << language;
    ASSERT_EQ(s.Slot->actions.size(), 3u);
    EXPECT_EQ(s.Slot->actions[0].title, web) << language;
    EXPECT_EQ(s.Slot->actions[1].title, mail) << language;
    EXPECT_EQ(s.Slot->actions[2].title, plugin) << language;
  }
}

TEST(CueController, ASlotCountsDownAndExpires) {
  Fixture f;
  f.c.Update(slotFor("a", 5s), T0);
  auto s = f.c.Snapshot();
  ASSERT_TRUE(s.Slot);
  EXPECT_EQ(s.Slot->cue_id, "a");
  EXPECT_FLOAT_EQ(s.Progress, 1.0f);
  EXPECT_EQ(s.Shortcut, "space");

  auto r = f.c.advance(at(2500ms));
  EXPECT_FALSE(r.expired);
  EXPECT_TRUE(r.changed);
  EXPECT_NEAR(f.c.Snapshot().Progress, 0.5, 1e-6);
  EXPECT_FALSE(f.c.NeedsFastTick());

  r = f.c.advance(at(5s));
  EXPECT_TRUE(r.expired);
  EXPECT_FLOAT_EQ(f.c.Snapshot().Progress, 0.0f);
}

TEST(CueController, AnExpiredSlotActivatesEmptyAndEndsOnTheNextTick) {
  Fixture f;
  f.c.Update(slotFor("a", -1s), T0);
  EXPECT_FLOAT_EQ(f.c.Snapshot().Progress, 0.0f);
  EXPECT_TRUE(f.c.advance(at(1ms)).expired);
}

TEST(CueController, DurationBoundsAndAWiderSlotWidenTheScaleForGood) {
  struct Case {
    int64_t configured_ms, scale_ms;
  } cases[] = {{1000, 5000}, {1999, 5000}, {2000, 2000}, {15000, 15000}, {15001, 5000}, {20000, 5000},
               {0, 5000},    {-1, 5000}};
  for (const auto& c : cases) {
    EXPECT_EQ(CountdownScale(c.configured_ms), std::chrono::milliseconds(c.scale_ms)) << c.configured_ms;
  }
  // With a 2 s scale, a slot of 4 s fills the ring and a later slot of 2 s
  // shows half of it: the scale never shrinks back.
  Fixture f(2000);
  f.c.Update(slotFor("a", 4s), T0);
  EXPECT_FLOAT_EQ(f.c.Snapshot().Progress, 1.0f);
  f.c.Update(slotFor("b", 3s), at(1s));
  EXPECT_NEAR(f.c.Snapshot().Progress, 0.5, 1e-6);
}

TEST(CueController, HoverStopsTheCountdownButNotTheThirtySecondCap) {
  Fixture f;
  f.c.Update(slotFor("a", 5s), T0);
  f.c.advance(at(3s));
  // Entering at 4 s charges the last second: 1 s is left.
  f.c.SetHovered(true, at(4s));
  EXPECT_NEAR(f.c.Snapshot().Progress, 0.2, 1e-6);
  for (Duration t = 4s; t <= 20s; t += 250ms) EXPECT_FALSE(f.c.advance(at(t)).expired);
  EXPECT_NEAR(f.c.Snapshot().Progress, 0.2, 1e-6);
  f.c.SetHovered(false, at(20s));
  EXPECT_NEAR(f.c.Snapshot().Progress, 0.2, 1e-6);
  EXPECT_FALSE(f.c.advance(at(20500ms)).expired);
  EXPECT_TRUE(f.c.advance(at(21s)).expired);

  // Never leaving: gone at 30 s after activation.
  Fixture g;
  g.c.Update(slotFor("b", 5s), T0);
  g.c.SetHovered(true, at(1s));
  EXPECT_FALSE(g.c.advance(at(29999ms)).expired);
  auto r = g.c.advance(at(30s));
  EXPECT_TRUE(r.expired);
  EXPECT_FALSE(r.changed);
}

TEST(CueController, KeepAlivesGoOutOnEnteringAndThenEveryHalfTheScale) {
  Fixture f;  // 5 s: every 2.5 s
  f.c.Update(slotFor("a", 5s), T0);
  f.c.SetHovered(true, at(1s));
  EXPECT_EQ(f.keep_alives, std::vector<std::string>{"a"});
  f.c.advance(at(3400ms));
  EXPECT_EQ(f.keep_alives.size(), 1u);
  f.c.advance(at(3500ms));
  EXPECT_EQ(f.keep_alives.size(), 2u);
  f.c.advance(at(5999ms));
  EXPECT_EQ(f.keep_alives.size(), 2u);
  f.c.advance(at(6s));
  EXPECT_EQ(f.keep_alives.size(), 3u);
  // Leaving and entering again over the same slot asks no fresh one at once.
  f.c.SetHovered(false, at(6100ms));
  f.c.SetHovered(true, at(6200ms));
  EXPECT_EQ(f.keep_alives.size(), 3u);
  // A new slot is asked for on the first hover.
  f.c.SetHovered(false, at(6300ms));
  f.c.Update(slotFor("b", 12s), at(7s));
  f.c.SetHovered(true, at(7100ms));
  EXPECT_EQ(f.keep_alives.back(), "b");

  // The 500 ms floor: a 2 s scale asks every 1 s, never faster than 500 ms.
  Fixture g(2000);
  g.c.Update(slotFor("c", 2s), T0);
  g.c.SetHovered(true, at(100ms));
  g.c.advance(at(1099ms));
  EXPECT_EQ(g.keep_alives.size(), 1u);
  g.c.advance(at(1100ms));
  EXPECT_EQ(g.keep_alives.size(), 2u);
}

TEST(CueController, TheKeepAliveCallbackMayCallBackIn) {
  std::vector<std::string> got;
  Controller* self = nullptr;
  Controller c(ControllerOptions{.duration_ms = 5000, .on_keep_alive = [&](const std::string& id) {
                                   got.push_back(id);
                                   (void)self->Snapshot();  // would deadlock under the mutex
                                 }});
  self = &c;
  c.Update(slotFor("a", 5s), T0);
  c.SetHovered(true, at(1s));
  c.advance(at(4s));
  EXPECT_EQ(got.size(), 2u);
}

TEST(CueController, ANewSlotReplacesTheShownOneAtOnceAndRestartsItsCap) {
  Fixture f;
  f.c.Update(slotFor("a", 5s), T0);
  f.c.Update(slotFor("b", 60s), at(20s));
  auto s = f.c.Snapshot();
  EXPECT_EQ(s.Slot->cue_id, "b");
  EXPECT_FLOAT_EQ(s.MorphT, 1.0f);
  EXPECT_FALSE(f.c.advance(at(49s)).expired);
  EXPECT_TRUE(f.c.advance(at(50s)).expired);
}

TEST(CueController, ASlotDuringAnActiveTransferWaitsAndMorphsInAfterTheCommit) {
  Fixture f;
  f.c.UpdateReceive(T0, recv("op", ReceivePhaseActive));
  EXPECT_TRUE(f.c.NeedsFastTick());
  f.c.Update(slotFor("a", 10s), at(100ms));
  auto s = f.c.Snapshot();
  EXPECT_FALSE(s.Slot);
  ASSERT_TRUE(s.Receive);
  auto r = f.c.advance(at(200ms));
  EXPECT_FALSE(r.expired);
  EXPECT_TRUE(r.changed);  // an active transfer redraws every tick

  f.c.UpdateReceive(at(1s), recv("op", ReceivePhaseDone, 0.7f));
  f.c.Frame(at(1s));
  EXPECT_FLOAT_EQ(f.c.Snapshot().Receive->Fraction, 1.0f);
  r = f.c.advance(at(1299ms));
  EXPECT_FALSE(r.expired);
  EXPECT_FALSE(f.c.Snapshot().Slot);
  r = f.c.advance(at(1300ms));
  EXPECT_TRUE(r.changed);
  s = f.c.Snapshot();
  ASSERT_TRUE(s.Slot);
  EXPECT_EQ(s.Slot->cue_id, "a");
  ASSERT_TRUE(s.PrevRecv);
  EXPECT_FALSE(s.Receive);
  EXPECT_FLOAT_EQ(s.MorphT, 0.0f);
  EXPECT_TRUE(f.c.NeedsFastTick());

  f.c.advance(at(1480ms));
  EXPECT_NEAR(f.c.Snapshot().MorphT, 0.5, 1e-3);
  r = f.c.advance(at(1660ms));
  EXPECT_TRUE(r.changed);
  s = f.c.Snapshot();
  EXPECT_FLOAT_EQ(s.MorphT, 1.0f);
  EXPECT_FALSE(s.PrevRecv);
  EXPECT_FALSE(f.c.NeedsFastTick());
  // The countdown ran from the morph's start: 10 s slot, activated at 1.3 s
  // with 8.7 s left.
  EXPECT_TRUE(f.c.advance(at(10s)).expired);
}

TEST(CueController, AnExpiredPendingSlotIsDroppedAndTheOutcomeStaysItsTime) {
  Fixture f;
  f.c.UpdateReceive(T0, recv("op", ReceivePhaseActive));
  f.c.Update(slotFor("a", 200ms), at(50ms));
  f.c.UpdateReceive(at(100ms), recv("op", ReceivePhaseDone));
  f.c.Frame(at(100ms));
  auto r = f.c.advance(at(400ms));
  EXPECT_FALSE(r.expired);
  EXPECT_FALSE(f.c.Snapshot().Slot);
  EXPECT_FALSE(f.c.advance(at(1249ms)).expired);
  r = f.c.advance(at(1250ms));
  EXPECT_TRUE(r.expired);
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(f.c.Snapshot().Receive);
}

TEST(CueController, ASlotAfterACommitWaitsForThreeHundredMillisecondsOrMorphsAtOnce) {
  Fixture early;
  early.c.UpdateReceive(T0, recv("op", ReceivePhaseDone));
  early.c.Frame(T0);
  early.c.Update(slotFor("a", 10s), at(100ms));
  EXPECT_FALSE(early.c.Snapshot().Slot);
  early.c.advance(at(299ms));
  EXPECT_FALSE(early.c.Snapshot().Slot);
  early.c.advance(at(300ms));
  EXPECT_TRUE(early.c.Snapshot().Slot);

  Fixture late;
  late.c.UpdateReceive(T0, recv("op", ReceivePhaseDone));
  late.c.Frame(T0);
  late.c.Update(slotFor("a", 10s), at(500ms));
  auto s = late.c.Snapshot();
  ASSERT_TRUE(s.Slot);
  EXPECT_TRUE(s.PrevRecv);
  EXPECT_FLOAT_EQ(s.MorphT, 0.0f);
}

TEST(CueController, AFailedTransferGivesWayToASlotAtOnceOrEndsAfterTwoSeconds) {
  Fixture f;
  f.c.UpdateReceive(T0, recv("op", ReceivePhaseFailed));
  f.c.Update(slotFor("a", 10s), at(100ms));
  auto s = f.c.Snapshot();
  ASSERT_TRUE(s.Slot);
  EXPECT_FALSE(s.Receive);
  EXPECT_FALSE(s.PrevRecv);
  EXPECT_FLOAT_EQ(s.MorphT, 1.0f);

  Fixture g;
  g.c.UpdateReceive(T0, recv("op", ReceivePhaseFailed));
  g.c.Frame(T0);
  auto r = g.c.advance(at(1999ms));
  EXPECT_FALSE(r.expired);
  EXPECT_FALSE(r.changed);
  r = g.c.advance(at(2s));
  EXPECT_TRUE(r.expired);
  EXPECT_TRUE(r.changed);
}

// On a slow machine the first frame showing an outcome may come after
// the outcome's whole time has passed. Its time runs from that frame, so
// the user sees it for as long as on any machine: the linger of a finished
// or a failed transfer, the delay before a waiting slot morphs in. An
// outcome no frame draws still ends, its time starting 5 s after it came.
TEST(CueController, AnOutcomeRunsItsTimeFromTheFirstFrameThatDrawsIt) {
  struct Case {
    const char* name;
    ReceivePhase phase;
    bool slot;             // a slot waits for the outcome to give way
    Duration drawn;        // the first frame's time after the outcome came; <0: none
    Duration shown_until;  // still on its own until just before this
  };
  const Case cases[] = {
      {"done", ReceivePhaseDone, false, 1500ms, 1500ms + kDoneLinger},
      {"failed", ReceivePhaseFailed, false, 3s, 3s + kFailedLinger},
      {"done before a slot", ReceivePhaseDone, true, 800ms, 800ms + kMorphDelay},
      {"done, never drawn", ReceivePhaseDone, false, -1ms, kOutcomeDrawWait + kDoneLinger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.c.UpdateReceive(T0, recv("op", ReceivePhaseActive));
    f.c.UpdateReceive(at(1s), recv("op", c.phase));
    if (c.slot) f.c.Update(slotFor("a", 30s), at(1100ms));
    const TimePoint came = at(1s);
    // The ticks before the first frame change nothing.
    for (Duration t = 0ms; c.drawn >= 0ms && t < c.drawn; t += 100ms) {
      EXPECT_FALSE(f.c.advance(came + t).expired);
      EXPECT_FALSE(f.c.Snapshot().Slot);
    }
    if (c.drawn >= 0ms) {
      const PillState drawn = f.c.Frame(came + c.drawn);
      ASSERT_TRUE(drawn.Receive);
      EXPECT_EQ(drawn.Receive->Phase, c.phase);
      // Later frames do not restart it.
      f.c.Frame(came + c.drawn + 100ms);
    }
    const auto r = f.c.advance(came + c.shown_until - 1ms);
    EXPECT_FALSE(r.expired);
    ASSERT_TRUE(f.c.Snapshot().Receive);
    EXPECT_FALSE(f.c.Snapshot().Slot);
    const auto end = f.c.advance(came + c.shown_until);
    if (c.slot) {
      EXPECT_FALSE(end.expired);
      EXPECT_TRUE(f.c.Snapshot().Slot);
      EXPECT_TRUE(f.c.Snapshot().PrevRecv);
    } else {
      EXPECT_TRUE(end.expired);
      EXPECT_FALSE(f.c.Snapshot().Receive);
    }
  }
}

TEST(CueController, AStaleReceivingReportNeverRevivesAFinishedTransfer) {
  for (ReceivePhase end : {ReceivePhaseDone, ReceivePhaseFailed}) {
    Fixture f;
    f.c.UpdateReceive(T0, recv("op", ReceivePhaseActive));
    f.c.UpdateReceive(at(1s), recv("op", end));
    f.c.UpdateReceive(at(1100ms), recv("op", ReceivePhaseActive, 0.2f));
    EXPECT_EQ(f.c.Snapshot().Receive->Phase, end);
    // Another transfer may start.
    f.c.UpdateReceive(at(1200ms), recv("op2", ReceivePhaseActive));
    EXPECT_EQ(f.c.Snapshot().Receive->OperationID, "op2");
  }
}

TEST(CueController, AnActiveTransferTakesThePillFromASlotAndAnOutcomeStaysBehindIt) {
  Fixture f;
  f.c.Update(slotFor("a", 5s), T0);
  f.c.SetHovered(true, at(1s));
  f.c.UpdateReceive(at(2s), recv("op", ReceivePhaseActive));
  auto s = f.c.Snapshot();
  EXPECT_FALSE(s.Slot);
  EXPECT_TRUE(s.Receive);
  // The transfer's own end decides now, not the slot's cap.
  EXPECT_FALSE(f.c.advance(at(40s)).expired);

  Fixture g;
  g.c.Update(slotFor("a", 5s), T0);
  g.c.UpdateReceive(at(1s), recv("op", ReceivePhaseDone));
  s = g.c.Snapshot();
  ASSERT_TRUE(s.Slot);
  ASSERT_TRUE(s.Receive);
  EXPECT_EQ(s.Receive->Phase, ReceivePhaseDone);
}

TEST(CueController, ClearReceiveForgetsOnlyTheNamedTransferAndItsPendingSlot) {
  Fixture f;
  f.c.UpdateReceive(T0, recv("op", ReceivePhaseActive));
  f.c.Update(slotFor("a", 10s), at(10ms));
  f.c.ClearReceive("other");
  EXPECT_TRUE(f.c.Snapshot().Receive);
  f.c.ClearReceive("op");
  EXPECT_FALSE(f.c.Snapshot().Receive);
  EXPECT_TRUE(f.c.advance(at(20ms)).expired);  // the pending slot went too

  Fixture g;
  g.c.UpdateReceive(T0, recv("op", ReceivePhaseActive));
  g.c.ClearReceive("");
  EXPECT_FALSE(g.c.Snapshot().Receive);
}

TEST(CueController, NothingShowsAfterCloseAndNothingChangesIt) {
  Fixture f;
  f.c.Update(slotFor("a", 5s), T0);
  f.c.UpdateReceive(at(1s), recv("op", ReceivePhaseDone));
  f.c.Close();
  f.c.Update(slotFor("b", 5s), at(2s));
  f.c.UpdateReceive(at(2s), recv("op2", ReceivePhaseActive));
  f.c.SetHovered(true, at(2s));
  auto s = f.c.Snapshot();
  EXPECT_FALSE(s.Slot);
  EXPECT_FALSE(s.Receive);
  EXPECT_FALSE(s.PrevRecv);
  EXPECT_FALSE(f.c.NeedsFastTick());
  auto r = f.c.advance(at(3s));
  EXPECT_TRUE(r.expired);
  EXPECT_FALSE(r.changed);
  EXPECT_TRUE(f.keep_alives.empty());
}

TEST(CueController, AFailedActionShowsTheFailedLookForTwoSecondsThenEnds) {
  Fixture f;
  f.c.Update(slotFor("a", 5s), T0);
  f.c.ShowActionFailure(at(1s));
  auto s = f.c.Frame(at(1s));
  EXPECT_FALSE(s.Slot);
  ASSERT_TRUE(s.Receive);
  EXPECT_EQ(s.Receive->Phase, ReceivePhaseFailed);
  EXPECT_EQ(formatReceiveTitle("zh-CN", &*s.Receive), "操作未完成");
  EXPECT_EQ(formatReceiveBytesText("zh-CN", &*s.Receive), "");
  EXPECT_FALSE(f.c.advance(at(2999ms)).expired);
  EXPECT_TRUE(f.c.advance(at(3s)).expired);
}

TEST(CueController, AnEmptyControllerIsExpiredAndAnimationTimeRunsFromTheFirstInstant) {
  runtime::FakeClock clock(T0);
  Controller c(ControllerOptions{.clock = &clock});
  EXPECT_TRUE(c.advance().expired);  // a zero time reads the clock
  clock.Advance(1500ms);
  c.UpdateReceive({}, recv("op", ReceivePhaseActive));
  clock.Advance(500ms);
  c.advance();
  EXPECT_DOUBLE_EQ(c.Snapshot().AnimTime, 2.0);
}

// A running transfer's window paces its band's frames between the ticks:
// each frame's snapshot shows the motion at its own instant (never going
// back); once the transfer has ended, frames show the tick's.
TEST(CueController, ARunningTransfersFramesDrawItsMotionAtTheirOwnInstant) {
  Fixture f;
  f.c.UpdateReceive(at(0ms), recv("op", ReceivePhaseActive));
  f.c.advance(at(0ms));
  EXPECT_DOUBLE_EQ(f.c.Frame(at(40ms)).AnimTime, 0.04);
  EXPECT_DOUBLE_EQ(f.c.Snapshot().AnimTime, 0.04);
  EXPECT_DOUBLE_EQ(f.c.Frame(at(30ms)).AnimTime, 0.04) << "an earlier instant";
  f.c.advance(at(48ms));
  EXPECT_DOUBLE_EQ(f.c.Frame(at(60ms)).AnimTime, 0.06);
  f.c.UpdateReceive(at(64ms), recv("op", ReceivePhaseDone, 1));
  f.c.advance(at(64ms));
  EXPECT_DOUBLE_EQ(f.c.Frame(at(90ms)).AnimTime, 0.064) << "an outcome keeps the tick's";
}

}  // namespace
}  // namespace kivo::cue
