/*
 * Turns stored performance samples into a chart of bounded size and one row of statistics per
 * process. BuildPerfHistory drives a Build object in a fixed order: baselines first, then samples
 * through Accept or whole rollups through Place, AddRollup and MoveOut, and Fill last. The chart
 * begins as raw frames and, unless the window is a short one, changes for good to equal time
 * buckets when there are too many frames. Statistics are kept apart from the chart, so they cover
 * samples whose frames were dropped or merged. Gaps and call counts compare each sample with the
 * one before, so input has to arrive in time order.
 */
#include "internal/procmetrics/perf_history.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivo::procmetrics {
namespace {

// One chart point. A gap frame has no entries, and prev_ uses the same type without entries just
// to remember where the last sample stood.
struct Frame {
  int64_t at_ms = 0;
  std::string run_id;
  uint64_t seq = 0;
  std::vector<PerfStoredEntry> entries;
  bool gap = false;
};

// Sums per process, indexed by the process's statistics index.
struct Bucket {
  // Samples in the bucket, whether or not they mention a given process; this is the divisor for
  // every process's average.
  uint64_t count = 0;
  bool gap = false;
  bool memory_incomplete = false;
  // Whole hundredths rather than a double, so that MoveOut can subtract exactly what was added and
  // leave no rounding residue.
  std::vector<int64_t> cpu;  // hundredths
  std::vector<uint64_t> mem;
  std::vector<uint8_t> has_cpu, has_mem;
  // Called before writing at a process's index, because processes first seen after this bucket was
  // last touched have indexes past its end.
  void Grow(size_t n) {
    if (cpu.size() >= n) return;
    cpu.resize(n);
    mem.resize(n);
    has_cpu.resize(n);
    has_mem.resize(n);
  }
};

struct Stats {
  size_t index = 0;  // creation order
  std::string id, runtime;
  // The call baseline of `base_run`, kept here while that run's samples
  // come in, so that a sample costs no lookup by key.
  std::string base_run;
  bool has_base = false;
  uint64_t base_calls = 0;
  int64_t cpu_sum = 0;  // hundredths
  double cpu_peak = 0;
  uint64_t cpu_count = 0;
  uint64_t mem_sum = 0, mem_peak = 0, mem_count = 0;
  bool mem_observed = false;
  uint64_t calls = 0;
  PerfRollupLast last;  // the figures of its latest stamp
  std::string last_run;
  // Set for a process known only from the live list, with no statistics from the window; its chart
  // is drawn flat from its live figures.
  bool carried_host = false;
};

bool Passes(std::string_view filter, const PerfStoredEntry& e) { return filter == "all" || filter == e.runtime; }
bool IsProcRuntime(std::string_view r) { return r == kRuntimeCore || r == kRuntimeProc; }
// The NUL between the parts keeps pairs apart that would otherwise join to the same text, such as
// "a" + "bc" and "ab" + "c".
std::string BaselineKey(const std::string& run, const std::string& id) { return run + '\0' + id; }

class Build {
 public:
  Build(const PerfHistoryNow& now, int64_t since, int64_t until, std::string_view filter, const PerfResult& out)
      : now_(now), since_(since), until_(until), filter_(filter), generated_ms_(out.generated_ms) {
    keep_recent_raw_ = out.window == "15m" || out.window == "1h";
    const int64_t span = until - since;
    // Adding 1 rounds the width up, so the buckets never exceed the limit, and keeps it above zero
    // for an empty span. With a limit of 100 points, a span of 1000 ms gives a width of 11 and
    // 1000 / 11 + 1 = 91 buckets.
    resolution_ = span / static_cast<int64_t>(kPerfHistoryPoints) + 1;
    bucket_count_ = std::min<int64_t>(span / resolution_ + 1, kPerfHistoryPoints);
    // The store is queried by wall-clock time, but current-run samples are placed by elapsed time
    // and may fall inside the window with a wall time outside it. The query is therefore wider,
    // Accept drops what doesn't belong, and the limits below avoid a negative start and an
    // overflowing end.
    const int64_t widen = now.skew_ms + 5000;
    query_since_ = since - widen > 0 ? since - widen : 0;
    query_until_ = until > std::numeric_limits<int64_t>::max() - widen ? std::numeric_limits<int64_t>::max()
                                                                        : until + widen;
  }

