// The engine's clipboard road as the peer receive reaches it.
#include "engine/engine.h"
#include "engine/hooks.h"
#include "engine/peer/receive_road.h"
#include "engine/road/road.h"
#include "internal/audit/recorder.h"

namespace kivo::engine::peer {

namespace {

std::string BackendLabel(const std::string& backend) {
  return backend.empty() ? "none" : backend == "builtin.nettrell" ? "nettrell" : "external";
}

class RoadReceive final : public ReceiveRoad {
 public:
  RoadReceive(road::Road& road, Engine& e) : road_(road), e_(e) {}

  road::Admitted Admit(const road::ReceiveRequest& req) override { return road_.AdmitReceive(e_, req); }
  bool AuditKept() override { return e_.audit().present(); }
  std::string StartOp(std::function<void()> discard, ReceiveOperation init) override {
    return road_.StartReceiveOp(e_, std::move(discard), std::move(init));
  }
  void DiscardGuard(const std::string& op, std::function<bool()> mark) override {
    road_.ReceiveDiscardGuard(e_, op, std::move(mark));
  }
  void Progress(const std::string& op, int64_t bytes, int part_index) override {
    road_.UpdateReceiveProgress(e_, op, bytes, part_index);
  }
  void Finish(const std::string& op, std::string_view state, const std::optional<Error>& err) override {
    road_.FinishReceiveOp(e_, op, state, err);
  }

  void Refused(const Refusal& r) override {
    const std::string label = BackendLabel(r.backend);
    auto [ctx, end] = e_.hooks().StartSpan(runtime::Context::Background(), kSpanSyncReceive, kSpanKindServer,
                                           r.trace_parent, label, r.kind);
    if (end) end(TraceSpanFinish{r.result, r.code, label, r.kind, ""});
    DiagnosticRecord d;
    d.stage = "receive";
    d.result = r.result;
    d.code = r.code;
    d.backend = label;
    d.content_kind = r.kind;
    e_.hooks().Diagnostic(runtime::Context::Background(), d);
    e_.hooks().LogNamed(LogLevel::kWarn, kLogPipelineFailed,
                        {{"stage", std::string("receive")},
                         {"result", r.result},
                         {"backend", label},
                         {"content_kind", r.kind},
                         {"code", r.code.empty() ? std::string("internal") : r.code}});
    if (r.audit_reason.empty() || !e_.audit().present()) return;
    // The refused item as its own trace, after whatever the road queued.
    const int64_t now = e_.clock().NowMs();
    e_.AuditAfterRoad([r, now](audit::Recorder& rec) {
      audit::TraceSummary t;
      t.Generation = rec.Generation();
      t.TraceID = audit::NewID("trc_");
      t.Kind = "copy";
      t.Origin = "remote";
      t.EntryType = "receive";
      t.ContentType = r.kind;
      t.SizeBytes = r.total;
      t.ItemCount = r.file_count;
      t.Impact = "blocked";
      t.PrimaryReason = r.audit_reason;
      t.Stages = {"blocked", "unavailable", "unavailable", "skipped", "unavailable", "terminated"};
      t.CreatedMs = t.UpdatedMs = now;
      const std::string ref = rec.TraceRef(t.Generation, t.TraceID);
      rec.UpsertTrace(std::move(t));
      audit::StepRecord s;
      s.Stage = "capture";
      s.Type = "receive.rejected";
      s.Status = "failed";
      s.AtMs = now;
      s.ActorID = r.peer;
      s.ReasonCode = r.audit_reason;
      audit::StepMeta meta;
      meta.BackendID = r.backend;
      meta.ContentType = r.kind;
      meta.SizeBytes = r.total;
      meta.ItemCount = r.file_count;
      s.Meta = std::move(meta);
      rec.AppendStep(ref, std::move(s));
    });
  }

 private:
  road::Road& road_;
  Engine& e_;
};

}  // namespace

std::shared_ptr<ReceiveRoad> NewRoadReceive(road::Road& road, Engine& engine) {
  return std::make_shared<RoadReceive>(road, engine);
}

}  // namespace kivo::engine::peer
