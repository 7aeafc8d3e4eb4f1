/*
 * These tests drive a window's mirror against a scripted service and a hand-moved clock, and judge
 * it by the requests logged, the redraws asked and the state left in the view. Other threads post
 * into slots that stay full until taken; a frame, run on the test's thread by pollMirror or
 * Settle, takes them and starts the reads. The usual order is therefore to wait until the other
 * thread reaches a known point, clear the log, act, then run frames and count. WaitUntil covers
 * progress on other threads, Advance covers time. The last test exercises taskThreads alone,
 * without a window.
 */
#include "app/desktop/internal/desktopui/mirror/live.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;
using testing::Window;

TEST(LiveEvents, EachKindPostsItsSignals) {
  using S = LiveSignal;
  // The wanted signals are compared as a vector, so their order counts too: "sent" must give kOps
  // before kChanged. The last two rows expect no signal, one for a named kind and one for the
  // empty kind.
  struct Case {
    std::string kind;
    std::vector<S> want;
  } cases[] = {
      {"sent", {S::kOps, S::kChanged}},  {"history", {S::kOps, S::kChanged}}, {"operations", {S::kOps}},
      {"audit", {S::kAudit}},            {"code", {S::kChanged}},             {"peers", {S::kChanged}},
      {"config", {S::kChanged}},         {"channel", {S::kChanged}},          {"peer-up", {S::kChanged}},
      {"pending", {S::kChanged}},        {"received", {S::kChanged}},         {"peer-down", {S::kChanged}},
      {"candidates", {S::kChanged}},     {"clipboard", {}},                   {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(signalsForEvent(c.kind), c.want) << c.kind;
}

TEST(LiveEvents, ABurstBetweenTwoFramesRevalidatesOnceAndAsksTwoFrames) {
  Window w;
  w.service->Add(10);
  w.Settle();
  ASSERT_EQ(w.view.entries.size(), 10u);
  ASSERT_TRUE(WaitUntil([&] { return w.service->OpenStreams() == 1; }, 10s));
  // Kept to show at the end that a reload which finds nothing new leaves the applied window as it
  // was.
  const uint64_t applied = w.live.history.appliedSerial;
  w.service->ClearLog();
  const int redraws = w.redraw->count();
  // Each history event gives kOps and kChanged, so 100 of them make 200 posts into just two slots.
  // With the audit slot, three slots go from empty to full, which is where the three redraws
  // expected below come from.
  std::vector<std::string> burst(100, "history");
  burst.push_back("audit");  // the last of the burst: all before it were handled
  w.service->Push(burst);
  // A slot fills before its frame is asked, so wait for both: the audit
  // slot's wake is the burst's last, and any extra wake from the history
  // posts would already have landed before it.
  ASSERT_TRUE(WaitUntil([&] { return w.live.core->auditChanged.Full() && w.redraw->count() - redraws >= 3; }, 10s));
  EXPECT_TRUE(w.live.core->changed.Full() && w.live.core->opsChanged.Full());
  // Only each slot's first post asked for a frame.
  EXPECT_EQ(w.redraw->count() - redraws, 3);
  // A single frame, not Settle: after Settle the operations read would be over and loading() could
  // no longer show that this frame started it.
  pollMirror(w.live, w.view);
  EXPECT_TRUE(w.live.ops.loading()) << "the operations signal started their reload in the same frame";
  w.Settle();
  EXPECT_EQ(w.service->Count("GET /v1/operations"), 1u);
  EXPECT_EQ(w.service->Count("GET /v1/status"), 1u);
  EXPECT_EQ(w.service->Count("GET /v1/history?"), 1u);
  EXPECT_EQ(w.service->Searches(), 0u) << "nothing changed: the window is not re-read";
  EXPECT_EQ(w.live.history.appliedSerial, applied);
}

// A clear-all announces each of its deletions; the history window is read
// again a few times a second meanwhile, not at every frame, and at once
// for each change outside a run.
TEST(LiveEvents, WhileAClearAllRunsTheHistoryIsReadAgainAFewTimesASecond) {
  struct Case {
    bool clearing;
    // Twenty steps of 50 ms make the second. Outside a run each step must cause its own read,
    // hence exactly 20; during a run 3 or 4 are accepted.
    size_t least, most;  // history reads over a second of changes every 50 ms
  } cases[] = {{false, 20, 20}, {true, 3, 4}};
  for (const Case& c : cases) {
    Window w;
    w.service->Add(10);
    w.Settle();
    ASSERT_EQ(w.view.entries.size(), 10u);
    w.service->ClearLog();
    // The flag alone stands for the run; no deletion is sent to the service, so the posts below
    // are the only cause of reads.
    w.view.settingsPages.storage.clearing = c.clearing;
    for (int step = 0; step < 20; ++step) {
      w.live.core->changed.Post();
      w.clock.Advance(50ms);
      w.Settle();
    }
    const size_t reads = w.service->Count("GET /v1/history?");
    EXPECT_GE(reads, c.least) << c.clearing;
    EXPECT_LE(reads, c.most) << c.clearing;
    // Once the run is over a change is read at once again.
    w.view.settingsPages.storage.clearing = false;
    // Gives a read still held back from the run a frame to happen in before the log is cleared.
    // Otherwise it could be counted with the one read expected for the next change.
    w.clock.Advance(10ms);
    w.Settle();
    w.service->ClearLog();
    w.live.core->changed.Post();
    w.Settle();
    EXPECT_EQ(w.service->Count("GET /v1/history?"), 1u) << c.clearing;
  }
}

TEST(LiveEvents, AnAuditEventMarksOnlyTheAuditList) {
  Window w;
  w.Settle();
  ASSERT_TRUE(WaitUntil([&] { return w.service->OpenStreams() == 1; }, 10s));
  // The operations read of the first frames must be finished here, or the check after the audit
  // event could not tell it from one the event asked for.
  ASSERT_FALSE(w.live.ops.loading() || w.live.ops.schedule().Invalidated()) << "the first frame's read has run";
  w.service->ClearLog();
  w.service->Push({"audit"});
  ASSERT_TRUE(WaitUntil([&] { return w.live.core->auditChanged.Full(); }, 10s));
  // One frame takes the audit slot; the dirty mark is looked at before further frames run.
  pollMirror(w.live, w.view);
  EXPECT_TRUE(w.view.audit.dirty);
  EXPECT_FALSE(w.live.ops.loading() || w.live.ops.schedule().Invalidated()) << "no operations read is asked";
  EXPECT_EQ(w.service->Count("GET /v1/status"), 0u);
}

TEST(LiveFollower, ServiceAwayRetriesOnceASecondAndRecoversOnlyWhatCouldBeMissed) {
  Window w(false);
  w.service->SetDown(true);
  // Bound before the start: the follower's first failure may come before
  // any frame, and its wake must still reach the window.
  w.live.bindWake(w.redraw);
  w.live.start(runtime::Context::BackgroundWithClock(w.clock), &w.client, w.clock);
  // No frame runs here, so the follower's pause is the only timer.
  for (size_t attempt = 1; attempt <= 6; ++attempt) {
    // A single pending timer means the attempt has failed and the follower sits in its pause. Only
    // then are the counts below stable and the clock free to move.
    ASSERT_TRUE(WaitUntil([&] { return w.clock.PendingTimers() == 1; }, 10s));
    EXPECT_EQ(w.service->Count("GET /v1/events"), attempt);
    // The first failure marks the data suspect and asks a frame; later
    // ones only while the window believes the service is there: a window
    // whose reads fail too is not drawn once a second for nothing.
    EXPECT_EQ(w.live.core->recovery.Take(), attempt == 1 || attempt >= 5) << attempt;
    // The expected totals for attempts 1 to 6 are 1, 1, 1, 1, 2, 3. Take() above empties the slot
    // in each round, so a later post finds it empty and asks for a frame again.
    EXPECT_EQ(w.redraw->count(), attempt == 1 ? 1 : attempt <= 4 ? 1 : static_cast<int>(attempt) - 3) << attempt;
    // Set by hand because no frame runs here to do it: the window counts as cut off for attempts 2
    // to 4, and as connected again from attempt 5 on.
    if (attempt == 1) w.live.core->reachable.store(false);
    if (attempt == 4) w.live.core->reachable.store(true);
    // Pins the pause from both sides: at 999 ms no new attempt may be logged, and one more
    // millisecond must bring it.
    w.clock.Advance(999ms);
    EXPECT_EQ(w.service->Count("GET /v1/events"), attempt);
    w.clock.Advance(1ms);
    ASSERT_TRUE(WaitUntil([&] { return w.service->Count("GET /v1/events") == attempt + 1; }, 10s));
  }
}

TEST(LiveFollower, WhileTheServiceIsAwayHistoryIsReadAtMostEveryTwoSeconds) {
  Window w(false);
  w.service->SetDown(true);
  w.live.start(runtime::Context::BackgroundWithClock(w.clock), &w.client, w.clock);
  w.live.bindWake(w.redraw);
  ASSERT_TRUE(WaitUntil([&] { return w.live.core->recovery.Full(); }, 10s));
  w.Settle();
  ASSERT_EQ(w.service->Count("GET /v1/status"), 1u);
  EXPECT_EQ(w.live.history.readError, "无法完成搜索。请稍后重试。");
  EXPECT_FALSE(w.live.history.connected);
  EXPECT_FALSE(w.live.core->reachable.load()) << "the follower's failed attempts post nothing now";
  for (int step = 1; step <= 8; ++step) {
    // Every half second a recovery (as a stream that opened and broke
    // again would post).
    w.live.core->recovery.Post();
    // Recoveries come four times as often as reads are allowed, so most of them must be absorbed
    // by the two-second hold.
    w.clock.Advance(500ms);
    w.Settle();
    // The integer division steps once per four rounds: 1 read up to 1500 ms, 2 from 2000 ms, 3 at
    // 4000 ms. The first read is the one made before the loop.
    EXPECT_EQ(w.service->Count("GET /v1/status"), static_cast<size_t>(1 + step / 4)) << step * 500 << " ms";
  }
  w.service->SetDown(false);
  w.service->Add(3);
  // The last failed read was at step 8, so a full two seconds are needed before the hold lets the
  // next one through.
  w.clock.Advance(2s);
  ASSERT_TRUE(w.FramesUntil([&] { return w.view.entries.size() == 3; }));
  EXPECT_TRUE(w.live.history.connected);
  EXPECT_EQ(w.live.history.readError, "");
}

TEST(LiveFollower, AServiceBackBeforeTheRetryTimeIsReadAsSoonAsItsStreamOpens) {
  Window w(false);
  w.service->SetDown(true);
  w.service->Add(4);
  w.live.start(runtime::Context::BackgroundWithClock(w.clock), &w.client, w.clock);
  ASSERT_TRUE(WaitUntil([&] { return w.live.core->recovery.Full(); }, 10s));
  w.Settle();
  ASSERT_EQ(w.live.history.readError, "无法完成搜索。请稍后重试。");
  // The end of the hold after the failed read. It is saved because the test must later prove that
  // the entries arrived before this moment.
  const auto retry = w.live.history.pageRetry;
  ASSERT_EQ(retry, w.clock.Now() + 2s);
  w.service->SetDown(false);
  // The follower's next attempt, a second later, opens a stream.
  ASSERT_TRUE(WaitUntil([&] { return w.service->Count("GET /v1/events") == 1 && w.clock.PendingTimers() >= 2; }, 10s));
  // One second is enough for the follower's pause but only half of the hold, so whatever is read
  // next is due to the opened stream and not to the retry time.
  w.clock.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return w.live.core->streamOpened.Full(); }, 10s));
  ASSERT_TRUE(w.FramesUntil([&] { return w.view.entries.size() == 4; })) << "before the 2 s hold ran out";
  EXPECT_LT(w.clock.Now(), retry);
  EXPECT_EQ(w.live.history.readError, "");
}

