// The engine's performance front door over its real tracker: the range
// rules (checked before the call gate), where an answer comes from with
// and without an audit trail (the rings, or the stored samples), and host
// roles registered through it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/engine_testutil_test.h"
#include "internal/procmetrics/perf_tracker.h"

namespace kivo::engine {
namespace {

using testing::Bg;
using testing::TestDir;

struct PerfRig {
  explicit PerfRig(bool with_trail) {
    Options o;
    o.data_dir = dir / "d";
    if (!with_trail) {
      o.audit = AuditOptions{};
      o.audit->disabled = true;
    }
    NewSeams seams;
    seams.clock = &clock;
    auto made = Engine::New(Bg(), std::move(o), std::move(seams));
    EXPECT_TRUE(made) << made.error().Text();
    if (made) e = std::move(*made);
  }
  ~PerfRig() {
    if (e) (void)e->Close(Bg());
  }
  TestDir dir;
  runtime::FakeClock clock;
  std::unique_ptr<Engine> e;
};

const procmetrics::PerfSeries* Find(const procmetrics::PerfResult& r, std::string_view id) {
  for (const auto& s : r.plugins) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

TEST(EnginePerf, RangesAreCheckedFirstAndAnswerOnlyFromAStore) {
  PerfRig with(true), without(false);
  ASSERT_TRUE(with.e && without.e);
  auto [ended, cancel] = runtime::Context::WithCancel(Bg());
  cancel();
  struct {
    int64_t since, until;
    const char* with_trail;     // the error text with a trail, "" for an answer
    const char* without_trail;  // and without one
  } cases[] = {
      {-1, 5, "invalid_argument: invalid performance time range", "invalid_argument: invalid performance time range"},
      {5, 0, "invalid_argument: invalid performance time range", "invalid_argument: invalid performance time range"},
      {0, 5, "invalid_argument: invalid performance time range", "invalid_argument: invalid performance time range"},
      {6, 5, "invalid_argument: invalid performance time range", "invalid_argument: invalid performance time range"},
      {5, 5, "", "unavailable: persistent performance history is disabled"},
      {0, 0, "", ""},
  };
  for (const auto& c : cases) {
    for (auto [rig, want] : {std::pair{&with, c.with_trail}, std::pair{&without, c.without_trail}}) {
      auto r = rig->e->GetAuditPluginPerf(Bg(), {"24h", "", c.since, c.until});
      EXPECT_EQ(r ? "" : r.error().Text(), want) << c.since << ".." << c.until;
      if (std::string_view(want).starts_with("invalid_argument")) {
        // Refused before the call gate: an ended context gets the range.
        auto gated = rig->e->GetAuditPluginPerf(ended, {"24h", "", c.since, c.until});
        EXPECT_EQ(gated ? "" : gated.error().Text(), want);
      }
    }
  }
  EXPECT_EQ(with.e->GetAuditPluginPerf(ended, {}).error().code(), kCancelled);

  auto live = without.e->GetAuditPluginPerf(Bg(), {" 24h ", "CORE", 0, 0});
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(live->perf.window, "24h");
  EXPECT_EQ(live->perf.sample_interval_ms, 5000);
  EXPECT_FALSE(live->availability);
  const auto* own = Find(live->perf, "system.kivod");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->pid, ::getpid());
  auto stored = with.e->GetAuditPluginPerf(Bg(), {"2h", "core", 0, 0});
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->perf.window, "1h");
  ASSERT_TRUE(stored->availability);
  EXPECT_EQ(stored->availability->Status, "healthy");
}

TEST(EnginePerf, HostRolesRegisterThroughTheEngine) {
  PerfRig r(false);
  ASSERT_TRUE(r.e);
  EXPECT_FALSE(r.e->RegisterHostProcess("service", ::getpid()));
  EXPECT_FALSE(r.e->RegisterHostProcess("Gui", ::getpid()));
  EXPECT_FALSE(r.e->UnregisterHostProcess("gui", -1));
  ASSERT_TRUE(r.e->RegisterHostProcess("quick-panel", ::getpid()));
  auto live = r.e->GetAuditPluginPerf(Bg(), {"15m", "core", 0, 0});
  ASSERT_TRUE(live);
  const auto* panel = Find(live->perf, "system.quick_panel");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->name, "quick_panel");
  EXPECT_TRUE(panel->running);
  EXPECT_TRUE(panel->memory_supported);
  ASSERT_TRUE(r.e->UnregisterHostProcess("quick_panel", 0));
  auto after = r.e->GetAuditPluginPerf(Bg(), {"15m", "core", 0, 0});
  ASSERT_TRUE(after);
  const auto* gone = Find(after->perf, "system.quick_panel");
  ASSERT_NE(gone, nullptr) << "it ran inside the window";
  EXPECT_FALSE(gone->running);
  EXPECT_EQ(gone->pid, 0);
}

