/*
 * Decodes the audit service's JSON, turns the filters into a list query, and loads the trace list
 * and the selected trace's detail. A list read goes from loadAudit through a worker job to
 * applyAuditList, which settles the selection and then starts a forced detail read; that one ends
 * in applyAuditDetail, which fills the cache and the inspector. Decoding happens inside the job,
 * so the continuations only move finished records into the state. Selecting a trace shows a cached
 * detail but queues no read, so loadAuditDetail must be called as well.
 */
#include "app/desktop/internal/desktopui/audit/audit.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "app/desktop/internal/desktopui/audit/audit_room.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "internal/textutil/utf8.h"

namespace kivo::desktopui {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Whole job and each request inside it.
constexpr runtime::Duration kAuditJobLimit = 15s;
constexpr runtime::Duration kAuditRequestLimit = 10s;

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Fractions are cut toward zero, so 1.9 reads as 1. The fallback covers both an absent member and
// one of another type.
int64_t num(const json& j, const char* key, int64_t fallback = 0) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return fallback;
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return it->get<int64_t>();
}
// Only a JSON true counts; 1 or "true" reads as false.
bool flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
// Elements that are not strings are dropped, so the result can be shorter than the array: ["a", 3,
// "b"] gives "a" and "b".
std::vector<std::string> strings(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& s : *it) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}
// The pointer leads into `j` and is valid only while that document lives unchanged; null means
// absent or not an array.
const json* array(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? &*it : nullptr;
}

// Anything but an object gives the default record and no error, so a malformed availability block
// does not cost the user the trace list that came with it.
AuditAvailability decodeAvailability(const json& j) {
  AuditAvailability a;
  if (!j.is_object()) return a;
  a.status = str(j, "status");
  a.degraded = flag(j, "degraded");
  a.dropped_count = num(j, "dropped_count");
  a.queue_depth = num(j, "queue_depth");
  a.queue_capacity = num(j, "queue_capacity");
  a.retention_days = num(j, "retention_days");
  a.disk_bytes = num(j, "disk_bytes");
  a.disk_limit_bytes = num(j, "disk_limit_bytes");
  a.last_error_reason = str(j, "last_error_reason");
  if (const json* gaps = array(j, "gaps")) {
    for (const auto& g : *gaps) {
      if (!g.is_object()) continue;
      // The braces fill AuditGapWindow by position, so this order must follow its member
      // declarations; three of the members share a type and a swap would still compile.
      a.gaps.push_back({num(g, "started_ms"), num(g, "ended_ms"), num(g, "dropped_count"), str(g, "reason")});
    }
  }
  return a;
}

AuditTarget decodeTarget(const json& j) {
  AuditTarget t;
  t.target_id = str(j, "target_id");
  t.target_kind = str(j, "target_kind");
  t.backend_id = str(j, "backend_id");
  t.status = str(j, "status");
  t.receipt_stage = str(j, "receipt_stage");
  t.p2p_outcome = str(j, "p2p_outcome");
  t.relay_outcome = str(j, "relay_outcome");
  t.reason_code = str(j, "reason_code");
  t.updated_ms = num(j, "updated_ms");
  return t;
}

std::string trimmed(std::string_view s) { return std::string(textutil::TrimSpace(s)); }

}  // namespace

const std::string& AuditStageSummary::of(std::string_view key) const {
  // Static, because the function returns a reference and an unknown key needs a string that
  // outlives the call.
  static const std::string none;
  if (key == "capture") return capture;
  if (key == "processing") return processing;
  if (key == "commit") return commit;
  if (key == "sync") return sync;
  if (key == "use") return use;
  if (key == "end") return end;
  return none;
}

