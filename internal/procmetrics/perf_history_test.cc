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

// Builds an entry that counts as running and measured. A `mem` of 0 stands for "memory not
// measured": it clears `memory_supported` and the basis, so tests about CPU or calls pass 0, and
// the background test uses it to make a tick incomplete.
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

// Leaves both elapsed clocks and the background fields unset; tests that need them set them on the
// returned sample. `seq` matters even where a test looks unrelated, since a jump within a run
// makes a gap point.
PerfStoredSample Sample(std::string run, uint64_t seq, int64_t at_ms, std::vector<PerfStoredEntry> entries) {
  PerfStoredSample s;
  s.run_id = std::move(run);
  s.seq = seq;
  s.at_ms = at_ms;
  s.kind = "tick";
  s.entries = std::move(entries);
  return s;
}

// An in-memory store. The callbacks hold a pointer to it and read `samples` and `fail` when
// called, so it must outlive the source, and a test may change either one between builds. The
// optional callbacks stay empty, so these builds run from the samples alone, without rollups.
struct Store {
  std::vector<PerfStoredSample> samples;  // in time order
  bool fail = false;
  PerfHistorySource Source() {
    PerfHistorySource src;
    src.scan = [this](int64_t since, int64_t until, const std::function<Status(const PerfStoredSample&)>& cb) -> Status {
      // Checked in the scan only; the two lookups below keep answering when `fail` is set.
      if (fail) return Fail(Error::New("disk"));
      for (const auto& s : samples) {
        // Both ends are inside the range, as the scan contract asks. The bucket width depends on
        // this too: a day counts 86,400,001 ms.
        if (s.at_ms < since || s.at_ms > until) continue;
        if (auto st = cb(s); !st) return st;
      }
      return Ok();
    };
    src.sample_before = [this](int64_t before) -> Result<std::optional<PerfStoredSample>> {
      std::optional<PerfStoredSample> out;
      for (const auto& s : samples) {
        // Strictly before, and the last match wins, so this gives the newest sample only while
        // `samples` is in time order.
        if (s.at_ms < before) out = s;
      }
      return out;
    };
    src.run_sample_before_elapsed = [this](const std::string& run, int64_t elapsed,
                                           bool boot) -> Result<std::optional<PerfStoredSample>> {
      std::optional<PerfStoredSample> out;
      for (const auto& s : samples) {
        // Compares on the boot clock or the run clock, as the caller asks, with "at most" rather
        // than "before". A sample that left its elapsed time at 0 matches any non-negative limit.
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
  // Both ends are included, so this stores 17,281 samples, far above the 1024 that are still drawn
  // one by one.
  for (int64_t t = kGen - kDay; t <= kGen; t += 5000) {
    store.samples.push_back(Sample("old", ++seq, t, {Entry("system.kivod", 2, 1 << 20)}));
  }
  PerfResult r = Answer("24h");
  ASSERT_TRUE(BuildPerfHistory(store.Source(), {"now"}, kGen - kDay, kGen, "all", true, r));
  // 1024 buckets of 84,375 ms cover exactly 86,400,000 ms, one short of a range that includes its
  // last millisecond, so the width rounds up to 84,376.
  EXPECT_EQ(r.chart_resolution_ms, 84376);
  ASSERT_EQ(r.timestamps_ms.size(), 1024u);
  EXPECT_EQ(r.timestamps_ms[1] - r.timestamps_ms[0], 84376);
  // Sequence numbers rise by one and samples lie 5 s apart, so no break may appear, neither
  // between neighbours nor at bucket edges.
  EXPECT_EQ(std::count(r.chart_gaps.begin(), r.chart_gaps.end(), true), 0);
  ASSERT_EQ(r.plugins.size(), 1u);
  const PerfSeries& own = r.plugins[0];
  EXPECT_DOUBLE_EQ(own.avg_cpu_percent, 2);
  EXPECT_EQ(own.avg_memory_bytes, 1u << 20);
  // A bucket takes in 16 or 17 samples; with a constant input its point must equal the input, so a
  // sum left undivided would show here.
  EXPECT_DOUBLE_EQ(own.cpu_series[500], 2);
  EXPECT_EQ(own.memory_series[500], 1u << 20);
  EXPECT_DOUBLE_EQ(r.peak_cpu_percent, 2);
  // Another run's process is not current: no running figures, no share.
  EXPECT_FALSE(own.running);
  EXPECT_EQ(own.current_cpu_percent, 0);

  // Widths: a 15-minute window has 1024 buckets of 879 ms; 0 ms one of 1 ms.
  PerfResult q = Answer("custom");
  store.samples.clear();
  // Samples 450 ms apart put at least one in each 879 ms bucket. The last, at 899,550 ms, falls
  // into the final bucket, which starts at 1023 * 879 = 899,217 ms, hence the full 1024 points.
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
  // Each gap adds a point of its own, so two samples with a break between them give three flags.
  // The 15-minute window starts long before the first sample, and the expected lists show that
  // this leading silence is no gap.
  for (auto& c : cases) {
    Store store;
    store.samples = c.samples;
    PerfResult r = Answer("15m");
    ASSERT_TRUE(BuildPerfHistory(store.Source(), {"now"}, kGen - 900'000, kGen, "all", false, r)) << c.name;
    // 0 marks a chart with one point per sample, not buckets.
    EXPECT_EQ(r.chart_resolution_ms, 0) << c.name;
    EXPECT_EQ(r.chart_gaps, c.gaps) << c.name;
    // A gap point sits 1 ms after the frame before it.
    for (size_t i = 1; i < r.chart_gaps.size(); i++) {
      if (r.chart_gaps[i]) {
        EXPECT_EQ(r.timestamps_ms[i], r.timestamps_ms[i - 1] + 1) << c.name;
      }
    }
  }
}

TEST(PerfHistory, TheCurrentRunIsRetimedOnItsClocks) {
  Store store;
  // Stored with a wall clock an hour off; the boot clock says 10 s and 5 s ago.
  auto a = Sample("now", 1, kGen - 3'600'000, {Entry("p", 4, 0)});
  // The boot clock stands at 100 s below, so 90 s and 95 s place the samples 10 s and 5 s before
  // the answer's time.
  a.elapsed_ns = 90'000'000'000;
  auto b = Sample("now", 2, kGen - 3'600'000 + 5'000, {Entry("p", 6, 0)});
  b.elapsed_ns = 95'000'000'000;
  store.samples = {a, b};
  // The stored wall times lie almost an hour before the 60 s window, so a scan of the window alone
  // would find neither sample. `skew_ms` says how far the wall clock moved, and so how far off the
  // stored times may be.
  PerfHistoryNow now{"now", true, 100'000'000'000, 0, 3'600'000, {}};
  PerfResult r = Answer("1h");
  ASSERT_TRUE(BuildPerfHistory(store.Source(), now, kGen - 60'000, kGen, "all", true, r));
  EXPECT_EQ(r.timestamps_ms, (std::vector<int64_t>{kGen - 10'000, kGen - 5'000}));
  ASSERT_EQ(r.plugins.size(), 1u);
  // The samples carry the run id given in `now`, so the newest one supplies the current figures: 6
  // %, and the whole share as the only process. The average covers both: (4 + 6) / 2 = 5.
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
  // Run `old` gives 110 - 100 = 10 and 130 - 110 = 20. Run `new` gives its first 5 whole, and the
  // drop from 5 to 3 is read as a restarted counter, adding 3 rather than a negative difference.
  EXPECT_EQ(r.plugins[0].calls, 30u + 5u + 3u);

  // A run already going before the window with no sample before it: the
  // first sight only sets the baseline.
  store.samples = {Sample("old", 41, kGen - 50'000, {Entry("p", 0, 0, 110)}),
                   Sample("old", 42, kGen - 45'000, {Entry("p", 0, 0, 130)})};
  PerfResult first = Answer("custom");
  ASSERT_TRUE(BuildPerfHistory(store.Source(), {"elsewhere"}, kGen - 60'000, kGen, "all", false, first));
  // 130 - 110. The 110 calls at first sight may have been made before the window, so they are not
  // counted.
  EXPECT_EQ(first.plugins[0].calls, 20u);
}

TEST(PerfHistory, LiveHostsAreCarriedAndFailuresAreUnavailable) {
  Store store;
  PerfHistoryNow now{"now", false, 0, 0, 0, {Entry("system.kivod", 3, 2048, 9)}};
  // A live host is carried even when its figures are not a fresh measurement; memory and calls
  // must still come through.
  now.live_hosts[0].sampled = false;
  PerfResult r = Answer("24h");
  ASSERT_TRUE(BuildPerfHistory(store.Source(), now, kGen - kDay, kGen, "all", true, r));
  // Carrying a host adds a process row but no chart point, as the store is empty.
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
  // The filter applies to carried hosts as well: the one here has runtime "core", so "lua" leaves
  // it out.
  ASSERT_TRUE(BuildPerfHistory(store.Source(), now, kGen - kDay, kGen, "lua", true, filtered));
  EXPECT_TRUE(filtered.plugins.empty());

  store.fail = true;
  PerfResult bad = Answer("24h");
  auto st = BuildPerfHistory(store.Source(), now, kGen - kDay, kGen, "all", true, bad);
  ASSERT_FALSE(st);
  // The store's own text, "disk", must not reach the caller; the fixed message replaces it.
  EXPECT_EQ(st.error().Text(), "unavailable: performance history is unavailable");
  // The store still fails here, yet the reversed range (10 to 5) is what gets reported, so the
  // range check has to win over the store error.
  auto range = BuildPerfHistory(store.Source(), now, 10, 5, "all", true, bad);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().Text(), "invalid_argument: invalid performance time range");
}

}  // namespace
}  // namespace kivo::procmetrics

namespace kivo::procmetrics {
namespace {

// ---- background sessions rebuilt from stored samples ----

PerfStoredSample Bg(std::string session, int64_t at_ms, std::vector<PerfStoredEntry> entries,
                    std::string kind = "tick") {
  // The sequence number follows the time in seconds, so ticks 5 s apart are 5 numbers apart.
  // Background figures do not depend on unbroken numbering.
  PerfStoredSample s = Sample("run", static_cast<uint64_t>(at_ms / 1000), at_ms, std::move(entries));
  s.kind = std::move(kind);
  s.gui_absent = true;
  s.background_session_id = std::move(session);
  return s;
}

// `duration` is passed apart from start and end because a stored duration may be less than the
// span between them, as with s2 below.
PerfSessionRecord Rec(std::string id, std::string status, int64_t start, int64_t end, int64_t duration) {
  PerfSessionRecord r;
  r.session_id = std::move(id);
  r.run_id = "run";
  r.status = std::move(status);
  r.started_at_ms = start;
  r.ended_at_ms = end;
  r.duration_ms = duration;
  return r;
}

TEST(PerfBackgroundHistory, WindowsClipToTheRangeAndTheSummaryCountsEveryBackgroundSample) {
  const int64_t since = kGen - 3'600'000, until = kGen;
  Store st;
  // s1 began before the range and ended inside it.
  st.samples.push_back(Bg("s1", since - 5000, {Entry("system.kivod", 90, 9000)}));
  for (int i = 0; i < 5; i++) {
    st.samples.push_back(Bg("s1", since + i * 5000, {Entry("system.kivod", 2, 1000), Entry("system.helper", 1, 500)}));
  }
  // s2 lies wholly inside; its last tick misses the helper's memory, and a
  // registration sample measures the Action Cue.
  st.samples.push_back(Bg("s2", since + 100'000, {Entry("system.kivod", 4, 2000), Entry("system.helper", 1, 500)}));
  st.samples.push_back(Bg("s2", since + 105'000, {Entry("system.kivod", 4, 2000), Entry("system.helper", 1, 500)}));
  // Memory 0 makes this tick incomplete for memory. It still counts for CPU and as a sample, but a
  // total without the helper would drag the memory average down.
  st.samples.push_back(Bg("s2", since + 110'000, {Entry("system.kivod", 4, 2000), Entry("system.helper", 1, 0)}));
  PerfStoredEntry cue = Entry("system.cue", 1, 300);
  cue.pid = 7;
  st.samples.push_back(Bg("s2", since + 112'000, {Entry("system.kivod", 80, 80'000), cue}, "start"));
  // s3 is still open in the running service; a carried Action Cue entry
  // is not a measurement.
  PerfStoredEntry carried = cue;
  carried.sampled = false;
  st.samples.push_back(Bg("s3", until - 10'000, {Entry("system.kivod", 6, 3000), carried}));
  st.samples.push_back(Bg("s3", until - 5000, {Entry("system.kivod", 6, 3000)}));
  // s4 reached the store only as samples.
  st.samples.push_back(Bg("s4", since + 300'000, {Entry("system.kivod", 1, 100)}));
  st.samples.push_back(Bg("s4", since + 310'000, {Entry("system.kivod", 1, 100)}));
  // Not background samples: the main window was there, or no session.
  PerfStoredSample shown = Sample("run", 900, since + 400'000, {Entry("system.kivod", 50, 50)});
  st.samples.push_back(shown);
  shown.gui_absent = true;
  st.samples.push_back(shown);
  // The samples were added session by session, s4 after the later s3, while the store promises
  // time order. The two samples that share a time are both left out of the results, so their order
  // does not matter.
  std::sort(st.samples.begin(), st.samples.end(),
            [](const PerfStoredSample& a, const PerfStoredSample& b) { return a.at_ms < b.at_ms; });
  const std::vector<PerfSessionRecord> stored = {
      Rec("s3", "active", until - 12'000, until, 0),
      Rec("s2", "completed", since + 99'000, since + 131'000, 29'000),
      Rec("s1", "completed", since - 10'000, since + 20'000, 30'000),
  };

  // A limit of 0 means the default of 100, so no session is cut off here.
  auto all = BuildBackgroundHistory(st.Source(), stored, since, until, 0);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->sessions.size(), 3u);
  struct {
    const char* status;
    int64_t start, end, duration;
    int samples;
    double avg_cpu;
    uint64_t avg_mem;
  } want[] = {
      {"active", until - 12'000, until, 12'000, 2, 6, 3000},
      {"completed", since + 99'000, since + 131'000, 29'000, 3, 5, 2500},  // kept: wholly inside
      {"completed", since, since + 20'000, 20'000, 5, 3, 1500},          // clipped to the range
  };
  for (size_t i = 0; i < 3; i++) {
    const auto& w = all->sessions[i];
    EXPECT_EQ(w.status, want[i].status) << i;
    EXPECT_EQ(w.started_at_ms, want[i].start) << i;
    EXPECT_EQ(w.ended_at_ms, want[i].end) << i;
    EXPECT_EQ(w.duration_ms, want[i].duration) << i;
    EXPECT_EQ(w.sample_count, want[i].samples) << i;
    EXPECT_DOUBLE_EQ(w.total_avg_cpu_percent, want[i].avg_cpu) << i;
    EXPECT_EQ(w.total_avg_memory_bytes, want[i].avg_mem) << i;
    EXPECT_TRUE(w.memory_supported) << i;
  }
  EXPECT_TRUE(all->sessions[0].on_demand.empty()) << "a carried entry is no measurement";
  const auto& s2 = all->sessions[1];
  ASSERT_EQ(s2.on_demand.size(), 1u);
  EXPECT_EQ(s2.on_demand[0].id, "system.cue");
  // The entry was given no name, so the id is expected in its place.
  EXPECT_EQ(s2.on_demand[0].name, "system.cue");
  EXPECT_EQ(s2.on_demand[0].runtime, "core");
  EXPECT_EQ(s2.on_demand[0].activations, 1);
  EXPECT_EQ(s2.on_demand[0].avg_memory_bytes, 300u);
  ASSERT_EQ(s2.processes.size(), 2u);
  EXPECT_EQ(s2.processes[0].id, "system.helper");
  // All three ticks count for the helper, including the one without its memory.
  EXPECT_EQ(s2.processes[0].sample_count, 3);
  EXPECT_EQ(s2.processes[1].id, "system.kivod");
  EXPECT_DOUBLE_EQ(s2.processes[1].peak_cpu_percent, 4) << "a start sample changes no resident figure";
  EXPECT_EQ(s2.processes[1].peak_memory_bytes, 2000u);

  ASSERT_TRUE(all->summary);
  const auto& sum = *all->summary;
  EXPECT_EQ(sum.status, "summary");
  EXPECT_EQ(sum.started_at_ms, since);
  // The time of the last background tick, not the end of the range or of the open session.
  EXPECT_EQ(sum.ended_at_ms, until - 5000);
  EXPECT_EQ(sum.duration_ms, 12'000 + 29'000 + 20'000 + 10'000) << "s4's span counts without a window";
  EXPECT_EQ(sum.sample_count, 5 + 3 + 2 + 2);
  // Sums over the ticks of s1 to s4: 15 + 15 + 12 + 2 = 44, rounded to two decimals after the
  // division.
  EXPECT_DOUBLE_EQ(sum.total_avg_cpu_percent, 3.67);  // 44 / 12
  EXPECT_DOUBLE_EQ(sum.total_peak_cpu_percent, 6);
  // 7500 + 5000 + 6000 + 200 from s1 to s4. The tick of s2 that lacks the helper's memory is left
  // out of both the sum and the count.
  EXPECT_EQ(sum.total_avg_memory_bytes, 1700u);  // 18700 over the 11 complete ticks
  EXPECT_EQ(sum.total_peak_memory_bytes, 3000u);

  // Limit 1: only the newest session's window; the summary is the same.
  auto one = BuildBackgroundHistory(st.Source(), stored, since, until, 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->sessions.size(), 1u);
  EXPECT_EQ(one->sessions[0].status, "active");
  ASSERT_TRUE(one->summary);
  EXPECT_EQ(one->summary->duration_ms, sum.duration_ms);

  // Nothing in the background: no summary, no windows.
  auto none = BuildBackgroundHistory(st.Source(), stored, since + 500'000, since + 600'000, 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->summary);
  EXPECT_TRUE(none->sessions.empty());

  st.fail = true;
  EXPECT_FALSE(BuildBackgroundHistory(st.Source(), stored, since, until, 0));
}

}  // namespace
}  // namespace kivo::procmetrics
