// The audit trail of the road's paths (see audit_trail.h).
#include "engine/road/audit_trail.h"

#include <algorithm>

#include "engine/road/road.h"

namespace kivo::engine::road {
namespace {

// "restore", "history_send", "explicit" or "auto".
std::string TriggerOf(const SubmitRequest& req) {
  // The order of the tests decides: a restored request counts as "restore" even when it also names
  // a history id, and a history id outranks an explicit origin. With restored set, history "h1"
  // and origin "explicit" the result is "restore"; origins such as "clipboard" fall through to
  // "auto".
  if (req.restored) return "restore";
  if (!req.history.empty()) return "history_send";
  if (req.origin == "explicit") return "explicit";
  return "auto";
}

// The kind and id under which a target is recorded; no id: counted only.
std::pair<std::string, std::string> TargetIdentity(const TargetKey& k) {
  // The kind is tested before the ownership flag, so a provider-owned repository is still a
  // "repository". An empty id makes RecordOpRegistered and RecordTargetProgress pass the target
  // over.
  if (k.kind == "repository") return {"repository", ""};
  if (k.provider_owned) return {"provider", ""};
  if (k.kind == "group") return {"channel", k.id};
  return {"device", k.id};
}

// Works as a list of accepted stages: any other text becomes empty, so an unknown stage neither
// reaches a record nor matches a stage in ApplyRouteOutcome, which then decides by state alone.
std::string MapReceiptStage(std::string_view s) {
  if (s == "relay_stored" || s == "local_written" || s == "remote_received" || s == "remote_discarded") {
    return std::string(s);
  }
  return "";
}

bool KnownTransportPath(std::string_view p) { return p == "direct" || p == "derp" || p == "peer_relay"; }

// Fills the peer or relay outcome of `t`; returns the route family.
std::string ApplyRouteOutcome(audit::TargetRecord& t, std::string_view route, std::string_view kind,
                              std::string_view state, std::string_view stage) {
  // The receipt stage is looked at before the state, so a failed target with stage
  // "remote_received" is recorded as received. The outcome stays empty when neither says anything
  // definite.
  std::string outcome;
  if (stage == "remote_received" || stage == "remote_discarded") {
    outcome = std::string(stage);
  } else if (stage == "relay_stored") {
    // A stored-at-relay receipt settles the family whatever route was named: with route "p2p" the
    // result is still "relay", and P2POutcome is left as it was.
    t.RelayOutcome = "relay_stored";
    return "relay";
  } else if (stage == "local_written") {
    // On the relay route a local write does not show what became of the content, so it counts only
    // as an attempt; on other routes it is the outcome itself.
    outcome = route == "relay" ? "attempted" : "local_written";
  } else if (state == kTargetFailed) {
    outcome = "failed";
  } else if (state == kTargetSuperseded) {
    outcome = "cancelled";
  }
  if (route == "relay") {
    t.RelayOutcome = outcome;
    return "relay";
  }
  // The record has no outcome set for this route, so the one worked out above is dropped and only
  // the family is returned.
  if (route == "lan_direct") return "lan_direct";
  t.P2POutcome = outcome;
  // The outcome is already on the record by now; only the family is withheld for a target with no
  // id. Routes other than "relay" and "lan_direct", an empty one included, end up here.
  if (t.TargetID.empty()) return "";
  return kind == "group" ? "channel" : "p2p";
}

}  // namespace

// Passes on only the kind, type and size of each part, not its content. Null gives an empty
// summary, so callers need no check of their own.
AuditContentSummary SummarizeForAudit(const ContentObj* c) {
  if (c == nullptr) return {};
  std::vector<AuditPart> parts;
  parts.reserve(c->parts.size());
  for (const auto& p : c->parts) parts.push_back({p.desc.kind, p.desc.mime, p.desc.size});
  return SummarizeContentForAudit(parts);
}

// Zero means there is no recorder. StartSubmission and RecordReceive therefore refuse generation 0
// before they compare, or a zero noted without a recorder would match the zero returned here.
int64_t AuditTrail::Generation() const { return rec_.present() ? rec_.Generation() : 0; }

// The callback runs before this returns, on the caller's thread, so callers may capture locals by
// reference; the queued task owns its copies of the reference and the update. The time is set
// after the callback and is that of posting, not of writing.
void AuditTrail::update(const std::string& ref, const std::function<void(audit::TraceUpdate&)>& fill) {
  if (ref.empty()) return;
  audit::TraceUpdate u;
  fill(u);
  u.UpdatedMs = clock_.NowMs();
  post([ref, u = std::move(u)](AuditLane::Sink& s) { s.UpdateTrace(ref, u); });
}

// Builds the record on the caller's thread and queues it; an empty reference drops it. A time of 0
// means now. A negative duration is raised to 0: a start of 1000 and an end of 990 would otherwise
// store -10.
void AuditTrail::step(const std::string& ref, std::string stage, std::string type, std::string status,
                      std::string attempt, std::string reason, std::optional<audit::StepMeta> meta,
                      std::string actor, std::string op_id, int64_t duration_ms, int64_t at_ms) {
  audit::StepRecord s;
  s.Stage = std::move(stage);
  s.Type = std::move(type);
  s.Status = std::move(status);
  s.AtMs = at_ms != 0 ? at_ms : clock_.NowMs();
  s.DurationMs = std::max<int64_t>(0, duration_ms);
  s.AttemptID = std::move(attempt);
  s.ReasonCode = std::move(reason);
  s.Meta = std::move(meta);
  s.ActorID = std::move(actor);
  s.OperationID = std::move(op_id);
  if (ref.empty()) return;
  // The lambda is mutable so that the captured record can be moved into the sink; in a const
  // lambda the move would turn into a copy.
  post([ref, s = std::move(s)](AuditLane::Sink& sink) mutable { sink.AppendStep(ref, std::move(s)); });
}

// Returns the reference at once, worked out from generation and history id, while the task that
// resolves the trace is still queued. Steps posted on that reference afterwards count on the lane
// keeping the order.
std::string AuditTrail::historyTrace(int64_t gen, const std::string& history, const ContentObj* c) {
  if (!rec_.present() || gen == 0 || history.empty()) return "";
  const auto sum = SummarizeForAudit(c);
  audit::TraceSummary t;
  t.Kind = "copy";
  t.Origin = "legacy_history";
  t.EntryType = "legacy";
  t.HistoryID = history;
  t.ContentType = sum.content_type;
  t.SizeBytes = sum.size;
  t.ItemCount = sum.items;
  t.Impact = "local_only";
  // The six values stand for capture, processing, commit, sync, use and end, in that order. An
  // entry already in the history has its commit done, while nothing is known here of its other
  // stages.
  t.Stages = {"unavailable", "unavailable", "ok", "unavailable", "unavailable", "active"};
  t.CreatedMs = t.UpdatedMs = clock_.NowMs();
  std::string ref = rec_.HistoryRef(gen, history);
  if (ref.empty()) return "";
  post([gen, t = std::move(t)](AuditLane::Sink& s) mutable { s.ResolveHistory(gen, std::move(t)); });
  return ref;
}

// The caller's generation must still be the recorder's. Otherwise the empty Start makes the later
// calls that take its reference do nothing. Sending a history entry again adds an attempt to that
// entry's trace, with no new capture step.
AuditTrail::Start AuditTrail::StartSubmission(int64_t gen, const ContentObj* c, const SubmitRequest& req) {
  if (gen == 0 || gen != Generation()) return {};
  Start out;
  out.attempt = audit::NewID("att_");
  if (!req.history.empty()) {
    out.ref = historyTrace(gen, req.history, c);
    return out;
  }
  const std::string id = audit::NewID("trc_");
  out.ref = rec_.TraceRef(gen, id);
  audit::TraceSummary t;
  t.Generation = gen;
  t.TraceID = id;
  t.Kind = "copy";
  // An action is recorded as such whatever origin the request carries; the origin is consulted
  // only after that.
  if (req.action) {
    t.Origin = "action", t.EntryType = "action";
  } else if (req.origin == "clipboard") {
    t.Origin = "local_system", t.EntryType = "observe";
  } else if (req.origin == "automatic") {
    t.Origin = "local_system", t.EntryType = "automatic_text";
  } else {
    t.Origin = "explicit", t.EntryType = "commit";
  }
  const auto sum = SummarizeForAudit(c);
  t.ContentType = sum.content_type;
  t.SizeBytes = sum.size;
  t.ItemCount = sum.items;
  t.Impact = "local_only";
  t.Stages = {"ok", "unavailable", "unavailable", "unavailable", "unavailable", "active"};
  t.CreatedMs = t.UpdatedMs = clock_.NowMs();
  // Must be posted before the capture step below, which refers to this trace and is written after
  // it. The summary is still usable here because the trace took copies of its fields.
  post([t = std::move(t)](AuditLane::Sink& s) mutable { s.UpsertTrace(std::move(t)); });
  audit::StepMeta meta;
  meta.ContentType = sum.content_type;
  meta.SizeBytes = sum.size;
  meta.ItemCount = sum.items;
  step(out.ref, "capture", "capture.admitted", "ok", {}, {}, std::move(meta));
  return out;
}

// Writes one step for each processor, then a single update for the whole stage. The stage outcome
// only gets worse, from "ok" to "warn" to "blocked". Returns the first blocking reason, which
// RecordReceive hands to RecordCommit.
std::string AuditTrail::RecordProcessing(const std::string& ref, const std::vector<ProcessorAudit>& recs, bool persist,
                                         bool sync) {
  if (!rec_.present() || ref.empty()) return "";
  std::string outcome = "ok";
  std::string primary;
  for (const auto& r : recs) {
    std::string status = "ok";
    std::string reason = r.reason_code;
    if (r.timed_out) {
      // A timeout is tested before the error and replaces the processor's own reason code, whereas
      // an error keeps that code when there is one. Both raise only "ok" to "warn", so an earlier
      // "blocked" stays.
      status = "failed", reason = "timeout";
      if (outcome == "ok") outcome = "warn";
    } else if (r.err) {
      status = "failed";
      if (reason.empty()) reason = "plugin_error";
      if (outcome == "ok") outcome = "warn";
    } else if (!r.persist_after || (r.sync_before && !r.sync_after)) {
      // For sync, only the processor that turns it off is blocked: true before and false after
      // counts, false on both sides does not. Persist is judged by its value afterwards alone.
      status = "blocked";
      if (reason.empty()) reason = "policy_blocked";
      // The first blocking reason is kept; later ones appear only on their own steps.
      if (primary.empty()) primary = reason;
      outcome = "blocked";
    }
    audit::StepMeta meta;
    meta.ProcessorStage = r.stage;
    meta.Persist = r.persist_after;
    meta.Sync = r.sync_after;
    meta.OnErrorPolicy = r.block_sync ? "block_sync" : "continue";
    if (r.expire_seconds > 0) meta.ExpireSeconds = r.expire_seconds;
    step(ref, "processing", r.stage == "guard" ? "processor.guard" : "processor.annotate", status, {}, reason,
         std::move(meta), r.plugin_id, {}, r.duration_ms);
  }
  // The final flags may be off without any step marked blocked, for example with no processors and
  // sync false. The stage is then "blocked" but the returned reason stays empty, and RecordCommit
  // supplies its default.
  if ((!persist || !sync) && outcome == "ok") outcome = "blocked";
  update(ref, [&](audit::TraceUpdate& u) {
    u.StageProcessing = outcome;
    if (!primary.empty()) u.PrimaryReason = primary;
  });
  return primary;
}

// Exactly one of three results is written: failed, stored or skipped. The error is tested first,
// so a commit with an error counts as failed even when persisted is true.
void AuditTrail::RecordCommit(const std::string& ref, const std::string& history, bool persisted,
                              const std::optional<Error>& err, const std::string& reason) {
  if (!rec_.present() || ref.empty()) return;
  if (err) {
    const std::string why = AuditReasonOf(err->code());
    step(ref, "commit", "commit.failed", "failed", {}, why);
    update(ref, [&](audit::TraceUpdate& u) {
      u.StageCommit = "failed", u.Impact = "failed", u.PrimaryReason = why;
    });
  } else if (persisted) {
    step(ref, "commit", "commit.stored", "ok");
    // A submission's new trace starts without a history id; this update is what links it to the
    // stored entry.
    update(ref, [&](audit::TraceUpdate& u) { u.HistoryID = history, u.StageCommit = "ok", u.StageEnd = "active"; });
  } else {
    // A commit skipped here ends the trace: sync is marked blocked too, and both steps and the
    // trace carry the same reason.
    const std::string why = reason.empty() ? "policy_blocked" : reason;
    step(ref, "commit", "commit.skipped", "blocked", {}, why);
    step(ref, "end", "end.terminated", "blocked", {}, why);
    update(ref, [&](audit::TraceUpdate& u) {
      u.StageCommit = "blocked", u.StageSync = "blocked", u.StageEnd = "terminated", u.Impact = "blocked";
      u.PrimaryReason = why;
    });
  }
}

// Records a submission that led to no sending. A reason given by the caller is used as it is; an
// empty one is derived from the disposition, so the recorded reason is not left blank by a missing
// argument.
void AuditTrail::RecordSyncSkipped(const std::string& ref, const std::string& attempt, const std::string& disp,
                                   const std::optional<Error>& err, const SubmitRequest& req,
                                   const std::string& reason) {
  if (!rec_.present() || ref.empty()) return;
  const std::string trigger = TriggerOf(req);
  std::string why = reason;
  if (why.empty()) {
    if (disp == "failed") {
      why = err ? AuditReasonOf(err->code()) : "transport_error";
    } else if (disp == "disabled") {
      why = "sync_disabled";
    } else if (disp == "no_backend" || disp == "no_targets") {
      why = disp;
    } else {
      why = "policy_blocked";
    }
  }
  std::string state = "skipped";
  if (disp == "failed") {
    state = "failed";
  } else if (disp == "disabled") {
    // Tests the caller's reason and not the derived one, which is filled in by now and would make
    // every such case "blocked". An empty reason or "auto_sync_disabled" gives "skipped"; any
    // other reason gives "blocked".
    state = !reason.empty() && reason != "auto_sync_disabled" ? "blocked" : "skipped";
  } else if (disp == "policy_filtered") {
    state = reason == "large_file_auto_sync_blocked" ? "blocked" : "skipped";
  }
  const int64_t now = clock_.NowMs();
  // Start and finish share one moment, as nothing was sent. Without an attempt id only this record
  // is left out; the step and the update are still posted.
  if (!attempt.empty()) {
    audit::AttemptRecord a;
    a.AttemptID = attempt;
    a.Trigger = trigger;
    a.Disposition = disp;
    a.ReasonCode = why;
    a.StartedMs = a.FinishedMs = now;
    post([ref, a = std::move(a)](AuditLane::Sink& s) mutable { s.UpsertAttempt(ref, std::move(a)); });
  }
  audit::StepMeta meta;
  meta.Disposition = disp;
  meta.Trigger = trigger;
  step(ref, "sync", "sync.skipped", state, attempt, why, std::move(meta));
  update(ref, [&](audit::TraceUpdate& u) {
    u.StageSync = state;
    if (disp == "failed") u.Impact = "failed";
    // A plain skip leaves the trace's primary reason alone; only a block or a failure sets it.
    if (state == "blocked" || state == "failed") u.PrimaryReason = why;
  });
}

// Posts the attempt first, then its targets, then the step and the update, so that records naming
// the attempt come after the attempt itself. RecordOpFinished later writes to the same attempt id.
void AuditTrail::RecordOpRegistered(const std::string& ref, const std::string& attempt, const std::string& op_id,
                                    const SubmitRequest& req, const std::vector<TargetKey>& keys) {
  if (!rec_.present() || ref.empty() || attempt.empty()) return;
  const int64_t now = clock_.NowMs();
  audit::AttemptRecord a;
  a.AttemptID = attempt;
  a.OperationID = op_id;
  a.Trigger = TriggerOf(req);
  a.Disposition = "queued";
  a.InFlight = true;
  a.StartedMs = now;
  post([ref, a = std::move(a)](AuditLane::Sink& s) mutable { s.UpsertAttempt(ref, std::move(a)); });
  for (const auto& k : keys) {
    auto [kind, id] = TargetIdentity(k);
    // A target without an id gets no record but is still counted below: two devices and a
    // repository give two target records and a TargetCount of 3.
    if (id.empty()) continue;
    audit::TargetRecord t;
    t.TargetID = id;
    t.TargetKind = kind;
    t.BackendID = k.backend;
    t.Status = "queued";
    t.UpdatedMs = now;
    postTarget(ref, attempt, std::move(t));
  }
  audit::StepMeta meta;
  meta.Trigger = TriggerOf(req);
  meta.TargetCount = static_cast<int64_t>(keys.size());
  step(ref, "sync", "sync.attempt_started", "in_flight", attempt, {}, std::move(meta), {}, op_id);
  update(ref, [&](audit::TraceUpdate& u) { u.StageSync = "pending", u.Impact = "pending"; });
}

// Marks one target as being sent over the given route. An unknown route posts nothing at all,
// since the choice is made before the first post.
std::string AuditTrail::RecordTargetRoute(const std::string& ref, const std::string& attempt,
                                          const std::string& route, const TargetKey& key) {
  if (!rec_.present() || ref.empty() || attempt.empty() || route.empty()) return "";
  auto [kind, id] = TargetIdentity(key);
  audit::TargetRecord t;
  std::string meta_route;
  if (route == "p2p") {
    t.P2POutcome = "attempted", meta_route = "p2p";
  } else if (route == "relay") {
    t.RelayOutcome = "attempted", meta_route = "relay";
  } else if (route == "hybrid") {
    // Both links are tried, so both outcomes are marked, but the step has room for one route and
    // names the peer one.
    t.P2POutcome = t.RelayOutcome = "attempted", meta_route = "p2p";
  } else if (route == "lan_direct") {
    meta_route = "lan_direct";
  } else {
    return "";
  }
  // The peer link's path comes from the peer-session backends, which are
  // not part of this build: no path is known.
  const std::string path;
  t.TargetID = id;
  t.TargetKind = kind;
  t.BackendID = key.backend;
  t.Status = "sending";
  t.UpdatedMs = clock_.NowMs();
  postTarget(ref, attempt, std::move(t));
  audit::StepMeta meta;
  meta.TargetID = id;
  meta.TargetKind = kind;
  meta.BackendID = key.backend;
  meta.Route = meta_route;
  meta.TransportPath = path;
  meta.RouteOutcome = "attempted";
  step(ref, "sync", "sync.target_route", "in_flight", attempt, {}, std::move(meta), id);
  return path;
}

// Records an interim receipt on the target only, with no step and no change to the trace. An
// unknown stage still posts the target as "sending", with an empty receipt stage.
void AuditTrail::RecordTargetProgress(const std::string& ref, const std::string& attempt, const std::string& route,
                                      const std::string& stage, const TargetKey& key) {
  if (!rec_.present() || ref.empty() || attempt.empty() || stage.empty()) return;
  auto [kind, id] = TargetIdentity(key);
  if (id.empty()) return;
  audit::TargetRecord t;
  t.TargetID = id;
  t.TargetKind = kind;
  t.BackendID = key.backend;
  t.Status = "sending";
  t.ReceiptStage = MapReceiptStage(stage);
  t.UpdatedMs = clock_.NowMs();
  // The state is passed empty so that only the receipt can decide the outcome: "local_written" on
  // route "p2p" gives P2POutcome "local_written", on "relay" it gives RelayOutcome "attempted".
  // The returned family is not needed here.
  ApplyRouteOutcome(t, route, key.kind, "", t.ReceiptStage);
  postTarget(ref, attempt, std::move(t));
}

// Turns a target's end state into two values: the target's own status and the step's status, which
// can differ. Works out stage and reason first, because the route outcome below depends on the
// final stage.
void AuditTrail::RecordTargetFinal(const std::string& ref, const std::string& attempt, const std::string& op_id,
                                   const std::string& kept_path, const TargetKey& key, const TargetStatus& st) {
  if (!rec_.present() || ref.empty() || attempt.empty()) return;
  auto [kind, id] = TargetIdentity(key);
  std::string stage = MapReceiptStage(st.receipt_stage);
  std::string status = "sent";
  std::string step_status = "ok";
  std::string reason;
  const std::string code = st.error ? st.error->code() : "";
  if (SentTargetState(st.state)) {
    // Content held at the relay is sent but not yet confirmed by the receiver, so the target reads
    // "sent" while its step stays "pending".
    if (stage == "relay_stored") step_status = "pending", reason = "relay_unconfirmed";
  } else if (st.state == kTargetFailed) {
    status = "failed", step_status = "failed";
    reason = st.error ? AuditReasonOf(code) : "transport_error";
  } else if (st.state == kTargetDiscarded) {
    // The target keeps the status "sent", since it was the far side that dropped the content; the
    // block shows on the step. A size limit gets a reason of its own.
    step_status = "blocked";
    reason = code == kLimitExceeded ? "size_limit" : "remote_discarded";
    // Overrides the reported stage, so that the route outcome, the target and the step all say the
    // content was discarded.
    stage = "remote_discarded";
  } else if (st.state == kTargetSuperseded) {
    status = "cancelled", step_status = "skipped", reason = "cancelled";
  }
  audit::TargetRecord t;
  t.TargetID = id;
  t.TargetKind = kind;
  t.BackendID = st.backend;
  t.Status = status;
  t.ReceiptStage = stage;
  t.ReasonCode = reason;
  t.UpdatedMs = clock_.NowMs();
  const std::string family = ApplyRouteOutcome(t, st.transport_route, st.kind, st.state, stage);
  // A path is kept only for a single device reached over the peer link, and only if it is a known
  // one. "derp" is recorded for a device in family "p2p" and dropped when the family is "relay".
  const std::string path = family == "p2p" && key.kind == "device" && KnownTransportPath(kept_path) ? kept_path : "";
  postTarget(ref, attempt, std::move(t));
  audit::StepMeta meta;
  meta.TargetID = id;
  meta.TargetKind = kind;
  meta.BackendID = st.backend;
  meta.Route = family;
  meta.TransportPath = path;
  meta.ReceiptStage = stage;
  step(ref, "sync", "sync.target_result", step_status, attempt, reason, std::move(meta), id, op_id);
}

// Sums up the targets' end states into the attempt, a closing step and the trace's sync stage and
// impact. Null targets count as none.
void AuditTrail::RecordOpFinished(const std::string& ref, const std::string& attempt, const Operation& op) {
  if (!rec_.present() || ref.empty() || attempt.empty()) return;
  int64_t failed = 0, confirmed = 0, relay = 0, total = 0;
  if (op.targets) {
    for (const auto& t : *op.targets) {
      ++total;
      // Failure is tested first, so a failed target that also has a receipt is counted once, as
      // failed. A target with no receipt adds to the total only.
      if (t.state == kTargetFailed) {
        ++failed;
      } else if (t.receipt_stage == "remote_received" || t.receipt_stage == "remote_discarded") {
        ++confirmed;
      } else if (t.receipt_stage == "relay_stored") {
        ++relay;
      }
    }
  }
  std::string st = "ok", sync = "ok", impact = "synced";
  // With three targets, one failed and two confirmed, the step is "failed" and the sync "partial";
  // with all three failed, both are "failed". One at the relay and one confirmed gives "pending"
  // with impact "partial". The test on total keeps an operation without targets from reading as
  // failed, as 0 equals 0.
  if (total > 0 && failed == total) {
    st = "failed", sync = "failed", impact = "failed";
  } else if (failed > 0) {
    st = "failed", sync = "partial", impact = "partial";
  } else if (relay > 0) {
    st = "pending", sync = "pending", impact = confirmed > 0 ? "partial" : "pending";
  }
  const int64_t now = clock_.NowMs();
  audit::AttemptRecord a;
  a.AttemptID = attempt;
  a.OperationID = op.id;
  a.Disposition = op.outcome;
  a.FinishedMs = now;
  post([ref, a = std::move(a)](AuditLane::Sink& s) mutable { s.UpsertAttempt(ref, std::move(a)); });
  audit::StepMeta meta;
  meta.ConfirmedCount = confirmed;
  meta.RelayStoredCount = relay;
  meta.FailedCount = failed;
  step(ref, "sync", "sync.attempt_finished", st, attempt, {}, std::move(meta), {}, op.id, now - op.created_at_ms);
  update(ref, [&](audit::TraceUpdate& u) { u.StageSync = sync, u.Impact = impact; });
}

void AuditTrail::SetParent(const std::string& ref, const std::string& parent_trace) {
  if (!rec_.present() || ref.empty() || parent_trace.empty()) return;
  update(ref, [&](audit::TraceUpdate& u) { u.ParentTraceID = parent_trace; });
}

// Writes the whole trace of received content in one call: the trace, the capture step, the
// processors, then the commit. Returns the reference for later records, or an empty one when the
// generation is 0 or no longer current.
std::string AuditTrail::RecordReceive(const ReceiveFacts& f, const ContentObj* c, const std::string& history,
                                      const std::optional<Error>& err) {
  if (f.gen == 0 || f.gen != Generation()) return "";
  audit::TraceSummary t;
  t.Generation = f.gen;
  t.TraceID = audit::NewID("trc_");
  const std::string ref = rec_.TraceRef(f.gen, t.TraceID);
  t.Kind = "copy";
  // The "or" binds tighter than the conditional, so either an ephemeral transfer or a channel
  // makes the origin "external".
  t.Origin = f.ephemeral || !f.channel.empty() ? "external" : "remote";
  t.EntryType = f.ephemeral ? "transfer" : "receive";
  // A failed commit must not point the trace at a history entry.
  t.HistoryID = err ? "" : history;
  const auto sum = SummarizeForAudit(c);
  t.ContentType = sum.content_type;
  t.SizeBytes = sum.size;
  t.ItemCount = sum.items;
  t.Impact = "received";
  t.Stages = {"ok", "unavailable", "unavailable", "skipped", "unavailable", "active"};
  const int64_t now = clock_.NowMs();
  t.CreatedMs = t.UpdatedMs = now;
  post([t = std::move(t)](AuditLane::Sink& s) mutable { s.UpsertTrace(std::move(t)); });
  audit::StepMeta meta;
  meta.BackendID = f.backend;
  meta.ContentType = sum.content_type;
  meta.SizeBytes = sum.size;
  meta.ItemCount = sum.items;
  meta.ReceiveTransfer = f.transfer;
  // The actor is the sending device, or the channel when no device is named. The duration runs
  // from the start of the receive to now.
  step(ref, "capture", "receive.admitted", "ok", {}, {}, std::move(meta), f.device.empty() ? f.channel : f.device,
       {}, now - f.started_ms);
  const std::string reason = RecordProcessing(ref, f.processors, f.persist, f.sync);
  // An error is recorded even when persist is off. Content that is merely not kept goes to the
  // other branch, because RecordCommit would mark the trace blocked and terminated, although the
  // content did arrive.
  if (err || f.persist) {
    RecordCommit(ref, history, f.persist, err, reason);
    if (!err) update(ref, [](audit::TraceUpdate& u) { u.Impact = "received"; });
  } else {
    step(ref, "commit", "commit.skipped", "skipped", {}, "not_persisted");
    update(ref, [](audit::TraceUpdate& u) { u.StageCommit = "skipped"; });
  }
  return ref;
}

// Picks the trace an apply belongs to: the history entry's, else the one the entry already has,
// else a new one. The returned Start must be handed to FinishApply, which closes the same attempt.
AuditTrail::Start AuditTrail::BeginApply(const std::string& history, const std::string& entry_ref, int64_t entry_gen,
                                         bool channel, const ContentObj* c, int64_t started_ms) {
  if (!rec_.present()) return {};
  const int64_t gen = rec_.Generation();
  Start out;
  if (!history.empty()) {
    out.ref = historyTrace(gen, history, c);
  } else if (entry_gen == gen && !entry_ref.empty()) {
    // A kept reference is used only if it was made under the current generation; one from an
    // earlier generation gets a new trace instead.
    out.ref = entry_ref;
  } else {
    audit::TraceSummary t;
    t.Generation = gen;
    t.TraceID = audit::NewID("trc_");
    out.ref = rec_.TraceRef(gen, t.TraceID);
    t.Kind = "copy";
    t.Origin = channel ? "external" : "remote";
    t.EntryType = "apply";
    t.Impact = "received";
    const auto sum = SummarizeForAudit(c);
    t.ContentType = sum.content_type;
    t.SizeBytes = sum.size;
    t.ItemCount = sum.items;
    t.Stages = {"unavailable", "unavailable", "unavailable", "unavailable", "pending", "active"};
    t.CreatedMs = t.UpdatedMs = clock_.NowMs();
    post([t = std::move(t)](AuditLane::Sink& s) mutable { s.UpsertTrace(std::move(t)); });
  }
  // The history path can come back without a reference; no attempt is opened then, and FinishApply
  // does nothing with the empty Start.
  if (out.ref.empty()) return {};
  out.attempt = audit::NewID("use_");
  // The step is dated with the start time passed in, not with the time of this call; FinishApply
  // measures its duration from the start time it is given.
  step(out.ref, "use", "use.apply_requested", "in_flight", out.attempt, {}, {}, {}, {}, 0, started_ms);
  update(out.ref, [](audit::TraceUpdate& u) { u.StageUse = "pending"; });
  return out;
}

// Closes the attempt opened by BeginApply with one step and replaces the "pending" use stage by
// the same status.
void AuditTrail::FinishApply(const Start& s, int64_t started_ms, bool dead, const std::string& outcome,
                             const std::string& code) {
  if (!rec_.present() || s.ref.empty()) return;
  // Two codes have a meaning of their own for the clipboard and are translated here; the rest go
  // through the general mapping.
  const auto apply_reason = [&] {
    if (code == kConflict) return std::string("clipboard_conflict");
    if (code == kPermissionDenied) return std::string("clipboard_permission");
    return AuditReasonOf(code);
  };
  std::string type = "use.applied", status = "ok", reason;
  // An invalidated apply is tested first, so its outcome and code are ignored: whether it took
  // effect is recorded as "unknown".
  if (dead) {
    type = "use.apply_invalidated", status = "unknown", reason = "cancelled";
  } else if (outcome == kApplyFailed) {
    type = "use.apply_failed", status = "failed", reason = apply_reason();
  } else if (outcome == kApplyDeferred) {
    type = "use.apply_deferred", status = "skipped";
    // A deferral need not come from an error, so without a code it is recorded with no reason.
    if (!code.empty()) reason = apply_reason();
  }
  const int64_t now = clock_.NowMs();
  step(s.ref, "use", type, status, s.attempt, reason, {}, {}, {}, now - started_ms);
  update(s.ref, [&](audit::TraceUpdate& u) { u.StageUse = status; });
}

}  // namespace kivo::engine::road
