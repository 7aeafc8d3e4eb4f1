/*
 * Folds stored samples into a rollup one at a time, and turns rollups and sample entries into
 * bytes and back. The caller asks PerfRollupTakes about each new sample: on yes it goes to
 * AddToPerfRollup, on no to StartPerfRollup, which resets the rollup and then adds the sample the
 * same way. The bodies carry no field names, so the order of the Writer calls is the format and
 * the Reader calls must change with it.
 */
#include "internal/procmetrics/perf_rollup.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace kivo::procmetrics {
namespace {

bool ProcRuntime(std::string_view r) { return r == kRuntimeCore || r == kRuntimeProc; }

PerfRollupPeaks& PeaksOf(PerfRollup& r, const std::string& runtime) {
  for (auto& p : r.peaks) {
    if (p.runtime == runtime) return p;
  }
  r.peaks.push_back(PerfRollupPeaks{runtime, 0, 0, false});
  return r.peaks.back();
}

// The hint only saves a search: with [a, b, c] held and a sample of [a, c], index 1 hits b, so the
// loop finds c. The reference holds until the next append, so it must not outlive one entry's
// turn.
PerfRollupEntry& EntryOf(PerfRollup& r, size_t hint, const PerfStoredEntry& e) {
  // Samples list their processes in much the same order each time.
  if (hint < r.entries.size() && r.entries[hint].id == e.id && r.entries[hint].runtime == e.runtime) {
    return r.entries[hint];
  }
  for (auto& x : r.entries) {
    if (x.id == e.id && x.runtime == e.runtime) return x;
  }
  PerfRollupEntry x;
  x.id = e.id;
  x.runtime = e.runtime;
  r.entries.push_back(std::move(x));
  return r.entries.back();
}

// `unit` is the clock's ticks per millisecond: 1 for the wall clock, 1'000'000 for nanosecond
// clocks. Standing still passes, and so does 8'999 ms; 9'000 does not.
bool Steps(int64_t prev, int64_t next, int64_t unit) {
  return next >= prev && next - prev < kPerfRollupStepMs * unit;
}

// ---- the body's binary form: unsigned LEB128 integers, doubles as their
// 8 bytes, strings with their length first ----

class Writer {
 public:
  // Low seven bits first, the top bit saying that more follow: 300 becomes 0xAC 0x02.
  void U(uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  // The sign moves to the lowest bit, so small negatives stay short: 0, -1, 1, -2 become 0, 1, 2,
  // 3.
  void I(int64_t v) { U((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void D(double v) {
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    for (int i = 0; i < 8; i++) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  void S(const std::string& s) {
    U(s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
  std::vector<uint8_t> out;
};

// Borrows its bytes, which must outlive it. `pos_` never passes the end, so the size minus `pos_`
// cannot wrap. After a false the position is wherever the read stopped, and the decoders give up.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool U(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= in_.size()) return false;
      const uint8_t b = in_[pos_++];
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  bool I(int64_t& v) {
    uint64_t u = 0;
    if (!U(u)) return false;
    v = static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
    return true;
  }
  bool D(double& v) {
    if (in_.size() - pos_ < 8) return false;
    uint64_t bits = 0;
    for (int i = 0; i < 8; i++) bits |= static_cast<uint64_t>(in_[pos_ + static_cast<size_t>(i)]) << (8 * i);
    pos_ += 8;
    v = std::bit_cast<double>(bits);
    return true;
  }
  bool S(std::string& s, size_t max) {
    uint64_t n = 0;
    // Checked before anything is copied, so a damaged length can neither allocate beyond `max` nor
    // read past the end.
    if (!U(n) || n > max || n > in_.size() - pos_) return false;
    s.assign(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }
  bool Done() const { return pos_ == in_.size(); }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// Flags of an entry, one bit each.
constexpr uint64_t kRunning = 1;
constexpr uint64_t kSampled = 2;
constexpr uint64_t kCpuValid = 4;
constexpr uint64_t kMemSupported = 8;
// From this bit on, flags exist only in a rollup's body: a sample entry's decoder refuses 16 and
// above, a rollup's 512 and above. A new flag needs those limits moved.
constexpr uint64_t kMemObserved = 16;
constexpr uint64_t kHasSampled = 32;
constexpr uint64_t kFirstStarts = 64;
constexpr uint64_t kChartCpu = 128;
constexpr uint64_t kChartMem = 256;

constexpr uint64_t kMaxRollupEntries = 4096;
constexpr size_t kMaxRollupText = 256;

}  // namespace

// Rounds instead of cutting: 0.29 * 100 is slightly under 29 as a double and must still give 29.
// NaN, infinities and negatives count as 0.
int64_t CpuHundredths(double percent) {
  if (!std::isfinite(percent) || percent <= 0) return 0;
  return std::llround(percent * 100);
}

// An empty rollup takes nothing, so its first sample has to go through StartPerfRollup.
bool PerfRollupTakes(const PerfRollup& r, int64_t id, const PerfStoredSample& s) {
  if (r.count == 0 || id != r.last_id + 1 || s.generation != r.generation || s.run_id != r.run_id) return false;
  if (s.seq != r.last_seq + 1 || s.at_ms / kPerfRollupMs != r.span) return false;
  // Zero against non-zero has to be refused here: a move from 0 to 5 s would pass as an ordinary
  // step below.
  if ((s.elapsed_ns > 0) != (r.last_elapsed_ns > 0)) return false;
  return Steps(r.last_at_ms, s.at_ms, 1) && Steps(r.last_elapsed_ns, s.elapsed_ns, 1'000'000) &&
         Steps(r.last_go_ns, s.go_elapsed_ns, 1'000'000);
}

void StartPerfRollup(PerfRollup& r, int64_t id, const PerfStoredSample& s) {
  // This clears `segment` too, so a caller sets it afterwards.
  r = PerfRollup{};
  r.generation = s.generation;
  r.run_id = s.run_id;
  r.span = s.at_ms / kPerfRollupMs;
  r.first_id = id;
  r.first_at_ms = s.at_ms;
  r.first_seq = s.seq;
  r.first_elapsed_ns = s.elapsed_ns;
  r.first_go_ns = s.go_elapsed_ns;
  r.peaks.push_back(PerfRollupPeaks{});
  AddToPerfRollup(r, id, s);
}

// Checks nothing itself: the sample must be one that PerfRollupTakes accepted, or the first.
void AddToPerfRollup(PerfRollup& r, int64_t id, const PerfStoredSample& s) {
  r.last_id = id;
  r.count++;
  r.last_at_ms = s.at_ms;
  r.last_seq = s.seq;
  r.last_elapsed_ns = s.elapsed_ns;
  r.last_go_ns = s.go_elapsed_ns;
  if (r.peaks.empty()) r.peaks.push_back(PerfRollupPeaks{});
  // This stamp's totals: for "all" (index 0) and per runtime.
  std::vector<PerfRollupPeaks> totals(1);
  const bool starts_run = s.kind == "start" || s.seq == 1;
  for (size_t i = 0; i < s.entries.size(); i++) {
    const PerfStoredEntry& e = s.entries[i];
    PerfRollupEntry& x = EntryOf(r, i, e);
    // Overwritten even when the entry is not running or not sampled. An entry missing from later
    // samples keeps the figures of the last one that listed it.
    x.last = PerfFiguresOf(e);
    if (e.memory_supported) x.memory_observed = true;
    const int64_t cpu = CpuHundredths(e.cpu_percent);
    if (e.running && e.cpu_valid) {
      x.has_chart_cpu = true;
      x.chart_cpu += cpu;
    }
    if (e.running && e.memory_supported) {
      x.has_chart_mem = true;
      x.chart_mem += e.memory_bytes;
    }
    // The first sampled stamp only sets the base, as the count before it is unknown here. Counts
    // of 10, 14, 3, 5 then add 4, 3 and 2, so `calls_added` is 9.
    if (e.sampled) {
      if (!x.has_sampled) {
        x.has_sampled = true;
        x.first_calls = e.calls;
        x.first_starts_run = starts_run;
      } else {
        // A count below the last one means the counter started over.
        x.calls_added += e.calls >= x.last_calls ? e.calls - x.last_calls : e.calls;
      }
      x.last_calls = e.calls;
      if (e.running && e.cpu_valid) {
        x.cpu_sum += cpu;
        x.cpu_count++;
        x.cpu_peak = std::max(x.cpu_peak, e.cpu_percent);
      }
      if (e.running && e.memory_supported) {
        x.mem_sum += e.memory_bytes;
        x.mem_count++;
        x.mem_peak = std::max(x.mem_peak, e.memory_bytes);
      }
    }
    if (!e.running) continue;
    PerfRollupPeaks* t = nullptr;
    // Slot 0 is "all" and gets its share below, so the search skips it.
    for (size_t k = 1; k < totals.size(); k++) {
      if (totals[k].runtime == e.runtime) t = &totals[k];
    }
    if (!t) {
      totals.push_back(PerfRollupPeaks{e.runtime, 0, 0, false});
      t = &totals.back();
    }
    // Both pointers are taken after the push_back above, which may have moved the vector.
    for (PerfRollupPeaks* p : {&totals[0], t}) {
      if (e.cpu_valid) p->cpu += cpu;
      if (e.memory_supported) p->mem += e.memory_bytes;
      if (ProcRuntime(e.runtime) && !e.memory_supported) p->memory_incomplete = true;
    }
  }
  // The peak is that of whole stamps: entries at 300 and 100, then 100 and 250, total 400 and 350,
  // so it is 400 and not 550, the sum of their own peaks.
  for (const auto& t : totals) {
    PerfRollupPeaks& p = t.runtime.empty() ? r.peaks[0] : PeaksOf(r, t.runtime);
    p.cpu = std::max(p.cpu, t.cpu);
    p.mem = std::max(p.mem, t.mem);
    p.memory_incomplete = p.memory_incomplete || t.memory_incomplete;
  }
}

std::vector<uint8_t> EncodePerfRollupBody(const PerfRollup& r) {
  Writer w;
  w.U(r.peaks.size());
  for (const auto& p : r.peaks) {
    w.S(p.runtime);
    w.I(p.cpu);
    w.U(p.mem);
    w.U(p.memory_incomplete ? 1 : 0);
  }
  w.U(r.entries.size());
  for (const auto& x : r.entries) {
    w.S(x.id);
    w.S(x.runtime);
    const auto& l = x.last;
    w.U((l.running ? kRunning : 0) | (l.sampled ? kSampled : 0) | (l.cpu_valid ? kCpuValid : 0) |
        (l.memory_supported ? kMemSupported : 0) | (x.memory_observed ? kMemObserved : 0) |
        (x.has_sampled ? kHasSampled : 0) | (x.first_starts_run ? kFirstStarts : 0) |
        (x.has_chart_cpu ? kChartCpu : 0) | (x.has_chart_mem ? kChartMem : 0));
    w.I(l.pid);
    w.D(l.cpu_percent);
    w.U(l.memory_bytes);
    w.U(l.calls);
    w.U(x.first_calls);
    w.U(x.calls_added);
    w.U(x.last_calls);
    w.I(x.cpu_sum);
    w.U(x.cpu_count);
    w.D(x.cpu_peak);
    w.U(x.mem_sum);
    w.U(x.mem_count);
    w.U(x.mem_peak);
    w.I(x.chart_cpu);
    w.U(x.chart_mem);
  }
  // `out` is a member, so a plain return would copy it.
  return std::move(w.out);
}

std::vector<uint8_t> EncodePerfEntriesBody(const std::vector<PerfStoredEntry>& entries) {
  Writer w;
  w.U(entries.size());
  for (const auto& e : entries) {
    w.S(e.id);
    w.S(e.runtime);
    w.S(e.memory_basis);
    w.U((e.running ? kRunning : 0) | (e.sampled ? kSampled : 0) | (e.cpu_valid ? kCpuValid : 0) |
        (e.memory_supported ? kMemSupported : 0));
    w.I(e.pid);
    w.D(e.cpu_percent);
    w.U(e.memory_bytes);
    w.U(e.calls);
  }
  return std::move(w.out);
}

// On failure `entries` may be left partly filled; use it only after Ok.
Status DecodePerfEntriesBody(std::span<const uint8_t> body, std::vector<PerfStoredEntry>& entries) {
  const auto bad = [] { return Fail(Error::New("invalid performance entries")); };
  Reader in(body);
  uint64_t n = 0;
  if (!in.U(n) || n > kMaxRollupEntries) return bad();
  entries.assign(static_cast<size_t>(n), PerfStoredEntry{});
  for (auto& e : entries) {
    uint64_t flags = 0;
    int64_t pid = 0;
    // The chain runs left to right and stops at the first failure, so its order is the order of
    // the bytes.
    if (!in.S(e.id, kMaxRollupText) || !in.S(e.runtime, kMaxRollupText) || !in.S(e.memory_basis, kMaxRollupText) ||
        !in.U(flags) || flags >= 16 || !in.I(pid) || !in.D(e.cpu_percent) || !in.U(e.memory_bytes) ||
        !in.U(e.calls)) {
      return bad();
    }
    if (pid < 0 || pid > INT32_MAX) return bad();
    e.pid = static_cast<int>(pid);
    e.running = flags & kRunning;
    e.sampled = flags & kSampled;
    e.cpu_valid = flags & kCpuValid;
    e.memory_supported = flags & kMemSupported;
  }
  if (!in.Done()) return bad();
  return Ok();
}

// Replaces only the peaks and entries. Ids, clocks, run and span are not in the body and stay as
// the caller set them.
Status DecodePerfRollupBody(std::span<const uint8_t> body, PerfRollup& r) {
  const auto bad = [] { return Fail(Error::New("invalid performance rollup")); };
  Reader in(body);
  uint64_t n = 0;
  // At least one set of peaks is required, because index 0 is read below and has to be "all".
  if (!in.U(n) || n == 0 || n > kMaxRollupEntries) return bad();
  r.peaks.assign(static_cast<size_t>(n), PerfRollupPeaks{});
  for (auto& p : r.peaks) {
    uint64_t flag = 0;
    if (!in.S(p.runtime, kMaxRollupText) || !in.I(p.cpu) || !in.U(p.mem) || !in.U(flag) || flag > 1) return bad();
    p.memory_incomplete = flag == 1;
  }
  if (!r.peaks[0].runtime.empty()) return bad();
  if (!in.U(n) || n > kMaxRollupEntries) return bad();
  r.entries.assign(static_cast<size_t>(n), PerfRollupEntry{});
  for (auto& x : r.entries) {
    uint64_t flags = 0;
    int64_t pid = 0;
    auto& l = x.last;
    if (!in.S(x.id, kMaxRollupText) || !in.S(x.runtime, kMaxRollupText) || !in.U(flags) || flags >= 512 ||
        !in.I(pid) || !in.D(l.cpu_percent) || !in.U(l.memory_bytes) || !in.U(l.calls) || !in.U(x.first_calls) ||
        !in.U(x.calls_added) || !in.U(x.last_calls) || !in.I(x.cpu_sum) || !in.U(x.cpu_count) ||
        !in.D(x.cpu_peak) || !in.U(x.mem_sum) || !in.U(x.mem_count) || !in.U(x.mem_peak) || !in.I(x.chart_cpu) ||
        !in.U(x.chart_mem)) {
      return bad();
    }
    if (pid < 0 || pid > INT32_MAX) return bad();
    l.pid = static_cast<int>(pid);
    l.running = flags & kRunning;
    l.sampled = flags & kSampled;
    l.cpu_valid = flags & kCpuValid;
    l.memory_supported = flags & kMemSupported;
    x.memory_observed = flags & kMemObserved;
    x.has_sampled = flags & kHasSampled;
    x.first_starts_run = flags & kFirstStarts;
    x.has_chart_cpu = flags & kChartCpu;
    x.has_chart_mem = flags & kChartMem;
  }
  // Bytes left over mean the body is not what the writer made.
  if (!in.Done()) return bad();
  return Ok();
}

}  // namespace kivo::procmetrics
