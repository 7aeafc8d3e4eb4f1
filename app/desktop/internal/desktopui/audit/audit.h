// The audit workspace's state, its list query and its loading.
//
// The workspace lists the audit traces the service keeps for every clip and
// system event and shows the detail of one selected trace. Nothing here
// draws: the filters (sidebar entry, search text, device filter, time
// window) become one list query, the list is read page by page with the
// service's cursor and reloaded when the service reports an audit change,
// and the selected trace's detail is read and kept in a small cache.
//
// Every read runs as a job on the window's worker; its continuation applies
// the answer on the UI thread only while it is still current. Three guards
// say so: `readRevision` (raised when everything read so far became stale:
// after a clear or a new retention), the query key (list answers: the user
// changed a filter meanwhile) and `detailRequestSeq` (only the newest detail
// request clears the loading marks). At most one list read is in flight;
// detail reads may overlap.
//
// The mirror reads a few of the workspace's fields itself (the dirty flag it
// sets on "audit" events, and the moments it wakes the window for), so they
// are a record of their own (auditWorkspaceState, the window's `audit`);
// everything else is auditTrailState (the window's `auditTrail`). The
// functions take the workspace's view of the window (audit_room.h).
//
// Thread-safety: UI thread only. Jobs carry copies of what they need.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/audit/audit_management.h"
#include "app/desktop/internal/desktopui/perf/audit_perf_state.h"
#include "internal/base/error.h"
#include "internal/localapi/records_desktop.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {

struct auditView;
struct liveState;

// --- the service's audit records, as the local API sends them ---

struct AuditStageSummary {
  std::string capture, processing, commit, sync, use, end;
  // The state of stage `key` ("capture" ... "end"); "" for another key.
  const std::string& of(std::string_view key) const;
};

struct AuditTraceSummary {
  std::string trace_id, kind, origin, entry_type, history_id, parent_trace_id, source_app_id,
      source_app_name, source_app_platform, os_marker, content_type, impact, primary_reason, incomplete_reason;
  int64_t size_bytes = -1, item_count = 0, created_ms = 0, updated_ms = 0, attempt_count = 0, step_count = 0;
  bool incomplete = false;
  AuditStageSummary stages;
  std::vector<std::string> target_ids;
};

struct AuditStep {
  int64_t seq = 0, at_ms = 0, duration_ms = 0;
  std::string stage, type, status, actor_id, attempt_id, operation_id, reason_code;
  nlohmann::json meta;  // an object, or null when the step has none
};

struct AuditTarget {
  std::string target_id, target_kind, backend_id, status, receipt_stage, p2p_outcome, relay_outcome, reason_code;
  int64_t updated_ms = 0;
};

struct AuditAttempt {
  std::string attempt_id, operation_id, trigger, disposition, reason_code;
  int64_t started_ms = 0, finished_ms = 0;
  bool in_flight = false;
  std::vector<AuditTarget> targets;
};

struct AuditTraceDetail {
  AuditTraceSummary trace;
  std::vector<AuditStep> steps;
  std::vector<AuditAttempt> attempts;
  std::vector<std::string> child_trace_ids;
  bool parent_trace_available = false;
};

struct AuditGapWindow {
  int64_t started_ms = 0, ended_ms = 0, dropped_count = 0;
  std::string reason;
};

struct AuditAvailability {
  std::string status;  // "healthy", "degraded", "unavailable"
  bool degraded = false;
  int64_t dropped_count = 0, queue_depth = 0, queue_capacity = 0, retention_days = 0, disk_bytes = 0,
          disk_limit_bytes = 0;
  std::string last_error_reason;
  std::vector<AuditGapWindow> gaps;
};

struct AuditListResult {
  std::vector<AuditTraceSummary> traces;
  std::string next_cursor;
  AuditAvailability availability;
};

// Readers of the service's JSON. A member of the wrong type reads as absent;
// a document that is not an object (or a detail without its trace) is an
// error, so a broken answer shows as a failed read rather than an empty one.
AuditTraceSummary decodeAuditSummary(const nlohmann::json& j);
Result<AuditListResult> decodeAuditList(const nlohmann::json& j);
Result<AuditTraceDetail> decodeAuditDetail(const nlohmann::json& j);

// --- the workspace state ---

struct cachedAuditDetail {
  std::shared_ptr<const AuditTraceDetail> detail;  // never null in the cache
  bool historyAvailable = false;
};

// The detail cache keeps this many ids in its order.
inline constexpr size_t kAuditDetailCacheSize = 64;
// Traces per page.
inline constexpr int kAuditPageSize = 50;

