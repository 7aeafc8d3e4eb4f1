// Submissions: one new clip's way through the pipeline into history and out
// to the sync backends, keyed by request id under the request hash so that
// repeats join and reused ids conflict.
#include <thread>
#include <tuple>

#include "engine/events.h"
#include "engine/road/content_key.h"
#include "engine/road/road_internal.h"

namespace kivo::engine::road {
namespace {

void AppendList(std::string& b, std::string_view name, const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return;
  b.push_back('\0');
  b.append(name);
  for (const auto& id : *ids) {
    b.push_back('\0');
    b.append(id);
  }
}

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

int64_t Ms(runtime::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

cryptoutil::Digest SubmissionHash(const SubmitRequest& r) {
  if (r.origin == "automatic") return r.automatic_hash;
  std::string b;
  if (!r.history.empty()) {
    b.append("history").push_back('\0');
    b.append(r.history);
  } else {
    b.append("submit").push_back('\0');
    b.append(r.lease_id).push_back('\0');
    b.append(r.origin);
  }
  AppendList(b, "backends", r.backend_ids);
  AppendList(b, "devices", r.device_ids);
  if (r.history.empty()) {
    if (r.local_only) b.append(std::string_view("\0local", 6));
    if (r.suppress_cue) b.append(std::string_view("\0nocue", 6));
  }
  return cryptoutil::Sha256(b);
}

std::optional<Error> LegacyErr(const Road::Submission& s) {
  if (s.err) return s.err;
  if (s.disp.empty() || s.disp == "queued") return std::nullopt;
  if (s.disp == "no_targets") return NewErr(kNoTargets, "no paired device is connected");
  if (s.disp == "failed") return s.sync_err;
  return NewErr(kSyncDisabled, "sync is disabled for this content");
}

void Road::pruneSubmissionsHeld(int64_t now_ms, runtime::Duration ttl) {
  while (!finished_order_.empty()) {
    const auto& [at, id] = finished_order_.front();
    auto it = submissions_.find(id);
    if (it != submissions_.end() && (!it->second->finished || it->second->finished_ms != at)) it = submissions_.end();
    if (it != submissions_.end() && now_ms - at < Ms(ttl)) break;
    if (it != submissions_.end()) {
      if (it->second->cancel) it->second->cancel();
      submissions_.erase(it);
    }
    finished_order_.pop_front();
  }
}

bool Road::makeSubmissionRoomHeld(size_t max) {
  if (submissions_.size() < max) return true;
  while (!finished_order_.empty()) {
    auto [at, id] = finished_order_.front();
    finished_order_.pop_front();
    auto it = submissions_.find(id);
    if (it == submissions_.end() || !it->second->finished || it->second->finished_ms != at) continue;
    submissions_.erase(it);
    return true;
  }
  return false;
}

Result<std::shared_ptr<Road::Submission>> Road::findSubmissionHeld(const std::string& request_id,
                                                                    const std::string& history, int64_t now_ms,
                                                                    const cryptoutil::Digest& hash,
                                                                    runtime::Duration op_ttl) {
  Engine* e = engine_.load();
  pruneSubmissionsHeld(now_ms, e->resources().submission_ttl);
  if (auto it = submissions_.find(request_id); it != submissions_.end()) {
    if (it->second->hash == hash) return it->second;
    return Fail(NewErr(kConflict, "this RequestID was used for a different request"));
  }
  pruneOpsHeld(now_ms, op_ttl);
  if (auto by = op_by_request_.find(request_id); by != op_by_request_.end()) {
    auto found = ops_.find(by->second);
    if (found == ops_.end()) return std::shared_ptr<Submission>{};
    const auto& op = found->second;
    if (op->op.kind == "send" && op->hash == hash) {
      auto s = std::make_shared<Submission>();
      s->hash = hash;
      s->history = history;
      s->id = op->op.id;
      s->disp = "queued";
      s->finished = true;
      s->finished_ms = now_ms;
      s->done->Fire();
      return s;
    }
    return Fail(NewErr(kConflict, "this RequestID was used for a different request"));
  }
  return std::shared_ptr<Submission>{};
}

Result<std::shared_ptr<Road::Submission>> Road::startSubmission(Engine& e, const runtime::Context& caller, bool bound,
                                                                 const SubmitRequest& req, const RoadView& v) {
  if (req.request_id.empty()) return Fail(NewErr(kInvalidArgument, "RequestID is required"));
  const cryptoutil::Digest hash = SubmissionHash(req);
  const int64_t now = e.clock().NowMs();
  auto found = findSubmissionHeld(req.request_id, req.history, now, hash, e.resources().operation_ttl);
  if (!found) return Fail(found.error());
  if (*found) {
    auto s = *found;
    if (s->cancel && bound && req.origin != "clipboard") {
      auto cancel = s->cancel;
      s->links.push_back(std::make_shared<runtime::Context::Registration>(caller.OnDone([cancel] { cancel(); })));
    }
    return s;
  }
  if (auto err = caller.Err(); err && bound) return Fail(CtxErr(*err));
  if (v.lifecycle != kLifecycleRunning) return Fail(NewErr(kInvalidState, std::string(kMsgNotRunning)));
  if (v.runtime == kRuntimeSuspended) return Fail(NewErr(kSuspended, std::string(kMsgSuspended)));
  ContentPtr content;
  if (req.history.empty()) {
    auto c = LookupContent(req.lease_id, /*retain=*/true);
    if (!c) return Fail(c.error());
    if (!*c) return Fail(NewErr(kResourceExpired, "the lease is no longer valid"));
    content = *c;
  }
  if (!makeSubmissionRoomHeld(static_cast<size_t>(e.resources().max_submissions))) {
    if (content) deps_.content->Unref(content);
    return Fail(NewErr(kResourceExhausted, "too many submissions in progress"));
  }
  auto s = std::make_shared<Submission>();
  s->started_ms = now;
  s->hash = hash;
  s->item = NewInstanceID(e);
  submissions_[req.request_id] = s;
  // The submission ends with the run, or with a bound caller.
  auto [run_ctx, run_cancel] = runtime::Context::WithCancel(v.run_context);
  s->cancel = run_cancel;
  if (bound) {
    s->links.push_back(std::make_shared<runtime::Context::Registration>(caller.OnDone([run_cancel] { run_cancel(); })));
  }
  e.op_wg().Add(1);
  std::thread([this, ep = &e, run_ctx, s, content, req] { runSubmission(ep, run_ctx, s, content, req); }).detach();
  return s;
}

SubmissionResult Road::resultOf(const Submission& s, const std::string& request_id) {
  SubmissionResult r;
  r.stage = s.stage;
  r.request_id = request_id;
  r.item_id = s.item;
  r.phase = "processing";
  if (!s.finished) return r;
  if (s.err) {
    r.phase = "failed";
    r.error = s.err;
    return r;
  }
  r.phase = "committed";
  r.history_id = s.history;
  r.sync_disposition = s.disp;
  r.operation_id = s.id;
  r.backend_results = s.results;
  r.sync_error = s.sync_err;
  return r;
}

Result<SubmissionResult> Road::CommitSubmission(Engine& e, const runtime::Context& ctx, bool bind_flag,
                                                SubmitRequest req) {
  Attach(e);
  Result<std::shared_ptr<Submission>> started = Fail(NewErr(kInternal, "submission not started"));
  e.RoadLocked([&](const RoadView& v) {
    base::MutexLock l(mu_);
    started = startSubmission(e, ctx, bind_flag, req, v);
  });
  if (!started) return Fail(started.error());
  auto s = *started;
  if (auto st = s->done->Wait(ctx); !st) return Fail(CtxErr(ctx.Err().value_or(st.error())));
  SubmissionResult r;
  {
    base::MutexLock l(mu_);
    r = resultOf(*s, req.request_id);
  }
  if (r.error) return Fail(*r.error);
  return r;
}

Result<SubmissionResult> Road::GetSubmission(Engine& e, const runtime::Context& ctx, std::string_view request_id) {
  Attach(e);
  if (auto err = ctx.Err()) return Fail(CtxErr(*err));
  if (request_id.empty() || request_id.starts_with("obs:") || request_id.starts_with("recv:")) {
    return Fail(NewErr(kInvalidArgument, "invalid submission RequestID"));
  }
  base::MutexLock l(mu_);
  pruneSubmissionsHeld(e.clock().NowMs(), e.resources().submission_ttl);
  auto it = submissions_.find(std::string(request_id));
  if (it == submissions_.end()) return Fail(NewErr(kNotFound, "no such submission (it may have expired)"));
  return resultOf(*it->second, std::string(request_id));
}

Status Road::CancelSubmission(Engine& e, const runtime::Context& ctx, std::string_view request_id) {
  Attach(e);
  if (auto err = ctx.Err()) return Fail(CtxErr(*err));
  // The engine's own submissions (observations, receive operations) are
  // not the caller's to cancel.
  if (request_id.starts_with("obs:") || request_id.starts_with("recv:")) {
    return Fail(NewErr(kInvalidArgument, "invalid submission RequestID"));
  }
  runtime::CancelFunc cancel;
  {
    base::MutexLock l(mu_);
    auto it = submissions_.find(std::string(request_id));
    if (it == submissions_.end()) return Fail(NewErr(kNotFound, "submission not found"));
    cancel = it->second->cancel;
  }
  if (cancel) cancel();
  return Ok();
}

void Road::runSubmission(Engine* e, runtime::Context ctx, std::shared_ptr<Submission> sub, ContentPtr c,
                         SubmitRequest req) {
  std::string kind = ContentKind(c.get());
  // Spans: "kivo.observe" around a clipboard submission, "kivo.commit"
  // under it; both end with the outcome once the record is finished.
  TraceEnd end_observe;
  if (req.origin == "clipboard") std::tie(ctx, end_observe) = e->hooks().StartSpan(ctx, kSpanObserve, {}, {}, {}, kind);
  TraceEnd end_commit;
  std::tie(ctx, end_commit) = e->hooks().StartSpan(ctx, kSpanCommit, {}, {}, {}, kind);
  const std::string source_kind = req.origin == "clipboard" || req.origin == "automatic" ? "local_system" : "explicit";
  std::optional<Error> failure;
  std::string history;
  DispatchOut d;
  GateHold gate;
  std::optional<Processed> processed;

  if (!req.history.empty()) {
    auto loaded = deps_.history->LoadHistoryContentFor(req.history, /*sync_check=*/true);
    if (!loaded) {
      failure = loaded.error();
    } else {
      c = *loaded;
      kind = ContentKind(c.get());
    }
  }
  {
    base::MutexLock l(mu_);
    sub->stage = "processing";
  }
  if (!failure) {
    if (!req.history.empty()) {
      processed = Processed{c, ContentKind(c.get()), PipelinePolicy{false, true, {}}, false, false};
    } else {
      auto p = deps_.pipeline->ProcessContent(ctx, "clipboard.captured", c, source_kind);
      if (!p) {
        failure = p.error();
      } else {
        processed = std::move(*p);
      }
    }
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
  if (processed) {
    bool persisted = false;
    if (processed->policy.persist && req.history.empty()) {
      auto h = deps_.history->PersistHistory(ctx, *processed, /*received=*/false);
      if (!h) {
        failure = h.error();
      } else {
        history = *h;
        persisted = true;
      }
    } else if (!req.history.empty()) {
      history = req.history;
    }
    if (!failure) {
      auto out = dispatchProcessed(*e, ctx, *processed, req, sub->hash);
      if (out) {
        d = std::move(*out);
      } else if (persisted || !req.history.empty()) {
        d.disp = "failed";
        d.sync_err = out.error();
      } else {
        failure = out.error();
      }
    }
    deps_.content->Unref(processed->c);
    if (!failure && !history.empty()) {
      linkHistory(*e, history, d.op_id, d.results);
      if (req.history.empty()) deps_.pipeline->NotifyObservers("clipboard.committed", {history});
    }
  }
  if (failure) failure = AsError(*failure);
  const auto [result, code] = DiagnosticOutcome(failure);
  const TraceSpanFinish finish{result, code, "", kind, ""};
  if (end_commit) end_commit(finish);
  if (end_observe) end_observe(finish);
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
  if (req.origin == "explicit" && d.op_id.empty()) {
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
  e->op_wg().Done();
}

}  // namespace kivo::engine::road
