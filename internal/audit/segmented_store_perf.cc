// Performance rows: samples and background session markers live in the day
// segments (never in the catalog) and are read back by time window, by run
// and by session. Reads look at the open segments only and at rows of the
// store's current generation.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/audit/perf_rollup_rows.h"
#include "internal/audit/segmented_store.h"
#include "internal/encoding/encoding.h"
#include "internal/jsonutil/jsonutil.h"

namespace kivo::audit {

namespace {

constexpr const char* kSampleColumns =
    "id, run_id, seq, at_ms, elapsed_ns, go_elapsed_ns, kind, gui_absent, background_session_id, "
    "entries_bin, CASE WHEN entries_bin IS NULL THEN entries_json END";

struct StoredPerfSample {
  int64_t id = 0;
  PerfSample sample;
};

Result<StoredPerfSample> ScanPerfSample(const sqlite::Row& st) {
  StoredPerfSample s;
  s.id = st.Int(0);
  s.sample.RunID = st.Text(1);
  s.sample.Seq = static_cast<uint64_t>(st.Int(2));
  s.sample.AtMs = st.Int(3);
  s.sample.ElapsedNs = st.Int(4);
  s.sample.GoElapsedNs = st.Int(5);
  s.sample.Kind = st.Text(6);
  s.sample.GUIAbsent = st.Int(7) != 0;
  s.sample.BackgroundSessionID = st.Text(8);
  auto entries = ReadStoredPerfEntries(st, 9, 10);
  if (!entries) return Fail(entries.error());
  s.sample.Entries = std::move(*entries);
  return s;
}

struct PerfCursor {
  std::string SegmentID;
  int64_t RowID = 0;
};

std::string EncodePerfCursor(const PerfCursor& c) {
  nlohmann::ordered_json j;
  j["s"] = c.SegmentID;
  j["r"] = c.RowID;
  return encoding::Base64UrlEncode(j.dump());
}

Result<std::optional<PerfCursor>> DecodePerfCursor(const std::string& text) {
  if (text.empty()) return std::optional<PerfCursor>();
  auto raw = encoding::Base64UrlDecode(text);
  if (!raw || raw->size() > 256) return Fail(kPerfCursorExpired);
  auto j = jsonutil::ParseStrict(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()),
                                 jsonutil::ParseLimits{256, 2});
  if (!j || !j->is_object()) return Fail(kPerfCursorExpired);
  auto s = j->find("s");
  auto r = j->find("r");
  if (s == j->end() || r == j->end() || !s->is_string() || !r->is_number_integer()) {
    return Fail(kPerfCursorExpired);
  }
  PerfCursor c;
  c.SegmentID = s->get<std::string>();
  c.RowID = r->get<int64_t>();
  if (c.SegmentID.empty() || c.RowID <= 0) return Fail(kPerfCursorExpired);
  return std::optional<PerfCursor>(c);
}

int64_t PerfPageLimit(int64_t limit) { return std::clamp<int64_t>(limit, 1, 2048); }

// Up to `n` rows of [since, until] after row `after` of one segment, in id
// order, each handed to `take`; `scanned` and `last_scanned` tell the ids
// the page went through (rows of another generation, or not of a
// background session when `background_only`, are passed over but still
// move the cursor on).
//
// The window's ids come from the time index alone (with the background
// marker's partial index when only those rows count), then the rows are
// read by id. Left to itself the planner walked the generation's index,
// which reads and sorts every row of the file for each page: a day file
// cost the same for 15 minutes as for the whole day, and a day paid that
// once for each of its pages.
struct SegmentPage {
  int64_t scanned = 0;
  int64_t last_scanned = 0;
};

template <class Take>
Result<SegmentPage> ReadPerfSegmentPage(sqlite::Conn& c, int64_t g, int64_t since, int64_t until, int64_t after,
                                        int64_t n, bool background_only, Take&& take) {
  SegmentPage page;
  std::vector<int64_t> ids;
  {
    // "+id" keeps the planner on the indexes: by row id it would read
    // every row before the window.
    auto st = c.Prepare(background_only
                            ? "SELECT id FROM audit_perf_samples WHERE at_ms >= ?1 AND at_ms <= ?2 AND +id > ?3 "
                              "INTERSECT SELECT id FROM audit_perf_samples INDEXED BY "
                              "idx_audit_perf_samples_session WHERE background_session_id <> '' AND +id > ?3 "
                              "ORDER BY id LIMIT ?4"
                            : "SELECT id FROM audit_perf_samples WHERE at_ms >= ?1 AND at_ms <= ?2 AND +id > ?3 "
                              "ORDER BY id LIMIT ?4");
    if (!st) return Fail(st.error());
    st->BindAll(since, until, after, n);
    if (auto rows = st->ForEach([&](const sqlite::Row& row) { ids.push_back(row.Int(0)); }); !rows) {
      return Fail(rows.error());
    }
  }
  if (ids.empty()) return page;
  page.scanned = static_cast<int64_t>(ids.size());
  page.last_scanned = ids.back();
  // Column 11 is the row's generation, after the sample's own.
  const auto keep = [&](const sqlite::Row& row) -> Status {
    if (row.Int(11) != g) return Ok();
    if (background_only && row.Int(7) == 0) return Ok();
    return take(row);
  };
  const std::string cols = std::string("SELECT ") + kSampleColumns + ", generation FROM audit_perf_samples ";
  if (ids.back() - ids.front() < 2 * static_cast<int64_t>(ids.size())) {
    // Mostly one run of ids (samples are stored in time order): one walk
    // of the id range, the ids between that the window does not hold
    // passed over.
    auto st = c.Prepare(cols + "WHERE id >= ?1 AND id <= ?2 ORDER BY id");
    if (!st) return Fail(st.error());
    st->BindAll(ids.front(), ids.back());
    size_t k = 0;
    Status rows = st->ForEach([&](const sqlite::Row& row) -> Status {
      const int64_t id = row.Int(0);
      while (k < ids.size() && ids[k] < id) k++;
      if (k == ids.size() || ids[k] != id) return Ok();
      return keep(row);
    });
    if (!rows) return Fail(rows.error());
    return page;
  }
  for (int64_t id : ids) {
    auto st = c.Prepare(cols + "WHERE id = ?1");
    if (!st) return Fail(st.error());
    st->BindAll(id);
    if (auto rows = st->ForEach(keep); !rows) return Fail(rows.error());
  }
  return page;
}

// The rows a page read from one segment: how many and the row id of the
// last (the next page's cursor when the page ends there).
struct SegmentRead {
  int64_t rows = 0;
  int64_t last_id = 0;
};

// One page of performance rows across the open segments, oldest first:
// from the cursor's segment (after its row there) or the first one,
// `read`(connection, segment, after, wanted) reading each segment's rows
// in id order until `limit` (brought into 1 to 2048) are had. Gives the
// next cursor: set when the page is full, even when nothing follows it.
// Under the caller's read lock.
template <class Read>
Result<std::string> ReadPerfPage(const std::vector<AuditSegment>& segments, const std::optional<PerfCursor>& cur,
                                 int64_t limit, Read&& read) {
  size_t start = 0;
  if (cur) {
    auto it = std::find_if(segments.begin(), segments.end(),
                           [&](const AuditSegment& s) { return s.id == cur->SegmentID; });
    if (it == segments.end()) return Fail(kPerfCursorExpired);
    start = static_cast<size_t>(it - segments.begin());
  }
  const int64_t n = PerfPageLimit(limit);
  int64_t had = 0;
  PerfCursor last;
  for (size_t i = start; i < segments.size() && had < n; ++i) {
    auto c = segments[i].file->read_pool().Acquire();
    if (!c) return Fail(c.error());
    const int64_t after = (cur && i == start) ? cur->RowID : 0;
    Result<SegmentRead> got = read(**c, segments[i], after, n - had);
    if (!got) return Fail(got.error());
    if (got->rows == 0) continue;
    had += got->rows;
    last = PerfCursor{segments[i].id, got->last_id};
  }
  return had == n ? EncodePerfCursor(last) : std::string();
}

}  // namespace

