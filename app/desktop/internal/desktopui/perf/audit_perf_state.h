// The performance page's state (the audit workspace's `perf`), the
// service's performance records as the desktop reads them, and the page's
// loading: the time window, runtime filter and custom range, the query key
// that decides whether a load is due, one load at a time on the window's
// worker with late results dropped, and the background window on show.
//
// Thread-safety: the state and its functions belong to the window's UI
// thread; the load job on the worker copies what it needs and writes
// nothing but its continuation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/roomkit/feed_schedule.h"
#include "internal/base/error.h"
#include "internal/runtime/clock.h"

namespace kivo::desktopui {

struct frameContext;
struct perfView;

// ---- the service's records --------------------------------------------------

// One host process or plug-in of GET /v1/audit/perf.
struct AuditPluginPerfSeries {
  std::string id, name, runtime;
  int64_t pid = 0;
  bool running = false;
  double current_cpu_percent = 0, avg_cpu_percent = 0, peak_cpu_percent = 0, cpu_share_percent = 0;
  bool memory_supported = false;
  uint64_t current_memory_bytes = 0, avg_memory_bytes = 0, peak_memory_bytes = 0;
  std::vector<double> cpu_series;
  std::vector<uint64_t> memory_series;
};

struct AuditPluginPerfResult {
  int64_t sample_interval_ms = 0, chart_resolution_ms = 0;
  std::vector<int64_t> timestamps_ms;
  std::vector<bool> chart_gaps, memory_chart_gaps;
  double total_cpu_percent = 0, peak_cpu_percent = 0;
  uint64_t total_memory_bytes = 0, peak_memory_bytes = 0;
  std::vector<double> total_cpu_series;
  std::vector<uint64_t> total_memory_series;
  std::vector<AuditPluginPerfSeries> plugins;
  // The audit store's state when the result came from it; kept as sent.
  std::optional<nlohmann::json> availability;
};

// One process of a background window.
struct AuditBackgroundPerfProcess {
  std::string id, name, runtime;
  int64_t sample_count = 0, activations = 0;
  double avg_cpu_percent = 0, peak_cpu_percent = 0;
  bool memory_supported = false;
  uint64_t avg_memory_bytes = 0, peak_memory_bytes = 0;
};

// A session during which no desktop window ran, or a range's summary.
struct AuditBackgroundPerfWindow {
  std::string status;  // "active", "completed", "interrupted" or "summary"
  int64_t started_at_ms = 0, ended_at_ms = 0, duration_ms = 0, sample_count = 0;
  double total_avg_cpu_percent = 0, total_peak_cpu_percent = 0;
  uint64_t total_avg_memory_bytes = 0, total_peak_memory_bytes = 0;
  bool memory_supported = false;
  std::vector<AuditBackgroundPerfProcess> processes, on_demand;
};

struct AuditBackgroundPerfResult {
  std::optional<AuditBackgroundPerfWindow> summary;
  std::vector<AuditBackgroundPerfWindow> sessions;
};

// The replies decoded; a field of the wrong type is an error naming it,
// a missing one keeps its zero value (the service leaves zeros out).
Result<AuditPluginPerfResult> decodeAuditPluginPerf(const nlohmann::json& j);
Result<AuditBackgroundPerfResult> decodeAuditBackgroundPerf(const nlohmann::json& j);

// ---- the page's state ---------------------------------------------------------

struct auditPerfState {
  std::string window;         // "15m" … "90d" or "custom"; anything else reads as "1h"
  std::string runtimeFilter;  // "all", "core", "proc", "lua", "builtin"; else "all"
  std::string customFrom, customUntil;  // "YYYY-MM-DD HH:MM", local, as typed
  int64_t sinceMs = 0, untilMs = 0;     // the applied custom range; until ends its minute
  bool rangeError = false;
  AuditBackgroundPerfResult background;
  bool backgroundLoaded = false;
  std::string backgroundSelection;  // "", "summary" or a window's key
  std::string sortCol;              // "cpu" when unset
  bool sortAsc = false;
  std::string focusedSeries;
  AuditPluginPerfResult data;
  // A new number each time `data` is replaced (`setAuditPerfData`): what
  // the page derives from the samples is kept under it, so a frame need
  // not read the samples through to learn whether they changed.
  uint64_t dataRevision = 0;
  bool loaded = false;
  bool loading = false;
  runtime::TimePoint loadingSince{};
  bool failed = false;
  std::string lastQueryKey;
  runtime::TimePoint lastLoadedAt{};
  uint64_t requestSeq = 0;
  // After a failed load the next unforced one waits: a service that is
  // down is asked again after 2 s, doubling to 30 s (At() is zero after a
  // success).
  feedSchedule retry{std::chrono::seconds(2), std::chrono::seconds(30)};
};

// The window and filter, repaired (and stored back) when unknown.
std::string auditPerfWindow(auditPerfState& s);
std::string auditPerfRuntime(auditPerfState& s);
// "custom|<filter>|<since>|<until>" or "<window>|<filter>".
std::string auditPerfQueryKey(auditPerfState& s);
// The load in flight has run for 120 ms.
bool auditPerfShowBusy(const auditPerfState& s, runtime::TimePoint now);

// A new window: "custom" the first time fills the last hour to the minute.
void selectAuditPerfWindow(perfView& v, std::string value);
// Applies the custom range's texts, or sets `rangeError` and changes nothing.
void applyAuditPerfCustomRange(perfView& v);
void refreshAuditPerf(perfView& v);
// Starts a load unless one is in flight or, without force, the data of the
// same key is under 5 s old. Cheap when it decides not to.
void loadAuditPerf(perfView& v, bool force);
// When the open page wants its next frame, in ms from `now`: the 5 s
// reload of current figures, or the retry after a failure; none while a
// load runs (its answer wakes the window).
std::optional<double> auditPerfNextFrameMs(const auditPerfState& s, runtime::TimePoint now);
// Replaces the result on show under a new revision.
void setAuditPerfData(auditPerfState& s, AuditPluginPerfResult data);
// What clearing the audit trail leaves: nothing loaded, no selection.
void resetAuditPerfData(auditPerfState& s);

// "<started>:<ended>:<status>".
std::string perfBackgroundSelectionKey(const AuditBackgroundPerfWindow& w);
// The summary, or the selected session while its key still matches.
const AuditBackgroundPerfWindow* selectedAuditBackgroundWindow(const auditPerfState& s);
std::string backgroundStatusLabel(const frameContext& v, std::string_view status);
// The label with the status pill's code.
std::pair<std::string, std::string> backgroundStatusDisplay(const frameContext& v, std::string_view status);

// Local "YYYY-MM-DD HH:MM" (the hour may have one digit) to Unix ms.
std::optional<int64_t> parsePerfLocalMinute(std::string_view text);
std::string formatPerfLocalMinute(int64_t unix_ms);

}  // namespace kivo::desktopui
