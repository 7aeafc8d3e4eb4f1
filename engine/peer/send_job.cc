// The per-peer send job of a live target: the session check (a session
// that cannot carry the send hands it to the relay, or waits for a
// replacement session), the receiver's capability checks, then the hedged
// send, the direct-first send or the streamed send over the session, up to
// three attempts, in the order road::PlanRoute gives. Every path ends with
// exactly one final report for the target.
#include "engine/peer/send_job.h"

#include <algorithm>

#include "engine/backend_policy.h"
#include "engine/peer/send_grants.h"
#include "engine/road/route_plan.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/store/store.h"
#include "plugin/rpc/errors.h"

namespace kivo::engine::peer {

// One shared instance, built on first use, so callers get a reference that stays valid.
const Error& ErrPeerSendSuperseded() {
  static const Error e = Error::Of(kPeerSendSuperseded);
  return e;
}

// Called once per job, when it leaves the queue. The time since queueing is measured once, so the
// diagnostic and the log show the same wait.
void JobCommon::QueueResult(std::string_view result) const {
  const runtime::Duration d = b->host().Clock().Now() - queued;
  DiagnosticRecord rec;
  rec.stage = "send_queue";
  rec.result = std::string(result);
  rec.backend = log->backend();
  rec.content_kind = log->kind();
  rec.code = result == "cancelled" ? "cancelled" : "";
  rec.duration = d;
  b->host().hooks().Diagnostic(runtime::Context::Background(), rec);
  log->Queue(result, d);
}

// Tells failures that another session may get past from final ones. After "unavailable" a retry
// makes sense; "permission_denied" or "limit_exceeded" would come back the same.
bool RecoverablePeerSendError(const Error& e) {
  const std::string code = rpc::CodeOf(e);
  return code == "unavailable" || code == "timeout" || code == "not_found" || code == "conflict";
}

// A lighter form of the check behind a grant: trust revision, engine state and binding, but no
// token, content type or size. It asks whether the peer may still be sent to at all.
bool PeerDeliveryAuthorized(PeerProcBackend& b, const PeerProcBackend::LiveSession& s) {
  auto [trust, ok] = b.TrustRevision(s.peer_id);
  if (!ok || trust != s.trust_rev) return false;
  const PeerHost::SendView v = b.host().SendState();
  if (v.lifecycle != "running" || v.runtime == "suspended" || !v.settings.sync.enabled) return false;
  auto bnd = b.host().DB().devices().InstanceBinding(s.peer_id, b.ID());
  return bnd && bnd->SyncEnabled;
}

namespace {

using LiveSession = PeerProcBackend::LiveSession;

// The receiver refused the clip because it holds this transfer already: it
// committed it earlier (the answer to that send was lost with its session,
// or the receiver restarted before giving it), so the clip has arrived.
bool HeldAlready(const rpc::SendResult& r) {
  // Both fields are needed: a discard for another reason is a true refusal, which received()
  // reports as discarded.
  return r.receipt_stage == "remote_discarded" && r.reason == rpc::kReceiveReasonDuplicate;
}

constexpr std::string_view kMsgNoReconnect = "peer session did not reconnect";
constexpr std::string_view kMsgBindingRefuses = "peer binding no longer allows this transfer";
constexpr std::string_view kMsgLargeFiles = "the receiving device needs an update for files over 2 GiB";
constexpr std::string_view kMsgOriginals = "the receiving device needs a newer version to receive original images";

// PNG is absent on purpose: it needs no capability of the receiver. The list below is the part of
// this one that needs the second capability as well, so TIFF and JPEG need the first alone.
bool IsOriginalImage(std::string_view m) {
  return m == "image/tiff" || m == "image/jpeg" || m == "image/gif" || m == "image/heic" || m == "image/heif" ||
         m == "image/webp";
}
bool IsV2OriginalImage(std::string_view m) {
  return m == "image/gif" || m == "image/heic" || m == "image/heif" || m == "image/webp";
}

// The one small part a hedged send carries: a text up to 4 KiB or a PNG up
// to 32 KiB, alone.
struct HedgePart {
  bool png = false;
  int64_t size = 0;
};
std::optional<HedgePart> HedgePartOf(const std::vector<road::PartRec>& parts) {
  // Empty content is excluded as well as files and clips of several parts.
  if (parts.size() != 1 || parts[0].desc.kind != road::kKindRepresentation || parts[0].desc.size < 1) {
    return std::nullopt;
  }
  const auto& part = parts[0].desc;
  const bool png = part.mime == "image/png" && part.size <= relaysend::kSmallPNGMax;
  // The limits are inclusive and the type must match exactly: a text of 4096 bytes qualifies, one
  // of 4097 does not, and neither does a short text/html part.
  if (!png && !(part.mime == "text/plain" && part.size <= relaysend::kSmallTextMax)) return std::nullopt;
  return HedgePart{png, part.size};
}

bool Superseded(const runtime::Context& c) {
  // The cause is what tells a superseded send from a cancelled one, as both contexts are simply
  // ended. Callers therefore test this before they test Done().
  auto cause = c.Cause();
  return cause && cause->Is(kPeerSendSuperseded);
}

// The error a target shows for a send's failure, and the diagnostic
// result and code it gives.
Error SendFailure(const Error& err, const PeerHost::SendView& v) {
  return SendFailureOf(err, v.settings.sync.enabled, v.runtime == "suspended");
}
std::pair<std::string, std::string> DiagnosticOutcome(const Error& err) {
  // An error with no code anywhere in it is read as no error at all.
  if (err.code().empty() && !err.FindCoded()) return {"succeeded", ""};
  const Error e = AsError(err);
  if (e.code() == kCancelled) return {"cancelled", "cancelled"};
  return {"failed", e.code()};
}

// The working context: the job's context that also ends with the
// submission. Released when the job returns.
class Working {
 public:
  Working(const runtime::Context& job_ctx, const std::optional<runtime::Context>& submission) {
    auto [c, cancel] = runtime::Context::WithCancelCause(job_ctx);
    ctx = c;
    cancel_ = cancel;
    // A job without a submission ends with the job's context alone.
    if (submission) {
      reg_ = submission->OnDone([cancel, sub = *submission] {
        // The submission's cause is passed on and not replaced by a plain cancel. Without it,
        // Superseded() would not recognise a superseded submission through the working context.
        cancel(sub.Cause().value_or(Error::Of(runtime::kCanceled)));
      });
    }
  }
  ~Working() {
    // The hook on the submission is dropped before the context is ended, so that whatever still
    // waits on the context is released last.
    reg_ = runtime::Context::Registration();
    cancel_(Error::Of(runtime::kCanceled));
  }
  Working(const Working&) = delete;
  Working& operator=(const Working&) = delete;
  runtime::Context ctx = runtime::Context::Background();