TEST(LiveFollower, ACutStreamRereadsTheWholeWindow) {
  Window w;
  w.service->Add(5);
  w.Settle();
  ASSERT_TRUE(WaitUntil([&] { return w.service->OpenStreams() == 1; }, 10s));
  w.service->ClearLog();
  // No entry is added or removed, so only the break itself can cause the search counted below.
  // After plain history events with unchanged data the count is 0.
  w.service->CutStreams();
  ASSERT_TRUE(WaitUntil([&] { return w.live.core->recovery.Full(); }, 10s));
  // Run by hand so that the audit mark and the operations load can be seen in the frame that takes
  // the recovery, before Settle completes the reads.
  pollMirror(w.live, w.view);
  EXPECT_TRUE(w.view.audit.dirty);
  EXPECT_TRUE(w.live.ops.loading());
  w.Settle();
  EXPECT_EQ(w.service->Count("GET /v1/operations"), 1u);
  EXPECT_EQ(w.service->Searches(), 1u) << "the revision looks unchanged, but data may be missed";
  // The mark that forces a full re-read must be gone once it is done, or later frames would search
  // again.
  EXPECT_FALSE(w.live.history.historyInvalid);
  EXPECT_EQ(w.view.entries.size(), 5u);
}

TEST(LiveWorker, SixteenWaitingJobsRefuseTheNextAndCloseRefusesSilently) {
  Window w;
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  // Holds the worker until release is set or the job's context ends. The 20 s limit is real time
  // and only keeps a failing test from hanging.
  auto blocking = [&](const runtime::Context& ctx) -> Continuation {
    WaitUntil([&] { return release.load() || ctx.Done(); }, 20s);
    ran.fetch_add(1);
    return [&] {};
  };
  ASSERT_TRUE(w.live.enqueueWithin(blocking, 15s));
  // The first job must have left the queue before the loop fills it. If it still waited there, it
  // would take one of the 16 places and the loop's last job would be refused.
  ASSERT_TRUE(WaitUntil([&] { return w.live.core->jobs.size() == 0; }, 10s)) << "the worker took the first job";
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(w.live.enqueueWithin(blocking, 15s)) << i;
  EXPECT_EQ(w.live.message, "");
  EXPECT_FALSE(w.live.enqueueWithin(blocking, 15s));
  EXPECT_EQ(w.live.message, "操作正在处理中，请稍后重试。");
  release = true;
  // 17 is the job the worker held plus the 16 that waited; the refused one must not run.
  ASSERT_TRUE(w.FramesUntil([&] { return ran.load() == 17; }));
  // Clears the refusal text, so that an empty message after close proves close added none.
  w.live.message.clear();
  w.live.close();
  EXPECT_FALSE(w.live.enqueueWithin(blocking, 15s));
  EXPECT_EQ(w.live.message, "") << "a closed window refuses without a message";
}