AuditTraceSummary decodeAuditSummary(const json& j) {
  AuditTraceSummary t;
  if (!j.is_object()) return t;
  t.trace_id = str(j, "trace_id");
  t.kind = str(j, "kind");
  t.origin = str(j, "origin");
  t.entry_type = str(j, "entry_type");
  t.history_id = str(j, "history_id");
  t.parent_trace_id = str(j, "parent_trace_id");
  t.source_app_id = str(j, "source_app_id");
  t.source_app_name = str(j, "source_app_name");
  t.source_app_platform = str(j, "source_app_platform");
  t.os_marker = str(j, "os_marker");
  t.content_type = str(j, "content_type");
  // An absent size stays -1, which keeps it apart from a reported size of 0 bytes.
  t.size_bytes = num(j, "size_bytes", -1);
  t.item_count = num(j, "item_count");
  t.impact = str(j, "impact");
  t.primary_reason = str(j, "primary_reason");
  t.incomplete = flag(j, "incomplete");
  t.incomplete_reason = str(j, "incomplete_reason");
  t.created_ms = num(j, "created_ms");
  t.updated_ms = num(j, "updated_ms");
  if (auto it = j.find("stages"); it != j.end() && it->is_object()) {
    // Filled by position too: the order must match AuditStageSummary, whose members are all
    // strings.
    t.stages = {str(*it, "capture"), str(*it, "processing"), str(*it, "commit"),
                str(*it, "sync"),    str(*it, "use"),        str(*it, "end")};
  }
  t.target_ids = strings(j, "target_ids");
  t.attempt_count = num(j, "attempt_count");
  t.step_count = num(j, "step_count");
  return t;
}

// Only a document that is not an object fails. A missing "traces" array gives an empty page, and
// an element that is not an object is skipped without failing the rest.
Result<AuditListResult> decodeAuditList(const json& j) {
  if (!j.is_object()) return Fail(Error::New("audit list: not an object"));
  AuditListResult r;
  if (const json* traces = array(j, "traces")) {
    r.traces.reserve(traces->size());
    for (const auto& t : *traces) {
      if (t.is_object()) r.traces.push_back(decodeAuditSummary(t));
    }
  }
  r.next_cursor = str(j, "next_cursor");
  if (auto it = j.find("availability"); it != j.end()) r.availability = decodeAvailability(*it);
  return r;
}

Result<AuditTraceDetail> decodeAuditDetail(const json& j) {
  // The end iterator stands in when `j` is not an object; the condition below tests that first, so
  // the iterator is never dereferenced in that case.
  auto trace = j.is_object() ? j.find("trace") : j.end();
  if (!j.is_object() || trace == j.end() || !trace->is_object()) {
    return Fail(Error::New("audit trace: no trace in the answer"));
  }
  AuditTraceDetail d;
  d.trace = decodeAuditSummary(*trace);
  d.parent_trace_available = flag(j, "parent_trace_available");
  if (const json* steps = array(j, "steps")) {
    for (const auto& s : *steps) {
      if (!s.is_object()) continue;
      AuditStep st;
      st.seq = num(s, "seq");
      st.stage = str(s, "stage");
      st.type = str(s, "type");
      st.status = str(s, "status");
      st.at_ms = num(s, "at_ms");
      st.duration_ms = num(s, "duration_ms");
      st.actor_id = str(s, "actor_id");
      st.attempt_id = str(s, "attempt_id");
      st.operation_id = str(s, "operation_id");
      st.reason_code = str(s, "reason_code");
      if (auto m = s.find("meta"); m != s.end() && m->is_object()) st.meta = *m;
      d.steps.push_back(std::move(st));
    }
  }
  if (const json* attempts = array(j, "attempts")) {
    for (const auto& a : *attempts) {
      if (!a.is_object()) continue;
      AuditAttempt at;
      at.attempt_id = str(a, "attempt_id");
      at.operation_id = str(a, "operation_id");
      at.trigger = str(a, "trigger");
      at.disposition = str(a, "disposition");
      at.reason_code = str(a, "reason_code");
      at.started_ms = num(a, "started_ms");
      at.finished_ms = num(a, "finished_ms");
      at.in_flight = flag(a, "in_flight");
      if (const json* targets = array(a, "targets")) {
        for (const auto& t : *targets) {
          if (t.is_object()) at.targets.push_back(decodeTarget(t));
        }
      }
      d.attempts.push_back(std::move(at));
    }
  }
  d.child_trace_ids = strings(j, "child_trace_ids");
  return d;
}

// --- the cache ---

