// The audit trail of a clip's way along the road: a local submission from
// its capture through processing, the commit and the sync attempt with one
// target per device or channel; a received item from its admission to its
// commit; and the apply of content to the clipboard.
//
// Each call turns one road event into writes queued on the road's audit
// lane, which hands them to the engine's recorder in order and without
// losing any (audit_lane.h). What a call returns (trace references,
// attempt ids, reasons) is decided at once, on the caller's thread, and so
// are the records' times. None waits for the store or fails its caller;
// each does nothing without a recorder, with an empty trace reference (or,
// where it needs one, attempt id), or for a generation that is no longer
// the recorder's.
//
// Thread-safety: calls may come from any thread with no road lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/audit_content.h"
#include "engine/errors.h"
#include "engine/road/audit_lane.h"
#include "engine/road/content.h"
#include "engine/road/ports.h"
#include "engine/road/sync_backend.h"
#include "engine/state_records.h"
#include "internal/audit/recorder.h"
#include "internal/runtime/clock.h"

namespace kivo::engine::road {

struct SubmitRequest;

// What the trail records of a content object (null: no content, size -1).
AuditContentSummary SummarizeForAudit(const ContentObj* c);

class AuditTrail {
 public:
  AuditTrail(std::shared_ptr<AuditLane> lane, audit::Recorder& rec, runtime::Clock& clock)
      : lane_(std::move(lane)), rec_(rec), clock_(clock) {}

  // The recorder's generation; 0 without one.
  int64_t Generation() const;

  struct Start {
    std::string ref;      // "@trace:" or "@history:" reference
    std::string attempt;  // "att_" id shared by the submission's sync writes
  };
  // A new trace of a local submission, or the stored item's for a send of
  // an existing history item.
  Start StartSubmission(int64_t gen, const ContentObj* c, const SubmitRequest& req);
  // One step per processor and the pipeline's verdict: "blocked" when a
  // processor or the final policy kept the item out of history or from
  // syncing, "warn" when a processor failed. Returns the primary blocking
  // reason, "" when none.
  std::string RecordProcessing(const std::string& ref, const std::vector<ProcessorAudit>& recs, bool persist,
                               bool sync);
  void RecordCommit(const std::string& ref, const std::string& history, bool persisted,
                    const std::optional<Error>& err, const std::string& reason);
  void RecordSyncSkipped(const std::string& ref, const std::string& attempt, const std::string& disp,
                         const std::optional<Error>& err, const SubmitRequest& req, const std::string& reason);
  void RecordOpRegistered(const std::string& ref, const std::string& attempt, const std::string& op_id,
                          const SubmitRequest& req, const std::vector<TargetKey>& keys);
  // A backend named the route of a target ("p2p", "relay", "hybrid",
  // "lan_direct"); returns the peer transport path to keep ("" when none is
  // known).
  std::string RecordTargetRoute(const std::string& ref, const std::string& attempt, const std::string& route,
                                const TargetKey& key);
  void RecordTargetProgress(const std::string& ref, const std::string& attempt, const std::string& route,
                            const std::string& stage, const TargetKey& key);
  void RecordTargetFinal(const std::string& ref, const std::string& attempt, const std::string& op_id,
                         const std::string& kept_path, const TargetKey& key, const TargetStatus& st);
  void RecordOpFinished(const std::string& ref, const std::string& attempt, const Operation& op);
  // An action's content was committed: its trace hangs under the source's.
  void SetParent(const std::string& ref, const std::string& parent_trace);

  // A received item, on success and on failure; returns its reference.
  struct ReceiveFacts {
    int64_t gen = 0;
    bool ephemeral = false;
    std::string channel, device, backend;
    int64_t started_ms = 0;
    bool persist = true, sync = true;
    std::vector<ProcessorAudit> processors;
    // The transport's evidence of how the content came, kept on the
    // "receive.admitted" step.
    std::optional<audit::ReceiveTransfer> transfer;
  };
  std::string RecordReceive(const ReceiveFacts& f, const ContentObj* c, const std::string& history,
                            const std::optional<Error>& err);

  // The start of an apply; returns (trace reference, use id). `entry_ref`
  // is a received entry's own trace (made in generation `entry_gen`).
  Start BeginApply(const std::string& history, const std::string& entry_ref, int64_t entry_gen, bool channel,
                   const ContentObj* c, int64_t started_ms);
  // `outcome`: "applied", "deferred", "failed"; `dead`: the ticket was cancelled.
  void FinishApply(const Start& s, int64_t started_ms, bool dead, const std::string& outcome,
                   const std::string& code);

 private:
  std::string historyTrace(int64_t gen, const std::string& history, const ContentObj* c);
  void update(const std::string& ref, const std::function<void(audit::TraceUpdate&)>& fill);
  void post(AuditLane::Task task) { lane_->Post(rec_, std::move(task)); }
  void postTarget(const std::string& ref, const std::string& attempt, audit::TargetRecord t) {
    post([ref, attempt, t = std::move(t)](AuditLane::Sink& s) mutable { s.UpsertTarget(ref, attempt, std::move(t)); });
  }
  void step(const std::string& ref, std::string stage, std::string type, std::string status,
            std::string attempt = {}, std::string reason = {}, std::optional<audit::StepMeta> meta = {},
            std::string actor = {}, std::string op_id = {}, int64_t duration_ms = 0, int64_t at_ms = 0);

  std::shared_ptr<AuditLane> lane_;
  audit::Recorder& rec_;  // written only through the lane
  runtime::Clock& clock_;
};

}  // namespace kivo::engine::road
