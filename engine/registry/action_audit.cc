/*
 * Turns the progress of one action run into trace and step writes for the audit recorder. Source
 * picks the trace and keeps its reference in ref_, Invoke adds the opening step, and Finish adds
 * the closing step, making a trace first when ref_ is still empty. The writes leave through write,
 * which queues them or applies them at once, so the closures carry their data by value. use_id_
 * links the opening step to the closing one.
 */
#include "engine/registry/action_audit.h"

#include <vector>

#include "internal/audit/recorder.h"

namespace kivo::engine::registry {
// Copies just the kind, mime and size of the parts, so neither content bytes nor part names reach
// the summary.
AuditContentSummary SummarizeForAudit(const ContentObject& c) {
  std::vector<AuditPart> parts;
  parts.reserve(c.Parts().size());
  for (const auto& p : c.Parts()) parts.push_back({p.kind, p.mime, p.size});
  return SummarizeContentForAudit(parts);
}

ActionAudit::ActionAudit(audit::Recorder* rec, runtime::Clock& clock, int64_t generation, int64_t started_ms,
                         std::string plugin_id, std::string action_key, bool host_owned, After after)
    : rec_(rec),
      clock_(clock),
      gen_(generation),
      started_ms_(started_ms),
      plugin_(std::move(plugin_id)),
      key_(std::move(action_key)),
      host_owned_(host_owned),
      after_(std::move(after)) {}

bool ActionAudit::on() const { return rec_ != nullptr && rec_->present() && gen_ != 0; }

// A queued fn may run after the calling method has returned, so it must own what it uses and take
// the recorder from its argument. rec_ is dereferenced without a check here; callers test on()
// first.
void ActionAudit::write(std::function<void(audit::Recorder&)> fn) {
  if (after_) {
    after_(std::move(fn));
  } else {
    fn(*rec_);
  }
}

void ActionAudit::Source(const std::string& history_id, const ContentObject& c) {
  if (!on() || history_id.empty()) return;
  // The item's own trace when it has one; else one of the history family,
  // which the recorder keeps only for an item without a trace.
  const AuditContentSummary sum = SummarizeForAudit(c);
  audit::TraceSummary t;
  t.Kind = "copy";
  t.Origin = "legacy_history";
  t.EntryType = "legacy";
  t.HistoryID = history_id;
  t.ContentType = sum.content_type;
  t.SizeBytes = sum.size;
  t.ItemCount = sum.items;
  t.Impact = "local_only";
  t.Stages = {"unavailable", "unavailable", "ok", "unavailable", "unavailable", "active"};
  // The reference is fetched at once, not inside the queued write, because Invoke and Finish may
  // need it before that write has run.
  ref_ = rec_->HistoryRef(gen_, history_id);
  if (ref_.empty()) return;
  write([gen = gen_, t = std::move(t)](audit::Recorder& r) mutable { (void)r.ResolveHistory(gen, std::move(t)); });
}

void ActionAudit::Invoke() {
  if (!on() || ref_.empty()) return;
  invoked_ = true;
  use_id_ = audit::NewID("use_");
  audit::StepRecord s;
  s.Stage = "use";
  s.Type = "use.action_invoked";
  s.Status = "in_flight";
  s.AtMs = clock_.NowMs();
  s.ActorID = plugin_;
  s.AttemptID = use_id_;
  s.Meta = audit::StepMeta{};
  s.Meta->ActionKey = key_;
  // Read before s is moved into the closure below, so step and trace carry the same time.
  const int64_t now = s.AtMs;
  write([ref = ref_, s = std::move(s), now](audit::Recorder& r) mutable {
    r.AppendStep(ref, std::move(s));
    r.UpdateTrace(ref, [now](audit::TraceUpdate& u) {
      u.StageUse = "pending";
      u.UpdatedMs = now;
    });
  });
}

void ActionAudit::Finish(const std::string& child, const std::optional<Error>& failure) {
  if (!on() || finished_) return;
  finished_ = true;
  const std::string status = failure ? "failed" : "ok";
  const std::string reason = failure ? AuditReasonOf(failure->code()) : "";
  const int64_t now = clock_.NowMs();
  if (ref_.empty()) {
    // The source item could not be loaded: the run gets a trace of its own.
    const std::string id = audit::NewID("trc_");
    ref_ = rec_->TraceRef(gen_, id);
    audit::TraceSummary t;
    t.Generation = gen_;
    t.TraceID = id;
    t.Kind = "copy";
    t.Origin = "action";
    t.EntryType = "action";
    t.SizeBytes = -1;
    t.Impact = "failed";
    t.Stages = {"unavailable", "unavailable", "unavailable", "unavailable", status, "terminated"};
    t.CreatedMs = t.UpdatedMs = now;
    // Handed over before the step below, which is addressed to this new trace.
    write([t = std::move(t)](audit::Recorder& r) mutable { r.UpsertTrace(std::move(t)); });
  }
  audit::StepRecord s;
  s.Stage = "use";
  s.Type = "use.action_finished";
  s.Status = status;
  s.AtMs = now;
  // Clamped for a clock that steps back: start 5000 and now 4990 give 0, while now 5250 gives 250.
  s.DurationMs = std::max<int64_t>(0, now - started_ms_);
  s.ActorID = plugin_;
  s.AttemptID = use_id_;
  s.ReasonCode = reason;
  s.Meta = audit::StepMeta{};
  s.Meta->ActionKey = key_;
  // A run that never reached the plug-in, or the host's own action, did
  // nothing outside; a plug-in's may have.
  s.Meta->ExternalEffect = !invoked_ || host_owned_ ? "none" : "unknown";
  s.Meta->ChildTraceID = child;
  write([ref = ref_, s = std::move(s), status, now](audit::Recorder& r) mutable {
    r.AppendStep(ref, std::move(s));
    r.UpdateTrace(ref, [&](audit::TraceUpdate& u) {
      u.StageUse = status;
      u.UpdatedMs = now;
    });
  });
}

}  // namespace kivo::engine::registry
