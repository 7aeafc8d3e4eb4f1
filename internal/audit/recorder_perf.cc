// The recorder's performance records: samples and background sessions are
// checked and cleaned here before they are queued (a record that fails a
// check is counted as lost with "metadata_limit"), and read back through
// the segmented store.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "internal/audit/recorder_state.h"

namespace kivo::audit {

namespace {

// The lists of accepted values differ in what a miss does: an unknown sample kind becomes "tick"
// and an unknown memory basis is left empty, but an unknown runtime or session status rejects the
// whole record.
const std::vector<std::string_view> kSampleKinds = {"tick", "start", "stop", "boundary"};
const std::vector<std::string_view> kRuntimes = {"core", "proc", "lua", "builtin"};
const std::vector<std::string_view> kMemoryBases = {"private_working_set", "phys_footprint", "pss"};
const std::vector<std::string_view> kSessionStatuses = {"active", "completed", "interrupted"};

// The two id patterns, checked by hand rather than with std::regex:
//   entry id: ^[a-z][a-z0-9]*(\.[a-z][a-z0-9_-]*)+$
//   run, session and background session id: ^[A-Za-z0-9._-]{1,64}$
bool MatchesEntryID(std::string_view s) {
  // Counts the parts already accepted. "app.main-ui" ends with 2 and passes, "app" ends with 1 and
  // fails, and "my-app.ui" fails at its '-' because that character is allowed only after the first
  // dot.
  size_t parts = 0;
  size_t i = 0;
  while (true) {
    size_t j = s.find('.', i);
    std::string_view part = s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // The empty test must come before part[0]. It catches an empty id, "a..b" and a trailing dot:
    // for "a." the second part starts at the end of the string, where substr gives an empty view.
    if (part.empty() || part[0] < 'a' || part[0] > 'z') return false;
    for (char c : part.substr(1)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                (parts > 0 && (c == '_' || c == '-'));
      if (!ok) return false;
    }
    ++parts;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return parts >= 2;
}

bool MatchesRunID(std::string_view s) {
  // Callers that allow a missing id, as for the background session, must test for it themselves,
  // since an empty one fails here.
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string SanitizePerfID(const std::string& id) {
  std::string s = SanitizeToken(id, 128);
  // An empty result stands for an id that does not match; RecordPerfSample turns it into a
  // rejected sample.
  return MatchesEntryID(s) ? s : std::string();
}

}  // namespace

bool Recorder::RecordPerfSample(const PerfSample& in) {
  if (!state_) return false;
  State& s = *state_;
  // A sample without entries is accepted, and so is one with exactly 1024; 1025 is rejected.
  if (in.AtMs <= 0 || in.RunID.empty() || in.Seq == 0 || in.Entries.size() > 1024) {
    return s.RejectPerfMetadata();
  }
  // The queued sample is built up field by field from the input, so a field added to PerfSample
  // reaches the store only if it is also copied in this method.
  PerfSample c;
  c.Generation = in.Generation;
  c.RunID = SanitizeToken(in.RunID, 64);
  c.BackgroundSessionID = SanitizeToken(in.BackgroundSessionID, 64);
  if (!MatchesRunID(c.RunID)) return s.RejectPerfMetadata();
  if (!c.BackgroundSessionID.empty() && !MatchesRunID(c.BackgroundSessionID)) {
    return s.RejectPerfMetadata();
  }
  c.Kind = SanitizeEnum(in.Kind, kSampleKinds);
  std::vector<PerfEntry> entries;
  entries.reserve(in.Entries.size());
  for (const auto& e0 : in.Entries) {
    PerfEntry e = e0;
    e.ID = SanitizePerfID(e.ID);
    e.Runtime = SanitizeEnum(e.Runtime, kRuntimes);
    if (!e.MemoryBasis.empty()) e.MemoryBasis = SanitizeEnum(e.MemoryBasis, kMemoryBases);
    e.Name.clear();
    // One bad entry rejects the whole sample, so a stored sample never lacks some of its entries
    // without a trace.
    if (e.ID.empty() || e.Runtime.empty()) return s.RejectPerfMetadata();
    if (e.PID < 0) e.PID = 0;
    // isfinite is needed beside the sign test because NaN < 0 is false. A reading of -3.5 or NaN
    // is stored as 0 with CPUValid false, which keeps it apart from a measured 0 %.
    if (!std::isfinite(e.CPUPercent) || e.CPUPercent < 0) {
      e.CPUPercent = 0;
      e.CPUValid = false;
    }
    entries.push_back(std::move(e));
  }
  auto json = EncodePerfEntries(entries);
  // The limit applies to the encoded size, so it is tested after encoding and before an operation
  // is taken for the sample.
  if (!json || json->size() > kMaxPerfEntriesBytes) return s.RejectPerfMetadata();
  auto op = state_->NewOp();
  op->kind = OpKind::kPerfSample;
  op->generation = in.Generation;
  op->perf_sample.sample = c;
  op->perf_sample.sample.Seq = in.Seq;
  op->perf_sample.sample.AtMs = in.AtMs;
  // Negative elapsed times are raised to 0 rather than rejected.
  op->perf_sample.sample.ElapsedNs = std::max<int64_t>(0, in.ElapsedNs);
  op->perf_sample.sample.GoElapsedNs = std::max<int64_t>(0, in.GoElapsedNs);
  if (op->perf_sample.sample.Kind.empty()) op->perf_sample.sample.Kind = "tick";
  op->perf_sample.sample.GUIAbsent = in.GUIAbsent;
  op->perf_sample.entries_json = std::move(*json);
  // Moved only now, because the encoding above still read the entries. The operation carries them
  // in both forms, the JSON text and the list.
  op->perf_sample.sample.Entries = std::move(entries);  // for the sample's rollup
  return s.Enqueue(std::move(op));
}

bool Recorder::RecordPerfSession(const PerfSession& in) {
  if (!state_) return false;
  State& s = *state_;
  if (in.SessionID.empty() || in.RunID.empty() || in.StartedAtMs <= 0) return s.RejectPerfMetadata();
  // Starts from a full copy, the other way round from a sample: a field that is not overwritten
  // below goes to the queue as the caller gave it.
  PerfSession c = in;
  c.SessionID = SanitizeToken(in.SessionID, 64);
  c.RunID = SanitizeToken(in.RunID, 64);
  if (!MatchesRunID(c.SessionID) || !MatchesRunID(c.RunID)) {
    return s.RejectPerfMetadata();
  }
  c.Status = SanitizeEnum(in.Status, kSessionStatuses);
  if (c.Status.empty()) return s.RejectPerfMetadata();
  // An active session has no end yet, so end values passed along with it are cleared.
  if (c.Status == "active") {
    c.EndedAtMs = 0;
    c.DurationMs = 0;
    c.EndedElapsedNs = 0;
  } else {
    // The end is never before the start: started at 5000 and ended at 4000 is stored as ended at
    // 5000. The duration is only kept from being negative, not worked out again from the two
    // times.
    c.EndedAtMs = std::max(c.EndedAtMs, c.StartedAtMs);
    c.DurationMs = std::max<int64_t>(0, c.DurationMs);
  }
  c.StartedElapsedNs = std::max<int64_t>(0, c.StartedElapsedNs);
  c.EndedElapsedNs = std::max<int64_t>(0, c.EndedElapsedNs);
  auto op = state_->NewOp();
  op->kind = OpKind::kPerfSession;
  op->generation = in.Generation;
  op->perf_session = std::move(c);
  return s.Enqueue(std::move(op));
}

Result<Recorder::PerfSamplesPage> Recorder::QueryPerfSamples(const runtime::Context&,
                                                             int64_t since_ms, int64_t until_ms,
                                                             const std::string& cursor,
                                                             int64_t limit, bool background_only) const {
  // The performance reads answer an absent recorder with an error, unlike ListTraces, which
  // returns Ok with an "unavailable" status.
  if (!state_) return Fail(kInvalidPerfSampleQuery);
  auto p = state_->store->QueryPerfSamples(since_ms, until_ms, cursor, limit, background_only);
  if (!p) return Fail(p.error());
  return PerfSamplesPage{std::move(p->samples), std::move(p->next_cursor)};
}

Result<Recorder::PerfRollupsPage> Recorder::QueryPerfRollups(const runtime::Context&, int64_t since_ms,
                                                             int64_t until_ms, const std::string& cursor,
                                                             int64_t limit) const {
  if (!state_) return Fail(kInvalidPerfSampleQuery);
  auto p = state_->store->QueryPerfRollups(since_ms, until_ms, cursor, limit);
  if (!p) return Fail(p.error());
  return PerfRollupsPage{std::move(p->rollups), std::move(p->next_cursor)};
}

Result<std::vector<procmetrics::PerfStoredSample>> Recorder::QueryPerfRollupSamples(
    const runtime::Context&, const procmetrics::PerfRollup& r) const {
  if (!state_) return Fail(kInvalidPerfSampleQuery);
  return state_->store->QueryPerfRollupSamples(r);
}

Status Recorder::ForEachPerfRollupSample(const runtime::Context&, const procmetrics::PerfRollup& r,
                                         bool newest_first,
                                         const std::function<bool(procmetrics::PerfStoredSample&&)>& more) const {
  // Ok would look like a finished walk over a rollup without samples, so an absent recorder fails
  // instead and `more` is never called.
  if (!state_) return Fail(kInvalidPerfSampleQuery);
  return state_->store->ForEachPerfRollupSample(r, newest_first, more);
}

Result<std::optional<PerfSample>> Recorder::QueryPerfSampleBefore(const runtime::Context&,
                                                                  int64_t before_ms) const {
  if (!state_) return Fail(kInvalidPerfBaselineQuery);
  return state_->store->QueryPerfSampleBefore(before_ms);
}

Result<std::optional<PerfSample>> Recorder::QueryPerfRunSampleBeforeElapsed(
    const runtime::Context&, const std::string& run_id, int64_t elapsed_ns, bool boot_clock) const {
  // The error kind differs between the query families, so the caller can tell a baseline within a
  // run from the plain lookup by time.
  if (!state_) return Fail(kInvalidPerfRunBaselineQuery);
  return state_->store->QueryPerfRunSampleBeforeElapsed(run_id, elapsed_ns, boot_clock);
}

Result<std::vector<PerfSession>> Recorder::QueryPerfSessions(const runtime::Context&,
                                                             int64_t since_ms, int64_t until_ms,
                                                             int64_t limit) const {
  if (!state_) return Fail(kInvalidPerfSessionQuery);
  return state_->store->QueryPerfSessions(since_ms, until_ms, limit);
}

}  // namespace kivo::audit