  // Finds call counts from just before the window, so that the first sample inside it adds only
  // the difference. It has to run before any sample is accepted.
  Status LoadBaselines(const PerfHistorySource& src) {
    if (src.sample_before) {
      auto before = src.sample_before(since_);
      if (!before) return Fail(before.error());
      // A current-run sample found by wall time is ignored; that run's baseline is looked up by
      // elapsed time below.
      if (*before && (*before)->run_id != now_.run_id) SetBaselines(**before);
    }
    const int64_t now_elapsed = now_.use_boot ? now_.boot_ns : now_.go_now_ns;
    const int64_t diff = generated_ms_ - since_;
    // Skipped when the clock had not yet run that long at the window's start. At 60 s elapsed with
    // a start 20 s ago, the lookup goes to 39.999 s; the strict comparison keeps that target from
    // going below zero.
    if (src.run_sample_before_elapsed && diff >= 0 && diff < now_elapsed / 1'000'000) {
      auto s = src.run_sample_before_elapsed(now_.run_id, now_elapsed - diff * 1'000'000 - 1'000'000, now_.use_boot);
      if (!s) return Fail(s.error());
      if (*s) SetBaselines(**s);
    }
    return Ok();
  }

  Status Accept(const PerfStoredSample& s) {
    const int64_t t = TimeOf(s);
    const bool current = s.run_id == now_.run_id;
    // The widened query also returns current-run samples from before the window. They aren't
    // charted, but each brings the baseline closer to the window's start.
    if (current && t < since_) {
      SetBaselines(s);
      return Ok();
    }
    if (t < since_ || t > until_) return Ok();
    // A break is a change of run, a skipped sequence number (5 followed by 7) or too long a
    // silence. The gap marker goes 1 ms after the last sample, though never later than the new
    // one.
    if (prev_ && (prev_->run_id != s.run_id || s.seq > prev_->seq + 1 || t >= prev_->at_ms + kPerfGapMs)) {
      Frame gap;
      gap.at_ms = std::min(prev_->at_ms + 1, t);
      gap.gap = true;
      AddFrame(std::move(gap));
    }
    prev_ = Frame{t, s.run_id, s.seq, {}, false};
    // Must follow the gap's AddFrame, which may call Resolve itself and overwrite resolved_. For
    // the same reason RecordSample runs before this sample's own AddFrame.
    Resolve(s.entries);
    RecordSample(s);
    // Once bucketed, a sample's entries are summed where they are, not copied.
    if (!buckets_.empty()) AddBucket(t, false, s.entries, resolved_);
    else AddFrame(Frame{t, s.run_id, s.seq, s.entries, false});
    return Ok();
  }

  // Rollups pay where a bucket holds at least two of them, or, when the
  // source reads a rollup's samples from either end, where a bucket is at
  // least half a rollup wide (a rollup then lies mostly in one bucket); a
  // window drawn point by point keeps its samples.
  bool UsesRollups(bool split) const {
    return !keep_recent_raw_ && resolution_ >= (split ? kPerfRollupMs / 2 : 2 * kPerfRollupMs);
  }

  // Where a rollup goes in the chart: its samples' first and last times
  // (the current run's on its own clocks), the buckets of those two, and
  // the bucket that takes it whole, the one it overlaps most.
  struct Placement {
    int64_t first = 0, last = 0;
    int64_t lo = 0, hi = 0, bucket = 0;
  };

