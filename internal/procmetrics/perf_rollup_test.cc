// Rollups against the samples they sum: a long-range answer built from a
// store's rollups must be the answer built from its samples, over ranges
// whose edges cut minutes, across runs and restarts, lost samples and
// silences, counter restarts, the current run re-timed on its clocks, and
// each runtime filter. The rollup body's stored form is checked as read.
#include "internal/procmetrics/perf_rollup.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/procmetrics/perf_history.h"

namespace kivo::procmetrics {
namespace {

// The end of the stored data and the moment of each answer, in ms. It is an exact multiple of the
// two-minute span, so offsets from it show where a time falls within a span.
constexpr int64_t kGen = 1'800'000'000'000;
constexpr int64_t kDay = 86'400'000;
constexpr int64_t kHour = 3'600'000;

// Builds an entry whose figures depend only on `i`. The flags drop out at different periods (97,
// 13, 31), so stamps occur that are running but not sampled, or sampled without a valid CPU
// figure. `calls` stays 0 unless the caller sets it.
PerfStoredEntry Entry(std::string id, std::string runtime, int64_t i, bool memory) {
  PerfStoredEntry e;
  e.id = std::move(id);
  e.runtime = std::move(runtime);
  e.pid = 100 + static_cast<int>(i % 3);
  e.running = i % 97 != 0;
  e.sampled = i % 13 != 0;
  e.cpu_valid = i % 31 != 0;
  // Two decimals, 0 to 9.99, so hundredths lose nothing: i = 30 gives 1110 % 1000 = 110, or 1.1
  // percent.
  e.cpu_percent = static_cast<double>((i * 37) % 1000) / 100;
  e.memory_supported = memory;
  e.memory_bytes = memory ? (1u << 20) + static_cast<uint64_t>((i * 4099) % 65536) : 0;
  e.memory_basis = memory ? "pss" : "";
  return e;
}

// Keeps the samples and the rollups made from them side by side, so one set of data can answer
// with or without rollups. The sources it hands out point back at it, so it must outlive them and
// stay where it is.
struct Store {
  std::vector<PerfStoredSample> samples;  // id = index + 1
  std::vector<PerfRollup> rollups;
  // Counts the reads of a rollup's samples, and the samples handed to callbacks. The two
  // single-sample lookups are not counted.
  int64_t rollup_reads = 0, samples_read = 0;
  // How a source reads: samples only, rollups read whole where one is cut
  // by a bucket edge, or such rollups read from either end.
  enum Mode { kSamples, kWholeRollups, kSplitRollups };

  // Ids run on without holes whatever was lost, so a lost sample shows only in its sequence number
  // and clocks.
  void Add(PerfStoredSample s) {
    samples.push_back(std::move(s));
    const int64_t id = static_cast<int64_t>(samples.size());
    if (!rollups.empty() && PerfRollupTakes(rollups.back(), id, samples.back())) {
      AddToPerfRollup(rollups.back(), id, samples.back());
    } else {
      rollups.emplace_back();
      StartPerfRollup(rollups.back(), id, samples.back());
    }
  }

