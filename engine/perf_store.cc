/*
 * Converts performance samples and session records between the tracker's form and the audit
 * store's, and wraps a recorder's reads as the callbacks of a history source. The range scans
 * fetch a page, hand its items to the caller's callback one by one, then follow the page's cursor
 * until it is empty. The source holds no data of its own: each callback queries the recorder when
 * called, and a failed query comes back as that callback's error.
 */
#include "engine/perf_store.h"

#include "internal/audit/perf_rollup_rows.h"

namespace kivo::engine {

// Strings are moved out of `s`, and its entries are handed on as rvalues, so a caller must not
// rely on their contents afterwards.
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
  for (auto& e : s.entries) p.Entries.push_back(audit::ToAuditPerfEntry(std::move(e)));
  return p;
}

procmetrics::PerfStoredSample FromAuditSample(const audit::PerfSample& p) { return audit::ToStoredPerfSample(p); }

// Copied field by field, as is its inverse below: a field added to the record must be added to
// both, or it is silently lost on the way through the store.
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
  // Cursors run from empty back to empty: replies of "a", "b" and "" mean three queries. A page
  // with no samples but a new cursor does not end the scan.
  src.scan = [&rec, &ctx](int64_t since, int64_t until,
                          const std::function<Status(const procmetrics::PerfStoredSample&)>& cb) -> Status {
    std::string cursor;
    for (;;) {
      auto page = rec.QueryPerfSamples(ctx, since, until, cursor, procmetrics::kPerfHistoryPage);
      if (!page) return Fail(page.error());
      for (auto& s : page->samples) {
        // The callback's error stops the scan at once and is returned unchanged; samples already
        // delivered are not taken back.
        if (auto st = cb(audit::ToStoredPerfSample(std::move(s))); !st) return st;
      }
      if (page->next_cursor.empty()) return Ok();
      // Without this check a repeated cursor would fetch and deliver the same page forever. It
      // must follow the empty test, since the first query's cursor is itself empty and a
      // single-page result would otherwise fail.
      if (page->next_cursor == cursor) return Fail(Error::New("performance cursor did not advance"));
      cursor = page->next_cursor;
    }
  };
  src.scan_background = [&rec, &ctx](int64_t since, int64_t until,
                                     const std::function<Status(const procmetrics::PerfStoredSample&)>& cb) -> Status {
    std::string cursor;
    for (;;) {
      // The final `true` is the sole difference from the query in `scan`.
      auto page = rec.QueryPerfSamples(ctx, since, until, cursor, procmetrics::kPerfHistoryPage, true);
      if (!page) return Fail(page.error());
      for (auto& s : page->samples) {
        if (auto st = cb(audit::ToStoredPerfSample(std::move(s))); !st) return st;
      }
      if (page->next_cursor.empty()) return Ok();
      if (page->next_cursor == cursor) return Fail(Error::New("performance cursor did not advance"));
      cursor = page->next_cursor;
    }
  };
  src.scan_rollups = [&rec, &ctx](int64_t since, int64_t until,
                                  const std::function<Status(const procmetrics::PerfRollup&)>& cb) -> Status {
    std::string cursor;
    for (;;) {
      auto page = rec.QueryPerfRollups(ctx, since, until, cursor, procmetrics::kPerfHistoryPage);
      if (!page) return Fail(page.error());
      for (const auto& r : page->rollups) {
        // `r` lives in the current page, so a callback that needs it later must copy it.
        if (auto st = cb(r); !st) return st;
      }
      if (page->next_cursor.empty()) return Ok();
      if (page->next_cursor == cursor) return Fail(Error::New("performance cursor did not advance"));
      cursor = page->next_cursor;
    }
  };
  src.rollup_samples = [&rec, &ctx](const procmetrics::PerfRollup& r,
                                    const std::function<Status(const procmetrics::PerfStoredSample&)>& cb) -> Status {
    // The rollup's samples are all loaded before the first callback, so a failed read delivers
    // none.
    auto samples = rec.QueryPerfRollupSamples(ctx, r);
    if (!samples) return Fail(samples.error());
    for (const auto& s : *samples) {
      if (auto st = cb(s); !st) return st;
    }
    return Ok();
  };
  src.rollup_samples_from = [&rec, &ctx](const procmetrics::PerfRollup& r, bool newest_first,
                                         const std::function<bool(const procmetrics::PerfStoredSample&)>& more) {
    // Samples are handed over one at a time, and the answer of `more` goes back to the recorder
    // after each.
    return rec.ForEachPerfRollupSample(ctx, r, newest_first,
                                       [&more](procmetrics::PerfStoredSample&& s) { return more(s); });
  };
  src.sample_before = [&rec, &ctx](int64_t before) -> Result<std::optional<procmetrics::PerfStoredSample>> {
    auto s = rec.QueryPerfSampleBefore(ctx, before);
    if (!s) return Fail(s.error());
    // Finding no earlier sample is a success holding an empty optional, distinct from the failed
    // read above.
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