// The fields the mirror reads or sets as well: the trail's health for the
// rail's indicator, the dirty flag of "audit" events, the performance page
// and the moments of the busy marks it wakes the window for.
struct auditWorkspaceState {
  struct {
    bool Degraded = false;  // the audit trail reports itself degraded
  } availability;
  bool dirty = false;
  auditPerfState perf;
  runtime::TimePoint detailLoadingSince{};
  struct {
    runtime::TimePoint exportSince{}, writeSince{};
  } management;
};

struct auditTrailState {
  auditManagementState management;
  std::string nav;          // sidebar value; "" reads (and is stored) as "all"
  std::string search;       // as typed
  std::string targetFilter;  // device or channel id; "" for all
  std::string timeRange;    // "24h", "7d", "30d", "all"; "" reads (and is stored) as "7d"
  std::vector<AuditTraceSummary> traces;  // every page so far, in service order
  std::string nextCursor;
  AuditAvailability availability;
  std::string selectedID;
  // The detail on show. Shared with the cache: details are never changed
  // once read, so sharing is as good as a copy.
  std::shared_ptr<const AuditTraceDetail> detail;
  std::string detailLoadedID;  // empty: the next unforced detail load runs
  bool detailHistoryAvailable = false;
  bool detailFailed = false;
  std::map<std::string, cachedAuditDetail> detailCache;
  std::deque<std::string> detailCacheOrder;  // oldest first, no duplicates
  std::string detailLoadingID;
  uint64_t detailRequestSeq = 0;
  std::string returnTraceID;
  uint64_t readRevision = 0;
  // Raised whenever `traces` changes, so what the list derives from it
  // (the day groups) is made again only then.
  uint64_t tracesRevision = 0;
  bool loading = false, detailLoading = false, loaded = false, listFailed = false;
  std::string lastQueryKey;
  bool showStructured = false, detailOpen = false, narrowSearchOpen = false;
  std::map<std::string, bool> collapsedStages;  // "<trace id>:<stage>"
  std::string highlightStage;
  runtime::TimePoint highlightUntil{};

  // Stores a detail; while the order holds more than 64 ids the oldest
  // leaves it, and its entry too unless it is `id` or the selected trace
  // (those stay in the map, unlisted, until the cache is emptied).
  void cacheDetail(const std::string& id, std::shared_ptr<const AuditTraceDetail> d, bool historyAvailable);
  void clearDetailCache();
};

// --- queries ---

// The sidebar value, "all" stored first when empty.
std::string auditNavValue(const auditView& v);
// "perf", "system" or "copy".
std::string auditTabValue(const auditView& v);
// The time window, "7d" stored first when empty.
std::string auditTimeRange(const auditView& v);
// The list query of the current filters (no cursor); the window's lower
// bound from `now` (Unix milliseconds).
api::AuditListQuery auditQuery(const auditView& v, int64_t nowMs);
// "nav|range|search|target", trimmed: filters that give the same first
// page give the same key, so blanks typed into the search do not reload.
std::string auditQueryKey(const auditView& v);

// --- loading ---

// Marks the list dirty and loads its first page, forced.
void refreshAudit(const auditView& v);
// Signals an audit change: the next frame marks the list dirty. Any thread
// may post; a signal already pending absorbs this one.
void markAuditDirty(liveState& live);
// Queues a list read when one is due: never while one is in flight; not
// forced and without cursor only when nothing loaded yet, the list is
// dirty or the query key moved.
void loadAudit(const auditView& v, bool force, const std::string& cursor);
// Queues a read of trace `id`'s detail (and whether its history item still
// exists) unless it is already shown and current or, unforced, in flight.
void loadAuditDetail(const auditView& v, const std::string& id, bool force);
// Selects a trace (empty: none); a cached detail shows at once.
void selectAuditTrace(const auditView& v, const std::string& id);
// Clears detailLoading, detailLoadingID and the moment it started.
void clearAuditDetailLoading(const auditView& v);
// Everything read so far is stale (after a clear or a new retention):
// answers in flight are dropped and the next frame reloads the first page.
void invalidateAuditReads(const auditView& v);

// The two answers as their continuations apply them (exposed so that the
// order of their steps can be tested without a worker).
struct auditListRequest {
  uint64_t revision = 0;
  std::string key;
  bool appended = false;  // the request carried a cursor
};
void applyAuditList(const auditView& v, const auditListRequest& req, Result<AuditListResult> got);
struct auditDetailRequest {
  uint64_t revision = 0, seq = 0;
  std::string id;
};
void applyAuditDetail(const auditView& v, const auditDetailRequest& req, Result<AuditTraceDetail> got,
                      bool historyAvailable);

}  // namespace kivo::desktopui