TEST(LiveWorker, AJobRunsUnderItsOwnDeadlineAndItsContinuationOnTheFrame) {
  Window w;
  // Atomic because the job writes it on another thread. The plain bool applied is enough for the
  // continuation, which runs in a frame on the test's own thread.
  std::atomic<bool> expired{false};
  bool applied = false;
  ASSERT_TRUE(w.live.enqueueWithin(
      [&](const runtime::Context& ctx) -> Continuation {
        ctx.Wait();
        expired = ctx.Err() && ctx.Err()->Is(runtime::kDeadlineExceeded);
        return [&] { applied = true; };
      },
      15s));
  ASSERT_TRUE(WaitUntil([&] { return w.clock.PendingTimers() >= 1 && w.live.core->jobs.size() == 0; }, 10s));
  // The clock moves only once the job has left the queue and a timer is pending; the deadline then
  // expires without any real waiting.
  w.clock.Advance(15s);
  ASSERT_TRUE(w.FramesUntil([&] { return applied; }));
  EXPECT_TRUE(expired);
}

TEST(LiveWorker, ClosingDropsQueuedJobsAndEndsTheTasks) {
  Window w;
  std::atomic<int> ran{0};
  std::atomic<bool> started{false};
  ASSERT_TRUE(w.live.enqueueWithin(
      [&](const runtime::Context& ctx) -> Continuation {
        started = true;
        // Nothing advances the clock in this test, so the one-hour deadline cannot end this wait;
        // close has to end the context.
        ctx.Wait();
        return nullptr;
      },
      1h));
  // With the worker held by this job, the five that follow can only queue, which makes "dropped,
  // not run" a certain outcome to check.
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }, 10s));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(w.live.enqueueWithin(
        [&](const runtime::Context&) -> Continuation {
          ran.fetch_add(1);
          return nullptr;
        },
        1h));
  }
  w.live.close();
  EXPECT_EQ(ran.load(), 0);
}

