// The performance page's loads through a window's live mirror: the
// requests it makes of the service, its freshness, retries and limits on
// the window's clock, and the frame the busy mark plans.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror/live_wake.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_state.h"
#include "app/desktop/internal/desktopui/perf/perf_testutil_test.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {
namespace {

class PerfLoading : public ::testing::Test {
 protected:
  testing::Window w;
  auditPerfState& s = w.view.audit.perf;

  int64_t Now() const { return runtime::ToUnixMs(w.clock.Now()); }
  std::string PluginTarget(const std::string& query) const { return "/v1/audit/perf?" + query; }
  std::string BackgroundTarget(int64_t since, int64_t until) const {
    return "/v1/audit/perf/background?limit=100&since_ms=" + std::to_string(since) +
           "&until_ms=" + std::to_string(until);
  }
  // Answers the last-hour load of `filter` with one series and one session.
  void AnswerHour(const std::string& filter = "all", double cpu = 1.5) {
    w.service->Answer(PluginTarget("runtime=" + filter + "&window=1h"),
                      nlohmann::json{{"total_cpu_percent", cpu}, {"plugins", {{{"id", "system.kivod"}}}}});
    w.service->Answer(BackgroundTarget(Now() - 3'600'000, Now()),
                      nlohmann::json{{"sessions", {{{"status", "completed"}, {"started_at_ms", 1}}}}});
  }
  void Load(bool force) { loadAuditPerf(w.live, w.view, force); }
  void Select(const std::string& window) {
    withPerfView(w.view, [&](perfView& pv) { selectAuditPerfWindow(pv, window); });
  }
  void ApplyRange() {
    withPerfView(w.view, [](perfView& pv) { applyAuditPerfCustomRange(pv); });
  }
  bool Settled() {
    return w.FramesUntil([&] { return !s.loading; });
  }
  size_t PluginLoads() const { return w.service->Count("GET /v1/audit/perf?"); }
};

TEST_F(PerfLoading, LoadsOnceWhileFreshAndAgainWhenForcedOrStale) {
  AnswerHour();
  Load(false);
  EXPECT_TRUE(s.loading);
  EXPECT_EQ(s.lastQueryKey, "1h|all");
  ASSERT_TRUE(Settled());
  ASSERT_TRUE(s.loaded) << ::testing::PrintToString(w.service->Log());
  EXPECT_TRUE(s.backgroundLoaded);
  EXPECT_EQ(s.data.total_cpu_percent, 1.5);
  ASSERT_EQ(s.background.sessions.size(), 1u);
  EXPECT_EQ(PluginLoads(), 1u);
  Load(false);  // fresh: nothing
  EXPECT_FALSE(s.loading);
  EXPECT_EQ(PluginLoads(), 1u);
  w.clock.Advance(std::chrono::seconds(5));
  AnswerHour();
  Load(false);  // 5 s old
  ASSERT_TRUE(Settled());
  EXPECT_EQ(PluginLoads(), 2u);
  // Forced, twice while the first is held: one load.
  w.service->Hold("GET /v1/audit/perf?");
  Load(true);
  Load(true);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.service->Waiting() == 1; }, std::chrono::seconds(10)));
  w.service->Open();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(PluginLoads(), 3u);
  EXPECT_FALSE(s.failed);
}

TEST_F(PerfLoading, AFailedBackgroundReadKeepsWhatWasShown) {
  AnswerHour("all", 1.5);
  Load(true);
  ASSERT_TRUE(Settled());
  ASSERT_TRUE(s.loaded);
  // The plug-in figures come, the background read is refused: the load
  // failed and stores neither.
  w.service->Answer(PluginTarget("runtime=all&window=1h"), nlohmann::json{{"total_cpu_percent", 9.0}});
  w.service->Refuse("GET /v1/audit/perf/background", 500, "internal");
  Load(true);
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(s.failed);
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(s.data.total_cpu_percent, 1.5);
  EXPECT_EQ(s.background.sessions.size(), 1u);
  // A reply the page cannot read is a failure too.
  w.service->ClearRefusals();
  AnswerHour();
  w.service->Answer(PluginTarget("runtime=all&window=1h"), nlohmann::json{{"plugins", "none"}});
  Load(true);
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(s.failed);
  EXPECT_EQ(s.data.total_cpu_percent, 1.5);
}

