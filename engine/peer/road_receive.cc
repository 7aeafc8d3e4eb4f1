// The engine's clipboard road as the peer receive reaches it.
#include "engine/engine.h"
#include "engine/hooks.h"
#include "engine/peer/lan_coordinator.h"
#include "engine/peer/receive_road.h"
#include "engine/road/road.h"
#include "internal/audit/recorder.h"

namespace kivo::engine::peer {

namespace {

// Folds a backend ID into one of three labels, so that the span, the diagnostic and the log of a
// refusal don't carry an arbitrary ID. An empty ID gives "none", the built-in one its short name,
// and another, say "my.plugin", gives "external".
std::string BackendLabel(const std::string& backend) {
  return backend.empty() ? "none" : backend == "builtin.nettrell" ? "nettrell" : "external";
}

// Adapts the road's receive calls, which each need the engine, to an interface that doesn't
// mention it. It holds plain references to both, so the road and the engine must outlive the last
// shared pointer to this object.
class RoadReceive final : public ReceiveRoad {
 public:
  RoadReceive(road::Road& road, Engine& e, LANImport lan_import)
      : road_(road), e_(e), import_(std::move(lan_import)) {}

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
  void Describe(const std::string& op, std::string_view content_kind, int file_count) override {
    road_.DescribeReceiveOp(e_, op, content_kind, file_count);
  }
  void Finish(const std::string& op, std::string_view state, const std::optional<Error>& err) override {
    road_.FinishReceiveOp(e_, op, state, err);
  }

  Result<bool> LANCommittedBefore(std::string_view peer, std::string_view transfer) override {
    return road_.LANCommittedBefore(e_, peer, transfer);
  }

  // Turns the received roots into content in three steps: adopt each root as a persistent source,
  // import the list, then hand the result to the road. A failure on one root ends the commit
  // before anything is imported.
  Status CommitLAN(const runtime::Context& ctx, const LANCommit& c) override {
    // Without a ready callback there is no condition to meet. A non-empty answer refuses the
    // commit before a root is adopted, and the same callback travels on in the receipt given to
    // the road.
    if (c.ready && !c.ready().empty()) {
      return Fail(NewErr(kPermissionDenied, "LAN Direct receive is no longer authorized"));
    }
    // The import function may be empty. Testing it here avoids adopting roots that could not be
    // imported afterwards.
    if (!import_) return Fail(NewErr(kUnavailable, "LAN Direct receive could not retain the completed file"));
    // Each root stays where the host keeps it; the content only refers to it.
    std::vector<content::FileInput> files;
    files.reserve(c.roots.size());
    for (const auto& root : c.roots) {
      // A missing adopt callback is turned into a failed result, so it takes the same exit as an
      // adoption that failed.
      Result<std::shared_ptr<content::PersistentFileSource>> src =
          c.adopt ? c.adopt(root.path, root.directory)
                  : Result<std::shared_ptr<content::PersistentFileSource>>(Fail(NewErr(kUnavailable, "no adopt")));
      // A successful result holding a null source counts as a failure too, because the source is
      // dereferenced below.
      if (!src || !*src) {
        return Fail(NewErr(kUnavailable, "LAN Direct receive could not retain the completed file"));
      }
      // The source is opened to learn its size. The stream that comes with it is not read here, so
      // it is closed at once, and a failed close is ignored.
      auto opened = (*src)->Open(ctx);
      if (!opened) return Fail(AsError(opened.error()));
      if (opened->Stream) (void)opened->Stream->Close();
      content::FileInput in;
      in.Name = root.name;
      in.Size = opened->Meta.Size;
      in.Source = *src;
      // Directories are marked by their MIME type; for a plain file the field stays as it was
      // constructed.
      if (root.directory) in.MIME = std::string(kMimeLANDirectoryReference);
      files.push_back(std::move(in));
    }
    auto imported = import_(ctx, files);
    if (!imported) return Fail(AsError(imported.error()));
    return road_.CommitLAN(e_, ctx, std::move(*imported), road::LANReceipt{c.peer, c.backend, c.transfer, c.ready});
  }

  void Refused(const Refusal& r) override {
    const std::string label = BackendLabel(r.backend);
    auto [ctx, end] = e_.hooks().StartSpan(runtime::Context::Background(), kSpanSyncReceive, kSpanKindServer,
                                           r.trace_parent, label, r.kind);
    // The span has no work inside it, so it ends as soon as it starts; the finish function may be
    // empty.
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
    // The closure holds copies of the refusal and the time, as it may run after this call has
    // returned. The trace therefore shows when the item was refused, not when the record was
    // written.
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
      // The reference is built from the generation and ID while they are still in t, since the
      // next line moves t away. The step is then attached through that reference, after its trace
      // has been stored.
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
      // The audit step keeps the backend ID as received, unlike the span and the log, which get
      // the short label.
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
  const LANImport import_;
};

}  // namespace

std::shared_ptr<ReceiveRoad> NewRoadReceive(road::Road& road, Engine& engine, LANImport lan_import) {
  return std::make_shared<RoadReceive>(road, engine, std::move(lan_import));
}

}  // namespace kivo::engine::peer