void auditTrailState::cacheDetail(const std::string& id, std::shared_ptr<const AuditTraceDetail> d,
                                  bool historyAvailable) {
  if (id.empty() || !d) return;
  // An id enters the order once. Caching it again replaces the entry but keeps its old place, so
  // ids leave by first arrival and not by last use.
  if (!detailCache.contains(id)) detailCacheOrder.push_back(id);
  detailCache[id] = cachedAuditDetail{std::move(d), historyAvailable};
  while (detailCacheOrder.size() > kAuditDetailCacheSize) {
    // Moved out before the pop, which destroys the element, as the id is still needed for the
    // erase. With 64 ids listed, a 65th pushes out the first one.
    std::string oldest = std::move(detailCacheOrder.front());
    detailCacheOrder.pop_front();
    if (oldest != id && oldest != selectedID) detailCache.erase(oldest);
  }
}

// The two containers must be emptied together: an id left only in the map would never be listed
// again and so never age out. The detail on show survives, since the state holds its own share of
// it.
void auditTrailState::clearDetailCache() {
  detailCache.clear();
  detailCacheOrder.clear();
}

// --- queries ---

std::string auditNavValue(const auditView& v) {
  // The default is written back although the view is const: constness does not reach the trail
  // state behind it.
  if (v.trail.nav.empty()) v.trail.nav = "all";
  return v.trail.nav;
}

std::string auditTabValue(const auditView& v) {
  // Every value other than the two named below, such as "all" or "blocked", belongs to the copy
  // tab.
  std::string nav = auditNavValue(v);
  if (nav == "perf" || nav == "system") return nav;
  return "copy";
}

std::string auditTimeRange(const auditView& v) {
  if (v.trail.timeRange.empty()) v.trail.timeRange = "7d";
  return v.trail.timeRange;
}

api::AuditListQuery auditQuery(const auditView& v, int64_t nowMs) {
  api::AuditListQuery q;
  q.search = trimmed(v.trail.search);
  q.target_id = trimmed(v.trail.targetFilter);
  q.limit = kAuditPageSize;
  constexpr int64_t kHourMs = 3'600'000;
  std::string range = auditTimeRange(v);
  // 168 and 720 hours are 7 and 30 days. With nowMs at 1,000,000,000 the "24h" window starts at
  // 913,600,000. Any other value, "all" included, leaves since_ms untouched.
  if (range == "24h") {
    q.since_ms = nowMs - 24 * kHourMs;
  } else if (range == "7d") {
    q.since_ms = nowMs - 168 * kHourMs;
  } else if (range == "30d") {
    q.since_ms = nowMs - 720 * kHourMs;
  }
  std::string nav = auditNavValue(v);
  // A sidebar value sets at most one of impact, origin and kind; "all" and "perf" set none of
  // them.
  if (nav == "synced" || nav == "blocked" || nav == "failed" || nav == "unknown") {
    q.impact = nav;
  } else if (nav == "received") {
    q.origin = "remote";
  } else if (nav == "system") {
    q.kind = "system";
  }
  return q;
}

// The current time is left out on purpose: the lower bound moves with every call and would make
// each key look new. The search " foo " with the default filters gives "all|7d|foo|".
std::string auditQueryKey(const auditView& v) {
  std::string nav = auditNavValue(v);
  std::string range = auditTimeRange(v);
  return fmt::format("{}|{}|{}|{}", nav, range, trimmed(v.trail.search), trimmed(v.trail.targetFilter));
}

// --- loading ---

void refreshAudit(const auditView& v) {
  // Set before the call because loadAudit returns early while a read is in flight; the flag then
  // survives and a later unforced load picks the refresh up.
  v.audit.dirty = true;
  loadAudit(v, true, "");
}

void markAuditDirty(liveState& live) {
  if (!live.core) return;
  if (live.core->auditChanged.Post()) live.wake();
}

