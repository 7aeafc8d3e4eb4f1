#include "engine/perf_store.h"

namespace kivo::engine {

audit::PerfSample ToAuditSample(procmetrics::PerfStoredSample&& s) {
  audit::PerfSample p;
  p.Generation = s.generation;
  p.RunID = std::move(s.run_id);
  p.Seq = s.seq;
  p.AtMs = s.at_ms;
  p.ElapsedNs = s.elapsed_ns;
  p.GoElapsedNs = s.go_elapsed_ns;
  p.Kind = std::move(s.kind);
  p.GUIAbsent = s.gui_absent;
  p.BackgroundSessionID = std::move(s.background_session_id);
  p.Entries.reserve(s.entries.size());
  for (auto& e : s.entries) {
    audit::PerfEntry pe;
    pe.ID = std::move(e.id);
    pe.Runtime = std::move(e.runtime);
    pe.PID = e.pid;
    pe.Running = e.running;
    pe.Sampled = e.sampled;
    pe.CPUValid = e.cpu_valid;
    pe.CPUPercent = e.cpu_percent;
    pe.MemorySupported = e.memory_supported;
    pe.MemoryBytes = e.memory_bytes;
    pe.MemoryBasis = std::move(e.memory_basis);
    pe.Calls = e.calls;
    p.Entries.push_back(std::move(pe));
  }
  return p;
}

procmetrics::PerfStoredSample FromAuditSample(const audit::PerfSample& p) {
  procmetrics::PerfStoredSample s;
  s.generation = p.Generation;
  s.run_id = p.RunID;
  s.seq = p.Seq;
  s.at_ms = p.AtMs;
  s.elapsed_ns = p.ElapsedNs;
  s.go_elapsed_ns = p.GoElapsedNs;
  s.kind = p.Kind;
  s.gui_absent = p.GUIAbsent;
  s.background_session_id = p.BackgroundSessionID;
  s.entries.reserve(p.Entries.size());
  for (const auto& pe : p.Entries) {
    procmetrics::PerfStoredEntry e;
    e.id = pe.ID;
    e.runtime = pe.Runtime;
    e.pid = static_cast<int>(pe.PID);
    e.running = pe.Running;
    e.sampled = pe.Sampled;
    e.cpu_valid = pe.CPUValid;
    e.cpu_percent = pe.CPUPercent;
    e.memory_supported = pe.MemorySupported && pe.MemoryBasis == "pss";
    e.memory_bytes = e.memory_supported ? pe.MemoryBytes : 0;
    e.memory_basis = e.memory_supported ? "pss" : (pe.MemorySupported ? "legacy" : pe.MemoryBasis);
    e.calls = pe.Calls;
    s.entries.push_back(std::move(e));
  }
  return s;
}

audit::PerfSession ToAuditSession(procmetrics::PerfSessionRecord&& s) {
  audit::PerfSession p;
  p.Generation = s.generation;
  p.SessionID = std::move(s.session_id);
  p.RunID = std::move(s.run_id);
  p.Status = std::move(s.status);
  p.StartedAtMs = s.started_at_ms;
  p.EndedAtMs = s.ended_at_ms;
  p.DurationMs = s.duration_ms;
  p.StartedElapsedNs = s.started_elapsed_ns;
  p.EndedElapsedNs = s.ended_elapsed_ns;
  p.RecordedAtMs = s.recorded_at_ms;
  return p;
}

procmetrics::PerfSessionRecord FromAuditSession(const audit::PerfSession& p) {
  procmetrics::PerfSessionRecord s;
  s.generation = p.Generation;
  s.session_id = p.SessionID;
  s.run_id = p.RunID;
  s.status = p.Status;
  s.started_at_ms = p.StartedAtMs;
  s.ended_at_ms = p.EndedAtMs;
  s.duration_ms = p.DurationMs;
  s.started_elapsed_ns = p.StartedElapsedNs;
  s.ended_elapsed_ns = p.EndedElapsedNs;
  s.recorded_at_ms = p.RecordedAtMs;
  return s;
}

procmetrics::PerfHistorySource RecorderHistorySource(const audit::Recorder& rec, const runtime::Context& ctx) {
  procmetrics::PerfHistorySource src;
  src.scan = [&rec, &ctx](int64_t since, int64_t until,
                          const std::function<Status(const procmetrics::PerfStoredSample&)>& cb) -> Status {
    std::string cursor;
    for (;;) {
      auto page = rec.QueryPerfSamples(ctx, since, until, cursor, procmetrics::kPerfHistoryPage);
      if (!page) return Fail(page.error());
      for (const auto& s : page->samples) {
        if (auto st = cb(FromAuditSample(s)); !st) return st;
      }
      if (page->next_cursor.empty()) return Ok();
      if (page->next_cursor == cursor) return Fail(Error::New("performance cursor did not advance"));
      cursor = page->next_cursor;
    }
  };
  src.sample_before = [&rec, &ctx](int64_t before) -> Result<std::optional<procmetrics::PerfStoredSample>> {
    auto s = rec.QueryPerfSampleBefore(ctx, before);
    if (!s) return Fail(s.error());
    if (!*s) return std::optional<procmetrics::PerfStoredSample>();
    return std::optional<procmetrics::PerfStoredSample>(FromAuditSample(**s));
  };
  src.run_sample_before_elapsed = [&rec, &ctx](const std::string& run, int64_t elapsed,
                                               bool boot) -> Result<std::optional<procmetrics::PerfStoredSample>> {
    auto s = rec.QueryPerfRunSampleBeforeElapsed(ctx, run, elapsed, boot);
    if (!s) return Fail(s.error());
    if (!*s) return std::optional<procmetrics::PerfStoredSample>();
    return std::optional<procmetrics::PerfStoredSample>(FromAuditSample(**s));
  };
  return src;
}

}  // namespace kivo::engine