  // The mode decides which callbacks are set: none for rollups, the two that read them whole, or
  // also the one that reads from either end.
  PerfHistorySource Source(Mode mode) {
    PerfHistorySource src;
    src.scan = [this](int64_t since, int64_t until, const std::function<Status(const PerfStoredSample&)>& cb) {
      for (const auto& s : samples) {
        // Both bounds are inclusive.
        if (s.at_ms < since || s.at_ms > until) continue;
        samples_read++;
        if (auto st = cb(s); !st) return st;
      }
      return Ok();
    };
    src.sample_before = [this](int64_t before) -> Result<std::optional<PerfStoredSample>> {
      std::optional<PerfStoredSample> out;
      for (const auto& s : samples) {
        // Strictly before the bound; of samples with the same time, the one stored later wins.
        if (s.at_ms < before && (!out || s.at_ms >= out->at_ms)) out = s;
      }
      return out;
    };
    src.run_sample_before_elapsed = [this](const std::string& run, int64_t elapsed,
                                           bool boot) -> Result<std::optional<PerfStoredSample>> {
      std::optional<PerfStoredSample> out;
      for (const auto& s : samples) {
        // The last match in store order wins, which is the newest as long as the run's clock does
        // not go back.
        if (s.run_id == run && (boot ? s.elapsed_ns : s.go_elapsed_ns) <= elapsed) out = s;
      }
      return out;
    };
    if (mode == kSamples) return src;
    src.scan_rollups = [this](int64_t since, int64_t until, const std::function<Status(const PerfRollup&)>& cb) {
      for (const auto& r : rollups) {
        // A rollup that merely overlaps the range is handed over whole, so the reader has to deal
        // with samples outside its bounds.
        if (r.last_at_ms < since || r.first_at_ms > until) continue;
        // Through the stored form, as a store hands them back.
        PerfRollup back = r;
        // Emptied so that what comes out can only be what the body held; the other fields come
        // from the copy.
        back.peaks.clear();
        back.entries.clear();
        if (auto st = DecodePerfRollupBody(EncodePerfRollupBody(r), back); !st) return st;
        if (auto st = cb(back); !st) return st;
      }
      return Ok();
    };
    src.rollup_samples = [this](const PerfRollup& r, const std::function<Status(const PerfStoredSample&)>& cb) {
      rollup_reads++;
      for (int64_t id = r.first_id; id <= r.last_id; id++) {
        samples_read++;
        if (auto st = cb(samples[static_cast<size_t>(id - 1)]); !st) return st;
      }
      return Ok();
    };
    if (mode == kWholeRollups) return src;
    src.rollup_samples_from = [this](const PerfRollup& r, bool newest_first,
                                     const std::function<bool(const PerfStoredSample&)>& more) {
      rollup_reads++;
      for (int64_t k = 0; k < r.count; k++) {
        // With ids 25 to 48, newest first gives 48, 47 and so on, the other way 25, 26.
        const int64_t id = newest_first ? r.last_id - k : r.first_id + k;
        samples_read++;
        // The sample at which the callback stops has already been counted as read.
        if (!more(samples[static_cast<size_t>(id - 1)])) break;
      }
      return Ok();
    };
    return src;
  }
};

// The whole answer as text, so that a difference names its field.
std::string Dump(const PerfResult& r) {
  std::ostringstream o;
  o.precision(17);
  o << "res " << r.chart_resolution_ms << " peak " << r.peak_cpu_percent << '/' << r.peak_memory_bytes << " total "
    << r.total_cpu_percent << '/' << r.total_memory_bytes << '\n';
  for (size_t i = 0; i < r.timestamps_ms.size(); i++) {
    o << r.timestamps_ms[i] << (r.chart_gaps[i] ? " gap" : "") << (r.memory_chart_gaps[i] ? " memgap" : "") << ' '
      << r.total_cpu_series[i] << ' ' << r.total_memory_series[i] << '\n';
  }
  for (const auto& p : r.plugins) {
    o << p.id << ' ' << p.runtime << " pid " << p.pid << (p.running ? " running" : "") << " cpu "
      << p.current_cpu_percent << '/' << p.avg_cpu_percent << '/' << p.peak_cpu_percent << " share "
      << p.cpu_share_percent << '/' << p.memory_share_percent << " mem " << p.memory_supported << ' '
      << p.current_memory_bytes << '/' << p.avg_memory_bytes << '/' << p.peak_memory_bytes << " calls " << p.calls
      << '\n';
    for (size_t i = 0; i < p.cpu_series.size(); i++) {
      o << ' ' << p.cpu_series[i] << ':' << (p.memory_series.empty() ? 0 : p.memory_series[i]);
    }
    o << '\n';
  }
  return o.str();
}

// Three runs over eight days: an earlier run with a counter restart, one
// with a lost sample, a silence and a process that comes and goes, and
// the current run, whose wall clock was moved 3 s against its clocks.
Store EightDays() {
  Store st;
  // Stores one run with a sample every 5 s. `skew` moves only the wall clock; a `boot0` of 0
  // leaves both elapsed clocks at 0 for the whole run.
  const auto run = [&st](const std::string& id, int64_t from, int64_t to, int64_t skew, int64_t boot0) {
    uint64_t seq = 0;
    uint64_t calls = 0;
    for (int64_t t = from, i = 0; t <= to; t += 5000, i++) {
      // `i` goes on over a skipped step and so does `seq`: after step 499 with number 500 comes
      // step 501 with number 502, 10 s later. Steps 3001 to 3006 leave 35 s between neighbours.
      if (id == "two" && (i == 500 || (i > 3000 && i < 3007))) {
        seq++;  // a lost sample; a silence of half a minute
        continue;
      }
      PerfStoredSample s;
      s.generation = 1;
      s.run_id = id;
      s.seq = ++seq;
      s.kind = seq == 1 ? "start" : "tick";
      s.at_ms = t + skew;
      if (boot0 > 0) {
        s.elapsed_ns = boot0 + (t - from) * 1'000'000;
        s.go_elapsed_ns = (t - from) * 1'000'000 + 1;
      }
      // The count grows by 10 every five steps, so it stands at 8000 when it drops to 3 at step
      // 4000. That step lies inside a rollup (steps 3984 to 4007), where the restart has to be
      // noticed while adding.
      calls = (id == "one" && i == 4000) ? 3 : calls + static_cast<uint64_t>(i % 5);
      // The offsets 7, 11 and 3 on the other entries keep the processes from dropping out at the
      // same stamps.
      s.entries.push_back(Entry("system.kivod", "core", i, true));
      s.entries.back().calls = calls;
      // Every 400th step has no memory figure, which makes the totals of "all" and "proc"
      // incomplete if the process is running.
      s.entries.push_back(Entry("plugin.proc", "proc", i + 7, i % 400 != 0));
      // Listed for 25 minutes, then absent for 25. When it first leaves, at step 300 and in
      // mid-rollup, the builtin entry moves up from index 2 + 1 to 2 and the position hint misses.
      if (i % 600 < 300) s.entries.push_back(Entry("plugin.lua", "lua", i + 11, false));
      s.entries.push_back(Entry("plugin.builtin", "builtin", i + 3, false));
      st.Add(std::move(s));
    }
  };
  run("one", kGen - 8 * kDay + 1234, kGen - 8 * kDay + 14 * kHour, 0, 0);
  run("two", kGen - 5 * kDay - 777, kGen - 4 * kDay, 0, 0);
  // The last sample is stamped kGen + 3000 on the wall clock, while its elapsed clocks tell
  // exactly 12 hours since the run's start.
  run("now", kGen - 12 * kHour, kGen, 3000, 50'000'000'000);
  return st;
}

// The answer built from samples alone is the reference; both rollup modes must give the same text
// for each range and filter.
TEST(PerfRollup, LongRangeAnswersFromRollupsEqualAnswersFromSamples) {
  Store st = EightDays();
  // A full span holds 24 samples at 5 s, so one rollup per ten samples leaves room for those cut
  // short by breaks.
  ASSERT_LT(st.rollups.size(), st.samples.size() / 10) << "samples did not gather into spans";
  PerfHistoryNow now;
  now.run_id = "now";
  now.use_boot = true;
  // Both clocks are set to the values of the run's last sample, so "now" is the moment it was
  // taken.
  now.boot_ns = 50'000'000'000 + 12 * kHour * 1'000'000;
  now.go_now_ns = 12 * kHour * 1'000'000 + 1;
  now.skew_ms = 3000;
  // The two flags say only where rollups must save reads. The answers are compared whether they
  // are set or not.
  struct Range {
    const char* name;
    int64_t since, until;
    bool include_current;
    bool whole_used;  // rollups read whole pay
    bool split_used;  // rollups read from either end pay
  } ranges[] = {
      {"the eight days to now", kGen - 8 * kDay - 5 * kHour, kGen, true, true, true},
      {"edges inside spans, inside runs", kGen - 8 * kDay + 2 * kHour + 12'345, kGen - 4 * kDay - 3 * kHour - 777,
       false, true, true},
      {"across the current run's start", kGen - 5 * kDay + 17, kGen - kHour + 59'999, false, true, true},
      {"the current run alone", kGen - 4 * kDay + 1, kGen, true, true, true},
      {"nothing stored", kGen - 30 * kDay, kGen - 20 * kDay, false, false, false},
      {"a run's last half minute only", kGen - 4 * kDay - 30'000, kGen + 4 * kDay, true, false, false},
      // 84 s buckets, finer than a rollup: each rollup is cut by an edge.
      {"a day with a lost sample and a silence", kGen - 5 * kDay + kHour + 4321, kGen - 4 * kDay + kHour + 4321,
       false, false, true},
      {"the last day, the current run on its clocks", kGen - kDay, kGen, true, false, true},
      {"a day and a half, a run ending inside it", kGen - 8 * kDay + 1, kGen - 6 * kDay - 12 * kHour + 1, false,
       false, true},
  };
  for (const auto& r : ranges) {
    for (const char* filter : {"all", "core", "proc", "lua", "builtin"}) {
      SCOPED_TRACE(std::string(r.name) + " / " + filter);
      PerfResult raw;
      raw.window = "custom";
      raw.generated_ms = kGen;
      st.samples_read = 0;
      ASSERT_TRUE(BuildPerfHistory(st.Source(Store::kSamples), now, r.since, r.until, filter, r.include_current, raw));
      // The cost without rollups, kept before the counters are reset for each mode.
      const int64_t raw_read = st.samples_read;
      for (const auto mode : {Store::kWholeRollups, Store::kSplitRollups}) {
        SCOPED_TRACE(mode == Store::kWholeRollups ? "whole rollups" : "rollups from either end");
        PerfResult rolled;
        rolled.window = "custom";
        rolled.generated_ms = kGen;
        st.rollup_reads = st.samples_read = 0;
        ASSERT_TRUE(BuildPerfHistory(st.Source(mode), now, r.since, r.until, filter, r.include_current, rolled));
        EXPECT_EQ(Dump(rolled), Dump(raw));
        if (mode == Store::kWholeRollups ? r.whole_used : r.split_used) {
          // Cut rollups still cost the samples beyond their main bucket
          // (about 2 in 5 with 84 s buckets).
          EXPECT_LT(st.samples_read, raw_read * 3 / 5) << "the rollups were not used (" << raw_read << " samples)";
          // Keeps two empty answers from passing as equal.
          EXPECT_GT(raw.plugins.size(), 0u);
        }
      }
    }
  }
}

// Each case changes one thing in a sample that would otherwise be taken, so the change alone
// decides the outcome.
TEST(PerfRollup, ABreakOnAnyClockStartsANewRollup) {
  PerfStoredSample a;
  a.generation = 1;
  a.run_id = "r";
  a.seq = 1;
  // 6'020'000 ms lies 20 s into span 50, which leaves room for the next samples before span 51
  // starts at 6'120'000.
  a.at_ms = 60'000 * 100 + 20'000;
  a.elapsed_ns = 5'000'000'000;
  a.go_elapsed_ns = 1'000'000'000;
  PerfRollup r;
  StartPerfRollup(r, 7, a);
  struct Case {
    const char* name;
    std::function<void(PerfStoredSample&, int64_t&)> change;
    bool takes;
  } cases[] = {
      {"the next sample", [](PerfStoredSample&, int64_t&) {}, true},
      {"another store id", [](PerfStoredSample&, int64_t& id) { id = 9; }, false},
      {"a lost sequence number", [](PerfStoredSample& s, int64_t&) { s.seq = 3; }, false},
      {"another run", [](PerfStoredSample& s, int64_t&) { s.run_id = "q"; }, false},
      {"another generation", [](PerfStoredSample& s, int64_t&) { s.generation = 2; }, false},
      {"the next span", [](PerfStoredSample& s, int64_t&) { s.at_ms = kPerfRollupMs * 51; }, false},
      {"the last step under 9 s", [](PerfStoredSample& s, int64_t&) { s.at_ms += 3999; }, true},
      {"the wall clock back", [](PerfStoredSample& s, int64_t&) { s.at_ms -= 5001; }, false},
      {"9 s on the wall clock", [](PerfStoredSample& s, int64_t&) { s.at_ms += 9000; }, false},
      {"9 s on the boot clock", [](PerfStoredSample& s, int64_t&) { s.elapsed_ns += 9'000'000'000; }, false},
      {"the boot clock no longer trusted", [](PerfStoredSample& s, int64_t&) { s.elapsed_ns = 0; }, false},
      {"the run clock back", [](PerfStoredSample& s, int64_t&) { s.go_elapsed_ns -= 5'000'000'001; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh follower each time: next sequence number, next id and 5 s on all three clocks.
    // Adding 3999 ms therefore makes a step of 8999, and taking off 5001 puts it 1 ms back.
    PerfStoredSample b = a;
    b.seq = 2;
    b.at_ms += 5000;
    b.elapsed_ns += 5'000'000'000;
    b.go_elapsed_ns += 5'000'000'000;
    int64_t id = 8;
    c.change(b, id);
    EXPECT_EQ(PerfRollupTakes(r, id, b), c.takes);
  }
}

TEST(PerfRollup, StoredBodiesAreCheckedAsRead) {
  Store st = EightDays();
  // Steps 240 to 263 of the first run, a stretch in which all four processes are listed.
  const PerfRollup& r = st.rollups[10];
  const std::vector<uint8_t> body = EncodePerfRollupBody(r);
  PerfRollup back;
  ASSERT_TRUE(DecodePerfRollupBody(body, back));
  // Comparing bytes covers every stored field, including those not looked at one by one below.
  EXPECT_EQ(EncodePerfRollupBody(back), body);
  ASSERT_EQ(back.entries.size(), r.entries.size());
  EXPECT_EQ(back.entries[0].cpu_sum, r.entries[0].cpu_sum);
  EXPECT_EQ(back.entries[0].calls_added, r.entries[0].calls_added);
  // Every cut short body, a trailing byte, and a body with no "all" peaks.
  for (size_t n = 0; n < body.size(); n++) {
    EXPECT_FALSE(DecodePerfRollupBody(std::span(body.data(), n), back)) << n;
  }
  std::vector<uint8_t> longer = body;
  // Every field still reads well here; only the check for leftover bytes can refuse it.
  longer.push_back(0);
  EXPECT_FALSE(DecodePerfRollupBody(longer, back));
  EXPECT_FALSE(DecodePerfRollupBody(std::vector<uint8_t>{0}, back));

  // A sample's entries the same way.
  const std::vector<PerfStoredEntry>& entries = st.samples[7].entries;
  // Holds entries with and without a memory basis, so an empty string goes through the form too.
  const std::vector<uint8_t> packed = EncodePerfEntriesBody(entries);
  std::vector<PerfStoredEntry> got;
  ASSERT_TRUE(DecodePerfEntriesBody(packed, got));
  ASSERT_EQ(got.size(), entries.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].id, entries[i].id);
    EXPECT_EQ(got[i].runtime, entries[i].runtime);
    EXPECT_EQ(got[i].memory_basis, entries[i].memory_basis);
    EXPECT_EQ(got[i].pid, entries[i].pid);
    EXPECT_EQ(got[i].running, entries[i].running);
    EXPECT_EQ(got[i].sampled, entries[i].sampled);
    EXPECT_EQ(got[i].cpu_valid, entries[i].cpu_valid);
    EXPECT_EQ(got[i].cpu_percent, entries[i].cpu_percent);
    EXPECT_EQ(got[i].memory_supported, entries[i].memory_supported);
    EXPECT_EQ(got[i].memory_bytes, entries[i].memory_bytes);
    EXPECT_EQ(got[i].calls, entries[i].calls);
  }
  // `got` may be left partly filled by these failures, so only the status is looked at.
  for (size_t n = 0; n < packed.size(); n++) {
    EXPECT_FALSE(DecodePerfEntriesBody(std::span(packed.data(), n), got)) << n;
  }
}

}  // namespace
}  // namespace kivo::procmetrics
