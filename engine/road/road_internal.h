// The road's internal records, shared by its .cc files only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/hooks.h"
#include "engine/road/road.h"
#include "engine/road/route_plan.h"
#include "internal/runtime/signal.h"

namespace kivo::engine::road {

// Fixed messages shared by several files.
inline constexpr std::string_view kMsgNotRunning = "the engine is not running";
inline constexpr std::string_view kMsgSuspended = "the host suspended networking";
// The Kind of the engine's own peer-session backend; every other backend is
// a plug-in's.
inline constexpr std::string_view kPeerSessionsKind = "peer_sessions";
// The built-in peer transport, the one backend that is sent original images.
inline constexpr std::string_view kBuiltinPeerTransport = "builtin.nettrell";

// A shared hold on the commit gate that is taken on some paths only; the
// analysis cannot follow a lock held conditionally, so the hold is not
// annotated (the gate itself is).
class GateHold {
 public:
  GateHold() = default;
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() { Release(); }
  void Take(base::SharedMutex& mu) NO_THREAD_SAFETY_ANALYSIS {
    mu.LockShared();
    mu_ = &mu;
  }
  void Release() NO_THREAD_SAFETY_ANALYSIS {
    if (mu_ != nullptr) std::exchange(mu_, nullptr)->UnlockShared();
  }

 private:
  base::SharedMutex* mu_ = nullptr;
};

// One decided observation. Outcome fields are written once under Road::mu_
// before `done` fires and read only after it has.
struct Road::ObsRecord {
  std::string epoch;
  uint64_t seq = 0;
  cryptoutil::Digest params{};
  std::string key;
  std::string copy_id;
  bool local_only = false;
  runtime::CancelFunc directory_cancel;
  bool finished = false;
  ObservationResult result;
  std::optional<Error> err;
  runtime::Signal done;
};

struct Road::Ticket {
  int64_t started_ms = 0;
  int64_t ended_ms = 0;
  int64_t deadline_ms = 0;
  std::string kind;
  bool diagnostic_recorded = false;
  TraceEnd trace_end;
  bool user_restore = false;
  std::string source_kind;
  std::string token;
  std::string receipt;
  std::string history;
  std::string content;
  std::string lease;
  std::shared_ptr<RecvEntry> rc;
  bool automatic = false;
  bool dirty = false;
  bool dead = false;
  // The apply's audit trace and use id (set just after the ticket is issued).
  AuditTrail::Start audit;
};

// A claimed apply diagnostic, published after every lock is released.
struct Road::Claimed {
  std::optional<DiagnosticRecord> rec;
  TraceEnd trace_end;
  std::optional<ProductEvent> history_applied;
  std::optional<ProductEvent> remote_applied;
  std::function<void()> audit_finish;
};

// One submission, keyed by request id. Fields are written under Road::mu_;
// once `done` fires they no longer change.
struct Road::Submission {
  std::string stage;
  runtime::CancelFunc cancel;
  int64_t started_ms = 0;
  int64_t audit_gen = 0;  // the audit trail's generation at the start
  cryptoutil::Digest hash{};
  std::string item;
  std::string history;
  std::string id;
  std::string disp;
  std::vector<BackendSubmissionResult> results;
  std::optional<Error> sync_err;
  std::optional<Error> err;
  std::optional<nlohmann::json> effect;  // an action's effect instead of content
  bool finished = false;
  int64_t finished_ms = 0;
  std::shared_ptr<runtime::Signal> done = std::make_shared<runtime::Signal>();
  // Run once by the submission's own task after `done` fires (outside the
  // road's lock); added only while the record runs.
  std::vector<std::function<void()>> on_done;
  // Bound callers whose end cancels the submission.
  std::vector<std::shared_ptr<runtime::Context::Registration>> links;
};

// One send operation with its targets.
struct Road::OpEntry {
  Operation op;
  cryptoutil::Digest hash{};
  ContentPtr content;  // held until the operation completes
  bool open = true;    // dispatch is still registering
  runtime::CancelFunc cancel;
  std::string history;  // linked by the submission
  std::vector<BackendSubmissionResult> results;
  bool recorded = false;  // the completed state was recorded
  // Receive operations: stops the incoming transfer (until it finishes),
  // and asks the delivery to drop the content (false once committed; called
  // under the road's locks, so it must not call the engine).
  std::function<void()> discard_receive;
  std::function<bool()> mark_discard;
  std::optional<int64_t> last_progress_event_ms;
  // The send's audit trace and attempt, and the transport path kept per
  // target key.
  AuditTrail::Start trace;
  std::map<std::string, std::string> paths;
};

cryptoutil::Digest SubmissionHash(const SubmitRequest& r);

// The compatibility error of a finished submission.
std::optional<Error> LegacyErr(const Road::Submission& s);

// "succeeded"/"cancelled"/"failed" and the code of `err`.
std::pair<std::string, std::string> DiagnosticOutcome(const std::optional<Error>& err);
// The same for failures of receiving.
std::pair<std::string, std::string> ReceiveFailureOutcome(const Error& err);
// WARN "pipeline.failed" with stage, result, backend, content kind, code.
void LogPipelineFailure(const Hooks& hooks, std::string_view stage, std::string_view result, std::string_view backend,
                        std::string_view content_kind, std::string_view code);

// The error a send target shows for a backend's failure (an engine error
// unchanged; else from the sync switch, the runtime state and the kind of
// failure). `v` is the view of the caller's WithRoad.
Error SendFailure(const Error& err, const RoadView& v);
// The item's side of a send's route (PlanRoute): the user's own send, the
// devices it names, LAN Direct on; the content taken to cross networks.
RouteInput ItemRoute(const SubmitRequest& req, const SyncSettings& sync);
// An operation's outcome once every target ended ("" before): "success",
// "superseded", "failed" or "partial".
std::string OutcomeOf(const std::vector<TargetStatus>& targets);

// The source kind of a history apply from the item's origin kind.
std::string HistorySourceKind(std::string_view origin_kind);

// instance id, "-", 16 hex digits.
std::string NewInstanceID(const Engine& e);

}  // namespace kivo::engine::road
