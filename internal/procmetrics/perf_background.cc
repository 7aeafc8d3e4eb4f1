/*
 * Adds up the CPU and memory of background processes and rebuilds that account from stored
 * samples. BuildBackgroundHistory streams samples into a HistoryState, which folds each background
 * one twice: into its session's totals and into the totals of the whole range. Once the scan has
 * succeeded, Result joins those totals with the stored session records to give the windows and the
 * summary. BackgroundTotals does the arithmetic for both levels, keeping separate counters for
 * samples, CPU and memory so that a missing figure never drags an average down.
 */
#include "internal/procmetrics/perf_background.h"

#include <algorithm>
#include <set>

#include "internal/procmetrics/perf_history.h"

namespace kivo::procmetrics {

bool IsResidentHost(std::string_view id) {
  return std::find(std::begin(kResidentHostIDs), std::end(kResidentHostIDs), id) != std::end(kResidentHostIDs);
}

bool IsOnDemandHost(std::string_view id) {
  return std::find(std::begin(kOnDemandHostIDs), std::end(kOnDemandHostIDs), id) != std::end(kOnDemandHostIDs);
}

void BackgroundTotals::Record(bool on_demand_process, std::string_view id, std::string_view name,
                              const BackgroundPoint& p) {
  if (!p.running || (!p.cpu_valid && !p.memory_supported)) return;
  auto& table = on_demand_process ? on_demand : processes;
  auto it = table.find(id);
  if (it == table.end()) {
    // The name seen first stays; later points with the same id don't change it. Lookup takes the
    // string_view as it is, so a string is built only for a new id.
    it = table.emplace(std::string(id), BackgroundProcessStats{}).first;
    it->second.id = std::string(id);
    it->second.name = std::string(name);
  }
  BackgroundProcessStats& s = it->second;
  s.count++;
  // last_pid starts at 0, so the first point with a real pid counts as an activation. Pids 10, 10,
  // 12 give two activations; a return to 10 would give a third, as only the last pid is
  // remembered.
  if (on_demand_process && p.pid != s.last_pid) {
    s.activations++;
    s.last_pid = p.pid;
  }
  if (p.cpu_valid) {
    s.cpu_count++;
    s.cpu_sum += p.cpu_percent;
    s.cpu_peak = std::max(s.cpu_peak, p.cpu_percent);
  }
  if (p.memory_supported) {
    s.mem_count++;
    s.mem_sum += p.memory_bytes;
    s.mem_peak = std::max(s.mem_peak, p.memory_bytes);
  }
}

// An absent figure leaves its counter alone: CPU ticks of 2, none and 4 average 6 / 2 = 3, not 2.
void BackgroundTotals::AddTick(std::optional<double> cpu, std::optional<uint64_t> memory) {
  if (cpu) {
    cpu_count++;
    cpu_sum += *cpu;
    cpu_peak = std::max(cpu_peak, *cpu);
  }
  if (memory) {
    mem_count++;
    mem_sum += *memory;
    mem_peak = std::max(mem_peak, *memory);
  }
}

namespace {

std::vector<BackgroundPerfProcess> ProcessRows(const std::map<std::string, BackgroundProcessStats, std::less<>>& m) {
  std::vector<BackgroundPerfProcess> out;
  out.reserve(m.size());
  for (const auto& [id, s] : m) {  // the map keeps ids in byte order
    BackgroundPerfProcess p;
    p.id = s.id;
    p.name = s.name;
    p.sample_count = s.count;
    p.activations = s.activations;
    if (s.cpu_count > 0) p.avg_cpu_percent = Round2(s.cpu_sum / s.cpu_count);
    p.peak_cpu_percent = Round2(s.cpu_peak);
    p.memory_supported = s.mem_count > 0;
    // Integer division drops the fraction, and the guard keeps a process without memory figures
    // from dividing by zero.
    if (s.mem_count > 0) p.avg_memory_bytes = s.mem_sum / static_cast<uint64_t>(s.mem_count);
    p.peak_memory_bytes = s.mem_peak;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

BackgroundPerfWindow BackgroundTotals::Figures(std::string_view status) const {
  BackgroundPerfWindow w;
  w.status = std::string(status);
  w.sample_count = sample_count;
  if (cpu_count > 0) w.total_avg_cpu_percent = Round2(cpu_sum / cpu_count);
  w.total_peak_cpu_percent = Round2(cpu_peak);
  if (mem_count > 0) w.total_avg_memory_bytes = mem_sum / static_cast<uint64_t>(mem_count);
  w.total_peak_memory_bytes = mem_peak;
  w.memory_supported = mem_count > 0;
  w.processes = ProcessRows(processes);
  w.on_demand = ProcessRows(on_demand);
  return w;
}

// ---- the history rebuilt from stored samples ----

namespace {

// by_id and bounds have the same keys, because Add fills both for each sample it takes. A first_at
// of 0 means that no sample has been taken yet.
struct HistoryState {
  std::map<std::string, BackgroundTotals, std::less<>> by_id;
  std::map<std::string, std::pair<int64_t, int64_t>, std::less<>> bounds;
  BackgroundTotals all;
  int64_t first_at = 0, last_at = 0;

  // One stored sample into one session's totals.
  static void Fold(BackgroundTotals& t, const PerfStoredSample& s) {
    const bool tick = s.kind == "tick";
    double cpu = 0;
    uint64_t mem = 0;
    bool some_cpu = false, some_mem = false, missing_mem = false;
    for (const auto& e : s.entries) {
      if (!e.running) continue;
      const bool resident = IsResidentHost(e.id);
      const bool on_demand = IsOnDemandHost(e.id);
      // A resident process counts only in a tick sample, an on-demand one in a sample of any kind
      // provided its own entry was sampled. A process in neither list is passed over.
      if ((!resident || !tick) && (!on_demand || !e.sampled)) continue;
      t.Record(on_demand, e.id, e.id,
               {e.pid, e.running, e.cpu_valid, e.cpu_percent, e.memory_supported, e.memory_bytes});
      // On-demand processes have rows of their own but stay out of the tick's totals.
      if (!resident) continue;
      if (e.cpu_valid) {
        cpu += e.cpu_percent;
        some_cpu = true;
      }
      if (e.memory_supported) {
        mem += e.memory_bytes;
        some_mem = true;
      } else {
        missing_mem = true;
      }
    }
    // One running resident process without a memory figure voids the tick's memory total, since a
    // partial sum would look like a drop. CPU is less strict: the valid figures are summed even
    // when another is missing.
    const bool mem_complete = some_mem && !missing_mem;
    // Samples other than ticks end here, having updated only the on-demand rows.
    if (!tick || (!some_cpu && !mem_complete)) return;
    t.sample_count++;
    t.AddTick(some_cpu ? std::optional<double>(cpu) : std::nullopt,
              mem_complete ? std::optional<uint64_t>(mem) : std::nullopt);
  }

  void Add(const PerfStoredSample& s) {
    if (!s.gui_absent || s.background_session_id.empty()) return;
    const int64_t t = s.at_ms;
    if (first_at == 0 || first_at > t) first_at = t;
    if (last_at < t) last_at = t;
    auto b = bounds.find(s.background_session_id);
    if (b == bounds.end()) {
      b = bounds.emplace(s.background_session_id, std::pair(t, t)).first;
    }
    b->second.first = std::min(b->second.first, t);
    b->second.second = std::max(b->second.second, t);
    // This creates the session's entry even when Fold counts nothing, which is why Window also
    // checks for a sample_count of 0.
    Fold(by_id[s.background_session_id], s);
    Fold(all, s);
  }

  std::optional<BackgroundPerfWindow> Window(const PerfSessionRecord& r, int64_t since, int64_t until) const {
    auto it = by_id.find(r.session_id);
    if (it == by_id.end() || it->second.sample_count == 0) return std::nullopt;
    const int64_t start = std::max(since, r.started_at_ms);
    int64_t end = std::min(until, r.ended_at_ms);
    // A session still running is reported by the store as ending at until.
    if (r.status == kSessionActive && end < start) end = until;
    end = std::max(end, start);
    BackgroundPerfWindow w = it->second.Figures(r.status);
    w.started_at_ms = start;
    w.ended_at_ms = end;
    // The recorded duration is used only if the range cut nothing off. A record from 1000 to 5000
    // with since at 2000 gets 5000 - 2000 = 3000 instead.
    if (start == r.started_at_ms && end == r.ended_at_ms && r.duration_ms > 0) {
      w.duration_ms = r.duration_ms;
    } else {
      w.duration_ms = end - start < 1 ? 0 : end - start;
    }
    return w;
  }

  // Keeps the order of `stored`, so that order decides which sessions survive the limit. The limit
  // shortens the list only: the duration of a session left out still goes into the summary.
  BackgroundPerfHistory Result(const std::vector<PerfSessionRecord>& stored, int64_t since, int64_t until,
                               int limit) const {
    BackgroundPerfHistory out;
    int64_t total = 0;
    std::set<std::string_view> listed;
    for (const auto& r : stored) {
      // Noted before the window is checked, so a session with a record is never taken below for
      // one without.
      listed.insert(r.session_id);
      auto w = Window(r, since, until);
      if (!w) continue;
      total += w->duration_ms;
      if (static_cast<int>(out.sessions.size()) < limit) out.sessions.push_back(std::move(*w));
    }
    // Samples of a session no record of which reached the store still count
    // their span towards the summary.
    for (const auto& [id, t] : by_id) {
      if (listed.contains(id) || t.sample_count < 1) continue;
      const auto& [first, last] = bounds.at(id);
      if (last - first >= 1) total += last - first;
    }
    if (all.sample_count >= 1) {
      BackgroundPerfWindow s = all.Figures("summary");
      s.started_at_ms = std::max(since, first_at);
      s.ended_at_ms = std::min(last_at, until);
      // The sum of the sessions' durations, not end minus start: sessions at 10-20 s and 50-60 s
      // give 20 s, though the summary spans 50 s.
      s.duration_ms = total;
      out.summary = std::move(s);
    }
    return out;
  }
};

}  // namespace

Result<BackgroundPerfHistory> BuildBackgroundHistory(const PerfHistorySource& src,
                                                     const std::vector<PerfSessionRecord>& stored, int64_t since,
                                                     int64_t until, int limit) {
  if (limit <= 0) limit = kBackgroundHistoryLimit;
  HistoryState state;
  // Only samples of a background session count: read just those when the
  // store can pick them out.
  const auto& scan = src.scan_background ? src.scan_background : src.scan;
  if (auto st = scan(since, until,
                         [&state](const PerfStoredSample& s) -> Status {
                           state.Add(s);
                           return Ok();
                         });
      !st) {
    return Fail(st.error());
  }
  return state.Result(stored, since, until, limit);
}

}  // namespace kivo::procmetrics