 private:
  runtime::CancelCauseFunc cancel_;
  runtime::Context::Registration reg_;
};

Error EndedErr(const runtime::Context& c) { return CtxErr(c.Err().value_or(Error::Of(runtime::kCanceled))); }

// Runs one send from start to final report. The delivery paths leave their outcome in result_ and
// code_, which Run uses to end the span, so a path must set both before it returns. The job
// description is held by reference and must outlive the job.
class Job {
 public:
  Job(const runtime::Context& job_ctx, const LiveJob& j)
      : j_(j), b_(*j.c.b), h_(b_.host()), host_(*j.c.host), w_(job_ctx, j.c.submission) {}

  void Run() {
    // A job that ended while it was queued is reported without a span or a "sending" state, since
    // nothing was tried.
    if (w_.ctx.Done()) {
      if (Superseded(w_.ctx)) {
        host_.Report(j_.c.key, road::kTargetSuperseded, std::nullopt);
        j_.c.QueueResult("superseded");
      } else {
        host_.Report(j_.c.key, road::kTargetFailed, EndedErr(w_.ctx));
        j_.c.QueueResult("cancelled");
      }
      return;
    }
    j_.c.log->Started();
    j_.c.QueueResult("started");
    host_.Report(j_.c.key, "sending", std::nullopt);
    const int count = static_cast<int>(j_.view.parts.size());
    // A first report of zero bytes gives the target its total and part count before the plug-in
    // reports anything.
    host_.ReportProgress(j_.c.key, "", road::TransferProgress{0, j_.view.total, 0, count});
    auto [span_ctx, end] = h_.hooks().StartSpan(w_.ctx, kSpanSyncSend, kSpanKindClient, "", j_.c.log->backend(),
                                                 j_.c.log->kind());
    // Set before deliver(), because the session check, the streamed send and the trace parent in
    // the clip use this context.
    sctx_ = span_ctx;
    deliver();
    end(TraceSpanFinish{result_, code_, j_.c.log->backend(), j_.c.log->kind(), ""});
  }

 private:
  // Either err is set and the job stops, or s holds the session to go on with. A non-empty reason
  // then says why that session cannot carry the send.
  struct Preflight {
    std::optional<LiveSession> s;
    std::string reason;
    std::optional<Error> err;
  };