TEST(EnginePerf, PassesReachTheAuditStoreAndAClearStartsThemOver) {
  PerfRig r(true);
  ASSERT_TRUE(r.e);
  auto stored = [&] {
    EXPECT_TRUE(r.e->audit().Flush(Bg()));
    auto page = r.e->audit().QueryPerfSamples(Bg(), 0, INT64_MAX, "", 2048);
    EXPECT_TRUE(page) << page.error().Text();
    return page ? page->samples : std::vector<audit::PerfSample>{};
  };
  ASSERT_TRUE(r.e->RegisterHostProcess("stack", ::getpid()));
  auto samples = stored();
  ASSERT_GE(samples.size(), 2u);  // the first pass and the registration
  EXPECT_EQ(samples.front().Kind, "tick");
  EXPECT_EQ(samples.back().Kind, "start");
  bool own = false;
  for (const auto& e : samples.front().Entries) {
    if (e.ID != "system.kivod") continue;
    own = true;
    EXPECT_EQ(e.PID, ::getpid());
    EXPECT_TRUE(e.Sampled);
    EXPECT_EQ(e.MemoryBasis, "pss");
  }
  EXPECT_TRUE(own);

  ASSERT_TRUE(r.e->ClearAudit(Bg()));
  EXPECT_TRUE(stored().empty());
  auto live = r.e->GetAuditPluginPerf(Bg(), {"15m", "", 0, 0});
  ASSERT_TRUE(live);
  auto after = stored();
  ASSERT_EQ(after.size(), 1u) << "the query's own pass, and nothing from before the clear";
  EXPECT_EQ(after[0].Kind, "boundary");
  EXPECT_EQ(after[0].Generation, r.e->audit().Generation());
}

// With a trail the answer is the stored samples of the window, re-timed on
// the run's clocks: a wall clock set back by a day moves nothing.
TEST(EnginePerf, WithATrailTheAnswerIsTheStoredHistory) {
  PerfRig r(true);
  ASSERT_TRUE(r.e);
  ASSERT_TRUE(r.e->RegisterHostProcess("helper", ::getpid()));
  // A tick: nobody has asked yet, so the passes are a minute apart.
  r.clock.Advance(procmetrics::kPerfUnwatchedInterval);
  r.clock.Set(r.clock.Now() - std::chrono::hours(24));
  auto res = r.e->GetAuditPluginPerf(Bg(), {"15m", "", 0, 0});
  ASSERT_TRUE(res) << res.error().Text();
  const auto& p = res->perf;
  EXPECT_EQ(p.chart_resolution_ms, 0) << "few samples: one point each";
  ASSERT_GE(p.timestamps_ms.size(), 3u);  // first pass, registration, tick
  EXPECT_LE(p.timestamps_ms.back(), p.generated_ms);
  EXPECT_GE(p.timestamps_ms.front(), p.generated_ms - 900'000);
  EXPECT_EQ(p.chart_gaps.size(), p.timestamps_ms.size());
  const auto* helper = Find(p, "system.helper");
  ASSERT_NE(helper, nullptr);
  EXPECT_TRUE(helper->running);
  EXPECT_EQ(helper->pid, ::getpid());
  EXPECT_TRUE(helper->memory_supported);
  EXPECT_EQ(helper->cpu_series.size(), p.timestamps_ms.size());
  ASSERT_TRUE(res->availability);
}

// A child process that waits until it is killed.
struct Child {
  pid_t pid = ::fork();
  Child() {
    if (pid == 0) {
      for (;;) ::pause();
    }
  }
  void End() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
  }
  ~Child() { End(); }
};