Result<PerfSamplePage> SegmentedStore::QueryPerfSamples(int64_t since, int64_t until,
                                                        const std::string& cursor,
                                                        int64_t limit, bool background_only) {
  if (since < 0 || until < since) return Fail(kInvalidPerfSampleQuery);
  auto cur = DecodePerfCursor(cursor);
  if (!cur) return Fail(cur.error());
  base::ReaderLock l(mu_);
  if (auto st = CheckOpen(); !st) return Fail(st.error());
  PerfSamplePage page;
  const int64_t generation = generation_;  // the lambda cannot show the lock held
  auto next = ReadPerfPage(
      segments_, *cur, limit,
      [&](sqlite::Conn& c, const AuditSegment&, int64_t after, int64_t want) -> Result<SegmentRead> {
        auto got = ReadPerfSegmentPage(c, generation, since, until, after, want, background_only,
                                       [&](const sqlite::Row& row) -> Status {
                                         auto s = ScanPerfSample(row);
                                         if (!s) return Fail(s.error());
                                         s->sample.Generation = generation;
                                         page.samples.push_back(std::move(s->sample));
                                         return Ok();
                                       });
        if (!got) return Fail(got.error());
        return SegmentRead{got->scanned, got->last_scanned};
      });
  if (!next) return Fail(next.error());
  page.next_cursor = std::move(*next);
  return page;
}

