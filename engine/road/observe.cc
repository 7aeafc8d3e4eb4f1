// Clipboard observations: each reading of the local clipboard is decided
// as a baseline, an echo of an apply, an empty clipboard, unchanged
// content, a repeat, or a new copy that becomes a submission.
#include <thread>

#include <fmt/format.h>

#include "engine/events.h"
#include "engine/road/content_key.h"
#include "engine/road/road_internal.h"
#include "internal/base/thread_name.h"

namespace kivo::engine::road {
namespace {

// Lets a retried sequence number be told from a different observation under the same number. The
// zero bytes keep neighbouring fields apart: "ab" then "c" must not hash like "a" then "bc". Epoch
// and sequence are left out because the caller compares them directly.
cryptoutil::Digest ParamsHash(const Observation& o) {
  std::string b;
  b.append(o.mode).push_back('\0');
  b.append(o.lease_id).push_back('\0');
  b.append(o.applied_token).push_back('\0');
  b.append(o.copy_id).push_back('\0');
  b.append(o.local_only ? "true" : "false");
  return cryptoutil::Sha256(b);
}

bool ValidObservation(const Observation& o) {
  if (o.epoch.empty() || o.epoch.size() > 64 || o.sequence == 0 || o.copy_id.size() > 128) return false;
  if (o.mode != kObserveBaseline && o.mode != kObserveChange) return false;
  // A baseline submits nothing and is no echo, so a token or the local-only flag contradicts it.
  if (o.mode == kObserveBaseline && (!o.applied_token.empty() || o.local_only)) return false;
  return !(o.local_only && !o.applied_token.empty());
}

bool HasDirectoryReference(const ContentObj* c) {
  // Null content stands for an empty clipboard.
  if (c == nullptr) return false;
  for (const auto& p : c->parts) {
    if (p.desc.mime == kMimeDirectoryReference) return true;
  }
  return false;
}

}  // namespace

Result<ObservationResult> Road::ObserveClipboard(Engine& e, const runtime::Context& ctx, const Observation& obs) {
  Attach(e);
  // Declared before the locked block, so it runs on every return after obs_mu_ and mu_ are
  // released. A baseline can kill a live apply while they are held.
  struct ReportKilled {
    Road* r;
    const runtime::Context& ctx;
    ~ReportKilled() { r->ReportKilledApply(ctx); }
  } report{this, ctx};

  if (!ValidObservation(obs)) return Fail(NewErr(kInvalidArgument, "invalid observation"));
  const cryptoutil::Digest params = ParamsHash(obs);

  Result<std::shared_ptr<ObsRecord>> decided = Fail(NewErr(kInternal, "observation not decided"));
  std::string diag_result;  // decided under mu_, published without locks
  bool dir_ref = false;
  {
    // Lock order is obs_mu_, then the engine's road view, then mu_. finishObservation takes the
    // last two in the same order.
    base::MutexLock ol(obs_mu_);
    e.WithRoad([&](const RoadView& v) {
      base::MutexLock l(mu_);
      bool is_new = false;
      decided = decideObservationHeld(e, ctx, obs, params, v, is_new);
      // Refusals, replays and joins publish no diagnostic; neither do the empty and unchanged
      // answers, which match no branch below.
      if (!decided || !is_new) return;
      if (obs.mode == kObserveBaseline) {
        diag_result = "baseline";
      } else if (!obs.applied_token.empty()) {
        diag_result = "loop_prevented";
      } else if (!(*decided)->finished) {
        diag_result = "accepted";
      }
    });
    // Whether an early answer is due; a failed lookup counts as no.
    if (auto c = deps_.content->FindLease(obs.lease_id, /*retain=*/false)) dir_ref = HasDirectoryReference(c.get());
  }
  if (!diag_result.empty()) {
    DiagnosticRecord d;
    d.stage = "observe";
    d.result = diag_result;
    d.backend = "none";
    d.content_kind = "unknown";
    e.hooks().Diagnostic(ctx, d);
  }
  if (!decided) return Fail(decided.error());
  std::shared_ptr<ObsRecord> rec = *decided;
  // Preparing a directory can take long, so the caller is not kept waiting. Sending the same
  // observation again finds the same record while it is the latest, and gets the final result once
  // it is done.
  if (!rec->done.Fired() && dir_ref) return ObservationResult{std::string(kDispPreparing), "", ""};
  if (auto s = rec->done.Wait(ctx); !s) {
    return Fail(CtxErr(ctx.Err().value_or(s.error())));
  }
  if (rec->err) return Fail(*rec->err);
  return rec->result;
}

// Runs under obs_mu_, the road view and mu_. A refused observation leaves epoch_, seq_ and last_
// as they were, so its sequence number is not used up. `is_new` is set only when a new record
// becomes last_.
Result<std::shared_ptr<Road::ObsRecord>> Road::decideObservationHeld(Engine& e, const runtime::Context& ctx,
                                                                      const Observation& obs,
                                                                      const cryptoutil::Digest& params,
                                                                      const RoadView& v, bool& is_new) {
  // 1-4: epoch and sequence.
  if (obs.epoch == epoch_ && last_ && last_->seq == obs.sequence) {
    // A retry gets the same record, finished or not, and starts no second submission.
    if (last_->params == params) return last_;
    return Fail(NewErr(kConflict, "that sequence number was used for another observation"));
  }
  if (obs.epoch != epoch_ && !(obs.mode == kObserveBaseline && obs.sequence == 1)) {
    return Fail(NewErr(kInvalidArgument, "a new epoch starts with a baseline at sequence 1"));
  }
  // Gaps are allowed: with seq_ at 5, a 4 is refused and a 9 passes. A 5 was already answered
  // above.
  if (obs.epoch == epoch_ && obs.sequence <= seq_) return Fail(NewErr(kConflict, "stale sequence number"));
  if (obs.epoch == epoch_ && obs.mode == kObserveBaseline) {
    return Fail(NewErr(kInvalidArgument, "only the first observation of an epoch is a baseline"));
  }
  // 5-6: engine state.
  if (v.lifecycle != kLifecycleRunning) return Fail(NewErr(kInvalidState, std::string(kMsgNotRunning)));
  // Only changes are refused while suspended; a baseline may still open a new epoch.
  if (obs.mode == kObserveChange && v.runtime == kRuntimeSuspended) {
    return Fail(NewErr(kSuspended, "the host suspended networking; start a new epoch when resuming"));
  }
  // 7: the content, held for the decision only.
  auto looked = LookupContent(obs.lease_id, /*retain=*/true);
  if (!looked) return Fail(looked.error());
  ContentPtr content = *looked;
  struct GiveBack {
    ContentPort* port;
    ContentPtr c;
    ~GiveBack() {
      if (c) port->Unref(c);
    }
  } give_back{deps_.content.get(), content};

  // 8: the new record; a superseded directory preparation is cancelled.
  const std::string key = ContentKey(content.get());
  std::shared_ptr<ObsRecord> in_flight = last_ && !last_->finished ? last_ : nullptr;
  bool supersedes = false;
  if (in_flight) {
    // The same content under another copy id is a new copy. Without a copy id only the content key
    // can tell.
    supersedes = key != in_flight->key || (!obs.copy_id.empty() && obs.copy_id != in_flight->copy_id);
    // Set only for automatic directory submissions; any other superseded submission runs on.
    if (supersedes && in_flight->directory_cancel) in_flight->directory_cancel();
  }
  auto rec = std::make_shared<ObsRecord>();
  rec->epoch = obs.epoch;
  rec->seq = obs.sequence;
  rec->params = params;
  rec->key = key;
  rec->copy_id = obs.copy_id;
  rec->local_only = obs.local_only;

  // Finishes an observation that needs no submission. The result is written before the event
  // fires, and the baseline moves at once, whereas a submitted copy moves it only in
  // finishObservation.
  auto settle = [&](std::string_view disp, bool move_copy) {
    mu_.AssertHeld();  // called only from this function, under mu_
    rec->result.disposition = std::string(disp);
    rec->finished = true;
    rec->done.Fire();
    epoch_ = obs.epoch;
    seq_ = obs.sequence;
    baseline_ = key;
    if (move_copy) baseline_copy_ = obs.copy_id;
    last_ = rec;
    is_new = true;
    return rec;
  };

  // 9: a baseline cancels whatever apply is live.
  if (obs.mode == kObserveBaseline) {
    killTicketHeld(e.clock().NowMs(), v.publish);
    return settle(kDispBaseline, true);
  }
  // 10: the echo of the live ticket's write.
  if (!obs.applied_token.empty()) {
    if (!ticket_ || ticket_->token != obs.applied_token || ticket_->dead) {
      return Fail(NewErr(kConflict, "that apply token is not current"));
    }
    // The baseline becomes what the apply wrote, so reading it again counts as unchanged.
    return settle(kDispEcho, true);
  }
  // 11: a second reading of the copy in flight joins it.
  if (in_flight && !supersedes && !obs.copy_id.empty()) {
    if (obs.local_only != in_flight->local_only) {
      return Fail(NewErr(kConflict, "that copy is already being observed under another policy"));
    }
    seq_ = obs.sequence;
    // The shared record takes the newer number and parameters, so a retry of this reading is
    // recognised. finishObservation also copies the record's number into seq_: if 8 joined 7
    // without this, seq_ would fall back to 7.
    in_flight->seq = obs.sequence;
    in_flight->params = params;
    return in_flight;
  }
  // Copying the same text twice counts as changed when the copy ids differ. `supersedes` covers a
  // return to old content: with baseline A and B still in flight, a new A equals baseline_ yet
  // must be submitted.
  const bool changed = key != baseline_ || supersedes || (!obs.copy_id.empty() && obs.copy_id != baseline_copy_) ||
                       (obs.local_only && obs.copy_id.empty());
  // 12: a new copy.
  if (changed && content) {
    SubmitRequest req;
    req.request_id = fmt::format("obs:{}:{}:{}", e.instance_id(), obs.epoch, obs.sequence);
    req.lease_id = obs.lease_id;
    req.origin = "clipboard";
    req.local_only = obs.local_only;
    auto sub = startSubmission(e, ctx, obs.cancel_on_context, req, v);
    if (!sub) return Fail(sub.error());
    const SyncSettings& sync = v.settings->sync;
    if (!obs.local_only && HasDirectoryReference(content.get()) && sync.enabled && sync.files && sync.automatic &&
        sync.directories.automatic) {
      rec->directory_cancel = (*sub)->cancel;
    }
    if (ticket_) ticket_->dirty = true;
    // baseline_ stays put until the submission succeeds, so content whose submission failed still
    // reads as changed next time.
    epoch_ = obs.epoch;
    seq_ = obs.sequence;
    last_ = rec;
    is_new = true;
    // The submission's own task finishes the record once it is done; a
    // record that already finished (a join) gets a task of its own.
    e.op_wg().Add(1);
    auto finish = [this, ep = &e, rec, s = *sub] { finishObservation(ep, rec, s); };
    // finishObservation locks mu_, which is held here, so it cannot be called directly.
    if ((*sub)->finished) {
      // Counted in the engine's op_wg, which its teardown waits for.
      std::thread([finish = std::move(finish)] {
        base::NameThread("observe-finish");
        finish();
      }).detach();
    } else {
      (*sub)->on_done.push_back(std::move(finish));
    }
    return rec;
  }
  // 13: the clipboard was emptied.
  if (changed) {
    if (ticket_) ticket_->dirty = true;
    return settle(kDispEmpty, true);
  }
  // 14: unchanged.
  return settle(kDispUnchanged, !obs.copy_id.empty());
}

void Road::finishObservation(Engine* e, std::shared_ptr<ObsRecord> rec, std::shared_ptr<Submission> sub) {
  // Returns at once when run from on_done or for a submission that had already finished.
  sub->done->Wait();
  ObservationResult res;
  res.history_id = sub->history;
  std::optional<Error> legacy = LegacyErr(*sub);
  std::optional<Error> err;
  // Tested first: a local-only copy without an error of its own is reported as such, whatever
  // LegacyErr makes of its sync outcome.
  if (rec->local_only && !sub->err) {
    res.disposition = std::string(kDispLocalOnly);
  } else if (!legacy) {
    res.disposition = std::string(kDispSubmitted);
    res.operation_id = sub->id;
  } else if (legacy->code() == kNoTargets) {
    res.disposition = std::string(kDispNoTargets);
  } else if (legacy->code() == kSyncDisabled) {
    res.disposition = std::string(kDispDisabled);
  } else if (legacy->code() == kLimitExceeded) {
    res.disposition = std::string(kDispTooLarge);
  } else {
    // Any other error is returned to the observer in place of a disposition, and the baseline does
    // not move.
    err = legacy;
  }
  e->WithRoad([&](const RoadView& v) {
    base::MutexLock l(mu_);
    rec->result = res;
    rec->err = err;
    rec->finished = true;
    // Only the latest observation of a running, active engine moves the
    // baseline to what it submitted.
    if (!err && epoch_ == rec->epoch && last_ == rec && v.lifecycle == kLifecycleRunning &&
        v.runtime == kRuntimeActive) {
      seq_ = rec->seq;
      baseline_ = rec->key;
      baseline_copy_ = rec->copy_id;
    }
    // Fired last, so a woken waiter finds the result, and the next observation the moved baseline.
    rec->done.Fire();
  });
  // Must stay the final step: teardown waits for this count, and the engine may go away
  // afterwards.
  e->op_wg().Done();
}

}  // namespace kivo::engine::road