  // None when the rollup's samples must be read one by one instead: the
  // chart still drawn point by point, a window edge inside it, a
  // current-run rollup whose samples are timed on different clocks, or a
  // bucket edge inside it when it may not be split or holds a stamp whose
  // memory is incomplete (which its bucket would have to know).
  std::optional<Placement> Place(const PerfRollup& r, bool split) const {
    if (buckets_.empty() || r.count <= 0) return std::nullopt;
    if (r.first_at_ms < query_since_ || r.last_at_ms > query_until_) return std::nullopt;
    Placement p{r.first_at_ms, r.last_at_ms};
    if (r.run_id == now_.run_id) {
      // Both ends have to be placed by the same clock, or the distance between them would mean
      // nothing. Basis 0 leaves the wall-clock times as they are.
      const int basis = TimingBasis(r.first_elapsed_ns, r.first_go_ns);
      if (basis != TimingBasis(r.last_elapsed_ns, r.last_go_ns)) return std::nullopt;
      if (basis == 1) {
        p.first = generated_ms_ - (now_.boot_ns - r.first_elapsed_ns) / 1'000'000;
        p.last = generated_ms_ - (now_.boot_ns - r.last_elapsed_ns) / 1'000'000;
      } else if (basis == 2) {
        p.first = generated_ms_ - (now_.go_now_ns - r.first_go_ns) / 1'000'000;
        p.last = generated_ms_ - (now_.go_now_ns - r.last_go_ns) / 1'000'000;
      }
    }
    if (p.first < since_ || p.last > until_ || p.first > p.last) return std::nullopt;
    p.lo = p.bucket = BucketOf(p.first);
    p.hi = BucketOf(p.last);
    if (p.lo == p.hi) return p;
    if (!split) return std::nullopt;
    if (const PerfRollupPeaks* peaks = PeaksOf(r); peaks && peaks->memory_incomplete) return std::nullopt;
    // Starting at -1 lets an overlap of 0 win, and the strict comparison gives a tie to the
    // earlier bucket. With since 0 and a width of 100, a rollup from 80 to 290 overlaps by 19, 99
    // and 90, so bucket 1 takes it.
    int64_t best = -1;
    for (int64_t k = p.lo; k <= p.hi; k++) {
      const int64_t start = since_ + k * resolution_;
      const int64_t overlap = std::min(p.last, start + resolution_ - 1) - std::max(p.first, start);
      if (overlap > best) {
        best = overlap;
        p.bucket = k;
      }
    }
    return p;
  }

  // Adds rollup `r` whole to the bucket `p` names.
  void AddRollup(const PerfRollup& r, const Placement& p) {
    // The same test for a break as in Accept, made against the rollup's first sample; prev_ then
    // moves on to its last. The marker can go straight to a bucket because Place accepts a rollup
    // only once buckets exist.
    if (prev_ && (prev_->run_id != r.run_id || r.first_seq > prev_->seq + 1 || p.first >= prev_->at_ms + kPerfGapMs)) {
      AddBucket(std::min(prev_->at_ms + 1, p.first), true, {}, {});
    }
    prev_ = Frame{p.last, r.run_id, r.last_seq, {}, false};
    const PerfRollupPeaks* peaks = PeaksOf(r);
    Bucket& b = buckets_[static_cast<size_t>(p.bucket)];
    b.count += static_cast<uint64_t>(r.count);
    // The highest total over all processes at one moment can't be worked out from sums per
    // process, so it comes from the rollup's own peak record.
    if (peaks) {
      peak_cpu_ = std::max(peak_cpu_, peaks->cpu);
      peak_mem_ = std::max(peak_mem_, peaks->mem);
      if (peaks->memory_incomplete) b.memory_incomplete = true;
    }
    for (const PerfRollupEntry& x : r.entries) {
      if (filter_ != "all" && filter_ != x.runtime) continue;
      Stats& st = StatsOf(x.id, x.runtime);
      AddRollupEntry(st, x, r.run_id);
      // Comes after StatsOf, which may have just given out a new index.
      b.Grow(by_index_.size());
      if (x.has_chart_cpu) {
        b.cpu[st.index] += x.chart_cpu;
        b.has_cpu[st.index] = 1;
      }
      if (x.has_chart_mem) {
        b.mem[st.index] += x.chart_mem;
        b.has_mem[st.index] = 1;
      }
    }
  }