  // The route comes from road::PlanRoute; each attempt below may decline,
  // and the next one in the plan is tried.
  void deliver() {
    auto pre = preflight(j_.s);
    if (pre.err) return startFailure(*pre.err);
    // This may already be a different session from the one the job was queued with, if preflight
    // found a replacement.
    LiveSession cur = *pre.s;
    road::RouteInput in;
    in.session = pre.reason.empty() ? road::PeerSession::kCarries : road::PeerSession::kCannotCarry;
    in.relay_fallback = b_.relay_fallback() != nullptr;
    in.hedge_channel = dynamic_cast<plugin::PeerHedgeBridge*>(b_.plugin().object.get()) != nullptr;
    in.small_part = HedgePartOf(j_.view.parts).has_value();
    // A session that cannot carry the send: the peer is woken for a new one
    // whichever way the send then goes.
    if (!pre.reason.empty()) wakePeer(cur.peer_id);
    bool checked = false;
    bool originals = false;
    for (const road::Route r : road::PlanRoute(in).Order()) {
      switch (r) {
        case road::Route::kRelay:
          // Without a relay plan for this peer nothing has been reported yet, so the next route
          // can take over.
          if (auto plan = relayPlanForPeer(cur.peer_id)) {
            j_.c.log->Route("relay", pre.reason);
            host_.ReportRoute(j_.c.key, "relay");
            return runRelaySend(std::move(*plan));
          }
          break;
        case road::Route::kAwaitSession: {
          auto found = awaitSurvivor(cur);
          if (!found) return startFailure(NewErr(kUnavailable, std::string(kMsgNoReconnect)));
          // The routes after this one use the session that was found, with its own connection and
          // token.
          cur = *found;
          break;
        }
        case road::Route::kHedge:
        case road::Route::kDirectFirst:
        case road::Route::kStream:
          // Before the first byte over a session: what the receiver takes.
          if (!checked) {
            if (!receiverTakes(cur, originals)) return;
            checked = true;
            clip_ = j_.clip;
            // The trace parent comes from this send's span, so that the receiver's trace can be
            // joined to it.
            clip_.traceparent = h_.hooks().TraceParent(sctx_);
          }
          if (r == road::Route::kHedge && hedge(cur)) return;
          if (r == road::Route::kDirectFirst && p2pFirst(cur)) return;
          if (r == road::Route::kStream) return stream(cur, originals);
          break;
        default:
          break;
      }
    }
  }

  // Whether the receiver supports what the send carries (files over 2 GiB,
  // original images); a refusal ends the job. `originals`: the send carries
  // original images.
  bool receiverTakes(const LiveSession& cur, bool& originals) {
    plugin::Plugin* obj = b_.plugin().object.get();
    auto* caps = dynamic_cast<plugin::PeerReceiveCapabilities*>(obj);
    const auto& parts = j_.view.parts;
    // The total is a quick first test, but one single file has to exceed the limit: two files of
    // 1.5 GiB make 3 GiB together and still need no capability.
    if (b_.ID() == "builtin.nettrell" && j_.view.total > kLargeFileBytes &&
        std::any_of(parts.begin(), parts.end(),
                    [](const road::PartRec& p) { return IsFileClassPart(p) && p.desc.size > kLargeFileBytes; })) {
      // A plug-in that does not offer the capability interface is treated as one whose peer lacks
      // the capability.
      if (caps == nullptr || !caps->SupportsLargeFiles(cur.peer_id)) {
        startFailure(NewErr(kLimitExceeded, std::string(kMsgLargeFiles)));
        return false;
      }
    }
    // Original images are looked for among representations only; an image sent as a file is plain
    // file content and needs no such support.
    const auto rep = [](const road::PartRec& p) { return p.desc.kind == road::kKindRepresentation; };
    originals = std::any_of(parts.begin(), parts.end(),
                            [&](const road::PartRec& p) { return rep(p) && IsOriginalImage(p.desc.mime); });
    if (originals) {
      const bool v2 = std::any_of(parts.begin(), parts.end(),
                                  [&](const road::PartRec& p) { return rep(p) && IsV2OriginalImage(p.desc.mime); });
      if (caps == nullptr || !caps->SupportsOriginalImages(cur.peer_id) ||
          (v2 && !caps->SupportsOriginalImagesV2(cur.peer_id))) {
        startFailure(NewErr(kUnsupported, std::string(kMsgOriginals)));
        return false;
      }
    }
    return true;
  }

  // The session may carry the hedge of this send: the plug-in's hedge
  // channel on it, and the peer still authorised on it.
  bool hedgeAuthorized(plugin::PeerHedgeBridge& br, const HedgeSession& s) {
    if (!br.HedgeAvailable(s.peer_id, s.conn)) return false;
    // The hedge session has just a peer and a connection. The live record is looked up for its
    // trust revision, and a session no longer listed is not authorised.
    for (const auto& l : b_.LiveTargets()) {
      if (l.conn == s.conn && l.peer_id == s.peer_id) {
        // Stricter than the delivery check, which rules out "suspended" alone: here the runtime
        // has to be exactly "active".
        return PeerDeliveryAuthorized(b_, l) && h_.SendState().runtime == "active";
      }
    }
    return false;
  }

