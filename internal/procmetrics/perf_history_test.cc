// The stored-history arithmetic over a synthetic store: bucket widths and
// counts, gap points for restarts, lost samples and silences, re-timing on
// the run's clocks, call baselines across the window's start and counter
// restarts, and live host processes carried into an answer that reaches
// the present.
#include "internal/procmetrics/perf_history.h"

#include <gtest/gtest.h>

namespace kivo::procmetrics {
namespace {

constexpr int64_t kGen = 1'800'000'000'000;  // the answer's time
constexpr int64_t kDay = 86'400'000;

PerfStoredEntry Entry(std::string id, double cpu, uint64_t mem, uint64_t calls = 0) {
  PerfStoredEntry e;
  e.id = std::move(id);
  e.runtime = "core";
  e.pid = 42;
  e.running = true;
  e.sampled = true;
  e.cpu_valid = true;
  e.cpu_percent = cpu;
  e.memory_supported = mem > 0;
  e.memory_bytes = mem;
  e.memory_basis = mem > 0 ? "pss" : "";
  e.calls = calls;
  return e;
}

PerfStoredSample Sample(std::string run, uint64_t seq, int64_t at_ms, std::vector<PerfStoredEntry> entries) {
  PerfStoredSample s;
  s.run_id = std::move(run);
  s.seq = seq;
  s.at_ms = at_ms;
  s.kind = "tick";
  s.entries = std::move(entries);
  return s;
}

struct Store {
  std::vector<PerfStoredSample> samples;  // in time order
  bool fail = false;
  PerfHistorySource Source() {
    PerfHistorySource src;
    src.scan = [this](int64_t since, int64_t until, const std::function<Status(const PerfStoredSample&)>& cb) -> Status {
      if (fail) return Fail(Error::New("disk"));
      for (const auto& s : samples) {
        if (s.at_ms < since || s.at_ms > until) continue;
        if (auto st = cb(s); !st) return st;
      }
      return Ok();
    };
    src.sample_before = [this](int64_t before) -> Result<std::optional<PerfStoredSample>> {
      std::optional<PerfStoredSample> out;
      for (const auto& s : samples) {
        if (s.at_ms < before) out = s;
      }
      return out;
    };
    src.run_sample_before_elapsed = [this](const std::string& run, int64_t elapsed,
                                           bool boot) -> Result<std::optional<PerfStoredSample>> {
      std::optional<PerfStoredSample> out;
      for (const auto& s : samples) {
        if (s.run_id == run && (boot ? s.elapsed_ns : s.go_elapsed_ns) <= elapsed) out = s;
      }
      return out;
    };
    return src;
  }
};

PerfResult Answer(std::string window) {
  PerfResult r;
  r.window = std::move(window);
  r.generated_ms = kGen;
  return r;
}

TEST(PerfHistory, ADayOfSamplesFillsBucketsOfTheDaysWidth) {
  Store store;
  // 24 h of 5 s samples of an earlier run, the service at 2 % and 1 MiB.
  uint64_t seq = 0;
  for (int64_t t = kGen - kDay; t <= kGen; t += 5000) {
    store.samples.push_back(Sample("old", ++seq, t, {Entry("system.kivod", 2, 1 << 20)}));
  }
  PerfResult r = Answer("24h");
  ASSERT_TRUE(BuildPerfHistory(store.Source(), {"now"}, kGen - kDay, kGen, "all", true, r));
  EXPECT_EQ(r.chart_resolution_ms, 84376);
  ASSERT_EQ(r.timestamps_ms.size(), 1024u);
  EXPECT_EQ(r.timestamps_ms[1] - r.timestamps_ms[0], 84376);
  EXPECT_EQ(std::count(r.chart_gaps.begin(), r.chart_gaps.end(), true), 0);
  ASSERT_EQ(r.plugins.size(), 1u);
  const PerfSeries& own = r.plugins[0];
  EXPECT_DOUBLE_EQ(own.avg_cpu_percent, 2);
  EXPECT_EQ(own.avg_memory_bytes, 1u << 20);
  EXPECT_DOUBLE_EQ(own.cpu_series[500], 2);
  EXPECT_EQ(own.memory_series[500], 1u << 20);
  EXPECT_DOUBLE_EQ(r.peak_cpu_percent, 2);
  // Another run's process is not current: no running figures, no share.
  EXPECT_FALSE(own.running);
  EXPECT_EQ(own.current_cpu_percent, 0);

  // Widths: a 15-minute window has 1024 buckets of 879 ms; 0 ms one of 1 ms.
  PerfResult q = Answer("custom");
  store.samples.clear();
  for (int i = 0; i < 2000; i++) store.samples.push_back(Sample("old", i + 1, kGen - 900'000 + i * 450, {}));
  ASSERT_TRUE(BuildPerfHistory(store.Source(), {"now"}, kGen - 900'000, kGen, "all", false, q));
  EXPECT_EQ(q.chart_resolution_ms, 879);
  EXPECT_EQ(q.timestamps_ms.size(), 1024u);
}

TEST(PerfHistory, RestartsLostSamplesAndSilencesAreGaps) {
  struct Case {
    const char* name;
    std::vector<PerfStoredSample> samples;
    std::vector<bool> gaps;
  } cases[] = {
      {"a restart",
       {Sample("a", 7, kGen - 20'000, {}), Sample("a", 8, kGen - 15'000, {}), Sample("b", 1, kGen - 10'000, {}),
        Sample("b", 2, kGen - 5'000, {})},
       {false, false, true, false, false}},
      {"a lost sequence number",
       {Sample("a", 1, kGen - 10'000, {}), Sample("a", 3, kGen - 5'000, {})},
       {false, true, false}},
      {"ten seconds of silence",
       {Sample("a", 1, kGen - 20'000, {}), Sample("a", 2, kGen - 10'000, {})},
       {false, true, false}},
      {"just under ten seconds", {Sample("a", 1, kGen - 19'999, {}), Sample("a", 2, kGen - 10'000, {})}, {false, false}},
  };
  for (auto& c : cases) {
    Store store;
    store.samples = c.samples;
    PerfResult r = Answer("15m");
    ASSERT_TRUE(BuildPerfHistory(store.Source(), {"now"}, kGen - 900'000, kGen, "all", false, r)) << c.name;
    EXPECT_EQ(r.chart_resolution_ms, 0) << c.name;
    EXPECT_EQ(r.chart_gaps, c.gaps) << c.name;
    // A gap point sits 1 ms after the frame before it.
    for (size_t i = 1; i < r.chart_gaps.size(); i++) {
      if (r.chart_gaps[i]) EXPECT_EQ(r.timestamps_ms[i], r.timestamps_ms[i - 1] + 1) << c.name;
    }
  }
}

TEST(PerfHistory, TheCurrentRunIsRetimedOnItsClocks) {
  Store store;
  // Stored with a wall clock an hour off; the boot clock says 10 s and 5 s ago.
  auto a = Sample("now", 1, kGen - 3'600'000, {Entry("p", 4, 0)});
  a.elapsed_ns = 90'000'000'000;
  auto b = Sample("now", 2, kGen - 3'600'000 + 5'000, {Entry("p", 6, 0)});
  b.elapsed_ns = 95'000'000'000;
  store.samples = {a, b};
  PerfHistoryNow now{"now", true, 100'000'000'000, 0, 3'600'000, {}};
  PerfResult r = Answer("1h");
  ASSERT_TRUE(BuildPerfHistory(store.Source(), now, kGen - 60'000, kGen, "all", true, r));
  EXPECT_EQ(r.timestamps_ms, (std::vector<int64_t>{kGen - 10'000, kGen - 5'000}));
  ASSERT_EQ(r.plugins.size(), 1u);
  EXPECT_TRUE(r.plugins[0].running);
  EXPECT_DOUBLE_EQ(r.plugins[0].current_cpu_percent, 6);
  EXPECT_EQ(r.plugins[0].cpu_share_percent, 100);
  EXPECT_DOUBLE_EQ(r.plugins[0].avg_cpu_percent, 5);

  // Without the boot clock, the run's own monotonic time places them.
  a.elapsed_ns = b.elapsed_ns = 0;
  a.go_elapsed_ns = 40'000'000'000;
  b.go_elapsed_ns = 45'000'000'000;
  store.samples = {a, b};
  PerfHistoryNow mono{"now", false, 0, 50'000'000'000, 3'600'000, {}};
  PerfResult m = Answer("1h");
  ASSERT_TRUE(BuildPerfHistory(store.Source(), mono, kGen - 60'000, kGen, "all", true, m));
  EXPECT_EQ(m.timestamps_ms, (std::vector<int64_t>{kGen - 10'000, kGen - 5'000}));
}

TEST(PerfHistory, CallsCountFromTheBaselineBeforeTheWindow) {
  Store store;
  store.samples = {
      Sample("old", 40, kGen - 120'000, {Entry("p", 0, 0, 100)}),  // before the window: the baseline
      Sample("old", 41, kGen - 50'000, {Entry("p", 0, 0, 110)}),
      Sample("old", 42, kGen - 45'000, {Entry("p", 0, 0, 130)}),
      Sample("new", 1, kGen - 30'000, {Entry("p", 0, 0, 5)}),   // a run that began inside: all of it
      Sample("new", 2, kGen - 25'000, {Entry("p", 0, 0, 3)}),   // the counter started over
  };
  PerfResult r = Answer("custom");
  ASSERT_TRUE(BuildPerfHistory(store.Source(), {"elsewhere"}, kGen - 60'000, kGen, "all", false, r));
  ASSERT_EQ(r.plugins.size(), 1u);
  EXPECT_EQ(r.plugins[0].calls, 30u + 5u + 3u);

  // A run already going before the window with no sample before it: the
  // first sight only sets the baseline.
  store.samples = {Sample("old", 41, kGen - 50'000, {Entry("p", 0, 0, 110)}),
                   Sample("old", 42, kGen - 45'000, {Entry("p", 0, 0, 130)})};
  PerfResult first = Answer("custom");
  ASSERT_TRUE(BuildPerfHistory(store.Source(), {"elsewhere"}, kGen - 60'000, kGen, "all", false, first));
  EXPECT_EQ(first.plugins[0].calls, 20u);
}

TEST(PerfHistory, LiveHostsAreCarriedAndFailuresAreUnavailable) {
  Store store;
  PerfHistoryNow now{"now", false, 0, 0, 0, {Entry("system.kivod", 3, 2048, 9)}};
  now.live_hosts[0].sampled = false;
  PerfResult r = Answer("24h");
  ASSERT_TRUE(BuildPerfHistory(store.Source(), now, kGen - kDay, kGen, "all", true, r));
  EXPECT_TRUE(r.timestamps_ms.empty());
  ASSERT_EQ(r.plugins.size(), 1u);
  EXPECT_EQ(r.plugins[0].id, "system.kivod");
  EXPECT_TRUE(r.plugins[0].running);
  EXPECT_EQ(r.plugins[0].current_memory_bytes, 2048u);
  EXPECT_EQ(r.plugins[0].calls, 9u);
  PerfResult past = Answer("custom");
  ASSERT_TRUE(BuildPerfHistory(store.Source(), now, kGen - kDay, kGen - 1000, "all", false, past));
  EXPECT_TRUE(past.plugins.empty()) << "a range in the past carries nothing live";
  PerfResult filtered = Answer("24h");
  ASSERT_TRUE(BuildPerfHistory(store.Source(), now, kGen - kDay, kGen, "lua", true, filtered));
  EXPECT_TRUE(filtered.plugins.empty());

  store.fail = true;
  PerfResult bad = Answer("24h");
  auto st = BuildPerfHistory(store.Source(), now, kGen - kDay, kGen, "all", true, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unavailable: performance history is unavailable");
  auto range = BuildPerfHistory(store.Source(), now, 10, 5, "all", true, bad);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().Text(), "invalid_argument: invalid performance time range");
}

}  // namespace
}  // namespace kivo::procmetrics
