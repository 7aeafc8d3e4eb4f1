// Submissions: one new clip's way through the pipeline into history and out
// to the sync backends, keyed by request id under the request hash so that
// repeats join and reused ids conflict.
#include <thread>
#include <tuple>

#include "engine/events.h"
#include "engine/road/content_key.h"
#include "engine/road/road_internal.h"
#include "internal/base/thread_name.h"

namespace kivo::engine::road {
namespace {

// An unset list adds nothing, while a set but empty one still adds its name, so the two hash
// differently. For "devices" with ids a and b the bytes are NUL, devices, NUL, a, NUL, b.
void AppendList(std::string& b, std::string_view name, const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return;
  b.push_back('\0');
  b.append(name);
  for (const auto& id : *ids) {
    b.push_back('\0');
    b.append(id);
  }
}

int64_t Ms(runtime::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// Builds the identity that decides whether a repeated request id joins or conflicts. Automatic
// submissions bring their own digest; the others hash a leading tag and NUL-separated fields, so
// the kinds stay apart. For a history item the lease, origin and both flags stay out of the hash,
// so requests differing only in those join.
cryptoutil::Digest SubmissionHash(const SubmitRequest& r) {
  if (r.origin == "automatic") return r.automatic_hash;
  std::string b;
  // An action is identified by plug-in, action and source item alone; the backend and device lists
  // do not enter its hash.
  if (r.history.empty() && r.action) {
    b.append("action").push_back('\0');
    b.append(r.action->PluginID()).push_back('/');
    b.append(r.action->ActionID()).push_back('\0');
    b.append(r.action->SourceHistoryID());
    return cryptoutil::Sha256(b);
  }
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
    // The length is given because the literal starts with a NUL: as a plain C string it would
    // append nothing. Six is the NUL plus five letters.
    if (r.local_only) b.append(std::string_view("\0local", 6));
    if (r.suppress_cue) b.append(std::string_view("\0nocue", 6));
  }
  return cryptoutil::Sha256(b);
}

// Folds a submission's own error and its sync disposition into one optional error. The
// submission's error wins; an empty or "queued" disposition means none, and "failed" passes on
// sync_err as it stands, even when unset.
std::optional<Error> LegacyErr(const Road::Submission& s) {
  if (s.err) return s.err;
  if (s.disp.empty() || s.disp == "queued") return std::nullopt;
  if (s.disp == "no_targets") return NewErr(kNoTargets, "no paired device is connected");
  if (s.disp == "failed") return s.sync_err;
  return NewErr(kSyncDisabled, "sync is disabled for this content");
}

// Drops finished submissions once they are ttl old, working from the front of finished_order_ and
// stopping at the first live entry that is younger. With a ttl of 1000 ms, one finished at 5000
// survives at 5999 and goes at 6000.
void Road::pruneSubmissionsHeld(int64_t now_ms, runtime::Duration ttl) {
  while (!finished_order_.empty()) {
    const auto& [at, id] = finished_order_.front();
    auto it = submissions_.find(id);
    // An order entry counts only if the record under its id is finished with this same time.
    // Otherwise the id was removed or used again, and the entry is popped without touching the
    // newer record.
    if (it != submissions_.end() && (!it->second->finished || it->second->finished_ms != at)) it = submissions_.end();
    if (it != submissions_.end() && now_ms - at < Ms(ttl)) break;
    if (it != submissions_.end()) {
      if (it->second->cancel) it->second->cancel();
      submissions_.erase(it);
    }
    // The pop comes last because at and id refer into the front entry.
    finished_order_.pop_front();
  }
}

// Evicts at most one finished submission, whatever its age, to get below max. Running ones are not
// evicted, so false means that nothing finished was left to drop.
bool Road::makeSubmissionRoomHeld(size_t max) {
  if (submissions_.size() < max) return true;
  while (!finished_order_.empty()) {
    // Copied, unlike in the pruning loop, because the entry is popped before at and id are used.
    auto [at, id] = finished_order_.front();
    finished_order_.pop_front();
    auto it = submissions_.find(id);
    if (it == submissions_.end() || !it->second->finished || it->second->finished_ms != at) continue;
    submissions_.erase(it);
    return true;
  }
  return false;
}

// Answers a record to join, a null pointer when the id is new, or a conflict when it was used with
// another hash. Pruning comes first, so an expired record neither joins nor conflicts.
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
  // The submission's record may be gone while the operation it made is still kept. The id is then
  // still taken, and a matching "send" can be answered from the operation.
  if (auto by = op_by_request_.find(request_id); by != op_by_request_.end()) {
    auto found = ops_.find(by->second);
    if (found == ops_.end()) return std::shared_ptr<Submission>{};
    const auto& op = found->second;
    if (op->op.kind == "send" && op->hash == hash) {
      // This record is not put into submissions_. It is already finished with done fired, so the
      // waiting caller returns at once, and it has no cancel, so joining adds no link. The history
      // id comes from the request.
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

// Joins the submission already known under the id or starts a new one on its own thread. Callers
// hold mu_ from the lookup to the insert, so two calls with one id cannot both start.
Result<std::shared_ptr<Road::Submission>> Road::startSubmission(Engine& e, const runtime::Context& caller, bool bound,
                                                                 const SubmitRequest& req, const RoadView& v) {
  if (req.request_id.empty()) return Fail(NewErr(kInvalidArgument, "RequestID is required"));
  const cryptoutil::Digest hash = SubmissionHash(req);
  const int64_t now = e.clock().NowMs();
  auto found = findSubmissionHeld(req.request_id, req.history, now, hash, e.resources().operation_ttl);
  if (!found) return Fail(found.error());
  // Joining comes before the context, lifecycle and suspension checks, so a repeat still gets its
  // record when a new submission would be refused.
  if (*found) {
    auto s = *found;
    // A bound caller that joins can end the shared submission for everyone waiting on it;
    // clipboard submissions are exempt from that.
    if (s->cancel && bound && req.origin != "clipboard") {
      auto cancel = s->cancel;
      s->links.push_back(std::make_shared<runtime::Context::Registration>(caller.OnDone([cancel] { cancel(); })));
    }
    return s;
  }
  if (auto err = caller.Err(); err && bound) return Fail(CtxErr(*err));
  if (v.lifecycle != kLifecycleRunning) return Fail(NewErr(kInvalidState, std::string(kMsgNotRunning)));
  if (v.runtime == kRuntimeSuspended) return Fail(NewErr(kSuspended, std::string(kMsgSuspended)));
  // Stays null for history items and actions. For a lease, the reference retained here has to be
  // given back on a refusal further down.
  ContentPtr content;
  if (req.history.empty() && !req.action) {
    auto c = LookupContent(req.lease_id, /*retain=*/true);
    if (!c) return Fail(c.error());
    if (!*c) return Fail(NewErr(kResourceExpired, "the lease is no longer valid"));
    content = *c;
  }
  // Done after the lease lookup, so a request with a dead lease evicts nothing.
  if (!makeSubmissionRoomHeld(static_cast<size_t>(e.resources().max_submissions))) {
    if (content) deps_.content->Unref(content);
    return Fail(NewErr(kResourceExhausted, "too many submissions in progress"));
  }
  auto s = std::make_shared<Submission>();
  s->started_ms = now;
  s->audit_gen = auditTrail(e).Generation();
  s->hash = hash;
  s->item = NewInstanceID(e);
  // Inserted after the last refusal, so a refused id leaves no record behind and can be tried
  // again.
  submissions_[req.request_id] = s;
  // The submission ends with the run, or with a bound caller.
  auto [ended_by_run, run_cancel] = runtime::Context::WithCancel(v.run_context);
  s->cancel = run_cancel;
  // The task outlives the caller's context but continues its trace.
  runtime::Context run_ctx = e.hooks().InheritTrace(ended_by_run, &caller);
  if (bound) {
    s->links.push_back(std::make_shared<runtime::Context::Registration>(caller.OnDone([run_cancel] { run_cancel(); })));
  }
  // Counted before the thread exists, so teardown cannot find op_wg at zero while this submission
  // is about to run.
  e.op_wg().Add(1);
  // Counted in the engine's op_wg, which its teardown waits for after ending the run.
  std::thread([this, ep = &e, run_ctx, s, content, req] { base::NameThread("road-submit"); runSubmission(ep, run_ctx, s, content, req); }).detach();
  return s;
}

// Callers hold mu_, as the record may still be changing. A failed sync does not fail the
// submission: with disposition "failed" the phase is still "committed", and the cause is in
// sync_error.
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

// Starts or joins under the locks, then waits without them. The shared pointer keeps the record
// readable even if it is pruned from the map meanwhile.
Result<SubmissionResult> Road::CommitSubmission(Engine& e, const runtime::Context& ctx, bool bind_flag,
                                                SubmitRequest req) {
  Attach(e);
  Result<std::shared_ptr<Submission>> started = Fail(NewErr(kInternal, "submission not started"));
  e.WithRoad([&](const RoadView& v) {
    base::MutexLock l(mu_);
    started = startSubmission(e, ctx, bind_flag, req, v);
  });
  if (!started) return Fail(started.error());
  auto s = *started;
  // When ctx ends first, only this wait is given up; an unbound submission runs on and can be
  // looked up by its id.
  if (auto st = s->done->Wait(ctx); !st) return Fail(CtxErr(ctx.Err().value_or(st.error())));
  SubmissionResult r;
  {
    base::MutexLock l(mu_);
    r = resultOf(*s, req.request_id);
  }
  if (r.error) return Fail(*r.error);
  return r;
}

// Looks only at submissions_, not at kept operations, so an id can be not found here while a
// repeated commit is still answered from its operation.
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

// Asks for cancellation and does not wait for the submission to end; Ok is also the answer for one
// that has already finished.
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
    // Copied out so that it runs after mu_ is released.
    cancel = it->second->cancel;
  }
  if (cancel) cancel();
  return Ok();
}

// Runs an action through the same start, join and wait path as a commit, so a repeated request id
// gets the first run's result and effect.
Result<RunActionResult> Road::SubmitAction(Engine& e, const runtime::Context& ctx, const SubmitActionRequest& req) {
  Attach(e);
  if (req.request_id.starts_with("obs:") || req.request_id.starts_with("recv:")) {
    return Fail(NewErr(kInvalidArgument, "invalid submission RequestID"));
  }
  SubmitRequest sr;
  sr.request_id = req.request_id;
  sr.action = req.run;
  // Never bound at the start: an action keeps running when its caller goes,
  // unless the caller asked to cancel it with its context.
  Result<std::shared_ptr<Submission>> started = Fail(NewErr(kInternal, "submission not started"));
  e.WithRoad([&](const RoadView& v) {
    base::MutexLock l(mu_);
    started = startSubmission(e, ctx, /*bound=*/false, sr, v);
    // Linked under the same lock as the start. A joining call that sets cancel_on_context gets a
    // link too, so its context can end a run another caller started.
    if (started && req.cancel_on_context && (*started)->cancel && !(*started)->finished) {
      auto cancel = (*started)->cancel;
      (*started)->links.push_back(
          std::make_shared<runtime::Context::Registration>(ctx.OnDone([cancel] { cancel(); })));
    }
  });
  if (!started) return Fail(started.error());
  auto s = *started;
  if (auto st = s->done->Wait(ctx); !st) return Fail(CtxErr(ctx.Err().value_or(st.error())));
  RunActionResult out;
  {
    base::MutexLock l(mu_);
    out.submission = resultOf(*s, req.request_id);
    out.effect = s->effect;
  }
  if (out.submission.error) return Fail(*out.submission.error);
  out.history_id = out.submission.history_id;
  return out;
}

}  // namespace kivo::engine::road