  // Moves sample `s` of a rollup added whole to bucket `main` into its own
  // bucket, for the chart only (the rollup's sums already hold its
  // statistics); false, moving nothing, once it falls in `main`. Only
  // what AddBucket would add is taken back, so `main` ends with the sums
  // of its own samples.
  bool MoveOut(const PerfStoredSample& s, int64_t main) {
    const int64_t t = TimeOf(s);
    if (BucketOf(t) == main) return false;
    Resolve(s.entries);
    // RecordSample is left out on purpose: it would count this sample's calls, averages and peaks
    // a second time. AddRollup has to have run first, since the subtraction below takes from sums
    // it added.
    AddBucket(t, false, s.entries, resolved_);
    Bucket& m = buckets_[static_cast<size_t>(main)];
    m.count--;
    m.Grow(by_index_.size());
    for (size_t i = 0; i < s.entries.size(); i++) {
      const PerfStoredEntry& e = s.entries[i];
      // The same filter as in AddBucket; if the two differed, unsigned memory sums could wrap
      // below zero.
      if (!resolved_[i] || !e.running) continue;
      const size_t k = resolved_[i]->index;
      if (e.cpu_valid) m.cpu[k] -= CpuHundredths(e.cpu_percent);
      if (e.memory_supported) m.mem[k] -= e.memory_bytes;
    }
    return true;
  }

  // The order matters: the chart sets the gaps and the zeroed total series that the rows read and
  // add to, and live hosts need statistics before rows are made from them.
  void Fill(bool include_current, PerfResult& out) {
    FillChart(out);
    if (include_current) AddCurrentHosts();
    FillRows(include_current, out);
  }

 private:
  // The chart time of sample `s`: a current-run sample's on the clock
  // that places it (see TimingBasis).
  int64_t TimeOf(const PerfStoredSample& s) const {
    // Another run's elapsed clocks can't be compared with this run's, so only its wall-clock time
    // is usable.
    if (s.run_id != now_.run_id) return s.at_ms;
    switch (TimingBasis(s.elapsed_ns, s.go_elapsed_ns)) {
      case 1:
        // Counts back from the moment of the answer: generated at 1,000,000 ms with the clock at
        // 50 s, a sample taken at 47 s lands at 997,000 ms, even if the wall clock was changed in
        // between.
        return generated_ms_ - (now_.boot_ns - s.elapsed_ns) / 1'000'000;
      case 2:
        return generated_ms_ - (now_.go_now_ns - s.go_elapsed_ns) / 1'000'000;
      default:
        return s.at_ms;
    }
  }

  const PerfRollupPeaks* PeaksOf(const PerfRollup& r) const {
    const PerfRollupPeaks* peaks = nullptr;
    for (const auto& p : r.peaks) {
      // With the filter "all" the record wanted is the one with an empty runtime. The result is
      // null when no record matches.
      if (filter_ == "all" ? p.runtime.empty() : p.runtime == filter_) peaks = &p;
    }
    return peaks;
  }

  // Which clock places a current-run sample: 1 the boot clock, 2 the run's
  // monotonic clock, 0 its wall-clock time.
  int TimingBasis(int64_t elapsed_ns, int64_t go_ns) const {
    if (now_.use_boot && elapsed_ns > 0 && elapsed_ns <= now_.boot_ns) return 1;
    if (go_ns <= now_.go_now_ns) return 2;
    return 0;
  }

  int64_t BucketOf(int64_t at_ms) const {
    // The clamp keeps the index inside buckets_ for any input time.
    return std::clamp<int64_t>((at_ms - since_) / resolution_, 0, bucket_count_ - 1);
  }

  Stats& StatsOf(const std::string& id, const std::string& runtime) {
    auto [it, added] = stats_.try_emplace(id);
    if (added) {
      it->second.index = by_index_.size();
      it->second.id = id;
      it->second.runtime = runtime;
      by_index_.push_back(&it->second);
    }
    return it->second;
  }

  // What Record does for each stamp of a rollup, from the rollup's sums.
  void AddRollupEntry(Stats& st, const PerfRollupEntry& x, const std::string& run) {
    const std::string id = st.id;
    // The latest figures are taken even if no stamp was sampled; calls and averages need a sampled
    // one.
    st.last = x.last;
    if (st.last_run != run) st.last_run = run;
    if (x.memory_observed) st.mem_observed = true;
    if (!x.has_sampled) return;
    if (st.base_run != run) {
      if (st.has_base) baseline_[BaselineKey(st.base_run, id)] = st.base_calls;
      st.base_run = run;
      auto b = baseline_.find(BaselineKey(run, id));
      st.has_base = b != baseline_.end();
      if (st.has_base) st.base_calls = b->second;
    }
    // With a baseline of 100, a first count of 130, 20 calls added and a last count of 150, this
    // adds 30 + 20 = 50 and leaves 150 as the baseline. A first count of 5 is below 100, so the
    // counter restarted and 5 is added.
    if (st.has_base) {
      st.calls += x.first_calls >= st.base_calls ? x.first_calls - st.base_calls : x.first_calls;
    } else if (x.first_starts_run) {
      st.calls += x.first_calls;
    }
    st.calls += x.calls_added;
    st.has_base = true;
    st.base_calls = x.last_calls;
    st.cpu_sum += x.cpu_sum;
    st.cpu_count += x.cpu_count;
    st.cpu_peak = std::max(st.cpu_peak, x.cpu_peak);
    st.mem_sum += x.mem_sum;
    st.mem_count += x.mem_count;
    st.mem_peak = std::max(st.mem_peak, x.mem_peak);
  }

