// The clipboard road's public records: what the clipboard adapter reports
// (observations, apply results), what it is answered (observation results,
// apply tickets), and the view of the engine state that the road decides on.
//
// The road itself is a component (engine/road); these records live in the
// core because the engine's public operations carry them.
//
// Thread-safety: plain values, except RoadView, which is valid only inside
// the Engine::WithRoad call that made it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/capabilities.h"
#include "engine/errors.h"
#include "engine/settings.h"
#include "internal/runtime/context.h"

namespace kivo::engine {

inline constexpr std::string_view kObserveBaseline = "baseline";
inline constexpr std::string_view kObserveChange = "change";

// The adapter's report of one reading of the system clipboard.
struct Observation {
  std::string epoch;            // 1 to 64 bytes, the adapter's choice
  uint64_t sequence = 0;        // 1 for the epoch's baseline, then rising
  std::string mode;             // kObserveBaseline or kObserveChange
  std::string lease_id;         // lease of the imported content; empty: empty clipboard
  std::string copy_id;          // at most 128 bytes
  bool local_only = false;      // enter history, never sync
  bool cancel_on_context = false;
  std::string applied_token;    // the apply whose write this reading shows
};

// Dispositions of an observation.
inline constexpr std::string_view kDispBaseline = "baseline";
inline constexpr std::string_view kDispEcho = "echo";
inline constexpr std::string_view kDispEmpty = "empty";
inline constexpr std::string_view kDispUnchanged = "unchanged";
inline constexpr std::string_view kDispPreparing = "preparing";
inline constexpr std::string_view kDispSubmitted = "submitted";
inline constexpr std::string_view kDispLocalOnly = "local_only";
inline constexpr std::string_view kDispNoTargets = "no_targets";
inline constexpr std::string_view kDispDisabled = "disabled";
inline constexpr std::string_view kDispTooLarge = "too_large";

struct ObservationResult {
  std::string disposition;
  std::string operation_id;
  std::string history_id;  // left out of JSON when empty
  bool operator==(const ObservationResult&) const = default;
};

// A request for a ticket to write one received entry to the clipboard.
struct ApplyRequest {
  std::string receipt_id;
  std::string expected_epoch;
  uint64_t expected_sequence = 0;
  bool automatic = false;
};

struct ApplyTicket {
  std::string token;
  std::string content_id;
  std::string lease_id;  // belongs to the caller, who releases it
};

inline constexpr std::string_view kApplyApplied = "applied";
inline constexpr std::string_view kApplyDeferred = "deferred";
inline constexpr std::string_view kApplyFailed = "failed";

// The adapter's report of what became of a ticket.
struct ApplyResult {
  std::string token;
  std::string outcome;            // kApplyApplied, kApplyDeferred or kApplyFailed
  std::string baseline_lease_id;  // "applied": what the adapter read back
  std::string epoch;              // "applied": the write's epoch
  uint64_t sequence = 0;          // "applied": the write's sequence
  std::string copy_id;            // "applied" only, at most 128 bytes
  std::string error_code;         // "failed"/"deferred", at most 64 bytes
};

// The explicit commit of content imported under a lease.
struct CommitRequest {
  bool cancel_on_context = false;
  std::string request_id;
  std::string lease_id;
  bool writeback_guard = false;  // reserved for automatic writeback; must be false
  std::optional<std::vector<std::string>> backend_ids;
  std::optional<std::vector<std::string>> device_ids;
  bool local_only = false;
  bool suppress_cue = false;
};

// A send of an existing history item to chosen devices.
struct SendHistoryRequest {
  std::string request_id;
  std::string history_id;
  std::vector<std::string> device_ids;
  std::optional<std::vector<std::string>> backend_ids;
  bool cancel_on_context = false;
};

// The older explicit submission (answers with an operation id only).
struct SubmitContentRequest {
  std::string request_id;
  std::string lease_id;
  std::string origin;  // must be "explicit"
  std::optional<std::vector<std::string>> backend_ids;
  std::optional<std::vector<std::string>> device_ids;
};

struct BackendSubmissionResult {
  std::string backend_id;
  std::string disposition;
  std::optional<Error> error;
};

struct SubmissionResult {
  std::string stage;
  std::string request_id;
  std::string phase;  // "processing", "committed", "failed"
  std::string item_id;
  std::string history_id;
  std::string sync_disposition;
  std::string operation_id;
  std::vector<BackendSubmissionResult> backend_results;
  std::optional<Error> sync_error;
  std::optional<Error> error;
};

// The answer of a restored history item's sync.
struct RestoreSyncResult {
  bool local_applied = true;         // "local_applied": the restore itself was applied
  std::string sync_disposition;      // "sync_disposition": "not_requested", "failed" or the dispatch's
  std::string operation_id;          // "operation_id", left out when empty
  std::optional<Error> sync_error;   // "sync_error", left out when absent
};

// One sync backend as clients are shown it.
struct SyncBackendInfo {
  std::string id;                 // "id"
  std::string implementation_id;  // "implementation_id"
  std::string transport_kind;     // "transport_kind"
  bool pairing = false;           // "pairing"
  bool external_channels = false; // "external_channels"
  std::string state;              // "running", "restarting", "unavailable", "stopped" or "suspended"
  bool operator==(const SyncBackendInfo&) const = default;
};

// What the road reads of the engine while it decides, under the engine's
// main mutex. publish commits change events of the given kinds;
// publishOperation one "operations" change naming the operation `id`, so a
// follower of one transfer (a window's transfer centre, `kivo recv`) hears
// of it. Both may be called under the road's own lock: the events go out
// in call order once WithRoad's callback has returned.
struct RoadView {
  std::string_view lifecycle;
  std::string_view runtime;
  bool stop_requested = false;
  const Settings* settings = nullptr;
  const HostCapabilities* host = nullptr;
  // The run's context (an ended one while no run goes on).
  runtime::Context run_context = runtime::Context::Background();
  std::function<void(std::initializer_list<std::string_view> kinds)> publish;
  std::function<void(std::string_view id)> publishOperation;
};

}  // namespace kivo::engine