  // The hedged send of one small part; false when it does not apply
  // (nothing was sent).
  bool hedge(const LiveSession& cur) {
    auto* br = dynamic_cast<plugin::PeerHedgeBridge*>(b_.plugin().object.get());
    const auto& relay = b_.relay_fallback();
    const std::optional<HedgePart> part = HedgePartOf(j_.view.parts);
    if (br == nullptr || !relay || !part) return false;
    const HedgeSession own{cur.peer_id, cur.conn};
    if (!hedgeAuthorized(*br, own)) return false;
    auto plan = relayPlanForPeer(cur.peer_id);
    // The order matters: the relay slot is claimed last, so that no earlier refusal has to give it
    // back. The hash must match so that both routes carry the same content.
    if (!plan || plan->rejection || plan->view.hash != j_.view.hash || !b_.StartOnlineRelaySend()) return false;
    // Gives the relay slot back on each way out of this function. It is built right after the
    // claim, with nothing in between that could return.
    struct Slot {
      PeerProcBackend& b;
      ~Slot() { b.FinishOnlineRelaySend(); }
    } slot{b_};
    const runtime::TimePoint t0 = h_.Clock().Now();

    HedgePort port;
    port.hedge_authorized = [this, br](const HedgeSession& s) { return hedgeAuthorized(*br, s); };
    port.delivery_authorized = [this, cur] { return PeerDeliveryAuthorized(b_, cur); };
    port.survivor = [this, cur](const HedgeSession& s) -> std::optional<HedgeSession> {
      // survivor() also compares the binding, which a hedge session lacks. The job's own session
      // supplies it, and just the connection is swapped.
      LiveSession at = cur;
      at.conn = s.conn;
      if (auto o = survivor(at)) return HedgeSession{o->peer_id, o->conn};
      return std::nullopt;
    };
    port.send_control = [br](const HedgeSession& s, const wire::HedgeControl& m) {
      // An invalid control message is not sent, and the caller gets false as it would for a failed
      // send.
      return m.Valid() && br->SendHedgeControl(s.peer_id, s.conn, m.ToJson().dump());
    };
    port.direct = [this, cur](const runtime::Context& ctx) -> std::pair<std::string, std::optional<Error>> {
      // Each direct run needs its own source, because a source is tied to one connection and token
      // and issues a single grant.
      auto source = std::make_unique<PeerSendSource>(
          PeerSendSource::Args{j_.c.b, j_.view, cur.conn, cur.token, j_.c.host, j_.c.key});
      auto res = sendOver(*source, cur, ctx);
      source->Close();
      if (!res) return {"", res.error()};
      // A refusal as a duplicate means the clip arrived earlier, so the hedge is told that it was
      // received.
      return {HeldAlready(*res) ? std::string("remote_received") : res->receipt_stage, std::nullopt};
    };
    port.relay = [this, relay](const runtime::Context& ctx, relaysend::RelayPlan p) {
      return relay->SendRelayCopy(ctx, host_, j_.c.queued, std::move(p));
    };
    port.recoverable = [](const Error& e) { return RecoverablePeerSendError(e); };
    port.nonce = [] { return cryptoutil::RandHex(16); };
    port.log_route = [log = j_.c.log](std::string_view r, std::string_view why) { log->Route(r, why); };
    port.log_first_progress = [log = j_.c.log](std::string_view r, std::string_view why) {
      log->FirstProgress(r, why);
    };
    port.clock = &h_.Clock();
    HedgeArgs args;
    args.own = own;
    args.wire_id = clip_.wire_id;
    args.plan = std::move(*plan);
    args.png = part->png;
    args.size = part->size;
    // Blocks until the hedge has ended. From here on the send counts as handled whatever the
    // result, so the function returns true and no other route runs.
    const HedgeEnd end = RunHedge(w_.ctx, port, b_.hedge_sends(), std::move(args));

    if (end.superseded) {
      host_.Report(j_.c.key, road::kTargetSuperseded, std::nullopt);
      result_ = "superseded";
      code_.clear();
      return true;
    }
    if (!end.route.empty()) host_.ReportRoute(j_.c.key, end.route);
    if (end.stage == "remote_received") j_.c.log->FirstProgress(end.route, "remote_receipt");
    host_.ReportReceipt(j_.c.key, end.state, end.stage, end.err);
    if (end.state == road::kTargetSent || end.state == road::kTargetDiscarded) {
      result_ = end.state == road::kTargetSent ? "succeeded" : "discarded";
      code_.clear();
    } else {
      std::tie(result_, code_) =
          DiagnosticOutcome(SendFailure(end.err.value_or(NewErr(kUnavailable, "the transfer failed")), h_.SendState()));
    }
    diagnostic(t0);
    if (result_ == "failed") logPipelineFailure();
    return true;
  }