  void SetBaselines(const PerfStoredSample& s) {
    for (const auto& e : s.entries) {
      // Record reads the map only when a process changes runs. If its statistics already hold this
      // run's baseline, a value put in the map would go unseen, so it is written in place.
      if (auto it = stats_.find(e.id); it != stats_.end() && it->second.base_run == s.run_id) {
        it->second.has_base = true;
        it->second.base_calls = e.calls;
      } else {
        baseline_[BaselineKey(s.run_id, e.id)] = e.calls;
      }
    }
  }

  // The statistics of each entry of a sample (null: filtered out), made
  // when missing. Samples list their processes in much the same order, so
  // the entry at the same position last time is tried before the map.
  void Resolve(const std::vector<PerfStoredEntry>& entries) {
    resolved_.assign(entries.size(), nullptr);
    if (cache_.size() < entries.size()) cache_.resize(entries.size(), nullptr);
    for (size_t i = 0; i < entries.size(); i++) {
      const PerfStoredEntry& e = entries[i];
      if (!Passes(filter_, e)) continue;
      Stats* st = cache_[i];
      // The cached pointer is only a guess by position, so the id is compared. The result in
      // resolved_ holds until the next call.
      if (!st || st->id != e.id) {
        auto [it, added] = stats_.try_emplace(e.id);
        st = &it->second;
        if (added) {
          st->index = by_index_.size();
          st->id = e.id;
          st->runtime = e.runtime;
          by_index_.push_back(st);
        }
        cache_[i] = st;
      }
      resolved_[i] = st;
    }
  }

  void AddFrame(Frame f) {
    if (!buckets_.empty()) {
      Resolve(f.entries);
      return AddBucket(f.at_ms, f.gap, f.entries, resolved_);
    }
    raw_.push_back(std::move(f));
    // Gap frames count towards this limit too. A short window then drops its oldest frames; any
    // other replays all its frames into buckets, once, and stays bucketed.
    if (raw_.size() <= kPerfHistoryPoints) return;
    if (keep_recent_raw_) {
      raw_.erase(raw_.begin(), raw_.end() - static_cast<std::ptrdiff_t>(kPerfHistoryPoints));
      return;
    }
    buckets_.resize(static_cast<size_t>(bucket_count_));
    for (const Frame& r : raw_) {
      Resolve(r.entries);
      AddBucket(r.at_ms, r.gap, r.entries, resolved_);
    }
    raw_.clear();
  }

  void AddBucket(int64_t at_ms, bool gap, const std::vector<PerfStoredEntry>& entries,
                 const std::vector<Stats*>& stats) {
    const int64_t i = std::clamp<int64_t>((at_ms - since_) / resolution_, 0, bucket_count_ - 1);
    Bucket& b = buckets_[static_cast<size_t>(i)];
    // A gap only marks the bucket. It isn't counted, as that would lower the averages, and
    // returning here means `stats` may be empty.
    if (gap) {
      b.gap = true;
      return;
    }
    b.count++;
    b.Grow(by_index_.size());
    for (size_t i = 0; i < entries.size(); i++) {
      const PerfStoredEntry& e = entries[i];
      if (!stats[i] || !e.running) continue;
      const size_t k = stats[i]->index;
      // A running process of these runtimes without a memory figure makes the bucket's memory
      // total incomplete; other runtimes don't affect it.
      if (IsProcRuntime(e.runtime) && !e.memory_supported) b.memory_incomplete = true;
      if (e.cpu_valid) {
        b.cpu[k] += CpuHundredths(e.cpu_percent);
        b.has_cpu[k] = 1;
      }
      if (e.memory_supported) {
        b.mem[k] += e.memory_bytes;
        b.has_mem[k] = 1;
      }
    }
  }