// A service that keeps no performance history refuses every background
// read with a range: the live figures still show, without background ones.
TEST_F(PerfLoading, ABackgroundRouteWithoutHistoryLeavesTheLiveFiguresShowing) {
  w.service->Answer(PluginTarget("runtime=all&window=1h"), nlohmann::json{{"total_cpu_percent", 9.0}});
  w.service->Refuse("GET /v1/audit/perf/background", 503, "unavailable");
  Load(true);
  ASSERT_TRUE(Settled());
  EXPECT_FALSE(s.failed);
  EXPECT_TRUE(s.loaded);
  EXPECT_EQ(s.data.total_cpu_percent, 9.0);
  EXPECT_TRUE(s.backgroundLoaded);
  EXPECT_TRUE(s.background.sessions.empty());
  EXPECT_FALSE(s.background.summary);
}

// With the service down the page asks again after 2 s, doubling to 30 s,
// and plans the frame for it; the refresh button still asks at once.
TEST_F(PerfLoading, AFailureIsRetriedLaterAndLaterButARefreshAsksAtOnce) {
  w.service->Refuse("GET /v1/audit/perf?", 500, "internal");
  const int64_t waits[] = {2, 4, 8, 16, 30, 30};
  for (int64_t wait : waits) {
    const size_t before = PluginLoads();
    Load(false);
    ASSERT_TRUE(Settled());
    EXPECT_TRUE(s.failed);
    EXPECT_EQ(PluginLoads(), before + 1);
    EXPECT_EQ(auditPerfNextFrameMs(s, w.clock.Now()), wait * 1000.0) << wait;
    Load(false);  // within the wait: nothing
    EXPECT_FALSE(s.loading);
    EXPECT_EQ(PluginLoads(), before + 1);
    w.clock.Advance(std::chrono::seconds(wait));
  }
  const size_t before = PluginLoads();
  Load(false);
  ASSERT_TRUE(Settled());
  Load(true);  // the refresh, inside the wait
  ASSERT_TRUE(Settled());
  EXPECT_EQ(PluginLoads(), before + 2);
  // Back up: the waits start over, and current figures are reloaded every 5 s.
  w.service->ClearRefusals();
  AnswerHour();
  Load(true);
  ASSERT_TRUE(Settled());
  EXPECT_FALSE(s.failed);
  EXPECT_FALSE(s.retry.Failing());
  EXPECT_EQ(auditPerfNextFrameMs(s, w.clock.Now()), 5000.0);
  w.clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(auditPerfNextFrameMs(s, w.clock.Now()), 3000.0);
}

// An active session's key holds its end, which moves: the selection
// follows the session with the same start while it is active.
TEST_F(PerfLoading, ASelectedActiveSessionKeepsItsSelectionAcrossReloads) {
  auto answer = [&](int64_t ended, const char* status) {
    w.service->Answer(PluginTarget("runtime=all&window=1h"), nlohmann::json::object());
    w.service->Answer(BackgroundTarget(Now() - 3'600'000, Now()),
                      nlohmann::json{{"summary", {{"status", "summary"}, {"started_at_ms", 1}}},
                                     {"sessions", {{{"status", status}, {"started_at_ms", 100}, {"ended_at_ms", ended}},
                                                   {{"status", "completed"}, {"started_at_ms", 10}, {"ended_at_ms", 50}}}}});
    Load(true);
    ASSERT_TRUE(Settled());
  };
  answer(200, "active");
  s.backgroundSelection = "100:200:active";
  answer(300, "active");
  EXPECT_EQ(s.backgroundSelection, "100:300:active");
  ASSERT_NE(selectedAuditBackgroundWindow(s), nullptr);
  EXPECT_EQ(selectedAuditBackgroundWindow(s)->ended_at_ms, 300);
  // Once it has ended its key is fixed; a session no longer active is not
  // followed, and the summary shows.
  answer(400, "completed");
  EXPECT_EQ(s.backgroundSelection, "100:300:active");
  ASSERT_NE(selectedAuditBackgroundWindow(s), nullptr);
  EXPECT_EQ(selectedAuditBackgroundWindow(s)->status, "summary");
}