void loadAudit(const auditView& v, bool force, const std::string& cursor) {
  auditTrailState& s = v.trail;
  // Applies to forced calls too, so a next-page read and a reload can never run side by side and
  // mix their pages.
  if (!v.feed || s.loading) return;
  std::string key = auditQueryKey(v);
  if (!force && cursor.empty() && s.loaded && !v.audit.dirty && key == s.lastQueryKey) return;
  api::AuditListQuery q = auditQuery(v, v.nowMs());
  q.cursor = cursor;
  s.loading = true;
  // Cleared when the read starts, not when it ends: a change reported meanwhile sets it again and
  // leads to another read.
  v.audit.dirty = false;
  s.lastQueryKey = key;
  // The revision and key of this moment travel with the job, so the answer can be checked against
  // the state it comes back to.
  auditListRequest req{s.readRevision, key, !cursor.empty()};
  api::Client* client = v.feed.client;
  runtime::Clock* clock = v.window.clock;
  bool queued = v.feed.enqueueWithin(
      [client, clock, q = std::move(q), req](const runtime::Context& ctx) -> roomContinuation<auditView> {
        auto [rctx, release] = runtime::Context::WithTimeout(ctx, kAuditRequestLimit, clock);
        Result<AuditListResult> got = [&]() -> Result<AuditListResult> {
          auto j = client->ListAuditTraces(rctx, q);
          if (!j) return Fail(j.error());
          return decodeAuditList(*j);
        }();
        release();
        return [req, got = std::move(got)](auditView& v) mutable { applyAuditList(v, req, std::move(got)); };
      },
      kAuditJobLimit);
  // A refused job never runs a continuation, so the loading flag must be taken back here or it
  // would block every later load. The dirty flag keeps the read due.
  if (!queued) {
    s.loading = false;
    v.audit.dirty = true;
  }
}

void applyAuditList(const auditView& v, const auditListRequest& req, Result<AuditListResult> got) {
  auditTrailState& s = v.trail;
  // Returns without touching the loading flag: invalidateAuditReads has already cleared it, and by
  // now it may belong to a newer read.
  if (req.revision != s.readRevision) return;
  s.loading = false;
  // The answer is for old filters and is dropped, but only after loading was cleared, so that a
  // read with the new key can start.
  if (auditQueryKey(v) != req.key) return;
  // Set on failure as well, so unforced loads do not repeat a failing read until the list is dirty
  // or the filters move. The traces already listed stay.
  s.loaded = true;
  s.listFailed = !got.has_value();
  if (!got) return;
  s.availability = std::move(got->availability);
  s.nextCursor = std::move(got->next_cursor);
  ++s.tracesRevision;
  if (req.appended) {
    s.traces.insert(s.traces.end(), std::make_move_iterator(got->traces.begin()),
                    std::make_move_iterator(got->traces.end()));
  } else {
    // A new first page replaces all pages, and cached details go with it, since the traces may
    // have changed since they were read.
    s.traces = std::move(got->traces);
    s.clearDetailCache();
  }
  // A selection missing from the list is cleared, unless returnTraceID is set. If "b" was selected
  // and the new list is "a", "c", then "a" is selected next and its detail is read.
  if (!s.selectedID.empty() && s.returnTraceID.empty()) {
    bool present = std::any_of(s.traces.begin(), s.traces.end(),
                               [&](const AuditTraceSummary& t) { return t.trace_id == s.selectedID; });
    if (!present) selectAuditTrace(v, "");
  }
  if (s.selectedID.empty() && !s.traces.empty()) s.selectedID = s.traces.front().trace_id;
  // Forced, because the detail on show may be out of date even when its id has not changed.
  if (!s.selectedID.empty()) loadAuditDetail(v, s.selectedID, true);
}