  void RecordSample(const PerfStoredSample& s) {
    int64_t cpu = 0;
    uint64_t mem = 0;
    for (size_t i = 0; i < s.entries.size(); i++) {
      const PerfStoredEntry& e = s.entries[i];
      if (!resolved_[i]) continue;
      Record(*resolved_[i], e, s);
      if (e.running && e.cpu_valid) cpu += CpuHundredths(e.cpu_percent);
      if (e.running && e.memory_supported) mem += e.memory_bytes;
    }
    // The peak is the highest sum within a single sample, not the sum of each process's own peak,
    // which may have come at different times.
    peak_cpu_ = std::max(peak_cpu_, cpu);
    peak_mem_ = std::max(peak_mem_, mem);
  }

  void Record(Stats& st, const PerfStoredEntry& e, const PerfStoredSample& s) {
    // The figures only: the id and runtime are the statistics' own.
    st.last = PerfFiguresOf(e);
    if (st.last_run != s.run_id) st.last_run = s.run_id;
    if (e.memory_supported) st.mem_observed = true;
    // An entry that wasn't sampled updates only the latest figures, so it can't count as a
    // measurement twice.
    if (!e.sampled) return;
    if (st.base_run != s.run_id) {
      // Another run: park this run's baseline in the map, take the other's.
      if (st.has_base) baseline_[BaselineKey(st.base_run, st.id)] = st.base_calls;
      st.base_run = s.run_id;
      auto b = baseline_.find(BaselineKey(s.run_id, e.id));
      st.has_base = b != baseline_.end();
      if (st.has_base) st.base_calls = b->second;
    }
    // With neither a baseline nor a run start, nothing is added, because the calls before this
    // sample can't be placed in the window. The sample only becomes the baseline.
    if (st.has_base) {
      // A count below the baseline means the counter started over.
      st.calls += e.calls >= st.base_calls ? e.calls - st.base_calls : e.calls;
    } else if (s.kind == "start" || s.seq == 1) {
      st.calls += e.calls;  // the run began inside the window
    }
    // Each sampled count is the baseline for the next: after 40, the counts 45 and 3 add 5 and
    // then 3.
    st.has_base = true;
    st.base_calls = e.calls;
    if (e.running && e.cpu_valid) {
      st.cpu_sum += CpuHundredths(e.cpu_percent);
      st.cpu_count++;
      st.cpu_peak = std::max(st.cpu_peak, e.cpu_percent);
    }
    if (e.running && e.memory_supported) {
      st.mem_sum += e.memory_bytes;
      st.mem_count++;
      st.mem_peak = std::max(st.mem_peak, e.memory_bytes);
    }
  }

  size_t Points() const { return buckets_.empty() ? raw_.size() : buckets_.size(); }

  void FillChart(PerfResult& out) {
    const size_t n = Points();
    out.timestamps_ms.assign(n, 0);
    out.chart_gaps.assign(n, false);
    out.memory_chart_gaps.assign(n, false);
    if (!buckets_.empty()) {
      out.chart_resolution_ms = resolution_;
      for (size_t i = 0; i < n; i++) {
        const Bucket& b = buckets_[i];
        out.timestamps_ms[i] = since_ + static_cast<int64_t>(i) * resolution_;
        // An empty bucket is a gap even when no marker fell into it.
        out.chart_gaps[i] = b.count == 0 || b.gap;
        out.memory_chart_gaps[i] = out.chart_gaps[i] || b.memory_incomplete;
      }
    } else {
      for (size_t i = 0; i < n; i++) {
        const Frame& f = raw_[i];
        // Times never go backwards in the answer.
        out.timestamps_ms[i] = i > 0 ? std::max(f.at_ms, out.timestamps_ms[i - 1]) : f.at_ms;
        out.chart_gaps[i] = f.gap;
        bool incomplete = f.gap;
        for (const auto& e : f.entries) {
          if (Passes(filter_, e) && e.running && IsProcRuntime(e.runtime) && !e.memory_supported) incomplete = true;
        }
        out.memory_chart_gaps[i] = incomplete;
      }
    }
    out.total_cpu_series.assign(n, 0);
    out.total_memory_series.assign(n, 0);
    out.peak_cpu_percent = Round2(static_cast<double>(peak_cpu_) / 100);
    out.peak_memory_bytes = peak_mem_;
  }