  // The relay's plan of this send for `peer`, reporting as the job's own
  // target; none without a relay route to the peer.
  std::optional<relaysend::RelayPlan> relayPlanForPeer(const std::string& peer) {
    const auto& relay = b_.relay_fallback();
    if (!relay) return std::nullopt;
    road::BackendView target = j_.view;
    // The view is a copy, narrowed to this one peer so that the relay does not plan for the
    // others.
    target.devices = std::vector<std::string>{peer};
    auto plans = relay->Plan(b_.ID(), {}, target);
    if (!plans) return std::nullopt;
    for (auto& p : *plans) {
      if (p.peer_id != peer) continue;
      // With the job's own key, what the relay reports lands on this job's target and not on a
      // separate one.
      p.key = j_.c.key;
      return std::move(p);
    }
    return std::nullopt;
  }

  // The whole send through the relay. The relay copy's entry is the relay
  // send without its own report: this job reports its end.
  void runRelaySend(relaysend::RelayPlan plan) {
    const runtime::TimePoint t0 = h_.Clock().Now();
    const relaysend::SendOutcome o = b_.relay_fallback()->SendRelayCopy(w_.ctx, host_, j_.c.queued, std::move(plan));
    // Sets the result first, because the reports below depend on whether the job was superseded.
    outcome(o.error);
    diagnostic(t0);
    if (result_ == "failed") logPipelineFailure();
    if (o.error) {
      if (result_ == "superseded") return host_.Report(j_.c.key, road::kTargetSuperseded, std::nullopt);
      return host_.Report(j_.c.key, road::kTargetFailed, *o.error);
    }
    if (!o.route.empty()) host_.ReportRoute(j_.c.key, o.route);
    // The relay may leave these fields empty: an empty stage is read as stored at the relay, and
    // an empty status as sent.
    const std::string stage = o.stage.empty() ? std::string(relaysend::kStageRelayStored) : o.stage;
    if (stage == "remote_received") j_.c.log->FirstProgress(o.route, "remote_receipt");
    host_.ReportReceipt(j_.c.key, o.status.empty() ? std::string(road::kTargetSent) : o.status, stage, std::nullopt);
  }

  // What the coordinator's direct-first port takes from this backend.
  relaysend::P2PBackendPieces p2pPieces() {
    relaysend::P2PBackendPieces p;
    p.plugin = b_.plugin().object;
    p.delivery_authorized = [this](const relaysend::SessionRef& s) {
      // Fills in just the three fields that PeerDeliveryAuthorized leads to here; the rest of the
      // session stays at its defaults.
      LiveSession l;
      l.conn = s.conn;
      l.peer_id = s.peer_id;
      l.trust_rev = s.trust_rev;
      return PeerDeliveryAuthorized(b_, l);
    };
    p.start_online_relay_send = [this] { return b_.StartOnlineRelaySend(); };
    p.finish_online_relay_send = [this] { b_.FinishOnlineRelaySend(); };
    p.slow_marks = &b_.P2PSlow();
    // Builds a new snapshot on each call, so a change of trust, settings or binding during the
    // send is seen at the next call. The current trust is given beside the session's own for
    // comparison.
    p.policy = [this](const relaysend::SessionRef& s) {
      relaysend::PolicySnapshot snap;
      snap.trust_now = b_.TrustRevision(s.peer_id);
      snap.session_trust_rev = s.trust_rev;
      auto bnd = b_.host().DB().devices().InstanceBinding(s.peer_id, b_.ID());
      snap.binding_sync = bnd && bnd->SyncEnabled;
      const PeerHost::SendView v = b_.host().SendState();
      snap.engine = relaysend::SendPort::EngineState{v.lifecycle, v.runtime, v.settings};
      snap.backend = PolicyOf(v.settings, b_.ID());
      const auto d = b_.BindingPolicy(s.peer_id);
      snap.binding_policy = BindingSyncPolicy{d.text, d.images, d.files};
      return snap;
    };
    return p;
  }