void loadAuditDetail(const auditView& v, const std::string& id, bool force) {
  auditTrailState& s = v.trail;
  if (!v.feed || id.empty()) return;
  if (!force && s.detailLoading && s.detailLoadingID == id) return;
  if (!force && s.detailLoadedID == id && s.detail) return;
  // Raised for every request, so an older answer can still fill the cache but no longer clears the
  // loading marks.
  uint64_t seq = ++s.detailRequestSeq;
  s.detailLoading = true;
  s.detailLoadingID = id;
  if (s.detail && s.detail->trace.trace_id == id) {
    // Reading the trace already on show again records no start moment, so its detail does not dim.
    v.audit.detailLoadingSince = {};
  } else {
    // The stale detail dims once the read has taken 120 ms: a frame must
    // come then even if nothing else happens.
    v.audit.detailLoadingSince = v.now();
    v.feed.scheduleWake();
  }
  auditDetailRequest req{s.readRevision, seq, id};
  api::Client* client = v.feed.client;
  runtime::Clock* clock = v.window.clock;
  bool queued = v.feed.enqueueWithin(
      [client, clock, req](const runtime::Context& ctx) -> roomContinuation<auditView> {
        // Both requests below share this one deadline: a trace that takes 8 s leaves 2 s for the
        // history item.
        auto [rctx, release] = runtime::Context::WithTimeout(ctx, kAuditRequestLimit, clock);
        bool history = false;
        Result<AuditTraceDetail> got = [&]() -> Result<AuditTraceDetail> {
          auto j = client->GetAuditTrace(rctx, req.id);
          if (!j) return Fail(j.error());
          return decodeAuditDetail(*j);
        }();
        // Any failure to read the item (gone, refused, too slow) means the
        // inspector must not offer to jump to it.
        if (got && !got->trace.history_id.empty())
          history = client->GetHistory(rctx, got->trace.history_id).has_value();
        release();
        return [req, got = std::move(got), history](auditView& v) mutable {
          applyAuditDetail(v, req, std::move(got), history);
        };
      },
      kAuditJobLimit);
  // The marks are taken back only while they still belong to this request.
  if (!queued && s.detailRequestSeq == seq) clearAuditDetailLoading(v);
}

void applyAuditDetail(const auditView& v, const auditDetailRequest& req, Result<AuditTraceDetail> got,
                      bool historyAvailable) {
  auditTrailState& s = v.trail;
  if (req.revision != s.readRevision) return;
  std::shared_ptr<const AuditTraceDetail> d;
  if (got) {
    d = std::make_shared<const AuditTraceDetail>(std::move(*got));
    // Cached before the selection is checked, so an answer for a trace the user has left still
    // shows at once on return.
    s.cacheDetail(req.id, d, historyAvailable);
  }
  // If request 4 reads "a" and request 5 reads the now selected "b", the answer for "a" is cached,
  // leaves the marks of 5 alone and stops at the next line.
  if (req.seq == s.detailRequestSeq) clearAuditDetailLoading(v);
  if (req.id != s.selectedID) return;
  // A failed read empties the inspector and its loaded id, so a later unforced load tries again.
  if (!d) {
    s.detail.reset();
    s.detailLoadedID.clear();
    s.detailFailed = true;
    return;
  }
  s.detailFailed = false;
  s.detail = std::move(d);
  s.detailLoadedID = req.id;
  s.detailHistoryAvailable = historyAvailable;
}

void selectAuditTrace(const auditView& v, const std::string& id) {
  auditTrailState& s = v.trail;
  if (id == s.selectedID) return;
  s.selectedID = id;
  s.detailFailed = false;
  if (id.empty()) {
    s.detail.reset();
    s.detailLoadedID.clear();
    clearAuditDetailLoading(v);
    return;
  }
  auto it = s.detailCache.find(id);
  // Nothing cached: the previous detail stays in place, with its own loaded id, until the read for
  // the new trace is applied.
  if (it == s.detailCache.end()) return;
  s.detail = it->second.detail;
  s.detailHistoryAvailable = it->second.historyAvailable;
  // Drops marks left by a read of the trace selected before; that read may still finish and fill
  // the cache.
  clearAuditDetailLoading(v);
  // A sync still under way may have moved on since it was cached: show the
  // cached one now and read it again.
  const std::string& sync = s.detail->trace.stages.sync;
  s.detailLoadedID = sync == "pending" || sync == "in_flight" ? std::string() : id;
}

void clearAuditDetailLoading(const auditView& v) {
  v.trail.detailLoading = false;
  v.trail.detailLoadingID.clear();
  v.audit.detailLoadingSince = {};
}

void invalidateAuditReads(const auditView& v) {
  auditTrailState& s = v.trail;
  // Answers in flight carry the old revision and return before they clear anything, which is why
  // the loading marks are reset by hand below.
  ++s.readRevision;
  s.loading = false;
  clearAuditDetailLoading(v);
  s.clearDetailCache();
  v.audit.dirty = true;
  // A cursor from the old list must not be used to append a page to the new one. The listed traces
  // stay until the reload replaces them.
  s.nextCursor.clear();
}

}  // namespace kivo::desktopui