TEST(EnginePerf, BackgroundQueriesCheckTheLimitFirstThenTheRange) {
  PerfRig with(true), without(false);
  ASSERT_TRUE(with.e && without.e);
  struct {
    int64_t since, until;
    int limit;
    const char* with_trail;  // "" for an answer
    const char* without_trail;
  } cases[] = {
      {-1, 5, 101, "invalid_argument: invalid background performance limit",
       "invalid_argument: invalid background performance limit"},
      {0, 0, -1, "invalid_argument: invalid background performance limit",
       "invalid_argument: invalid background performance limit"},
      {5, 0, 0, "invalid_argument: invalid performance time range", "invalid_argument: invalid performance time range"},
      {6, 5, 0, "invalid_argument: invalid performance time range", "invalid_argument: invalid performance time range"},
      {5, 5, 100, "", "unavailable: persistent performance history is disabled"},
      {0, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    for (auto [rig, want] : {std::pair{&with, c.with_trail}, std::pair{&without, c.without_trail}}) {
      auto r = rig->e->GetAuditBackgroundPerf(Bg(), {c.since, c.until, c.limit});
      EXPECT_EQ(r ? "" : r.error().Text(), want) << c.since << ".." << c.until << " limit " << c.limit;
      if (r) {
        EXPECT_FALSE(r->summary) << "no background period yet";
        EXPECT_TRUE(r->sessions.empty());
      }
    }
  }
}

// The main window's process ends: once a pass finds it gone a background
// session opens, its ticks are stored as GUI-absent samples with the
// session's markers, and both the background query and the plug-in query
// show it; the main window's return completes it.
TEST(EnginePerf, ABackgroundPeriodIsStoredAndAnswered) {
  for (bool with_trail : {true, false}) {
    SCOPED_TRACE(with_trail ? "with a trail" : "without a trail");
    PerfRig r(with_trail);
    ASSERT_TRUE(r.e);
    Child gui;
    ASSERT_GT(gui.pid, 0);
    ASSERT_TRUE(r.e->RegisterHostProcess("gui", gui.pid));
    ASSERT_TRUE(r.e->UnregisterHostProcess("gui", 0));
    gui.End();
    // Nobody looks at the figures meanwhile: the passes are a minute apart.
    r.clock.Advance(procmetrics::kPerfUnwatchedInterval);  // confirms the end: the session opens
    r.clock.Advance(procmetrics::kPerfUnwatchedInterval);  // its first counted tick
    r.clock.Advance(procmetrics::kPerfUnwatchedInterval);

    auto bg = r.e->GetAuditBackgroundPerf(Bg(), {});
    ASSERT_TRUE(bg) << bg.error().Text();
    ASSERT_EQ(bg->sessions.size(), 1u);
    EXPECT_EQ(bg->sessions[0].status, "active");
    EXPECT_EQ(bg->sessions[0].sample_count, 2);
    EXPECT_TRUE(bg->sessions[0].memory_supported);
    ASSERT_FALSE(bg->sessions[0].processes.empty());
    EXPECT_EQ(bg->sessions[0].processes[0].id, "system.kivod");
    ASSERT_TRUE(bg->summary);
    EXPECT_EQ(bg->summary->sample_count, 2);
    auto perf = r.e->GetAuditPluginPerf(Bg(), {"15m", "", 0, 0});
    ASSERT_TRUE(perf) << perf.error().Text();
    ASSERT_TRUE(perf->perf.background_window);
    EXPECT_EQ(perf->perf.background_window->status, "active");

    ASSERT_TRUE(r.e->RegisterHostProcess("gui", ::getpid()));
    bg = r.e->GetAuditBackgroundPerf(Bg(), {});
    ASSERT_TRUE(bg) << bg.error().Text();
    ASSERT_EQ(bg->sessions.size(), 1u);
    EXPECT_EQ(bg->sessions[0].status, "completed");
    EXPECT_EQ(bg->sessions[0].sample_count, 2);
    if (with_trail) {
      ASSERT_TRUE(r.e->audit().Flush(Bg()));
      auto stored = r.e->audit().QueryPerfSessions(Bg(), 0, INT64_MAX, 0);
      ASSERT_TRUE(stored) << stored.error().Text();
      ASSERT_EQ(stored->size(), 1u);
      EXPECT_EQ((*stored)[0].Status, "completed");
      EXPECT_EQ(bg->sessions[0].started_at_ms, (*stored)[0].StartedAtMs);
      // A range that ends before the session began lists nothing.
      auto before = r.e->GetAuditBackgroundPerf(Bg(), {1, (*stored)[0].StartedAtMs - 1, 0});
      ASSERT_TRUE(before) << before.error().Text();
      EXPECT_TRUE(before->sessions.empty());
      EXPECT_FALSE(before->summary);
    }
  }
}

}  // namespace
}  // namespace kivo::engine
