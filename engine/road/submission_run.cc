// The run of one submission: the action (when an action produced the
// content), directory preparation, the pipeline, the commit under the
// commit gate, the dispatch and the history link, with the audit trail,
// spans, product events and the "commit" diagnostic on the way.
#include <tuple>

#include "engine/events.h"
#include "engine/road/audit_trail.h"
#include "engine/road/content_key.h"
#include "engine/road/road_internal.h"
#include "engine/road/sync_record.h"

namespace kivo::engine::road {
namespace {

// Null content counts as having no reference.
bool HasDirectoryReference(const ContentObj* c) {
  if (c == nullptr) return false;
  for (const auto& p : c->parts) {
    if (p.desc.mime == kMimeDirectoryReference) return true;
  }
  return false;
}

}  // namespace

// The message is part of the test: another kLimitExceeded error, or this one reworded where it is
// made, gives false. Keep both texts in step.
bool IsCrossNetworkLimit(const Error& e) {
  const Error* c = e.FindCoded();
  return c != nullptr && c->code() == kLimitExceeded && c->message() == "files exceed the cross-network file limit";
}

// Tries to replace a directory reference with a prepared snapshot. There are four ways out:
// preparation is not wanted and nothing changes; it succeeds and c becomes the snapshot; it fails
// softly, c stays the reference and directory_err holds the error; or it fails hard, c is released
// and nulled, and failure is set.
void Road::prepareDirectoryStep(Engine& e, const runtime::Context& ctx, const std::shared_ptr<Submission>& sub,
                                const SubmitRequest& req, ContentPtr& c, std::optional<Error>& failure,
                                std::optional<Error>& directory_err, bool& cross_network_blocked) {
  SyncSettings sync;
  FilesPort::SnapshotSettings settings;
  const auto all = syncBackends(e);
  // The settings are copied inside the callback, so the preparation below works from one set of
  // values after the callback has returned.
  e.WithRoad([&](const RoadView& v) {
    sync = v.settings->sync;
    settings.sync_enabled = sync.enabled;
    settings.sync_files = sync.files;
    settings.cross_network_file_max_bytes = sync.cross_network_file_max_bytes;
    settings.max_file_bytes = v.settings->limits.max_file_bytes;
    settings.max_total_bytes = v.settings->limits.max_total_bytes;
    for (const auto& b : all) {
      if (!b) continue;
      auto it = v.settings->backend_policies.find(b->ID());
      const BackendSyncPolicy pol = it != v.settings->backend_policies.end() ? it->second : DefaultBackendPolicy();
      // One backend that takes files is enough. A backend with no stored policy counts with the
      // default one.
      settings.backend_takes_files = settings.backend_takes_files || pol.files;
    }
  });
  // An explicit send wants the snapshot whatever the sync settings say; any other origin needs all
  // of the conditions, so one local_only request leaves the reference as it is.
  const bool wanted = req.origin == "explicit" ||
                      (!req.local_only && sync.enabled && sync.files && sync.automatic && sync.directories.automatic);
  if (!wanted) return;
  // Holds the submission by shared pointer, so it stays alive as long as the callback does. The
  // stage is written under mu_, as elsewhere in the run.
  auto set_stage = [this, sub](std::string_view stage) {
    base::MutexLock l(mu_);
    sub->stage = std::string(stage);
  };
  Result<ContentPtr> prepared = deps_.files
                                    ? deps_.files->PrepareDirectory(ctx, c, settings, set_stage)
                                    : Result<ContentPtr>(Fail(NewErr(kUnavailable, "directory snapshots are not available")));
  if (prepared && *prepared) {
    // The reference to the old content is dropped before c is overwritten; afterwards it could no
    // longer be reached.
    deps_.content->Unref(c);
    c = *prepared;
    return;
  }
  // A result that succeeded but holds a null pointer is turned into an internal error, so the
  // handling below has a single error to judge.
  const Error err = prepared ? NewErr(kInternal, "the directory snapshot is empty") : AsError(prepared.error());
  // Asks PlanRoute what is left for content that cannot cross networks. It answers kLANDirect only
  // for an explicit send to named devices with LAN Direct on. This must come before the last
  // lines, which would fail such a send.
  if (err.code() == kLimitExceeded) {
    RouteInput route = ItemRoute(req, sync);
    route.cross_network = false;
    if (PlanRoute(route).route == Route::kLANDirect) {
      // Too large to cross networks: the selection itself goes over LAN
      // Direct, where dispatch sends it for this kept error.
      directory_err = err;
      return;
    }
  }
  // Without an explicit request a failed snapshot does not fail the submission: the reference goes
  // on and the error travels beside it. A context that is already done falls through to the
  // failure instead.
  if (req.origin != "explicit" && !ctx.Done()) {
    directory_err = err;
    cross_network_blocked = IsCrossNetworkLimit(err);
    return;
  }
  // Nulling c after the release tells stageSubmissionStep that there is nothing left to release.
  deps_.content->Unref(c);
  c.reset();
  failure = err;
}

// What one submission's run carries from step to step.
struct Road::SubmissionRun {
  // Members are initialised in the order they are declared: kind reads c and source reads req, so
  // c and req must stay declared before them.
  SubmissionRun(Engine& engine, runtime::Context context, std::shared_ptr<Submission> s, ContentPtr content,
                SubmitRequest request, AuditTrail trail)
      : e(engine),
        ctx(std::move(context)),
        sub(std::move(s)),
        c(std::move(content)),
        req(std::move(request)),
        kind(ContentKind(c.get())),
        audit(std::move(trail)),
        source{req.origin == "clipboard" || req.origin == "automatic" ? "local_system" : "explicit", "", ""} {}