Result<PerfRollupPage> SegmentedStore::QueryPerfRollups(int64_t since, int64_t until,
                                                        const std::string& cursor, int64_t limit) {
  if (since < 0 || until < since) return Fail(kInvalidPerfSampleQuery);
  auto cur = DecodePerfCursor(cursor);
  if (!cur) return Fail(cur.error());
  base::ReaderLock l(mu_);
  if (auto st = CheckOpen(); !st) return Fail(st.error());
  PerfRollupPage page;
  page.rollups.reserve(static_cast<size_t>(PerfPageLimit(limit)));
  const int64_t generation = generation_;
  auto next = ReadPerfPage(
      segments_, *cur, limit,
      [&](sqlite::Conn& c, const AuditSegment& seg, int64_t after, int64_t want) -> Result<SegmentRead> {
        auto st = c.Prepare(std::string("SELECT ") + kPerfRollupColumns +
                            " FROM audit_perf_rollups WHERE generation = ?1 AND last_at_ms >= ?2 AND "
                            "first_at_ms <= ?3 AND first_id > ?4 ORDER BY first_id LIMIT ?5");
        if (!st) return Fail(st.error());
        st->BindAll(generation, since, until, after, want);
        SegmentRead read;
        Status rows = st->ForEach([&](const sqlite::Row& row) -> Status {
          auto r = ScanPerfRollup(row);
          if (!r) return Fail(r.error());
          r->segment = seg.id;
          read.rows++;
          read.last_id = r->first_id;
          page.rollups.push_back(std::move(*r));
          return Ok();
        });
        if (!rows) return Fail(rows.error());
        return read;
      });
  if (!next) return Fail(next.error());
  page.next_cursor = std::move(*next);
  return page;
}

Result<std::vector<procmetrics::PerfStoredSample>> SegmentedStore::QueryPerfRollupSamples(
    const procmetrics::PerfRollup& r) {
  std::vector<procmetrics::PerfStoredSample> out;
  Status st = ForEachPerfRollupSample(r, false, [&out](procmetrics::PerfStoredSample&& s) {
    out.push_back(std::move(s));
    return true;
  });
  if (!st) return Fail(st.error());
  return out;
}