  // The direct-first send with its relay continuation; false when it
  // declined and the plain stream goes on.
  bool p2pFirst(const LiveSession& cur) {
    const auto& relay = b_.relay_fallback();
    if (!relay) return false;
    const runtime::TimePoint t0 = h_.Clock().Now();
    relaysend::P2PFirstArgs a;
    a.traceparent = clip_.traceparent;
    a.host = &host_;
    a.log.route = [log = j_.c.log](std::string_view route, std::string_view why) { log->Route(route, why); };
    a.log.first_progress = [log = j_.c.log](std::string_view route, std::string_view why) {
      log->FirstProgress(route, why);
    };
    a.session = relaysend::SessionRef{cur.peer_id, cur.conn, cur.trust_rev};
    a.backend = p2pPieces();
    a.view = j_.view;
    a.key = j_.c.key;
    a.queued_at = j_.c.queued;
    relaysend::P2PFirstResult r = relay->SendP2PFirst(sctx_, a);
    // Declined: nothing has been reported or recorded here, and deliver() moves on to the next
    // route.
    if (!r.handled) return false;
    const relaysend::SendOutcome& o = r.outcome;
    if (!o.route.empty()) host_.ReportRoute(j_.c.key, o.route);
    if (o.error) {
      // The state of the working context decides, not the error, because a superseded send may
      // come back with an ordinary failure.
      if (Superseded(w_.ctx)) {
        result_ = "superseded";
        code_.clear();
        host_.Report(j_.c.key, road::kTargetSuperseded, std::nullopt);
      } else {
        if (w_.ctx.Done()) {
          result_ = code_ = "cancelled";
        } else {
          std::tie(result_, code_) = DiagnosticOutcome(SendFailure(*o.error, h_.SendState()));
        }
        // The stage that was reached is kept in a failed receipt, so the target can show how far
        // the send came.
        host_.ReportReceipt(j_.c.key, road::kTargetFailed, o.stage, *o.error);
      }
    } else {
      result_ = o.status == road::kTargetDiscarded ? "discarded" : "succeeded";
      code_.clear();
      host_.ReportReceipt(j_.c.key, o.status, o.stage, std::nullopt);
    }
    diagnostic(t0);
    if (result_ == "failed") logPipelineFailure();
    return true;
  }

  void stream(LiveSession cur, bool originals) {
    j_.c.log->Route("p2p", "stream");
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
      // A new source for each attempt, as a source serves one connection and gives one grant.
      auto source = std::make_unique<PeerSendSource>(
          PeerSendSource::Args{j_.c.b, j_.view, cur.conn, cur.token, j_.c.host, j_.c.key});
      const runtime::TimePoint t0 = h_.Clock().Now();
      auto res = sendOver(*source, cur);
      std::optional<Error> err;
      if (!res) err = res.error();
      // The receiver's bare code becomes a message the user can act on, but only when the send
      // carries original images.
      if (err && originals && rpc::CodeOf(*err) == "unsupported") {
        err = NewErr(kUnsupported, std::string(kMsgOriginals));
      }
      outcome(err);
      diagnostic(t0);
      // Tells whether the plug-in was allowed to read content in this attempt; the choice between
      // retrying and giving up depends on it.
      const bool granted = source->Authorized();
      std::optional<LiveSession> other = survivor(cur);
      const bool live = !w_.ctx.Done();
      // A retry after a grant needs another session, a failure that is worth repeating, a job that
      // is still live and an attempt left. With three attempts, the last one, number 2, never
      // retries.
      const bool retry = granted && other && err && live && attempt < kSendAttempts - 1 &&
                         RecoverablePeerSendError(*err);
      // A failure that is about to be retried is left out of the log.
      if (result_ == "failed" && !retry) logPipelineFailure();
      source->Close();
      if (!err) return received(*res);
      if (result_ == "superseded") {
        host_.Report(j_.c.key, road::kTargetSuperseded, std::nullopt);
        return;
      }
      const bool fallback = !granted && !other && live && RecoverablePeerSendError(*err);
      // The first attempt alone waits for a replacement session, so the job cannot spend the wait
      // several times over.
      if (fallback && attempt == 0) other = awaitSurvivor(cur);
      // After a grant the send goes on only as a retry. Without one no content was read, so
      // another session is enough, as long as attempts remain.
      if ((granted && !retry) || !other || attempt == kSendAttempts - 1) {
        host_.ReportReceipt(j_.c.key, road::kTargetFailed, "", *err);
        return;
      }
      cur = *other;
    }
  }

  void received(const rpc::SendResult& r) {
    if (r.receipt_stage == "remote_received" || HeldAlready(r)) {
      j_.c.log->FirstProgress("p2p", "remote_receipt");
      host_.ReportReceipt(j_.c.key, road::kTargetSent, "remote_received", std::nullopt);
    } else if (r.receipt_stage == "remote_discarded") {
      host_.ReportReceipt(j_.c.key, road::kTargetDiscarded, "remote_discarded", RefusalError(r.reason));
    } else {
      // The remaining stages carry no word from the receiver: the clip counts as sent, but only as
      // written on this side.
      host_.ReportReceipt(j_.c.key, road::kTargetSent, "local_written", std::nullopt);
    }
  }