// --- redraw wake-ups ---

TEST(LiveWake, OneTimerForTheEarliestMomentRearmedOnlyWhenItMoves) {
  runtime::FakeClock clock;
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::BackgroundWithClock(clock));
  auto ws = std::make_shared<WakeState>(ctx, clock);
  auto redraw = std::make_shared<testing::CountingRedraw>();
  ws->Bind(redraw);
  ws->Schedule(ws, std::nullopt);
  EXPECT_EQ(clock.PendingTimers(), 0u) << "nothing due: no timer";
  const auto t = clock.Now();
  ws->Schedule(ws, t + 500ms);
  // The same moment again must keep the timer already armed; a second one would show as two
  // pending timers.
  ws->Schedule(ws, t + 500ms);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(499ms);
  EXPECT_EQ(redraw->count(), 0);
  clock.Advance(1ms);
  EXPECT_EQ(redraw->count(), 1);
  // A moment already past gives one redraw after 1 ms.
  ws->Schedule(ws, t);
  clock.Advance(1ms);
  EXPECT_EQ(redraw->count(), 2);
  // A withdrawn deadline never fires.
  ws->Schedule(ws, clock.Now() + 120ms);
  ws->Schedule(ws, std::nullopt);
  clock.Advance(1s);
  EXPECT_EQ(redraw->count(), 2);
  // After the window's end a pending timer never fires and wake does nothing.
  ws->Schedule(ws, clock.Now() + 120ms);
  cancel();
  ws->Stop();
  clock.Advance(1s);
  ws->Wake();
  EXPECT_EQ(redraw->count(), 2);
  // Scheduling after Stop must be refused as well, not only timers armed before it.
  ws->Schedule(ws, clock.Now() + 10ms);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(LiveWake, AGoneWindowIsNotAskedAndAnUnboundMirrorDoesNothing) {
  runtime::FakeClock clock;
  auto ws = std::make_shared<WakeState>(runtime::Context::BackgroundWithClock(clock), clock);
  ws->Wake();  // unbound
  auto redraw = std::make_shared<testing::CountingRedraw>();
  ws->Bind(redraw);
  ws->Wake();
  EXPECT_EQ(redraw->count(), 1);
  // Drops the last strong reference. The final Wake has no counter left to check; the test passes
  // by getting through the call.
  redraw.reset();
  ws->Wake();  // the handle is weak: nothing to ask, nothing kept alive
}