TEST_F(PerfLoading, TheCustomRangeFillsTheLastHourOnceAndChecksItsTexts) {
  // 14:37:20 local: the fields read 13:37 and 14:37, the load covers
  // 13:37:00.000 to 14:37:59.999.
  w.clock.Set(runtime::FromUnixMs(kPerfMarch7 + (5 * 60 + 32) * kPerfMinute + 20'000));
  const int64_t minute = kPerfMarch7 + (5 * 60 + 32) * kPerfMinute;
  const std::string range =
      "since_ms=" + std::to_string(minute - 3'600'000) + "&until_ms=" + std::to_string(minute + 59'999);
  w.service->Answer(PluginTarget("runtime=all&" + range), nlohmann::json::object());
  Select("custom");
  EXPECT_EQ(s.customFrom, "2026-03-07 13:37");
  EXPECT_EQ(s.customUntil, "2026-03-07 14:37");
  EXPECT_EQ(s.sinceMs, minute - 3'600'000);
  EXPECT_EQ(s.untilMs, minute + 59'999);
  EXPECT_TRUE(s.loading);
  ASSERT_TRUE(Settled());
  EXPECT_EQ(w.service->CountExact("GET " + PluginTarget("runtime=all&" + range)), 1u);
  EXPECT_EQ(w.service->CountExact("GET " + BackgroundTarget(minute - 3'600'000, minute + 59'999)), 1u);
  // Chosen again later: the range and its texts stay.
  w.clock.Advance(std::chrono::hours(2));
  Select("1h");
  ASSERT_TRUE(Settled());
  Select("custom");
  EXPECT_EQ(s.customFrom, "2026-03-07 13:37");
  EXPECT_EQ(s.sinceMs, minute - 3'600'000);
  ASSERT_TRUE(Settled());

  // Bad texts change nothing and load nothing.
  const size_t loads = PluginLoads();
  s.backgroundSelection = "1:2:completed";
  for (auto [from, until] : {std::pair{"2026-03-07 15:00", "2026-03-07 14:00"},
                             std::pair{"2026-13-07 10:00", "2026-03-07 14:00"}}) {
    s.customFrom = from;
    s.customUntil = until;
    ApplyRange();
    EXPECT_TRUE(s.rangeError);
    EXPECT_FALSE(s.loading);
    EXPECT_EQ(s.sinceMs, minute - 3'600'000);
    EXPECT_EQ(s.backgroundSelection, "1:2:completed");
  }
  EXPECT_EQ(PluginLoads(), loads);
  // A start equal to the end is that one minute.
  s.customFrom = s.customUntil = "2026-03-07 10:00";
  ApplyRange();
  EXPECT_FALSE(s.rangeError);
  EXPECT_EQ(s.untilMs - s.sinceMs, 59'999);
  EXPECT_TRUE(s.backgroundSelection.empty());
  ASSERT_TRUE(Settled());
  EXPECT_EQ(PluginLoads(), loads + 1);
}

// The machine's zone for one test, UTC again after it.
struct LocalZone {
  explicit LocalZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(PerfLoading, CustomRangesAcrossAClockChangeCoverTheRealTimeBetween) {
  LocalZone berlin("Europe/Berlin");
  // 2026-03-29 01:00 UTC: the clocks go from 02:00 to 03:00.
  constexpr int64_t kSpring = 1774746000000;
  // 03:10:30 summer time: the last hour began at 01:10 winter time.
  w.clock.Set(runtime::FromUnixMs(kSpring + 10 * kPerfMinute + 30'000));
  const int64_t minute = kSpring + 10 * kPerfMinute;
  w.service->Answer(PluginTarget("runtime=all&since_ms=" + std::to_string(minute - 3'600'000) +
                                 "&until_ms=" + std::to_string(minute + 59'999)),
                    nlohmann::json::object());
  Select("custom");
  EXPECT_EQ(s.customFrom, "2026-03-29 01:10");
  EXPECT_EQ(s.customUntil, "2026-03-29 03:10");
  EXPECT_EQ(s.untilMs - s.sinceMs, 3'600'000 + 59'999);
  ASSERT_TRUE(Settled());
  const struct {
    const char* name;
    const char* from;
    const char* until;
    int64_t since_utc;  // the start, Unix milliseconds
    int64_t length;     // until - since
  } cases[] = {
      {"over the spring gap: one hour, not two", "2026-03-29 01:30", "2026-03-29 03:30", kSpring - 30 * kPerfMinute,
       3'600'000 + 59'999},
      {"the minutes either side of the gap", "2026-03-29 01:59", "2026-03-29 03:00", kSpring - kPerfMinute,
       kPerfMinute + 59'999},
      // 2026-10-25: 03:00 summer time is 02:00 winter time again, an hour
      // lived twice.
      {"over the autumn change: four hours, not three", "2026-10-25 01:00", "2026-10-25 04:00",
       1792882800000, 4 * 3'600'000 + 59'999},
  };
  for (const auto& c : cases) {
    s.customFrom = c.from;
    s.customUntil = c.until;
    ApplyRange();
    EXPECT_FALSE(s.rangeError) << c.name;
    EXPECT_EQ(s.sinceMs, c.since_utc) << c.name;
    EXPECT_EQ(s.untilMs - s.sinceMs, c.length) << c.name;
    EXPECT_EQ(formatPerfLocalMinute(s.sinceMs), c.from) << c.name;
    EXPECT_EQ(formatPerfLocalMinute(s.untilMs), c.until) << c.name;
    ASSERT_TRUE(Settled()) << c.name;
  }
}

// The plug-in figures and the background read share one 10 s limit: a
// background read that never comes back fails the load at 10 s.
TEST_F(PerfLoading, TheTwoRequestsEndTogetherAfter10s) {
  w.service->Answer(PluginTarget("runtime=all&window=1h"), nlohmann::json{{"total_cpu_percent", 9.0}});
  w.service->Hold("GET /v1/audit/perf/background");
  Load(true);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.service->Waiting() == 1; }, std::chrono::seconds(10)));
  w.clock.Advance(std::chrono::seconds(9));
  for (int i = 0; i < 20; ++i) pollMirror(w.live, w.view);
  EXPECT_TRUE(s.loading) << "within the limit";
  w.clock.Advance(std::chrono::seconds(1));
  // At once: the limit is the window's clock's, not one of real time.
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        pollMirror(w.live, w.view);
        return !s.loading;
      },
      std::chrono::seconds(2)));
  EXPECT_TRUE(s.failed);
  EXPECT_FALSE(s.loaded);
  EXPECT_EQ(PluginLoads(), 1u);
  w.service->Open();
}

TEST_F(PerfLoading, TheBusyMarkComesAfter120MsAndAFrameIsPlannedForIt) {
  w.service->Hold("GET /v1/audit/perf?");
  w.view.page = "audit";
  Load(true);
  const runtime::TimePoint start = w.clock.Now();
  EXPECT_FALSE(auditPerfShowBusy(s, start + std::chrono::milliseconds(119)));
  EXPECT_TRUE(auditPerfShowBusy(s, start + std::chrono::milliseconds(120)));
  auto due = wakeDueMoment(w.live, w.view, start);
  ASSERT_TRUE(due);
  EXPECT_LE(*due, start + std::chrono::milliseconds(120));
  w.service->Open();
  ASSERT_TRUE(Settled());
  EXPECT_FALSE(auditPerfShowBusy(s, start + std::chrono::seconds(1)));
  EXPECT_EQ(s.loadingSince, runtime::TimePoint{});
}

}  // namespace
}  // namespace kivo::desktopui