  void AddCurrentHosts() {
    for (const auto& e : now_.live_hosts) {
      if (!Passes(filter_, e)) continue;
      auto [it, added] = stats_.try_emplace(e.id);
      Stats& st = it->second;
      if (added) {
        st.index = by_index_.size();
        st.id = e.id;
        st.runtime = e.runtime;
        st.carried_host = true;
        by_index_.push_back(&st);
      }
      st.last = PerfFiguresOf(e);
      st.last.sampled = false;
      // Naming the current run makes FillRows treat the process as current and show its live
      // figures.
      st.last_run = now_.run_id;
    }
  }

  void FillRows(bool include_current, PerfResult& out) {
    const size_t n = Points();
    out.plugins.clear();
    out.total_cpu_percent = 0;
    out.total_memory_bytes = 0;
    for (const auto& [id, st] : stats_) {  // ascending byte order
      PerfSeries row;
      row.id = row.name = id;
      row.runtime = st.runtime;
      const bool current = include_current && st.last_run == now_.run_id;
      // A current process shows its counter as it stands; any other shows only the calls made
      // inside the window.
      row.calls = current ? st.last.calls : st.calls;
      row.peak_cpu_percent = Round2(st.cpu_peak);
      row.avg_cpu_percent =
          st.cpu_count > 0 ? Round2(static_cast<double>(st.cpu_sum) / 100 / static_cast<double>(st.cpu_count)) : 0;
      row.memory_supported = st.mem_observed || st.last.memory_supported;
      row.peak_memory_bytes = st.mem_peak;
      row.avg_memory_bytes = st.mem_count > 0 ? st.mem_sum / st.mem_count : 0;
      row.cpu_series.assign(n, 0);
      // Left empty when memory isn't supported, and the code below takes an empty series to mean
      // just that.
      if (row.memory_supported) row.memory_series.assign(n, 0);
      if (current && st.last.running) {
        row.running = true;
        row.pid = st.last.pid;
        if (st.last.cpu_valid) row.current_cpu_percent = st.last.cpu_percent;
        if (st.last.memory_supported) row.current_memory_bytes = st.last.memory_bytes;
      }
      FillRowSeries(row, st, out);
      out.total_cpu_percent += row.current_cpu_percent;
      out.total_memory_bytes += row.current_memory_bytes;
      for (size_t i = 0; i < n; i++) {
        out.total_cpu_series[i] = Round2(out.total_cpu_series[i] + row.cpu_series[i]);
        if (!row.memory_series.empty()) out.total_memory_series[i] += row.memory_series[i];
      }
      out.plugins.push_back(std::move(row));
    }
    out.total_cpu_percent = Round2(out.total_cpu_percent);
    // A second pass, since shares need the finished totals. Each is rounded by itself, so three
    // equal processes show 33 each and sum to 99.
    for (auto& row : out.plugins) {
      if (out.total_cpu_percent > 0) {
        row.cpu_share_percent = static_cast<int>(std::round(row.current_cpu_percent * 100 / out.total_cpu_percent));
      }
      if (out.total_memory_bytes > 0) {
        row.memory_share_percent = static_cast<int>(std::round(static_cast<double>(row.current_memory_bytes) * 100 /
                                                               static_cast<double>(out.total_memory_bytes)));
      }
    }
  }