TEST(LiveWake, TheDueMomentTakesTheEarliestCandidate) {
  using runtime::TimePoint;
  // A fixed moment is enough, as wakeDueMoment receives the time as an argument and no clock runs.
  const TimePoint now = runtime::FromUnixMs(1'700'000'000'000);
  struct Case {
    std::string name;
    std::function<void(liveState&, viewState&)> set;
    std::optional<TimePoint> want;
  } cases[] = {
      {"nothing pending", [](liveState&, viewState&) {}, std::nullopt},
      {"revalidation", [&](liveState& s, viewState&) { s.history.nextRefresh = now + 30s; }, now + 30s},
      {"revalidation waits for the retry",
       [&](liveState& s, viewState&) {
         // The read is due at 1 s but may not be tried before 2 s, so the later of the two is the
         // moment.
         s.history.nextRefresh = now + 1s;
         s.history.pageRetry = now + 2s;
       },
       now + 2s},
      {"no revalidation while loading",
       [&](liveState& s, viewState&) {
         s.history.nextRefresh = now + 1s;
         s.history.loading = true;
       },
       std::nullopt},
      {"a past revalidation still counts", [&](liveState& s, viewState&) { s.history.nextRefresh = now - 5s; },
       now - 5s},
      {"busy indicator at +120 ms",
       [&](liveState& s, viewState&) {
         s.busy = true;
         // Indicators appear 120 ms after their start: begun 20 ms ago, this one is due in 100 ms.
         // In the next case it began 200 ms ago, so its moment passed 80 ms ago and gives nothing,
         // unlike a past revalidation, which is returned as it is.
         s.busyAt = now - 20ms;
       },
       now + 100ms},
      {"an indicator already shown does not count",
       [&](liveState& s, viewState&) {
         s.busy = true;
         s.busyAt = now - 200ms;
       },
       std::nullopt},
      {"loading indicator",
       [&](liveState& s, viewState&) {
         s.history.foregroundLoading = true;
         s.history.loadingSince = now;
       },
       now + 120ms},
      {"detail indicator", [&](liveState& s, viewState&) { s.details.loadingSince = now - 100ms; }, now + 20ms},
      {"cloud busy",
       [&](liveState&, viewState& v) {
         v.cloud.busy = true;
         v.cloud.busySince = now;
       },
       now + 120ms},
      {"audit only on its page", [&](liveState&, viewState& v) { v.audit.management.exportSince = now; }, std::nullopt},
      {"audit export",
       [&](liveState&, viewState& v) {
         v.page = "audit";
         v.audit.management.exportSince = now;
       },
       now + 120ms},
      {"invitation code expiry",
       [&](liveState& s, viewState& v) {
         v.page = "devices";
         v.deviceTask = "invite";
         s.invitation.codeForTesting().expires_at_ms = runtime::ToUnixMs(now) + 60'000;
       }, now + 60s},
      {"no code expiry for tickets", [&](liveState& s, viewState& v) {
         v.page = "devices";
         v.deviceTask = "invite";
         v.inviteMode = "ticket";
         s.invitation.codeForTesting().expires_at_ms = runtime::ToUnixMs(now) + 60'000;
       }, std::nullopt},
      {"diagnostics countdown", [&](liveState&, viewState& v) {
         v.page = "settings";
         v.settings = "diagnostics";
         v.diagnostics.loaded = true;
         v.diagnostics.localLevelExpiresMs = 5;
         // The next read is five seconds off, yet the expected moment is one second away: the
         // countdown on the page needs its own redraw sooner.
         v.diagnostics.nextRead = now + 5s;
       },
       now + 1s},
      {"shortcut read",
       [&](liveState&, viewState& v) {
         v.page = "settings";
         v.settings = "quickPanel";
         v.settingsPages.shortcutPermission.nextRead = now + 3s;
       },
       now + 3s},
      {"operations refresh",
       [&](liveState& s, viewState&) {
         // Needed for the refresh to count; the case after this one leaves it unset and expects no
         // moment, although its refresh is overdue.
         s.history.connected = true;
         s.ops.refreshBy(now + 7s);
       },
       now + 7s},
      {"no operations refresh while the service is away", [&](liveState& s, viewState&) { s.ops.refreshBy(now - 7s); },
       std::nullopt},
      {"earliest of several",
       [&](liveState& s, viewState&) {
         s.history.connected = true;
         s.ops.refreshBy(now + 7s);
         s.history.nextRefresh = now + 30s;
         s.details.loadingSince = now;
       },
       now + 120ms},
  };
  for (const auto& c : cases) {
    // Fresh states for each case, so that a moment set by one cannot become the earliest in the
    // next.
    liveState s;
    viewState v;
    c.set(s, v);
    EXPECT_EQ(wakeDueMoment(s, v, now), c.want) << c.name;
  }
}