  // Why the receiver refused, as the target shows it; none for a discard
  // without a reason (the receiving user's own).
  static std::optional<Error> RefusalError(std::string_view reason) {
    if (reason == rpc::kReceiveReasonLimit) return NewErr(kLimitExceeded, "receiver size limit exceeded");
    if (reason == rpc::kReceiveReasonDirection) {
      return NewErr(kSyncDisabled, "the receiving device does not take this kind of content from this device");
    }
    if (reason == rpc::kReceiveReasonPaused) return NewErr(kSuspended, "sync is paused on the receiving device");
    return std::nullopt;
  }

  void outcome(const std::optional<Error>& err) {
    if (!err) {
      result_ = "succeeded";
      code_.clear();
    } else if (Superseded(w_.ctx)) {
      result_ = "superseded";
      code_.clear();
    } else if (w_.ctx.Done()) {
      result_ = code_ = "cancelled";
    } else {
      std::tie(result_, code_) = DiagnosticOutcome(SendFailure(*err, h_.SendState()));
    }
  }

  // Records the result of one attempt, timed from the given moment. A streamed send that is
  // retried therefore leaves one record for each attempt.
  void diagnostic(runtime::TimePoint since) {
    DiagnosticRecord rec;
    rec.stage = "send";
    rec.result = result_;
    rec.backend = j_.c.log->backend();
    rec.content_kind = j_.c.log->kind();
    rec.code = code_;
    rec.duration = h_.Clock().Now() - since;
    h_.hooks().Diagnostic(w_.ctx, rec);
  }

  void logPipelineFailure() {
    h_.hooks().LogNamed(LogLevel::kWarn, kLogPipelineFailed,
                        {{"stage", std::string("send")},
                         {"result", result_},
                         {"backend", j_.c.log->backend()},
                         {"content_kind", j_.c.log->kind()},
                         {"code", code_.empty() ? std::string("internal") : code_}});
  }

  // Ends a job stopped before any send; a superseded or cancelled job is
  // reported as such whatever stopped it.
  void startFailure(const Error& err) {
    if (Superseded(w_.ctx)) {
      host_.Report(j_.c.key, road::kTargetSuperseded, std::nullopt);
      result_ = "superseded";
      code_.clear();
    } else if (w_.ctx.Done()) {
      host_.Report(j_.c.key, road::kTargetFailed, EndedErr(w_.ctx));
      // The error passed in is dropped here: the target is told that the job ended, which is why
      // it failed.
      result_ = code_ = "cancelled";
    } else {
      host_.Report(j_.c.key, road::kTargetFailed, err);
      result_ = "failed";
      code_ = AsError(err).code();
    }
  }

  // Decides whether the queued session can carry the send, whether another takes its place, or
  // whether the peer must not be sent to at all. Authorisation is tested before a replacement is
  // sought, so a revoked peer gets a refusal and not a new session.
  Preflight preflight(const LiveSession& s) {
    plugin::PeerSendSessionCheck* check = b_.send_check();
    if (check == nullptr) {
      // Without a check only the engine's own record tells: a session it
      // holds as ended (it may have ended before the job was queued) is
      // lost.
      if (registered(s)) return {s, "", std::nullopt};
      if (!PeerDeliveryAuthorized(b_, s)) {
        return {std::nullopt, "", NewErr(kPermissionDenied, std::string(kMsgBindingRefuses))};
      }
      if (auto other = survivor(s)) return {*other, "", std::nullopt};
      // The lost session is still returned, since deliver() needs its peer and binding to wake the
      // peer and find a relay plan or a survivor.
      return {s, "session_lost", std::nullopt};
    }
    // A session that went while the job waited behind the peer's earlier
    // sends is lost, even when the plug-in lets it pass unprobed (its
    // publication busy, or a send of it still counted in flight).
    auto st = check->CheckSendSession(sctx_, s.peer_id, s.conn);
    // A check cut short by the end of the job says nothing about the session, so this comes before
    // its answer is used.
    if (auto e = sctx_.Err()) return {std::nullopt, "", CtxErr(*e)};
    if (st && registered(s)) return {s, "", std::nullopt};
    if (!PeerDeliveryAuthorized(b_, s)) {
      return {std::nullopt, "", NewErr(kPermissionDenied, std::string(kMsgBindingRefuses))};
    }
    // A probe that timed out is told apart from a lost session, and no replacement is looked for
    // here. The reason goes to the route log if the relay takes over.
    if (!st && (st.error().Is(runtime::kDeadlineExceeded) || rpc::CodeOf(st.error()) == "timeout")) {
      return {s, "idle_probe_timeout", std::nullopt};
    }
    if (auto other = survivor(s)) return {*other, "", std::nullopt};
    return {s, "session_lost", std::nullopt};
  }