  void FillRowSeries(PerfSeries& row, const Stats& st, const PerfResult& out) {
    const size_t n = Points();
    const bool has_mem = !row.memory_series.empty();
    // A flat line at the live value, broken at gaps. In a bucketed chart the code below leaves it
    // standing, as no bucket has a figure for this process.
    if (st.carried_host) {
      for (size_t i = 0; i < n; i++) {
        if (out.chart_gaps[i]) continue;
        if (st.last.cpu_valid) row.cpu_series[i] = st.last.cpu_percent;
        if (has_mem && !out.memory_chart_gaps[i]) row.memory_series[i] = st.last.memory_bytes;
      }
    }
    if (!buckets_.empty()) {
      for (size_t i = 0; i < n; i++) {
        const Bucket& b = buckets_[i];
        if (b.count == 0) continue;
        // Frames without a figure of this process count as 0.
        const size_t k = st.index;
        if (k < b.has_cpu.size() && b.has_cpu[k]) row.cpu_series[i] = Round2(static_cast<double>(b.cpu[k]) / 100 / static_cast<double>(b.count));
        if (has_mem && k < b.has_mem.size() && b.has_mem[k]) row.memory_series[i] = (b.mem[k] + b.count / 2) / b.count;
      }
      return;
    }
    for (size_t i = 0; i < n; i++) {
      const Frame& f = raw_[i];
      if (f.gap) continue;
      for (const auto& e : f.entries) {
        if (e.id != row.id || !e.running) continue;
        if (e.cpu_valid) row.cpu_series[i] = e.cpu_percent;
        if (has_mem && e.memory_supported) row.memory_series[i] = e.memory_bytes;
        break;
      }
    }
  }

 public:
  int64_t query_since_ = 0, query_until_ = 0;

 private:
  // Held by reference, so the caller's value has to outlive this object.
  const PerfHistoryNow& now_;
  const int64_t since_, until_;
  const std::string filter_;
  const int64_t generated_ms_;
  bool keep_recent_raw_ = false;
  int64_t resolution_ = 1, bucket_count_ = 1;
  std::map<std::string, uint64_t> baseline_;
  std::map<std::string, Stats> stats_;  // node-based: pointers stay put
  std::vector<Stats*> by_index_, cache_, resolved_;
  std::vector<Frame> raw_;
  std::vector<Bucket> buckets_;
  std::optional<Frame> prev_;
  int64_t peak_cpu_ = 0;  // hundredths
  uint64_t peak_mem_ = 0;
};

}  // namespace

// `out` is input as well: its window and generated_ms are read here and have to be set before the
// call. A failed read of any kind is reported as the same "unavailable" error, before Fill has
// written anything.
Status BuildPerfHistory(const PerfHistorySource& src, const PerfHistoryNow& now, int64_t since, int64_t until,
                        std::string_view filter, bool include_current, PerfResult& out) {
  if (until < since) return Fail(Error::Coded("invalid_argument", "invalid performance time range"));
  Build b(now, since, until, filter, out);
  const auto unavailable = [] { return Fail(Error::Coded("unavailable", "performance history is unavailable")); };
  if (!b.LoadBaselines(src)) return unavailable();
  const bool split = static_cast<bool>(src.rollup_samples_from);
  if (src.scan_rollups && src.rollup_samples && b.UsesRollups(split)) {
    const int64_t lo = b.query_since_, hi = b.query_until_;
    const auto each = [&b, lo, hi](const PerfStoredSample& s) -> Status {
      // The plain scan's own bounds.
      if (s.at_ms < lo || s.at_ms > hi) return Ok();
      return b.Accept(s);
    };
    Status st = src.scan_rollups(lo, hi, [&](const PerfRollup& r) -> Status {
      const auto place = b.Place(r, split);
      // A rollup that can't be placed whole is read sample by sample through Accept, and the scan
      // then goes on with the next one.
      if (!place) return src.rollup_samples(r, each);
      b.AddRollup(r, *place);
      const auto move = [&b, main = place->bucket](const PerfStoredSample& s) { return b.MoveOut(s, main); };
      // Samples before the main bucket are taken from the early end and those after it from the
      // late end. Each pass stops at the first sample in the main bucket, so the middle of the
      // rollup needn't be moved.
      if (place->lo < place->bucket) {
        if (Status moved = src.rollup_samples_from(r, false, move); !moved) return moved;
      }
      if (place->hi > place->bucket) return src.rollup_samples_from(r, true, move);
      return Ok();
    });
    if (!st) return unavailable();
  } else if (src.scan) {
    Status st = src.scan(b.query_since_, b.query_until_, [&b](const PerfStoredSample& s) { return b.Accept(s); });
    if (!st) return unavailable();
  }
  b.Fill(include_current, out);
  return Ok();
}

}  // namespace kivo::procmetrics
