// Reads of one audit file: a page of trace summaries (list or export order),
// the target ids of a page, one trace's detail, and the newest gap windows.
// Limits met here mark only the returned record incomplete ("detail_limit");
// nothing here changes a file. Every filter value is a bound parameter.
#include <algorithm>
#include <unordered_map>
#include <type_traits>
#include <variant>

#include "internal/audit/segment_file.h"

namespace kivo::audit {

namespace {

// The order is fixed: ScanTraceSummary reads these 25 columns by position, 0 to 24, and the page
// and summary queries append the attempt count as column 25. Adding or moving a column means
// changing every one of those indexes.
constexpr const char* kTraceColumns =
    "t.trace_id, t.kind, t.origin, t.entry_type, t.history_id, t.parent_trace_id, "
    "t.source_app_id, t.source_app_platform, t.os_marker, t.content_type, t.size_bytes, "
    "t.item_count, t.impact, t.primary_reason, t.incomplete, t.incomplete_reason, t.created_ms, "
    "t.updated_ms, t.stage_capture, t.stage_processing, t.stage_commit, t.stage_sync, "
    "t.stage_use, t.stage_end, t.step_count";

// Caps on what one trace may return. The queries that use them ask for one row more than the cap,
// so a trace exactly at its cap is told apart from one that was cut.
constexpr int kMaxAttempts = 128;
constexpr int kMaxTargets = 1024;
// Counts distinct target ids per trace in a list page, while kMaxTargets counts target rows of one
// trace over all its attempts.
constexpr int kMaxTargetIDs = 1024;

// A reason set earlier wins: a trace marked "step_limit" when it was written still reports that
// after a read limit is met too.
void MarkDetailLimit(TraceSummary& t) {
  t.Incomplete = true;
  if (t.IncompleteReason.empty()) t.IncompleteReason = "detail_limit";
}

// args[i] goes to placeholder ?(i + 1), so the vector must keep the order in which ListWhere and
// PageSql numbered their values. The visit picks the Bind overload for the type held.
void BindListArgs(sqlite::Stmt& st, const ListArgs& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::visit([&](const auto& v) { st.Bind(static_cast<int>(i + 1), v); }, args[i]);
  }
}

// Escapes the LIKE wildcards of `s` (and the escape character itself) for
// a pattern used with ESCAPE '\'.
std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // For example, 50%_a becomes 50\%\_a, which matches only that literal text.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Leaves AttemptCount and TargetIDs unset: they come from other columns or queries, and the caller
// fills them in.
TraceSummary ScanTraceSummary(const sqlite::Row& r) {
  TraceSummary t;
  t.TraceID = r.Text(0);
  t.Kind = r.Text(1);
  t.Origin = r.Text(2);
  t.EntryType = r.Text(3);
  t.HistoryID = r.Text(4);
  t.ParentTraceID = r.Text(5);
  t.SourceAppID = NormalizeSourceAppID(r.Text(6));
  t.SourceAppPlatform = r.Text(7);
  t.OSMarker = r.Text(8);
  t.ContentType = r.Text(9);
  t.SizeBytes = r.Int(10);
  t.ItemCount = r.Int(11);
  t.Impact = r.Text(12);
  t.PrimaryReason = r.Text(13);
  t.Incomplete = r.Int(14) != 0;
  t.IncompleteReason = r.Text(15);
  t.CreatedMs = r.Int(16);
  t.UpdatedMs = r.Int(17);
  t.Stages.Capture = r.Text(18);
  t.Stages.Processing = r.Text(19);
  t.Stages.Commit = r.Text(20);
  t.Stages.Sync = r.Text(21);
  t.Stages.Use = r.Text(22);
  t.Stages.End = r.Text(23);
  t.StepCount = r.Int(24);
  return t;
}

// The WHERE clause of a page read, every filter value a bound parameter.
std::string SegmentFile::ListWhere(int64_t export_generation, const ListQuery& query,
                             ListArgs& args) {
  // Export pages run by creation time, which the trace upsert and update statements leave alone,
  // so a trace changed between two pages keeps its place. List pages run by update time, where a
  // changed trace moves towards the top.
  const bool export_mode = export_generation > 0;
  const char* order_col = export_mode ? "t.created_ms" : "t.updated_ms";
  std::string where;
  auto cond = [&](std::string c) {
    where += where.empty() ? " WHERE " : " AND ";
    where += c;
  };
  // `args` keeps copies: the cursor's parts are locals of this function.
  auto p = [&](auto v) {
    if constexpr (std::is_integral_v<decltype(v)>) {
      args.emplace_back(static_cast<int64_t>(v));
    } else {
      args.emplace_back(std::string(std::move(v)));
    }
    // The number is the size after the push, so the first value gives "?1" and the third "?3". The
    // returned text may appear several times in a condition, and the value is still bound once.
    return "?" + std::to_string(args.size());
  };

  // Stays empty when the query has no cursor text, and the page then starts at the top of the
  // order. The text has the form ListTraces writes: order key, a colon, trace id.
  std::optional<std::pair<int64_t, std::string>> cursor;
  if (!query.Cursor.empty()) cursor = ParseCursor(query.Cursor);
  if (export_mode) {
    cond("t.generation = " + p(export_generation));
    // With a cursor at or before the start, the cursor alone bounds the page
    // (every row below it was created before the start too), so the read
    // seeks straight to it; a second upper bound on created_ms would make
    // it scan down from the start past every row already exported.
    if (query.ExportBeforeMs > 0) {
      // With a start of 1000, a cursor at 1500 is dropped and created_ms <= 1000 bounds the page
      // instead. A cursor at 900 or at 1000 stays and is the only upper bound. The reset must come
      // before the next test, which adds the start bound only when no cursor is left.
      if (cursor && cursor->first > query.ExportBeforeMs) cursor.reset();
      if (!cursor) cond("t.created_ms <= " + p(query.ExportBeforeMs));
    }
  }
  // Both bounds are inclusive and test the update time, in export mode too. Zero or a negative
  // value means no bound.
  if (query.SinceMs >= 1) cond("t.updated_ms >= " + p(query.SinceMs));
  if (query.UntilMs > 0) cond("t.updated_ms <= " + p(query.UntilMs));
  if (!query.Kind.empty()) cond("t.kind = " + p(query.Kind));
  if (!query.TraceID.empty()) cond("t.trace_id = " + p(query.TraceID));
  if (!query.HistoryID.empty()) cond("t.history_id = " + p(query.HistoryID) + " AND t.history_id <> ''");
  if (!query.Origin.empty()) cond("t.origin = " + p(query.Origin));
  if (!query.ContentType.empty()) cond("t.content_type = " + p(query.ContentType));
  if (!query.Impact.empty()) cond("t.impact = " + p(query.Impact));
  if (!query.ReasonCode.empty()) {
    // A trace matches by its own primary reason or by the reason of any of its steps. EXISTS keeps
    // it to one result row however many steps match, where a join would repeat it and upset the
    // page count.
    std::string r = p(query.ReasonCode);
    cond("(t.primary_reason = " + r +
         " OR EXISTS (SELECT 1 FROM audit_steps s WHERE s.trace_id = t.trace_id AND s.reason_code = " +
         r + "))");
  }
  if (!query.TargetID.empty()) {
    std::string d = p(query.TargetID);
    // Traces of kind 'system' also match through the actor of their system-stage steps, so they
    // can be found by target id without a target row.
    cond("(EXISTS (SELECT 1 FROM audit_targets g WHERE g.trace_id = t.trace_id AND g.target_id = " +
         d +
         ") OR (t.kind = 'system' AND EXISTS (SELECT 1 FROM audit_steps s WHERE s.trace_id = "
         "t.trace_id AND s.stage = 'system' AND s.actor_id = " +
         d + ")))");
  }
  // A search of nothing but blanks is treated as no search.
  if (std::string s = TrimSpace(query.Search); !s.empty()) {
    // The search text is matched as a substring: its own "%" and "_" must
    // not act as wildcards.
    const std::string like = " LIKE " + p("%" + EscapeLike(s) + "%") + " ESCAPE '\\'";
    // One bound pattern serves every column: the search a_b is bound once as %a\_b% and its
    // placeholder is repeated. The app id is compared as stored, before the normalizing that
    // ScanTraceSummary applies.
    cond("(t.trace_id" + like + " OR t.history_id" + like + " OR t.primary_reason" + like +
         " OR t.source_app_id" + like +
         " OR EXISTS (SELECT 1 FROM audit_targets g WHERE g.trace_id = t.trace_id AND g.target_id" +
         like +
         ") OR (t.kind = 'system' AND EXISTS (SELECT 1 FROM audit_steps s WHERE s.trace_id = "
         "t.trace_id AND s.stage = 'system' AND s.actor_id" +
         like + ")))");
  }
  if (cursor) {
    // A row value: the read seeks to the cursor in the (order key, trace id)
    // index instead of filtering from the top of the order.
    std::string ms = p(cursor->first);
    std::string id = p(cursor->second);
    // The comparison is strict because the cursor names the last row already returned. After the
    // cursor (1000, "b"), the rows (1000, "a") and (999, "z") still qualify, but (1000, "b") does
    // not.
    cond(std::string("(") + order_col + ", t.trace_id) < (" + ms + ", " + id + ")");
  }
  return where;
}

// A limit of 0 or less gives 50 and one of 500 gives 200. The result is at least 1, which
// ListTraces relies on when it takes the last row of a trimmed page.
int64_t SegmentFile::PageLimit(const ListQuery& query) {
  return query.Limit < 1 ? 50 : std::min<int64_t>(query.Limit, 200);
}

std::string SegmentFile::PageSql(int64_t export_generation, const ListQuery& query, bool keys_only,
                                 ListArgs& args) {
  // Must be the column ListWhere compares with the cursor; if the two differed, pages would skip
  // or repeat rows.
  const char* order_col = export_generation > 0 ? "t.created_ms" : "t.updated_ms";
  std::string where = ListWhere(export_generation, query, args);
  // Asks for one row beyond the page, to show whether more follow. It is pushed after the filter
  // values, so its placeholder number is the final size of `args`, as used at the end of the
  // statement.
  args.push_back(PageLimit(query) + 1);
  std::string columns =
      keys_only ? std::string(order_col) + ", t.trace_id"
                : std::string(kTraceColumns) +
                      ", (SELECT COUNT(*) FROM audit_attempts a WHERE a.trace_id = t.trace_id)";
  // The trace id breaks ties between rows of the same millisecond, giving the total order that the
  // cursor comparison needs.
  return "SELECT " + columns + " FROM audit_traces t" + where + " ORDER BY " + order_col +
         " DESC, t.trace_id DESC LIMIT ?" + std::to_string(args.size());
}

Result<SegmentFile::Page> SegmentFile::ListTraces(sqlite::Conn& q, int64_t export_generation,
                                      const ListQuery& query) {
  const int64_t limit = PageLimit(query);
  const bool export_mode = export_generation > 0;
  ListArgs args;
  auto st = q.Prepare(PageSql(export_generation, query, false, args));
  if (!st) return Fail(st.error());
  BindListArgs(*st, args);
  Page page;
  Status rows = st->ForEach([&](const sqlite::Row& row) {
    TraceSummary t = ScanTraceSummary(row);
    t.AttemptCount = row.Int(25);
    page.traces.push_back(std::move(t));
  });
  if (!rows) return Fail(rows.error());
  // With a limit of 50, a 51st row proves that another page exists; it is dropped and the cursor
  // is built from the 50th, so the next page begins with the dropped row. Exactly 50 rows leave
  // the cursor empty, which marks the last page.
  if (static_cast<int64_t>(page.traces.size()) == limit + 1) {
    page.traces.pop_back();
    const auto& last = page.traces.back();
    page.next_cursor =
        std::to_string(export_mode ? last.CreatedMs : last.UpdatedMs) + ":" + last.TraceID;
  }
  // Export pages skip this query, so their summaries carry no target ids.
  if (!export_mode && !page.traces.empty()) {
    if (auto s = FillTargetIDs(q, page.traces); !s) return Fail(s.error());
  }
  return page;
}

// Uses the same filters, order and limit as ListTraces but reads only order key and trace id, and
// reports further rows with a flag instead of a cursor.
Result<SegmentFile::KeyPage> SegmentFile::ListKeys(sqlite::Conn& q, int64_t export_generation,
                                       const ListQuery& query) {
  const int64_t limit = PageLimit(query);
  ListArgs args;
  auto st = q.Prepare(PageSql(export_generation, query, true, args));
  if (!st) return Fail(st.error());
  BindListArgs(*st, args);
  KeyPage out;
  Status rows = st->ForEach([&](const sqlite::Row& row) {
    out.keys.emplace_back(row.Int(0), row.Text(1));
  });
  if (!rows) return Fail(rows.error());
  if (static_cast<int64_t>(out.keys.size()) == limit + 1) {
    out.keys.pop_back();
    out.more = true;
  }
  return out;
}

// The result has no set order and can be shorter than `ids`: an unknown id yields no row, and a
// repeated one yields a single row. Callers must match rows by trace id, not by position.
Result<std::vector<TraceSummary>> SegmentFile::ReadSummaries(sqlite::Conn& q,
                                                       const std::vector<std::string>& ids,
                                                       bool fill_targets) {
  std::vector<TraceSummary> out;
  if (ids.empty()) return out;
  std::string in;
  // Two ids give "?1, ?2". Each id takes a parameter of its own, so SQLite's limit on bound
  // parameters also limits the ids per call.
  for (size_t i = 0; i < ids.size(); ++i) in += (i ? ", ?" : "?") + std::to_string(i + 1);
  auto st = q.Prepare(std::string("SELECT ") + kTraceColumns +
                      ", (SELECT COUNT(*) FROM audit_attempts a WHERE a.trace_id = t.trace_id)"
                      " FROM audit_traces t WHERE t.trace_id IN (" +
                      in + ")");
  if (!st) return Fail(st.error());
  for (size_t i = 0; i < ids.size(); ++i) st->Bind(static_cast<int>(i + 1), ids[i]);
  Status rows = st->ForEach([&](const sqlite::Row& row) {
    TraceSummary t = ScanTraceSummary(row);
    t.AttemptCount = row.Int(25);
    out.push_back(std::move(t));
  });
  if (!rows) return Fail(rows.error());
  if (fill_targets && !out.empty()) {
    if (auto s = FillTargetIDs(q, out); !s) return Fail(s.error());
  }
  return out;
}

// Reads the target ids of the whole page with one query and hands each row to its summary through
// a map. It appends to TargetIDs, so the summaries should come in with that list empty.
Status SegmentFile::FillTargetIDs(sqlite::Conn& q, std::vector<TraceSummary>& page) {
  if (page.empty()) return Ok();
  std::string in;
  std::unordered_map<std::string, TraceSummary*> by_id;
  for (size_t i = 0; i < page.size(); ++i) {
    in += (i ? ", ?" : "?") + std::to_string(i + 1);
    // Points into `page`, so the vector must not grow or be reordered until the rows have been
    // read.
    by_id[page[i].TraceID] = &page[i];
  }
  // DISTINCT comes first because a target has a row per attempt and backend. The row number then
  // restarts for each trace, so the cap holds per trace and one with very many targets takes no
  // room from the others.
  std::string text =
      "SELECT trace_id, target_id FROM (SELECT trace_id, target_id, ROW_NUMBER() OVER "
      "(PARTITION BY trace_id ORDER BY target_id) AS rn FROM (SELECT DISTINCT trace_id, target_id "
      "FROM audit_targets WHERE trace_id IN (" +
      in + "))) WHERE rn <= " + std::to_string(kMaxTargetIDs + 1) +
      " ORDER BY trace_id, target_id";
  auto st = q.Prepare(text);
  if (!st) return Fail(st.error());
  for (size_t i = 0; i < page.size(); ++i) st->Bind(static_cast<int>(i + 1), page[i].TraceID);
  Status rows = st->ForEach([&](const sqlite::Row& row) -> bool {
    auto it = by_id.find(row.Text(0));
    if (it == by_id.end()) return true;
    TraceSummary& t = *it->second;
    // The first 1024 ids are kept; row 1025, the last the query lets through, only sets the limit
    // mark.
    if (static_cast<int>(t.TargetIDs.size()) < kMaxTargetIDs) {
      t.TargetIDs.push_back(row.Text(1));
    } else {
      MarkDetailLimit(t);
    }
    return true;
  });
  if (!rows) return Fail(rows.error());
  return Ok();
}

// Reads the trace, its steps, its attempts and then its targets. Attempts must be loaded before
// targets, which are hung below them. An unknown trace gives an empty optional, not an error.
Result<std::optional<TraceDetail>> SegmentFile::GetTrace(sqlite::Conn& q, const std::string& trace_id) {
  TraceDetail d;
  {
    auto st = q.Prepare(std::string("SELECT ") + kTraceColumns +
                        " FROM audit_traces t WHERE t.trace_id = ?1");
    if (!st) return Fail(st.error());
    st->BindAll(trace_id);
    auto trace = st->Optional(ScanTraceSummary);
    if (!trace) return Fail(trace.error());
    if (!*trace) return std::optional<TraceDetail>();
    d.Trace = std::move(**trace);
  }
  {
    auto st = q.Prepare(
        "SELECT seq, stage, step_type, status, at_ms, duration_ms, actor_id, attempt_id, "
        "operation_id, reason_code, meta_json FROM audit_steps WHERE trace_id = ?1 ORDER BY seq "
        "ASC LIMIT ?2");
    if (!st) return Fail(st.error());
    // This is the cap ApplyAppendStep enforces when writing. No extra row is requested here, so a
    // cut step list sets no mark of its own.
    st->BindAll(trace_id, max_steps_);
    Status rows = st->ForEach([&](const sqlite::Row& row) {
      StepRecord s;
      s.Seq = row.Int(0);
      s.Stage = row.Text(1);
      s.Type = row.Text(2);
      s.Status = row.Text(3);
      s.AtMs = row.Int(4);
      s.DurationMs = row.Int(5);
      s.ActorID = row.Text(6);
      s.AttemptID = row.Text(7);
      s.OperationID = row.Text(8);
      s.ReasonCode = row.Text(9);
      std::string meta = row.Text(10);
      // "{}" is what ApplyAppendStep stores for a step without metadata, so Meta stays unset for
      // it.
      if (!meta.empty() && meta != "{}") {
        // Takes the larger of the two limits, so lowering the configured one does not make
        // metadata within kMaxStoredMetaBytes too large to read. Text that gives no metadata
        // leaves Meta unset, and the step is still returned.
        const size_t bound = std::max(kMaxStoredMetaBytes, static_cast<size_t>(max_meta_bytes_));
        if (auto m = StepMetaFromJson(meta, bound)) {
          m->SourceAppID = NormalizeSourceAppID(m->SourceAppID);
          s.Meta = std::move(*m);
        }
      }
      d.Steps.push_back(std::move(s));
    });
    if (!rows) return Fail(rows.error());
  }
  {
    auto st = q.Prepare(
        "SELECT attempt_id, operation_id, trigger, disposition, reason_code, started_ms, "
        "finished_ms, in_flight FROM audit_attempts WHERE trace_id = ?1 ORDER BY started_ms ASC, "
        "attempt_id ASC LIMIT ?2");
    if (!st) return Fail(st.error());
    st->BindAll(trace_id, int64_t{kMaxAttempts + 1});
    Status rows = st->ForEach([&](const sqlite::Row& row) -> bool {
      // Row 129 is never stored; it only shows that the trace has more than 128 attempts.
      if (static_cast<int>(d.Attempts.size()) == kMaxAttempts) {
        MarkDetailLimit(d.Trace);
        return false;
      }
      AttemptRecord a;
      a.AttemptID = row.Text(0);
      a.OperationID = row.Text(1);
      a.Trigger = row.Text(2);
      a.Disposition = row.Text(3);
      a.ReasonCode = row.Text(4);
      a.StartedMs = row.Int(5);
      a.FinishedMs = row.Int(6);
      a.InFlight = row.Int(7) != 0;
      d.Attempts.push_back(std::move(a));
      return true;
    });
    if (!rows) return Fail(rows.error());
    // Counts the attempts returned, so it stops at 128, whereas the list reads count every stored
    // attempt.
    d.Trace.AttemptCount = static_cast<int64_t>(d.Attempts.size());
  }
  // Without attempts the targets are not read and TargetIDs stays empty.
  if (!d.Attempts.empty()) {
    std::unordered_map<std::string, AttemptRecord*> by_id;
    // The pointers stay valid because nothing is added to d.Attempts from here on.
    for (auto& a : d.Attempts) by_id[a.AttemptID] = &a;
    auto st = q.Prepare(
        "SELECT attempt_id, target_id, target_kind, backend_id, status, receipt_stage, "
        "p2p_outcome, relay_outcome, reason_code, updated_ms FROM audit_targets WHERE trace_id = "
        "?1 ORDER BY target_id ASC, backend_id ASC LIMIT ?2");
    if (!st) return Fail(st.error());
    st->BindAll(trace_id, int64_t{kMaxTargets + 1});
    int n = 0;
    Status rows = st->ForEach([&](const sqlite::Row& row) -> bool {
      if (n == kMaxTargets) {
        MarkDetailLimit(d.Trace);
        return false;
      }
      ++n;
      TargetRecord t;
      std::string attempt = row.Text(0);
      t.TargetID = row.Text(1);
      t.TargetKind = row.Text(2);
      t.BackendID = row.Text(3);
      t.Status = row.Text(4);
      t.ReceiptStage = row.Text(5);
      t.P2POutcome = row.Text(6);
      t.RelayOutcome = row.Text(7);
      t.ReasonCode = row.Text(8);
      t.UpdatedMs = row.Int(9);
      // A target used by several attempts or backends is listed once. This must run before the
      // record is moved into its attempt below, which may leave its id empty.
      if (std::find(d.Trace.TargetIDs.begin(), d.Trace.TargetIDs.end(), t.TargetID) ==
          d.Trace.TargetIDs.end()) {
        d.Trace.TargetIDs.push_back(t.TargetID);
      }
      // A target whose attempt was cut by the attempt limit appears under no attempt, though its
      // id is already in the trace's list.
      if (auto it = by_id.find(attempt); it != by_id.end()) it->second->Targets.push_back(std::move(t));
      return true;
    });
    if (!rows) return Fail(rows.error());
    std::sort(d.Trace.TargetIDs.begin(), d.Trace.TargetIDs.end());
  }
  return std::optional<TraceDetail>(std::move(d));
}

// Unlike the other reads, it takes its own connection from the read pool, and only once the flag
// below has failed to answer. A limit of 0 or less means 20; larger ones are used as given.
Result<std::vector<GapWindow>> SegmentFile::ListGaps(int64_t limit) {
  if (limit <= 0) limit = 20;
  // Set after a query that found no gaps and cleared by ApplyGap before its insert, so repeated
  // calls on a file without gaps need no query. The acquire load pairs with the release stores of
  // the flag.
  if (gaps_known_empty_.load(std::memory_order_acquire)) return std::vector<GapWindow>();
  auto c = read_->Acquire();
  if (!c) return Fail(c.error());
  auto st = (*c)->Prepare(
      "SELECT started_ms, ended_ms, reason, dropped_count FROM audit_gaps ORDER BY ended_ms DESC "
      "LIMIT ?1");
  if (!st) return Fail(st.error());
  st->BindAll(limit);
  std::vector<GapWindow> out;
  Status rows = st->ForEach([&](const sqlite::Row& row) {
    out.push_back(GapWindow{row.Int(0), row.Int(1), row.Text(2), row.Int(3)});
  });
  if (!rows) return Fail(rows.error());
  // Reads run under the segmented store's shared lock and gap writes under
  // its exclusive one, so no gap can be written between the query and this.
  if (out.empty()) gaps_known_empty_.store(true, std::memory_order_release);
  return out;
}

}  // namespace kivo::audit