Status SegmentedStore::ForEachPerfRollupSample(const procmetrics::PerfRollup& r, bool newest_first,
                                               const std::function<bool(procmetrics::PerfStoredSample&&)>& more) {
  base::ReaderLock l(mu_);
  if (auto st = CheckOpen(); !st) return Fail(st.error());
  auto it = std::find_if(segments_.begin(), segments_.end(),
                         [&](const AuditSegment& s) { return s.id == r.segment; });
  if (it == segments_.end()) return Fail(kPerfCursorExpired);
  auto c = it->file->read_pool().Acquire();
  if (!c) return Fail(c.error());
  // The binary entries where a row has them; the JSON (read only then)
  // of a row written before them. The rows are sought by id: "+" keeps
  // the planner from scanning the whole generation in an index on it.
  auto st = (*c)->Prepare(std::string(
      "SELECT run_id, seq, at_ms, elapsed_ns, go_elapsed_ns, kind, gui_absent, background_session_id, entries_bin, "
      "CASE WHEN entries_bin IS NULL THEN entries_json END FROM audit_perf_samples WHERE id BETWEEN ?2 AND ?3 AND "
      "+generation = ?1 ORDER BY id") + (newest_first ? " DESC" : ""));
  if (!st) return Fail(st.error());
  st->BindAll(generation_, r.first_id, r.last_id);
  const int64_t generation = generation_;
  // Stepped by hand: `more` may end the read before the last row.
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Ok();
    procmetrics::PerfStoredSample s;
    s.generation = generation;
    s.run_id = st->Text(0);
    s.seq = static_cast<uint64_t>(st->Int(1));
    s.at_ms = st->Int(2);
    s.elapsed_ns = st->Int(3);
    s.go_elapsed_ns = st->Int(4);
    s.kind = st->Text(5);
    s.gui_absent = st->Int(6) != 0;
    s.background_session_id = st->Text(7);
    if (auto read = ReadStoredHistoryEntries(*st, 8, 9, s.entries); !read) return read;
    if (!more(std::move(s))) return Ok();
  }
}

Result<std::optional<PerfSample>> SegmentedStore::QueryPerfSampleBefore(int64_t before) {
  if (before < 0) return Fail(kInvalidPerfBaselineQuery);
  // The newest row before `before` is sought in the time index ("+" keeps
  // the planner off the generation's index, where a window starting before
  // every sample had it scan them all).
  base::ReaderLock l(mu_);
  if (auto st = CheckOpen(); !st) return Fail(st.error());
  std::optional<PerfSample> best;
  for (auto& seg : segments_) {
    auto c = seg.file->read_pool().Acquire();
    if (!c) return Fail(c.error());
    auto st = (*c)->Prepare(std::string("SELECT ") + kSampleColumns +
                            " FROM audit_perf_samples WHERE +generation = ?1 AND at_ms < ?2 ORDER "
                            "BY at_ms DESC, id DESC LIMIT 1");
    if (!st) return Fail(st.error());
    st->BindAll(generation_, before);
    auto s = st->Optional(ScanPerfSample);
    if (!s) return Fail(s.error());
    if (!*s) continue;
    if (!best || (*s)->sample.AtMs >= best->AtMs) best = std::move((*s)->sample);
  }
  if (best) best->Generation = generation_;
  return best;
}

Result<std::optional<PerfSample>> SegmentedStore::QueryPerfRunSampleBeforeElapsed(
    const std::string& run_id, int64_t elapsed, bool boot) {
  if (run_id.empty() || elapsed < 0) return Fail(kInvalidPerfRunBaselineQuery);
  base::ReaderLock l(mu_);
  if (auto st = CheckOpen(); !st) return Fail(st.error());
  const std::string col = boot ? "elapsed_ns" : "go_elapsed_ns";
  for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
    auto c = it->file->read_pool().Acquire();
    if (!c) return Fail(c.error());
    auto st = (*c)->Prepare(std::string("SELECT ") + kSampleColumns +
                            " FROM audit_perf_samples WHERE generation = ?1 AND run_id = ?2 AND " +
                            col + " <= ?3 ORDER BY seq DESC LIMIT 1");
    if (!st) return Fail(st.error());
    st->BindAll(generation_, run_id, elapsed);
    auto s = st->Optional(ScanPerfSample);
    if (!s) return Fail(s.error());
    if (!*s) continue;
    (*s)->sample.Generation = generation_;
    return std::optional<PerfSample>(std::move((*s)->sample));
  }
  return std::optional<PerfSample>();
}