  Engine& e;
  runtime::Context ctx;
  std::shared_ptr<Submission> sub;
  // Held until stageSubmissionStep passes it on to processed; null from then on.
  ContentPtr c;
  SubmitRequest req;
  std::string kind;
  AuditTrail audit;
  ClipSource source;
  // Fails the whole submission. A dispatch error for an item that is already in history goes to
  // d.sync_err instead.
  std::optional<Error> failure;
  // Spans: "kivo.observe" around a clipboard submission and "kivo.action"
  // around an action's; "kivo.commit" under either. All end with the
  // outcome once the record is finished.
  TraceEnd end_outer;
  // Stays empty when an action fails before the commit span starts, so it is tested before it is
  // called.
  TraceEnd end_commit;
  std::string action_category;
  // The newly stored item, or the existing one when the request names a history item.
  std::string history;
  DispatchOut d;
  // Taken in commitSubmissionStep and held through the history link and the reports, until
  // endSubmissionStep releases it.
  GateHold gate;
  std::optional<Processed> processed;
  AuditTrail::Start trace;
  std::string block_reason;
  // Set once the commit's trace has the action's source as its parent; only then is its ref given
  // to FinishAudit.
  bool action_traced = false;
  // The item was written "pending": its link must leave it in a final state.
  bool marked_pending = false;
};

// What a finished submission still owes once the road's lock is let go.
struct Road::SubmissionEnding {
  // Empty when a sync operation was started, since the submission then keeps its cancel function.
  runtime::CancelFunc cancel;
  std::vector<std::function<void()>> on_done;
};

// Runs the steps in a fixed order: produce, stage, commit, link, report, end. A failure does not
// return early; later steps skip their work and the run still reaches the report and the end,
// where waiters are released and op_wg is counted down.
void Road::runSubmission(Engine* e, runtime::Context ctx, std::shared_ptr<Submission> sub, ContentPtr c,
                         SubmitRequest req) {
  SubmissionRun run(*e, std::move(ctx), std::move(sub), std::move(c), std::move(req), auditTrail(*e));
  if (run.req.action) {
    // True means an effect-only action, which has already been reported and ended. Going on would
    // end the submission and count op_wg down a second time.
    if (produceActionStep(run)) return;
  } else if (run.req.origin == "clipboard") {
    std::tie(run.ctx, run.end_outer) = e->hooks().StartSpan(run.ctx, kSpanObserve, {}, {}, {}, run.kind);
  }
  stageSubmissionStep(run);
  commitSubmissionStep(run);
  if (run.failure) run.failure = AsError(*run.failure);
  if (run.req.action) {
    run.req.action->FinishAudit(run.action_traced ? run.trace.ref : "",
                                run.history.empty() ? run.failure : std::nullopt);
  }
  if (run.processed && !run.failure && !run.history.empty()) {
    // A dispatch that failed before asking any backend never reached its
    // send: "interrupted", as a restart would have called it.
    std::string_view unrecorded;
    // For an item written pending, disp "failed" with no results gives "interrupted", while
    // "policy_filtered" gives "not_requested". Other items pass an empty value.
    if (run.marked_pending) {
      unrecorded = run.d.disp == "failed" && run.d.results.empty() ? "interrupted" : "not_requested";
    }
    linkHistory(*e, run.history, run.d.op_id, run.d.results, unrecorded);
    // Observers hear only of new items, not of a history item sent again, and only after the link
    // has been made.
    if (run.req.history.empty()) deps_.pipeline->NotifyObservers("clipboard.committed", {run.history});
  }
  reportSubmissionStep(run);
  endSubmissionStep(run);
}

// Runs the action and takes over what it made: content, an effect, or an error kept in
// run.failure. Returns true only when the effect path has finished the whole submission.
bool Road::produceActionStep(SubmissionRun& run) {
  Engine& e = run.e;
  const std::string plugin = run.req.action->PluginID();
  run.action_category = run.req.action->HostOwned() || plugin.starts_with("builtin.") ? "builtin" : "external";
  std::tie(run.ctx, run.end_outer) = e.hooks().StartSpan(run.ctx, kSpanAction);
  // The item is the action's: its plug-in is the clip's source.
  run.source = ClipSource{"action", "", plugin};
  auto made = run.req.action->Produce(run.ctx);
  if (!made) {
    run.failure = AsError(made.error());
  } else if (!made->lease_id.empty()) {
    // The content passes from the action's lease to the submission.
    auto found = LookupContent(made->lease_id, /*retain=*/true);
    // The lookup above took its own reference, so the lease can go now. Releasing first could free
    // the content before the submission holds it. The lease is released even if the lookup failed.
    deps_.content->ReleaseContent(made->lease_id);
    if (!found) {
      run.failure = found.error();
    } else if (!*found) {
      run.failure = NewErr(kResourceExpired, "the lease is no longer valid");
    } else {
      run.c = *found;
      run.kind = ContentKind(run.c.get());
    }
  } else if (made->effect) {
    // Effect only: nothing is committed or dispatched.
    run.req.action->FinishAudit("", std::nullopt);
    // The commit span is never started on this path, so only the outer one has to be ended.
    if (run.end_outer) run.end_outer(TraceSpanFinish{"succeeded", "", "", run.kind, run.action_category});
    // Records first: whoever waits on the submission sees them once it returns.
    e.hooks().Product(runtime::Context::Background(),
                      ProductEvent{"action_completed", "", "succeeded", "", run.kind, run.action_category, ""});
    DiagnosticRecord rec{"commit", "succeeded", "none", run.kind, "", {}};
    rec.duration = std::chrono::milliseconds(e.clock().NowMs() - run.sub->started_ms);
    e.hooks().Diagnostic(runtime::Context::Background(), rec);
    SubmissionEnding ending;
    {
      base::MutexLock l(mu_);
      run.sub->item.clear();
      run.sub->stage = "complete";
      run.sub->effect = made->effect;
      // No operation follows an effect, so the cancel function is always taken here.
      ending = markSubmissionEndedHeld(e, *run.sub, run.req.request_id, /*take_cancel=*/true);
    }
    runSubmissionEnding(e, ending);
    return true;
  } else {
    run.failure = NewErr(kInternal, "the action produced neither content nor an effect");
  }
  return false;
}

// Turns the content into a Processed ready to commit. On return run.c is null and exactly one of
// run.processed and run.failure is set, which is what commitSubmissionStep relies on.
void Road::stageSubmissionStep(SubmissionRun& run) {
  Engine& e = run.e;
  // The new context replaces run.ctx, so later calls nest under the commit span, itself a child of
  // the observe or action span if there is one.
  if (!run.failure) std::tie(run.ctx, run.end_commit) = e.hooks().StartSpan(run.ctx, kSpanCommit, {}, {}, {}, run.kind);
  if (!run.failure && !run.req.history.empty()) {
    // Must come before StartSubmission, which is given the loaded content.
    auto loaded = deps_.history->LoadHistoryContentFor(run.req.history, /*sync_check=*/true);
    if (!loaded) {
      run.failure = loaded.error();
    } else {
      run.c = *loaded;
      run.kind = ContentKind(run.c.get());
    }
  }
  if (!run.failure) run.trace = run.audit.StartSubmission(run.sub->audit_gen, run.c.get(), run.req);
  std::optional<Error> directory_err;
  bool cross_network_blocked = false;
  if (!run.failure && HasDirectoryReference(run.c.get())) {
    prepareDirectoryStep(e, run.ctx, run.sub, run.req, run.c, run.failure, directory_err, cross_network_blocked);
  }
  {
    base::MutexLock l(mu_);
    run.sub->stage = "processing";
  }
  if (run.failure) {
    // Null when prepareDirectoryStep has already released the content.
    if (run.c) {
      deps_.content->Unref(run.c);
      run.c.reset();
    }
    return;
  }
  if (!run.req.history.empty()) {
    // A history item does not go through the pipeline again; it gets a fixed policy instead of one
    // worked out from its content.
    run.processed = Processed{run.c, ContentKind(run.c.get()), PipelinePolicy{false, true, {}}, false, false, std::nullopt};
  } else {
    auto p = deps_.pipeline->ProcessContent(run.ctx, "clipboard.captured", run.c, run.source);
    if (!p) {
      run.failure = p.error();
    } else {
      run.processed = std::move(*p);
      // What an action made is stored even if the pipeline's policy would not keep it.
      if (run.req.action) run.processed->policy.persist = true;
    }
  }
  // Clears the pointer without Unref: the reference in processed is dropped at the end of
  // commitSubmissionStep, and dropping it here too would release it twice.
  run.c.reset();
  if (!run.processed) return;
  // Combined with OR, so a block the pipeline found itself is not lost.
  run.processed->cross_network_file_blocked = run.processed->cross_network_file_blocked || cross_network_blocked;
  run.processed->directory_preparation_err = directory_err;
  if (run.req.history.empty()) {
    run.block_reason = run.audit.RecordProcessing(run.trace.ref, run.processed->audit_recs,
                                                  run.processed->policy.persist, run.processed->policy.sync);
  }
}

// Stores the item, records it in the audit trail and dispatches it, all under the commit gate.
// Without a Processed it does nothing more.
void Road::commitSubmissionStep(SubmissionRun& run) {
  Engine& e = run.e;
  if (!run.failure) {
    run.gate.Take(e.commit_gate());
    // Checked after the gate is taken, because the wait for it may be long: a submission cancelled
    // meanwhile stores and sends nothing.
    if (auto err = run.ctx.Err()) {
      run.failure = CtxErr(*err);
      deps_.content->Unref(run.processed->c);
      run.processed.reset();
    }
  }
  if (!run.processed) return;
  Processed& processed = *run.processed;
  const SubmitRequest& req = run.req;
  bool persisted = false;
  if (processed.policy.persist && req.history.empty()) {
    // The intent to sync is written with the item: a run that stops between
    // this commit and the link below (the service killed) leaves it
    // "pending", and the next start marks it "interrupted".
    SyncSettings sync;
    e.WithRoad([&](const RoadView& v) { sync = v.settings->sync; });
    if (SyncIntended(req, processed.policy.sync, sync)) processed.sync_state = "pending";
    auto h = deps_.history->PersistHistory(run.ctx, processed, /*received=*/false);
    // The step goes on after a failed write, so that the audit records the error and the content
    // is released; only the dispatch is skipped.
    if (!h) {
      run.failure = h.error();
    } else {
      run.history = *h;
      persisted = true;
      run.marked_pending = !processed.sync_state.empty();
      const std::string& type = processed.item_type;
      // These four types keep their name for enrichment; any other item type is passed as "text".
      const bool own_kind = type == "files" || type == "image" || type == "directory" || type == "directory_reference";
      deps_.pipeline->EnqueueCommitEnrichment(run.sub->audit_gen, run.history, own_kind ? type : "text",
                                              processed.policy.tags);
      if (!req.suppress_cue) deps_.pipeline->PublishCue(run.history, processed);
    }
  } else if (!req.history.empty()) {
    run.history = req.history;
  }
  if (req.history.empty()) {
    run.audit.RecordCommit(run.trace.ref, run.history, persisted,
                           run.failure ? std::optional<Error>(AsError(*run.failure)) : std::nullopt, run.block_reason);
  }
  // An item that was not stored, or a trace without a ref, leaves the action's audit unlinked.
  if (req.action && persisted && !run.trace.ref.empty()) {
    run.audit.SetParent(run.trace.ref, req.action->SourceTraceID());
    run.action_traced = true;
  }
  if (!run.failure) {
    processed.history_id = run.history;
    auto out = dispatchProcessed(e, run.ctx, processed, req, run.sub->hash, run.trace);
    if (out) {
      run.d = std::move(*out);
      // An empty op_id means no sync operation began. For an item in history the audit then says
      // why: "policy_filtered" with a blocked file gives "large_file_auto_sync_blocked", anything
      // else the reason found during processing.
      if (run.d.op_id.empty() && (persisted || !req.history.empty())) {
        const std::string reason = run.d.disp == "policy_filtered" && processed.cross_network_file_blocked
                                       ? "large_file_auto_sync_blocked"
                                       : run.block_reason;
        run.audit.RecordSyncSkipped(run.trace.ref, run.trace.attempt, run.d.disp, run.d.sync_err, req, reason);
      }
    } else if (persisted || !req.history.empty()) {
      // The item is in history, so the submission itself succeeds and only its sync counts as
      // failed. With nothing stored, the same error fails the submission below.
      run.d.disp = "failed";
      run.d.sync_err = out.error();
    } else {
      run.failure = out.error();
    }
  }
  // Every path with a Processed ends here, a failed write included, so the content is released
  // exactly once.
  deps_.content->Unref(processed.c);
}

// Must run after failure has its final value, and before endSubmissionStep wakes the waiters.
void Road::reportSubmissionStep(SubmissionRun& run) {
  Engine& e = run.e;
  const auto [result, code] = DiagnosticOutcome(run.failure);
  // The inner span ends before the one around it.
  if (run.end_commit) run.end_commit(TraceSpanFinish{result, code, "", run.kind, ""});
  if (run.end_outer) run.end_outer(TraceSpanFinish{result, code, "", run.kind, run.action_category});
  // Records first: whoever waits on the submission sees them once it returns.
  if (run.req.action) {
    e.hooks().Product(runtime::Context::Background(),
                      ProductEvent{"action_completed", "", result, code, run.kind, run.action_category, ""});
  } else if (run.req.origin == "explicit" && run.d.op_id.empty()) {
    ProductEvent ev{std::string(kProductManualSendCompleted), "", result, code, run.kind, "", ""};
    // A send that started no operation is no success even without a failure: an unavailable
    // backend gives "failed" with its code, a local-only send gives "skipped" with none.
    if (!run.failure) {
      ev.result = run.d.disp == "failed" ? "failed" : "skipped";
      ev.code = run.d.disp == "failed" && run.d.sync_err ? run.d.sync_err->code() : "";
    }
    e.hooks().Product(runtime::Context::Background(), ev);
  } else if (run.req.origin == "clipboard" && !run.failure) {
    // A failed clipboard submission sends no product event.
    e.hooks().Product(runtime::Context::Background(), ProductEvent{"daily_active", "", result, "", run.kind, "", ""});
  }
  DiagnosticRecord rec;
  rec.stage = "commit";
  rec.result = result;
  rec.backend = "none";
  rec.content_kind = run.kind;
  rec.code = code;
  rec.duration = std::chrono::milliseconds(e.clock().NowMs() - run.sub->started_ms);
  e.hooks().Diagnostic(runtime::Context::Background(), rec);
  if (run.failure) {
    e.hooks().LogNamed(LogLevel::kWarn, kLogPipelineFailed, {{"stage", "commit"}, {"code", code}});
  } else if (e.hooks().has_logger()) {
    e.hooks().LogNamed(LogLevel::kDebug, kLogPipelineCompleted, {{"stage", "commit"}, {"result", "succeeded"}});
  }
}

// Publishes the outcome to waiters, then lets go of the gate and runs the callbacks.
void Road::endSubmissionStep(SubmissionRun& run) {
  Submission& sub = *run.sub;
  SubmissionEnding ending;
  {
    base::MutexLock l(mu_);
    // An operation wins over the other states: the submission is marked finished while its stage
    // reads "sending".
    sub.stage = !run.d.op_id.empty() ? "sending" : run.failure ? "failed" : "complete";
    // A failed submission shows no history ID, even if the run had one.
    sub.history = run.failure ? std::string() : run.history;
    sub.id = run.d.op_id;
    sub.disp = run.d.disp;
    sub.results = run.d.results;
    sub.sync_err = run.d.sync_err;
    sub.err = run.failure;
    ending = markSubmissionEndedHeld(run.e, sub, run.req.request_id, /*take_cancel=*/run.d.op_id.empty());
  }
  // Released before the callbacks, so that they do not run with the commit gate held.
  run.gate.Release();
  runSubmissionEnding(run.e, ending);
}

// Call with mu_ held and the outcome already written to sub, since Fire wakes whoever waits for
// it. Callbacks and cancel are only collected here. The swap empties sub.on_done, so each callback
// is handed out once.
Road::SubmissionEnding Road::markSubmissionEndedHeld(Engine& e, Submission& sub, const std::string& request_id,
                                                     bool take_cancel) {
  SubmissionEnding ending;
  sub.finished = true;
  sub.finished_ms = e.clock().NowMs();
  finished_order_.emplace_back(sub.finished_ms, request_id);
  if (take_cancel) ending.cancel = sub.cancel;
  ending.on_done.swap(sub.on_done);
  sub.done->Fire();
  return ending;
}

// Call without mu_. The count in op_wg drops last, so whoever waits on it finds the callbacks and
// the cancel already run.
void Road::runSubmissionEnding(Engine& e, SubmissionEnding& ending) {
  for (auto& f : ending.on_done) f();
  if (ending.cancel) ending.cancel();
  e.op_wg().Done();
}

}  // namespace kivo::engine::road
