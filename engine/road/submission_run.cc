// The run of one submission: the action (when an action produced the
// content), directory preparation, the pipeline, the commit under the
// commit gate, the dispatch and the history link, with the audit trail,
// spans, product events and the "commit" diagnostic on the way.
#include <tuple>

#include "engine/events.h"
#include "engine/road/audit_trail.h"
#include "engine/road/content_key.h"
#include "engine/road/road_internal.h"

namespace kivo::engine::road {
namespace {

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

bool HasDirectoryReference(const ContentObj* c) {
  if (c == nullptr) return false;
  for (const auto& p : c->parts) {
    if (p.desc.mime == kMimeDirectoryReference) return true;
  }
  return false;
}

}  // namespace

bool IsCrossNetworkLimit(const Error& e) {
  const Error* c = e.FindCoded();
  return c != nullptr && c->code() == kLimitExceeded && c->message() == "files exceed the cross-network file limit";
}

void Road::prepareDirectoryStep(Engine& e, const runtime::Context& ctx, const std::shared_ptr<Submission>& sub,
                                const SubmitRequest& req, ContentPtr& c, std::optional<Error>& failure,
                                std::optional<Error>& directory_err, bool& cross_network_blocked) {
  SyncSettings sync;
  FilesPort::SnapshotSettings settings;
  e.RoadLocked([&](const RoadView& v) {
    sync = v.settings->sync;
    settings.sync_enabled = sync.enabled;
    settings.sync_files = sync.files;
    settings.cross_network_file_max_bytes = sync.cross_network_file_max_bytes;
    settings.max_file_bytes = v.settings->limits.max_file_bytes;
    settings.max_total_bytes = v.settings->limits.max_total_bytes;
    for (const auto& b : e.options().extra_backends) {
      if (!b) continue;
      auto it = v.settings->backend_policies.find(b->ID());
      const BackendSyncPolicy pol = it != v.settings->backend_policies.end() ? it->second : DefaultBackendPolicy();
      settings.backend_takes_files = settings.backend_takes_files || pol.files;
    }
  });
  const bool wanted = req.origin == "explicit" ||
                      (!req.local_only && sync.enabled && sync.files && sync.automatic && sync.directories.automatic);
  if (!wanted) return;
  auto set_stage = [this, sub](std::string_view stage) {
    base::MutexLock l(mu_);
    sub->stage = std::string(stage);
  };
  Result<ContentPtr> prepared = deps_.files
                                    ? deps_.files->PrepareDirectory(ctx, c, settings, set_stage)
                                    : Result<ContentPtr>(Fail(NewErr(kUnavailable, "directory snapshots are not available")));
  if (prepared && *prepared) {
    deps_.content->Unref(c);
    c = *prepared;
    return;
  }
  const Error err = prepared ? NewErr(kInternal, "the directory snapshot is empty") : AsError(prepared.error());
  if (err.code() == kLimitExceeded && req.origin == "explicit" && !req.restored && !req.action && req.device_ids &&
      !req.device_ids->empty() && sync.lan_direct.enabled) {
    // Too large to cross networks: the selection itself goes over LAN Direct.
    directory_err = err;
    return;
  }
  if (req.origin != "explicit" && !ctx.Done()) {
    directory_err = err;
    cross_network_blocked = IsCrossNetworkLimit(err);
    return;
  }
  deps_.content->Unref(c);
  c.reset();
  failure = err;
}

void Road::runSubmission(Engine* e, runtime::Context ctx, std::shared_ptr<Submission> sub, ContentPtr c,
                         SubmitRequest req) {
  std::string kind = ContentKind(c.get());
  AuditTrail audit = auditTrail(*e);
  ClipSource source{req.origin == "clipboard" || req.origin == "automatic" ? "local_system" : "explicit", "", ""};
  std::optional<Error> failure;
  // Spans: "kivo.observe" around a clipboard submission and "kivo.action"
  // around an action's; "kivo.commit" under either. All end with the
  // outcome once the record is finished.
  TraceEnd end_outer;
  std::string action_category;
  if (req.action) {
    const std::string plugin = req.action->PluginID();
    action_category = req.action->HostOwned() || plugin.starts_with("builtin.") ? "builtin" : "external";
    std::tie(ctx, end_outer) = e->hooks().StartSpan(ctx, kSpanAction);
    // The item is the action's: its plug-in is the clip's source.
    source = ClipSource{"action", "", plugin};
    auto made = req.action->Produce(ctx);
    if (!made) {
      failure = AsError(made.error());
    } else if (!made->lease_id.empty()) {
      // The content passes from the action's lease to the submission.
      auto found = LookupContent(made->lease_id, /*retain=*/true);
      deps_.content->ReleaseContent(made->lease_id);
      if (!found) {
        failure = found.error();
      } else if (!*found) {
        failure = NewErr(kResourceExpired, "the lease is no longer valid");
      } else {
        c = *found;
        kind = ContentKind(c.get());
      }
    } else if (made->effect) {
      // Effect only: nothing is committed or dispatched.
      req.action->FinishAudit("", std::nullopt);
      if (end_outer) end_outer(TraceSpanFinish{"succeeded", "", "", kind, action_category});
      // Records first: whoever waits on the submission sees them once it returns.
      e->hooks().Product(runtime::Context::Background(),
                         ProductEvent{"action_completed", "", "succeeded", "", kind, action_category, ""});
      DiagnosticRecord rec{"commit", "succeeded", "none", kind, "", {}};
      rec.duration = std::chrono::milliseconds(e->clock().NowMs() - sub->started_ms);
      e->hooks().Diagnostic(runtime::Context::Background(), rec);
      runtime::CancelFunc cancel;
      std::vector<std::function<void()>> on_done;
      {
        base::MutexLock l(mu_);
        sub->item.clear();
        sub->stage = "complete";
        sub->effect = made->effect;
        sub->finished = true;
        sub->finished_ms = e->clock().NowMs();
        finished_order_.emplace_back(sub->finished_ms, req.request_id);
        cancel = sub->cancel;
        on_done.swap(sub->on_done);
        sub->done->Fire();
      }
      for (auto& f : on_done) f();
      if (cancel) cancel();
      e->op_wg().Done();
      return;
    } else {
      failure = NewErr(kInternal, "the action produced neither content nor an effect");
    }
  } else if (req.origin == "clipboard") {
    std::tie(ctx, end_outer) = e->hooks().StartSpan(ctx, kSpanObserve, {}, {}, {}, kind);
  }
  TraceEnd end_commit;
  if (!failure) std::tie(ctx, end_commit) = e->hooks().StartSpan(ctx, kSpanCommit, {}, {}, {}, kind);
  std::string history;
  DispatchOut d;
  GateHold gate;
  std::optional<Processed> processed;
  AuditTrail::Start trace;

  if (!failure && !req.history.empty()) {
    auto loaded = deps_.history->LoadHistoryContentFor(req.history, /*sync_check=*/true);
    if (!loaded) {
      failure = loaded.error();
    } else {
      c = *loaded;
      kind = ContentKind(c.get());
    }
  }
  if (!failure) trace = audit.StartSubmission(sub->audit_gen, c.get(), req);
  std::optional<Error> directory_err;
  bool cross_network_blocked = false;
  if (!failure && HasDirectoryReference(c.get())) {
    prepareDirectoryStep(*e, ctx, sub, req, c, failure, directory_err, cross_network_blocked);
  }
  {
    base::MutexLock l(mu_);
    sub->stage = "processing";
  }
  std::string block_reason;
  if (!failure) {
    if (!req.history.empty()) {
      processed = Processed{c, ContentKind(c.get()), PipelinePolicy{false, true, {}}, false, false, std::nullopt};
    } else {
      auto p = deps_.pipeline->ProcessContent(ctx, "clipboard.captured", c, source);
      if (!p) {
        failure = p.error();
      } else {
        processed = std::move(*p);
        if (req.action) processed->policy.persist = true;
      }
    }
    c.reset();
    if (processed) {
      processed->cross_network_file_blocked = processed->cross_network_file_blocked || cross_network_blocked;
      processed->directory_preparation_err = directory_err;
      if (req.history.empty()) {
        block_reason = audit.RecordProcessing(trace.ref, processed->audit_recs, processed->policy.persist,
                                              processed->policy.sync);
      }
    }
  } else if (c) {
    deps_.content->Unref(c);
    c.reset();
  }
  if (!failure) {
    gate.Take(e->commit_gate());
    if (auto err = ctx.Err()) {
      failure = CtxErr(*err);
      deps_.content->Unref(processed->c);
      processed.reset();
    }
  }
  bool action_traced = false;
  if (processed) {
    bool persisted = false;
    if (processed->policy.persist && req.history.empty()) {
      auto h = deps_.history->PersistHistory(ctx, *processed, /*received=*/false);
      if (!h) {
        failure = h.error();
      } else {
        history = *h;
        persisted = true;
        const std::string& type = processed->item_type;
        const bool own_kind = type == "files" || type == "image" || type == "directory" || type == "directory_reference";
        deps_.pipeline->EnqueueCommitEnrichment(sub->audit_gen, history, own_kind ? type : "text",
                                                processed->policy.tags);
        if (!req.suppress_cue) deps_.pipeline->PublishCue(history, *processed);
      }
    } else if (!req.history.empty()) {
      history = req.history;
    }
    if (req.history.empty()) {
      audit.RecordCommit(trace.ref, history, persisted, failure ? std::optional<Error>(AsError(*failure)) : std::nullopt,
                         block_reason);
    }
    if (req.action && persisted && !trace.ref.empty()) {
      audit.SetParent(trace.ref, req.action->SourceTraceID());
      action_traced = true;
    }
    if (!failure) {
      auto out = dispatchProcessed(*e, ctx, *processed, req, sub->hash, trace);
      if (out) {
        d = std::move(*out);
        if (d.op_id.empty() && (persisted || !req.history.empty())) {
          const std::string reason = d.disp == "policy_filtered" && processed->cross_network_file_blocked
                                         ? "large_file_auto_sync_blocked"
                                         : block_reason;
          audit.RecordSyncSkipped(trace.ref, trace.attempt, d.disp, d.sync_err, req, reason);
        }
      } else if (persisted || !req.history.empty()) {
        d.disp = "failed";
        d.sync_err = out.error();
      } else {
        failure = out.error();
      }
    }
    deps_.content->Unref(processed->c);
  }
  if (failure) failure = AsError(*failure);
  if (req.action) req.action->FinishAudit(action_traced ? trace.ref : "", history.empty() ? failure : std::nullopt);
  if (processed && !failure && !history.empty()) {
    linkHistory(*e, history, d.op_id, d.results);
    if (req.history.empty()) deps_.pipeline->NotifyObservers("clipboard.committed", {history});
  }
  const auto [result, code] = DiagnosticOutcome(failure);
  if (end_commit) end_commit(TraceSpanFinish{result, code, "", kind, ""});
  if (end_outer) end_outer(TraceSpanFinish{result, code, "", kind, action_category});
  // Records first: whoever waits on the submission sees them once it returns.
  if (req.action) {
    e->hooks().Product(runtime::Context::Background(),
                       ProductEvent{"action_completed", "", result, code, kind, action_category, ""});
  } else if (req.origin == "explicit" && d.op_id.empty()) {
    ProductEvent ev{std::string(kProductManualSendCompleted), "", result, code, kind, "", ""};
    if (!failure) {
      ev.result = d.disp == "failed" ? "failed" : "skipped";
      ev.code = d.disp == "failed" && d.sync_err ? d.sync_err->code() : "";
    }
    e->hooks().Product(runtime::Context::Background(), ev);
  } else if (req.origin == "clipboard" && !failure) {
    e->hooks().Product(runtime::Context::Background(), ProductEvent{"daily_active", "", result, "", kind, "", ""});
  }
  DiagnosticRecord rec;
  rec.stage = "commit";
  rec.result = result;
  rec.backend = "none";
  rec.content_kind = kind;
  rec.code = code;
  rec.duration = std::chrono::milliseconds(e->clock().NowMs() - sub->started_ms);
  e->hooks().Diagnostic(runtime::Context::Background(), rec);
  if (failure) {
    e->hooks().LogNamed(LogLevel::kWarn, kLogPipelineFailed, {{"stage", "commit"}, {"code", code}});
  } else if (e->hooks().has_logger()) {
    e->hooks().LogNamed(LogLevel::kDebug, kLogPipelineCompleted, {{"stage", "commit"}, {"result", "succeeded"}});
  }
  runtime::CancelFunc cancel;
  std::vector<std::function<void()>> on_done;
  {
    base::MutexLock l(mu_);
    sub->stage = !d.op_id.empty() ? "sending" : failure ? "failed" : "complete";
    sub->history = failure ? std::string() : history;
    sub->id = d.op_id;
    sub->disp = d.disp;
    sub->results = d.results;
    sub->sync_err = d.sync_err;
    sub->err = failure;
    sub->finished = true;
    sub->finished_ms = e->clock().NowMs();
    finished_order_.emplace_back(sub->finished_ms, req.request_id);
    if (d.op_id.empty()) cancel = sub->cancel;
    on_done.swap(sub->on_done);
    sub->done->Fire();
  }
  gate.Release();
  for (auto& f : on_done) f();
  if (cancel) cancel();
  e->op_wg().Done();
}

}  // namespace kivo::engine::road