Result<std::vector<PerfSession>> SegmentedStore::QueryPerfSessions(int64_t since, int64_t until,
                                                                   int64_t limit) {
  if (since < 0 || until < since || limit < 0) return Fail(kInvalidPerfSessionQuery);
  base::ReaderLock l(mu_);
  if (auto st = CheckOpen(); !st) return Fail(st.error());
  std::map<std::string, PerfSession> latest;
  const int64_t generation = generation_;  // the lambda cannot show the lock held
  for (auto& seg : segments_) {
    auto c = seg.file->read_pool().Acquire();
    if (!c) return Fail(c.error());
    auto st = (*c)->Prepare(
        "SELECT session_id, run_id, status, started_ms, ended_ms, duration_ms, "
        "started_elapsed_ns, ended_elapsed_ns FROM audit_perf_sessions WHERE generation = ?1 AND "
        "started_ms <= ?2 ORDER BY id");
    if (!st) return Fail(st.error());
    st->BindAll(generation_, until);
    Status rows = st->ForEach([&](const sqlite::Row& row) {
      PerfSession s;
      s.Generation = generation;
      s.SessionID = row.Text(0);
      s.RunID = row.Text(1);
      s.Status = row.Text(2);
      s.StartedAtMs = row.Int(3);
      s.EndedAtMs = row.Int(4);
      s.DurationMs = row.Int(5);
      s.StartedElapsedNs = row.Int(6);
      s.EndedElapsedNs = row.Int(7);
      latest[s.SessionID] = std::move(s);
    });
    if (!rows) return Fail(rows.error());
  }
  std::vector<PerfSession> out;
  for (auto& [id, s] : latest) {
    if (s.EndedAtMs == 0) {
      if (s.Status == "interrupted") {
        // The end of a session a previous run left active: its last sample.
        int64_t end = s.StartedAtMs, end_elapsed = 0;
        for (auto& seg : segments_) {
          auto c = seg.file->read_pool().Acquire();
          if (!c) return Fail(c.error());
          auto st = (*c)->Prepare(
              "SELECT at_ms, elapsed_ns FROM audit_perf_samples WHERE background_session_id = ?1 "
              "ORDER BY id DESC LIMIT 1");
          if (!st) return Fail(st.error());
          st->BindAll(id);
          auto last = st->Optional(
              [](const sqlite::Row& row) { return std::pair(row.Int(0), row.Int(1)); });
          if (!last) return Fail(last.error());
          if (!*last) continue;
          end = std::max(s.StartedAtMs, (*last)->first);
          end_elapsed = std::max(end_elapsed, (*last)->second);
        }
        s.EndedAtMs = end;
        s.EndedElapsedNs = end_elapsed;
        s.DurationMs = std::max<int64_t>(0, s.EndedAtMs - s.StartedAtMs);
        if (s.StartedElapsedNs > 0 && s.EndedElapsedNs >= s.StartedElapsedNs) {
          s.DurationMs = (s.EndedElapsedNs - s.StartedElapsedNs) / 1'000'000;
        }
      } else {
        s.EndedAtMs = until;
      }
    }
    if (std::min(until, s.EndedAtMs) >= since) out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const PerfSession& a, const PerfSession& b) {
    if (a.StartedAtMs != b.StartedAtMs) return a.StartedAtMs > b.StartedAtMs;
    return a.SessionID > b.SessionID;
  });
  if (limit > 0 && static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

}  // namespace kivo::audit