TEST(LiveWake, AQuickMutationWithdrawsItsIndicatorRedraw) {
  Window w;
  w.Settle();
  const auto t = w.clock.Now();
  w.live.busy = true;
  w.live.busyAt = t;
  scheduleMirrorWake(w.live, w.view);
  // The expression picks the earlier of the two moments, which is t + 120 ms.
  EXPECT_EQ(w.live.core->wake->due(), std::optional(t + 30s > t + 120ms ? t + 120ms : t + 30s));
  w.live.busy = false;
  w.live.busyAt = {};
  // Scheduling again must replace the due moment even with a later one. If only earlier moments
  // were accepted, the finished mutation would still cause a redraw.
  scheduleMirrorWake(w.live, w.view);
  EXPECT_EQ(w.live.core->wake->due(), std::optional(w.live.history.nextRefresh)) << "back to the revalidation";
}

// Request tasks run on kept threads: one after another on the same thread;
// tasks at once on a thread each (a load waiting for the status read it
// started beside it among them); a burst leaves at most kKeptIdle threads
// waiting; stop runs what is queued and joins every thread.
TEST(LiveTasks, TasksReuseWaitingThreadsAndABurstKeepsOnlyAFew) {
  taskThreads pool;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> ran;
  auto record = [&] {
    std::lock_guard l(mu);
    ran.insert(std::this_thread::get_id());
  };
  for (int i = 0; i < 5; ++i) {
    pool.run(record);
    // busy() takes the pool's lock, and a worker holds that lock from the end of its count until
    // it waits as idle. So once 0 is seen the thread is ready for reuse and the next run starts no
    // other.
    ASSERT_TRUE(WaitUntil([&] { return pool.busy() == 0; }, 10s));
  }
  EXPECT_EQ(ran.size(), 1u) << "one task after another on the thread that waits";
  EXPECT_EQ(pool.threads(), 1u);

  // Eight tasks that end only once all eight run.
  constexpr int kBurst = 8;
  int arrived = 0;
  for (int i = 0; i < kBurst; ++i) {
    // Run compares the idle count with the whole queue, not just with zero. With one thread
    // waiting, the first task wakes it; for the second either the queue is longer than the idle
    // count or no thread is idle, so a new thread starts.
    pool.run([&] {
      std::unique_lock l(mu);
      ++arrived;
      cv.notify_all();
      cv.wait_for(l, 10s, [&] { return arrived == kBurst; });
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return pool.busy() == 0; }, 10s));
  EXPECT_EQ(arrived, kBurst) << "each ran beside the others";
  // Of the eight threads four stay waiting and four end, but ended ones stay in threads() until a
  // run reaps them. This run joins them and uses a waiting thread itself, so 8 - 4 = 4 remain.
  pool.run([] {});  // joins the threads that ended
  ASSERT_TRUE(WaitUntil([&] { return pool.busy() == 0; }, 10s));
  EXPECT_EQ(pool.threads(), static_cast<size_t>(taskThreads::kKeptIdle));

  // A task waiting for one it started, while every kept thread is busy.
  std::atomic<bool> inner{false}, release{false};
  // Occupies the four waiting threads without starting more: the queue never grows past the number
  // of idle ones.
  for (int i = 0; i < taskThreads::kKeptIdle; ++i) {
    pool.run([&] { WaitUntil([&] { return release.load(); }, 10s); });
  }
  std::atomic<bool> outer{false};
  pool.run([&] {
    std::promise<void> done;
    pool.run([&] {
      inner = true;
      done.set_value();
    });
    // No time limit here: the inner task must get a thread of its own, since the kept ones stay
    // blocked until release is set, which happens only after this task is done.
    done.get_future().wait();
    outer = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return outer.load(); }, 10s));
  EXPECT_TRUE(inner.load());
  release = true;

  std::atomic<int> late{0};
  for (int i = 0; i < 3; ++i) pool.run([&] { ++late; });
  // The loop looks at the queue before the stop flag, so tasks still waiting are run, not dropped.
  // Release must be set by now, as stop joins the blocked threads too.
  pool.stop();
  EXPECT_EQ(late.load(), 3);
  EXPECT_EQ(pool.busy(), 0u);
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace kivo::desktopui
