#include "engine/road/sync_record.h"

#include "engine/road/road_internal.h"
#include "engine/road/sync_backend.h"

namespace kivo::engine::road {

SyncSummary Summarize(const std::vector<BackendSubmissionResult>& results, const std::vector<TargetStatus>& targets) {
  SyncSummary out;
  bool filtered = false;
  for (const auto& r : results) {
    HistoryPort::BackendSync b{"not_requested", r.disposition, ""};
    if (r.disposition == "failed") {
      b.state = "failed";
      if (r.error) b.error_code = r.error->code();
    } else if (r.disposition == "queued") {
      bool pending = false;
      bool sent = false;
      bool not_sent = false;
      for (const auto& t : targets) {
        if (t.backend != r.backend_id) continue;
        if (!TerminalTargetState(t.state)) {
          pending = true;
        } else if (SentTargetState(t.state)) {
          sent = true;
        } else {
          not_sent = true;
          if (b.error_code.empty() && t.error) b.error_code = t.error->code();
        }
      }
      b.state = pending ? "pending" : !sent ? "failed" : not_sent ? "partial" : "sent";
    } else if (r.disposition == "policy_filtered" || r.disposition == "auto_file_too_large") {
      filtered = true;
    } else if (r.disposition == "no_targets") {
      // Sync was asked for and nobody could take the clip: the item says so,
      // rather than that nothing was asked.
      b.state = "no_targets";
    }
    out.backends[r.backend_id] = b;
  }
  auto any = [&](std::string_view s) {
    for (const auto& [id, b] : out.backends) {
      if (b.state == s) return true;
    }
    return false;
  };
  if (any("pending")) {
    out.state = "pending";
  } else if (any("sent") || any("partial")) {
    out.state = any("failed") || any("partial") || filtered ? "partial" : "sent";
  } else if (any("failed")) {
    out.state = "failed";
  } else if (any("no_targets")) {
    out.state = "no_targets";
  } else {
    out.state = "not_requested";
  }
  return out;
}

bool SyncIntended(const SubmitRequest& req, bool policy_sync, const SyncSettings& sync) {
  const bool automatic = req.origin == "clipboard" || req.origin == "automatic";
  return !req.local_only && sync.enabled && (!automatic || sync.automatic) && policy_sync;
}

bool Road::recordSyncHeld(Engine& e, const std::string& history, const std::vector<BackendSubmissionResult>& results,
                          const std::vector<TargetStatus>& targets) {
  if (history.empty()) return false;
  // Filtered, disabled or unrequested sends keep the item's state; a file
  // held back for the automatic size cap is recorded, so the item says why
  // it was not sent (it can still be sent by hand), and so is a send that
  // found no device to take it.
  if (std::none_of(results.begin(), results.end(), [](const auto& r) {
        return r.disposition == "queued" || r.disposition == "failed" || r.disposition == "auto_file_too_large" ||
               r.disposition == "no_targets";
      })) {
    return false;
  }
  const int64_t now = e.clock().NowMs();
  std::vector<HistoryPort::TargetSync> stored;
  for (const auto& t : targets) {
    if (t.backend.empty() || t.id.empty()) continue;
    stored.push_back(HistoryPort::TargetSync{t.backend, t.kind.empty() ? "device" : t.kind, t.id, t.state,
                                             t.receipt_stage, t.error ? t.error->code() : "", now,
                                             t.transport_route});
  }
  SyncSummary s = Summarize(results, targets);
  (void)deps_.history->SetSyncState(history, s.state, s.backends, stored);
  return true;
}

void Road::linkHistory(Engine& e, const std::string& history, const std::string& op_id,
                       const std::vector<BackendSubmissionResult>& results, std::string_view unrecorded) {
  // The snapshot and its write go together under sync_mu_: an operation
  // that completes in between records its final targets only after this
  // write, never before it, so the item cannot keep the earlier states.
  base::MutexLock s(sync_mu_);
  std::vector<TargetStatus> targets;
  e.WithRoad([&](const RoadView& v) {
    base::MutexLock l(mu_);
    if (auto it = ops_.find(op_id); !op_id.empty() && it != ops_.end()) {
      OpEntry& op = *it->second;
      op.history = history;
      op.results = results;
      const bool linked = op.op.history_id != history;
      op.op.history_id = history;
      if (op.op.targets) targets = *op.op.targets;
      op.recorded = op.op.phase == "completed";
      // A window ties the send to its item's row by this link; without an
      // event it would learn of it only at its next full reload.
      if (linked) v.publishOperation(op_id);
    }
  });
  if (recordSyncHeld(e, history, results, targets) || unrecorded.empty() || history.empty()) return;
  // The item was written "pending" and this send leaves nothing to record:
  // it gets the state it would have had, with no backend or target rows.
  (void)deps_.history->SetSyncState(history, unrecorded, {}, {});
}

void Road::opFinished(Engine& e, const std::string& op_id) {
  std::string history;
  std::vector<BackendSubmissionResult> results;
  std::vector<TargetStatus> targets;
  base::MutexLock s(sync_mu_);
  {
    base::MutexLock l(mu_);
    auto it = ops_.find(op_id);
    if (it == ops_.end() || it->second->op.phase != "completed") return;
    OpEntry& op = *it->second;
    if (op.history.empty() || op.recorded) return;
    op.recorded = true;
    history = op.history;
    results = op.results;
    if (op.op.targets) targets = *op.op.targets;
  }
  recordSyncHeld(e, history, results, targets);
}

}  // namespace kivo::engine::road