  // The engine still holds `s` as a live session of its peer.
  bool registered(const LiveSession& s) {
    for (const auto& l : b_.LiveTargets()) {
      if (l.peer_id == s.peer_id && l.conn == s.conn) return true;
    }
    return false;
  }

  // Finds another live connection of the same peer. The binding and its authorisation revision
  // must be unchanged, so content queued under one authorisation is not sent under a later one.
  std::optional<LiveSession> survivor(const LiveSession& s) {
    for (auto& l : b_.LiveTargets()) {
      if (l.peer_id == s.peer_id && l.conn != s.conn && l.binding_id == s.binding_id &&
          l.binding_auth_rev == s.binding_auth_rev) {
        return l;
      }
    }
    return std::nullopt;
  }

  void wakePeer(const std::string& peer) {
    if (auto* r = dynamic_cast<plugin::PeerRelayBridge*>(b_.plugin().object.get())) r->WakePeer(peer);
  }

  // Waits up to 5 s for another session of the peer on the same binding,
  // waking early on each new connected session.
  std::optional<LiveSession> awaitSurvivor(const LiveSession& s) {
    auto* relay = dynamic_cast<plugin::PeerRelayBridge*>(b_.plugin().object.get());
    // A plug-in that cannot wake the peer gets no wait at all.
    if (relay == nullptr) return std::nullopt;
    // The counter is read before the peer is woken and before the first look for a survivor. A
    // session that comes up in between has then already moved it, and the wait below returns at
    // once.
    uint64_t seen = b_.SessionUps();
    relay->WakePeer(s.peer_id);
    auto [timer, stop] = runtime::Context::WithTimeout(sctx_, kSurvivorWait, &h_.Clock());
    // Cancels the timer on each way out of the loop.
    struct Stop {
      runtime::CancelFunc f;
      ~Stop() { f(); }
    } release{stop};
    for (;;) {
      // Read again in each round, because the binding may be revoked or its sync turned off while
      // the job waits.
      auto bnd = h_.DB().devices().InstanceBinding(s.peer_id, b_.ID());
      if (!bnd || bnd->ID != s.binding_id || bnd->AuthRevision != s.binding_auth_rev || bnd->State != "authorized" ||
          !bnd->SyncEnabled) {
        return std::nullopt;
      }
      if (auto other = survivor(s)) return other;
      seen = b_.WaitSessionUp(timer, seen);
      // The timer derives from the job's context, so both are done when the job ends. Testing the
      // job first tells that apart from a plain timeout.
      if (sctx_.Done()) return std::nullopt;
      // One last look, for a session that came up just as the time ran out.
      if (timer.Done()) return survivor(s);
    }
  }

  Result<rpc::SendResult> sendOver(PeerSendSource& source, const LiveSession& s) { return sendOver(source, s, sctx_); }
  Result<rpc::SendResult> sendOver(PeerSendSource& source, const LiveSession& s, const runtime::Context& ctx) {
    rpc::Send req;
    // The dispatch ID and the content handle are new for each call, while the operation ID is the
    // same for all attempts of one send.
    req.dispatch_id = cryptoutil::RandHex(16);
    req.operation_id = j_.view.id;
    req.peer_id = s.peer_id;
    req.connection_id = s.conn;
    req.session_token = s.token;
    req.content_handle = cryptoutil::RandHex(32);
    req.clip = clip_;
    req.backend_id = b_.ID();
    req.mode = j_.view.manual ? "explicit" : "automatic";
    // An invalid request fails before the dispatcher sees it, so the source is left without a
    // grant.
    if (auto v = req.Validate(); !v) return Fail(v.error());
    return j_.dispatcher->Send(ctx, req, source);
  }

  const LiveJob& j_;
  PeerProcBackend& b_;
  PeerHost& h_;
  road::BackendHost& host_;
  Working w_;
  runtime::Context sctx_ = runtime::Context::Background();
  rpc::Clip clip_;
  // Starts as a failure, so a path that ended without setting an outcome would close the span as
  // failed and not as succeeded.
  std::string result_ = "failed", code_ = "internal";
};

}  // namespace

// The job is a temporary: when Run returns it is destroyed, which ends the working context and
// drops its hook on the submission.
void RunLiveJob(const runtime::Context& job_ctx, const LiveJob& j) { Job(job_ctx, j).Run(); }

}  // namespace kivo::engine::peer
