/*
 * Sends a clip over the peer's live session first and falls back on the relay for what the session
 * does not deliver. SendP2PFirst checks eligibility, reserves budget, seals the clip into a spool
 * and runs one Continuation; a declined result tells the caller that the send was not dealt with
 * here. The Continuation offers the transfer, runs the chunk window and then finishes through a
 * relay copy or through further tries on the session. Its waits share one wake signal, after which
 * the run looks through its queues in a fixed order. Run's exits pass through Finish, which hands
 * the clean-up to EndContinuationRun.
 */
#include "engine/relaysend/p2p_first.h"

#include <algorithm>
#include <set>

#include "engine/relaysend/chunk_window.h"
#include "engine/relaysend/continuation_relay.h"
#include "engine/relaysend/continuation_tasks.h"
#include "engine/relaysend/direct_progress.h"
#include "engine/relaysend/offer.h"
#include "engine/relaysend/plan.h"
#include "engine/relaysend/relay_log.h"
#include "internal/relaycrypto/frames.h"

namespace kivo::engine::relaysend {

namespace {

constexpr std::string_view kStatusSent = "sent";
constexpr std::string_view kStatusDiscarded = "discarded";
constexpr std::string_view kStatusFailed = "failed";

// Runs a clean-up on each way out of a scope. Several in one scope run in reverse order of
// declaration, which SendP2PFirst relies on.
template <class F>
struct Defer {
  F fn;
  ~Defer() { fn(); }
};
template <class F>
Defer(F) -> Defer<F>;

SendOutcome Out(std::string_view status, std::string_view stage, std::string_view route,
                std::optional<Error> err = std::nullopt) {
  return SendOutcome{std::string(status), std::string(stage), std::string(route), false, std::move(err)};
}
// An error with an empty status is undecided: the caller may still try another path. Once a status
// is set, the outcome is final even when it carries an error; Decided tells the two apart.
SendOutcome ErrOnly(Error e) { return Out("", "", "", std::move(e)); }
Error Ended(const runtime::Context& c) { return CtxErr(c.Err().value_or(Error::Of(runtime::kCanceled))); }
bool Decided(const SendOutcome& o) { return !o.status.empty(); }

// True for a single non-empty text or PNG part within its size limit, the limit itself included.
// SendP2PFirst declines such clips.
bool OneSmallPart(const wire::Clip& clip) {
  if (clip.parts.size() != 1) return false;
  const auto& p = clip.parts[0];
  if (p.kind != "fmt" || p.size <= 0) return false;
  return (p.name == "text/plain" && p.size <= kSmallTextMax) || (p.name == "image/png" && p.size <= kSmallPNGMax);
}

// One file has to be over the limit by itself: two files of 1.5 GiB make a total of 3 GiB but do
// not count as large.
bool LargeFile(const road::BackendView& v) {
  return v.total > kLargeFileBytes && std::any_of(v.parts.begin(), v.parts.end(), [](const road::PartRec& p) {
           return p.desc.kind == road::kKindFile && p.desc.size > kLargeFileBytes;
         });
}

// One direct-first send from its offer on.
class Continuation {
 public:
  // The raw pointers are borrowed. SendP2PFirst keeps the port, the bridge, the arguments and the
  // spool alive until the run has returned.
  struct Init {
    P2PFirstPort* port = nullptr;
    HandoffPort* bridge = nullptr;
    const P2PFirstArgs* args = nullptr;
    RelayPlan plan;
    std::shared_ptr<relayclient::Client> client;
    relaycrypto::Envelope env;
    plugin::RelayHandoffOffer offer;
    const RelayBodies* spool = nullptr;
    int64_t header_len = 0;
    std::shared_ptr<AckQueue<char>> wake;
  };
  // in_ is the first member and so is set first. The references and values after it are read from
  // in_, because the parameter has been moved from by then.
  explicit Continuation(Init in)
      : in_(std::move(in)),
        port_(*in_.port),
        bridge_(*in_.bridge),
        a_(*in_.args),
        host_(*a_.host),
        clock_(port_.Clock()),
        peer_(a_.session.peer_id),
        total_(in_.env.total_chunks),
        signal_(std::make_shared<runtime::Wake>()),
        writer_(bridge_, peer_, in_.env.transfer_id, signal_),
        have_(relaycrypto::NewBitmap(total_)),
        progress_(in_.env.chunk_size, total_, in_.env.total_ciphertext_bytes, in_.header_len, a_.view.total,
                  static_cast<int>(a_.view.parts.size())) {
    if (in_.wake) in_.wake->Listen(signal_);
  }

  // Tries the session once, then picks the follow-up by what is missing. If all chunks are
  // confirmed and no relay copy exists, only the receipt is outstanding and the session is asked
  // again; otherwise the relay takes the missing chunks.
  P2PFirstResult Run(const runtime::Context& ctx, const relayclient::CreatePreparation& prep) {
    auto [rctx, cancel] = runtime::Context::WithCancel(ctx);
    log("p2p", "chunk_window");
    SendOutcome r = SendP2P(rctx, &prep, true);
    if (r.error) {
      if (auto reason = OfferRefusalReason(*r.error)) {
        // With these reasons the peer can't take the transfer now, so the send is declined and the
        // caller can go another way. Any other refusal reason is returned as this send's own
        // result.
        const bool decline = *reason == "unavailable" || *reason == "unsupported" || *reason == "resource_exhausted";
        if (decline) {
          (void)Finish(rctx, cancel, r, false);
          return P2PFirstResult{};
        }
        return Finish(rctx, cancel, r, true);
      }
    }
    if (!r.error || Decided(r)) return Finish(rctx, cancel, r, true);
    if (!receipt_pending_ || backup_) {
      r = SendMissingOverRelay(rctx, prep);
    } else {
      r = RecoverP2P(rctx, true);
    }
    return Finish(rctx, cancel, r, true);
  }

 private:
  P2PFirstResult Finish(const runtime::Context& rctx, const runtime::CancelFunc& cancel, SendOutcome r,
                        bool handled) {
    RunEnd e;
    e.stage = r.stage;
    e.route = r.route;
    e.writer = &writer_;
    e.run_ctx = rctx;
    e.cancel_run = cancel;
    e.unregister = [this] { receipt_.Release(); };
    e.relay = backup_.get();
    e.keep_stored = keep_stored_;
    e.clock = &clock_;
    // A record still waiting for a receipt is written before the run is ended, while rctx has not
    // been cancelled through the end record.
    writeHeldAttempt(rctx);
    EndContinuationRun(e);
    return P2PFirstResult{std::move(r), handled};
  }

  void log(std::string_view route, std::string_view reason) {
    if (a_.log.route) a_.log.route(route, reason);
  }
  void firstProgress(std::string_view route, std::string_view reason) {
    if (a_.log.first_progress) a_.log.first_progress(route, reason);
  }
  std::optional<Error> policy() { return ContinuationPolicy(port_.Policy(a_.session), a_.view); }
  // The relay copy has to pass the same policy as the session, and on top of it the relay's own
  // check of the sealed size.
  std::optional<Error> relayPolicy() {
    if (auto e = policy()) return e;
    return port_.RelayPolicy(*in_.client, in_.plan.route, in_.env.total_ciphertext_bytes);
  }
  int64_t sealedSize(int64_t i) const {
    return SealedChunkBytes(i, in_.env.chunk_size, in_.env.total_ciphertext_bytes);
  }

  // ---- waiting ----

  // Waits until `ready` holds, `ctx` ends or the clock reaches `deadline`;
  // whether `ready` held.
  template <class F>
  bool Until(const runtime::Context& ctx, runtime::TimePoint deadline, F ready) {
    for (;;) {
      // Asked before the context and the deadline, so an event already queued wins over a deadline
      // that has passed. The predicates take events out of queues, so they store what they took
      // before returning true.
      if (ready()) return true;
      if (ctx.Done() || clock_.Now() >= deadline) return false;
      // A change after the look above stays posted, so this returns at once.
      signal_->Wait({&ctx}, clock_, deadline == Never() ? std::nullopt : std::optional(deadline));
    }
  }
  // Until turns this value into "no deadline" instead of handing the clock a time point that far
  // away.
  static runtime::TimePoint Never() { return runtime::TimePoint::max(); }

  // ---- receipts ----

  void bindReceipt() {
    receipt_.Release();
    receipt_ = bridge_.RegisterRelayClipAckWaiter(peer_, in_.env.transfer_id);
    if (receipt_.q) receipt_.q->Listen(signal_);
  }
  std::optional<std::string> takeReceipt() {
    if (!receipt_.q) return std::nullopt;
    return receipt_.q->TryPop();
  }
  bool receiptSessionEnded() const { return receipt_.q && receipt_.q->SessionEnded(); }

  // Turns a receipt's text into an outcome and also settles the held attempt record, so code that
  // gets a receipt should come through here and not call receiptOutcome itself.
  SendOutcome receiptResult(const runtime::Context& ctx, const std::string& status, const std::string& route) {
    SendOutcome r = receiptOutcome(ctx, status, route);
    resolveHeldAttempt(ctx, r);
    return r;
  }
  SendOutcome receiptOutcome(const runtime::Context& ctx, const std::string& status, const std::string& route) {
    // An ended context or a changed policy outranks the receipt, even one that says "received".
    if (ctx.Done()) return Out(kStatusFailed, "", route, Ended(ctx));
    if (auto e = policy()) return Out(kStatusFailed, "", route, *e);
    if (status == "received") {
      firstProgress(route, "remote_receipt");
      return Out(kStatusSent, kStageRemoteReceived, route);
    }
    if (status == "discarded") return Out(kStatusDiscarded, "remote_discarded", route);
    // Any other text is a failure with its status set, so no further path is tried.
    return Out(kStatusFailed, "", route, NewErr(kUnavailable, "receiver could not commit the transfer"));
  }

  SendOutcome continuationReceipt(const runtime::Context& ctx, const std::string& status) {
    std::string route(kRouteP2P);
    // The relay is named when its copy was committed or the session never issued all chunks. With
    // 5 chunks all issued and the copy still uploading the route stays p2p; with 3 of 5 issued it
    // is the copy's route.
    if (backup_ && (backup_->Committed() || !all_issued_)) route = backup_->route();
    SendOutcome r = receiptResult(ctx, status, route);
    if (backup_) {
      backup_->Cancel();
      // The stored chunks are kept only for a successful send in which the relay had a part;
      // Finish passes this on.
      keep_stored_ = r.status == kStatusSent && route != kRouteP2P;
    }
    return r;
  }

  SendOutcome waitReceipt(const runtime::Context& ctx) {
    std::optional<std::string> got;
    Until(ctx, clock_.Now() + kReceiptWait, [&] {
      got = takeReceipt();
      return got.has_value() || receiptSessionEnded();
    });
    // A receipt can arrive between the look that found none and the one that saw the session end,
    // so the queue is read once more. After that the error is left undecided, because the peer may
    // well have the clip.
    if (!got) got = takeReceipt();
    if (got) return continuationReceipt(ctx, *got);
    return ErrOnly(NewErr(kTimeout, "peer delivery receipt is unconfirmed"));
  }

  // ---- progress ----

  void reportProgress(const relaycrypto::Bitmap& b, std::string_view stage) {
    host_.ReportProgress(a_.key, stage, progress_.Of(b));
  }
  void reportRelayProgress(relaycrypto::Bitmap b) {
    // The copy's map lacks what the session confirmed. With 4 chunks, 0 and 1 on the relay and 2
    // confirmed by the session, 3 are reported.
    for (int64_t i = 0; i < total_; ++i) {
      if (relaycrypto::HasBit(have_, i)) relaycrypto::SetBit(b, i);
    }
    reportProgress(b, "");
    host_.ReportRoute(a_.key, backup_->route());
  }

  // ---- the relay copy ----

  CopyState copyState() const {
    if (!backup_) return CopyState::kNone;
    if (!copy_result_) return CopyState::kRunning;
    return copy_result_->err ? CopyState::kFailed : CopyState::kStored;
  }
  bool copyUploading() const { return backup_ && !copy_result_; }
  // The copy's end when it has come; false while it uploads.
  bool takeCopyEnd() {
    // Wait is called only after Finished says so, which keeps the run from blocking on the upload.
    // With the result stored, copyUploading turns false and the end is taken just once.
    if (!copyUploading() || !backup_->Finished()) return false;
    copy_result_ = backup_->Wait();
    return true;
  }

  void startRelay(const runtime::Context& ctx, const relayclient::CreatePreparation& prep, std::set<int64_t> held,
                  std::string_view reason) {
    // A run has at most one copy, so a second call changes nothing.
    if (backup_) return;
    ContinuationRelay::Args c;
    c.client = in_.client;
    c.route = in_.plan.route;
    c.env = in_.env;
    c.spool = in_.spool;
    c.prep = prep;
    c.policy = [this] { return relayPolicy(); };
    // What the session has confirmed up to now; later confirmations reach the copy through
    // SetVerified in the window's confirmed hook.
    c.remote_have = have_;
    c.held = std::move(held);
    c.clock = &clock_;
    c.delete_retry = port_.Deletes();
    c.signal = signal_;
    // The route is hybrid as soon as the peer has one chunk, otherwise the whole transfer goes by
    // relay.
    const std::string route = relaycrypto::CountBits(have_, total_) == 0 ? std::string(kRouteRelay)
                                                                         : std::string(kRouteHybrid);
    log(route, reason);
    backup_ = ContinuationRelay::Start(ctx, std::move(c));
  }

  // Ends the send on the strength of a committed copy, which then must be kept since the peer has
  // yet to fetch it. Without one, the session is asked once more for a receipt.
  SendOutcome storedRelay(const runtime::Context& ctx) {
    if (ctx.Done()) return ErrOnly(Ended(ctx));
    if (auto e = policy()) return ErrOnly(*e);
    if (backup_ && backup_->Committed()) {
      keep_stored_ = true;
      return Out(kStatusSent, kStageRelayStored, backup_->route());
    }
    return RecoverP2P(ctx, true);
  }

  SendOutcome SendMissingOverRelay(const runtime::Context& ctx, const relayclient::CreatePreparation& prep) {
    if (ctx.Done()) return ErrOnly(Ended(ctx));
    if (auto got = takeReceipt()) return continuationReceipt(ctx, *got);
    // The reason logged is the outcome text of the last session attempt.
    if (!backup_) startRelay(ctx, prep, {}, switch_reason_);
    // The session attempt is over, so chunks held back for it are given free for upload.
    backup_->Release();
    if (!receipt_.registered) bindReceipt();
    // Policy is looked at again each time this tick runs out. Events do not push the tick back, so
    // a steady stream of progress can't put the check off for good.
    runtime::TimePoint tick = clock_.Now() + kRelayPolicyTick;
    while (copyUploading()) {
      std::optional<SendOutcome> out;
      const bool woke = Until(ctx, tick, [&] {
        if (takeCopyEnd()) return true;
        if (auto b = backup_->progress()->TryPop()) {
          reportRelayProgress(std::move(*b));
          return true;
        }
        // The peer's session came up. A waiter that is still registered is left alone, since
        // replacing it could drop a receipt already queued in it.
        if (in_.wake && in_.wake->TryPop()) {
          if (!receipt_.registered) bindReceipt();
          return true;
        }
        if (auto got = takeReceipt()) {
          out = continuationReceipt(ctx, *got);
          return true;
        }
        if (receiptSessionEnded()) {
          // The old waiter hears nothing more after its session has ended, so a new one is
          // registered for a receipt on the next session.
          bindReceipt();
          return true;
        }
        return false;
      });
      if (out) return *out;
      if (ctx.Done()) return ErrOnly(Ended(ctx));
      if (!woke) {
        if (auto e = policy()) return ErrOnly(*e);
        tick = clock_.Now() + kRelayPolicyTick;
      }
    }
    // A receipt that came in together with the copy's end says more than the copy's result and is
    // used first.
    if (auto got = takeReceipt()) return continuationReceipt(ctx, *got);
    if (copy_result_->err) {
      // Skipped when the window already logged the failure, as its outcome text is then this same
      // one.
      if (switch_reason_ != "relay_failed") log("p2p", "relay_failed");
      // If the peer once confirmed all chunks, only the receipt is asked for; otherwise the chunks
      // go over the session again.
      SendOutcome r = RecoverP2P(ctx, receipt_pending_);
      if (!r.error || Decided(r)) return r;
      if (ctx.Done()) return ErrOnly(Ended(ctx));
      // Recovery decided nothing, so the relay's own error is the one returned.
      return Out("", "", backup_->route(), *copy_result_->err);
    }
    host_.ReportRoute(a_.key, backup_->route());
    // The copy is stored, but a receipt gives the stronger "received" stage, so it gets its time
    // first. No answer is no failure here: the send then ends as stored on the relay.
    if (receipt_.registered) {
      SendOutcome r = waitReceipt(ctx);
      if (Decided(r)) return r;
    }
    return storedRelay(ctx);
  }

  // ---- recovery ----

  SendOutcome RecoverP2P(const runtime::Context& ctx, bool receipt_only) {
    std::optional<Error> last;
    for (int pass = 0; pass < kRecoveryPasses; ++pass) {
      if (ctx.Done()) return ErrOnly(Ended(ctx));
      // A write of an earlier attempt may still be running, and its result must be taken before a
      // new attempt uses the writer. This wait has no deadline; the write, a receipt or the end of
      // ctx finishes it.
      if (writer_.InFlight()) {
        std::optional<std::string> got;
        Until(ctx, Never(), [&] {
          if (writer_.TryTake()) return true;
          got = takeReceipt();
          return got.has_value();
        });
        if (got) return receiptResult(ctx, *got, std::string(kRouteP2P));
        if (ctx.Done()) return ErrOnly(Ended(ctx));
      }
      if (auto got = takeReceipt()) return receiptResult(ctx, *got, std::string(kRouteP2P));
      if (pass > 0) {
        // Pass 0 starts at once, pass 1 waits one kRecoveryStep and pass 2 would wait two. A
        // session coming up cuts the pause short.
        Until(ctx, clock_.Now() + pass * kRecoveryStep, [&] { return in_.wake && in_.wake->TryPop().has_value(); });
        if (ctx.Done()) return ErrOnly(Ended(ctx));
      }
      if (!PeerReady(bridge_, peer_, a_.view.parts)) {
        port_.WakePeer(peer_);
        std::optional<std::string> got;
        const bool ready = Until(ctx, clock_.Now() + kReconnectWait, [&] {
          got = takeReceipt();
          if (got) return true;
          if (in_.wake && in_.wake->TryPop()) return PeerReady(bridge_, peer_, a_.view.parts);
          return false;
        });
        if (got) return receiptResult(ctx, *got, std::string(kRouteP2P));
        if (ctx.Done()) return ErrOnly(Ended(ctx));
        // Readiness is looked at once more because it can change without an event on the wake
        // queue. If the peer is still away, recovery ends here and the remaining passes are not
        // used.
        if (!ready && !PeerReady(bridge_, peer_, a_.view.parts)) {
          return ErrOnly(NewErr(kUnavailable, "peer session did not reconnect"));
        }
      }
      if (receipt_only) {
        if (auto e = policy()) return ErrOnly(*e);
        // Registered before the offer goes out, so that a receipt sent in reply to it finds a
        // waiter.
        bindReceipt();
        auto [octx, ocancel] = runtime::Context::WithTimeout(ctx, kOfferTimeout, &clock_);
        auto ack = bridge_.SendRelayHandoffOffer(octx, peer_, in_.offer);
        ocancel();
        if (ack && !ack->accept && ack->reason == "discarded") {
          return receiptResult(ctx, "discarded", std::string(kRouteP2P));
        }
        // Any other answer, even another refusal, is followed by the wait, as the receipt and not
        // the answer decides.
        if (ack) {
          SendOutcome r = waitReceipt(ctx);
          if (!r.error || Decided(r)) return r;
          last = r.error;
        } else {
          last = ack.error();
        }
        continue;
      }
      // Without a preparation, and not as first attempt, the window neither starts a relay copy
      // nor marks the peer slow.
      SendOutcome r = SendP2P(ctx, nullptr, false);
      if (!r.error || Decided(r)) return r;
      last = r.error;
    }
    return ErrOnly(last.value_or(NewErr(kUnavailable, "peer session did not reconnect")));
  }

  // ---- the direct attempt ----

  SendOutcome SendP2P(const runtime::Context& ctx, const relayclient::CreatePreparation* prep, bool first) {
    // A record held from an earlier attempt is written now, before this attempt can put its own in
    // the same place.
    writeHeldAttempt(ctx);
    const runtime::TimePoint t0 = clock_.Now();
    P2PAttempt attempt;
    runtime::Duration offer_took{};
    awaiting_receipt_ = false;
    SendOutcome r = attemptBody(ctx, prep, first, attempt, offer_took);
    switch_reason_ = attempt.outcome;
    P2PAttemptRecord rec;
    rec.duration = clock_.Now() - t0;
    rec.offer = offer_took;
    rec.total_chunks = total_;
    // Counts what the peer is known to have, including chunks it reported as present when it
    // accepted the offer.
    rec.p2p_chunks = relaycrypto::CountBits(have_, total_);
    rec.verified_bytes = attempt.verified_bytes;
    rec.verified_for = attempt.verified_for;
    rec.switch_reason = attempt.outcome;
    std::optional<relayclient::Error> err;
    if (r.error) err = relayclient::Error::Other(*r.error);
    if (awaiting_receipt_) {
      // Every chunk is confirmed and only the clip acknowledgement is
      // late (a large commit on a loaded receiver easily takes longer than
      // the receipt wait). Whether this attempt delivered is known only
      // when the acknowledgement comes, so its record waits for that.
      held_attempt_ = HeldAttempt{rec, t0, std::move(err)};
      return r;
    }
    logAttempt(ctx, rec, err);
    return r;
  }

  void logAttempt(const runtime::Context& ctx, const P2PAttemptRecord& rec,
                  const std::optional<relayclient::Error>& err) {
    LogP2PAttempt(ctx, in_.client ? in_.client->logger().get() : nullptr, err ? &*err : nullptr, rec);
  }
  // A receipt decided the held attempt: it ends with the receipt's result,
  // its duration running to the receipt.
  void resolveHeldAttempt(const runtime::Context& ctx, const SendOutcome& r) {
    if (!held_attempt_) return;
    // Moving out of an optional leaves it engaged, so without the reset below the record would be
    // written a second time.
    HeldAttempt h = std::move(*held_attempt_);
    held_attempt_.reset();
    h.rec.duration = clock_.Now() - h.t0;
    std::optional<relayclient::Error> err;
    if (r.error) err = relayclient::Error::Other(*r.error);
    logAttempt(ctx, h.rec, err);
  }
  // No receipt came for the held attempt: it ends as it returned.
  void writeHeldAttempt(const runtime::Context& ctx) {
    if (!held_attempt_) return;
    HeldAttempt h = std::move(*held_attempt_);
    held_attempt_.reset();
    logAttempt(ctx, h.rec, h.err);
  }

  SendOutcome attemptBody(const runtime::Context& ctx, const relayclient::CreatePreparation* prep, bool first,
                          P2PAttempt& attempt, runtime::Duration& offer_took) {
    if (auto e = policy()) {
      attempt.outcome = "policy";
      return Out(kStatusFailed, "", "", *e);
    }
    if (!PeerReady(bridge_, peer_, a_.view.parts)) {
      attempt.outcome = "disconnected";
      return ErrOnly(NewErr(kUnavailable, "no eligible peer session"));
    }
    bindReceipt();
    AckWaiter<plugin::RelayChunkAck> acks = bridge_.RegisterRelayChunkAckWaiter(peer_, in_.env.transfer_id);
    Defer release{[&acks] { acks.Release(); }};
    // Chunk acknowledgements and the receipt must come from one session. If the peer reconnected
    // between the two registrations, the sessions differ and the attempt stops before the offer.
    if (!acks.registered || !acks.q || !receipt_.registered || acks.session != receipt_.session) {
      attempt.outcome = "disconnected";
      return ErrOnly(NewErr(kUnavailable, "peer session changed before handoff"));
    }
    acks.q->Listen(signal_);
    OfferArgs o;
    o.peer = peer_;
    o.offer = in_.offer;
    o.total_chunks = total_;
    o.first_attempt = first;
    o.session = acks.q;
    o.mark_slow = [this] { port_.SlowMarks().Mark(peer_, a_.session.conn); };
    o.clock = &clock_;
    OfferAnswer ans = OfferHandoff(ctx, bridge_, o);
    offer_took = ans.took;
    attempt.outcome = ans.outcome;
    if (ans.have) return window(ctx, prep, first, acks, attempt, std::move(*ans.have));
    // A final refusal of the offer is treated like a "discarded" receipt, so it passes the same
    // context and policy checks.
    if (ans.status == kStatusDiscarded) return receiptResult(ctx, "discarded", std::string(kRouteP2P));
    if (ans.status == kStatusFailed) return Out(kStatusFailed, "", "", ans.err);
    return Out("", "", "", ans.err.value_or(NewErr(kUnavailable, "the offer failed")));
  }

  SendOutcome window(const runtime::Context& ctx, const relayclient::CreatePreparation* prep, bool first,
                     AckWaiter<plugin::RelayChunkAck>& acks, P2PAttempt& attempt, relaycrypto::Bitmap have) {
    have_ = have;
    ChunkWindow::Hooks hooks;
    hooks.progress = [this] {
      firstProgress("p2p", "receiver_bytes");
      port_.SlowMarks().Clear(peer_, a_.session.conn);
    };
    hooks.confirmed = [this](const relaycrypto::Bitmap& b) {
      have_ = b;
      if (backup_) backup_->SetVerified(have_);
      reportProgress(have_, "");
    };
    // Called with the chunks still in flight on the session. They are handed over as held, so the
    // copy does not send them at once as well, and release_copy frees them. The mark makes the
    // next send on this connection go straight to the relay while it cools down.
    hooks.start_copy = [&, first](const std::map<int64_t, int64_t>& in_flight) {
      if (!first || prep == nullptr) return;
      port_.SlowMarks().Mark(peer_, a_.session.conn);
      std::set<int64_t> held;
      for (const auto& [i, _] : in_flight) held.insert(i);
      startRelay(ctx, *prep, std::move(held), "progress_stall");
    };
    hooks.release_copy = [this] {
      if (backup_) backup_->Release();
    };
    ChunkWindow w(in_.env.transfer_id, total_, std::move(have), [this](int64_t i) { return sealedSize(i); }, first,
                  clock_.Now(), std::move(hooks));
    // Each round checks for completion, the context and the deadlines, issues at most one chunk
    // and then waits for one event. An event can move any of these, so all are looked at again
    // afterwards.
    for (;;) {
      if (w.remaining() <= 0) {
        reportProgress(have_, "local_written");
        receipt_pending_ = true;
        SendOutcome r = waitReceipt(ctx);
        // Set only for an undecided end of the wait. SendP2P then holds the record back until a
        // receipt or the end of the run.
        awaiting_receipt_ = r.error && !Decided(r);
        return r;
      }
      if (ctx.Done()) return ErrOnly(Ended(ctx));
      if (clock_.Now() >= w.verify_deadline()) {
        attempt.outcome = "verification_timeout";
        return ErrOnly(CtxErr(Error::Of(runtime::kDeadlineExceeded)));
      }
      if (auto ack = acks.q->TryPop()) {
        const std::string st = w.ApplyAck(*ack, clock_.Now(), attempt);
        if (!st.empty()) return continuationReceipt(ctx, st);
        // Starts the round again, so acknowledgements already queued are applied before a stall is
        // judged or a new chunk is issued.
        continue;
      }
      if (auto got = takeReceipt()) return continuationReceipt(ctx, *got);
      auto next = w.Deadline(clock_.Now(), writer_.InFlight(), copyState(), attempt);
      if (!next) return ErrOnly(CtxErr(next.error()));
      // The stored copy has waited long enough for the session, so the send ends with what the
      // relay holds.
      if (w.relay_deadline() && clock_.Now() >= *w.relay_deadline()) return storedRelay(ctx);
      if (auto i = w.NextToIssue(writer_.InFlight())) {
        // Asked before each chunk, so a policy change stops the send at the next chunk and not at
        // its end.
        if (auto e = policy()) {
          attempt.outcome = "policy";
          return Out(kStatusFailed, "", "", *e);
        }
        auto bytes = in_.spool->Read(*i);
        if (!bytes) {
          attempt.outcome = "chunk_failed";
          // The spool is the source for the relay copy too, so a chunk that can't be read fails
          // the send for good.
          return Out(kStatusFailed, "", "", bytes.error());
        }
        w.Issued(*i);
        // Stays true over later attempts, because continuationReceipt asks whether the session was
        // ever given all chunks.
        all_issued_ = all_issued_ || w.all_issued();
        writer_.Start(ctx, *i, std::move(*bytes));
      }
      // One event, or the deadline.
      if (auto ev = awaitEvent(ctx, w, first, acks, attempt, *next)) return *ev;
    }
  }

  // Takes one event (or waits until `deadline`); an outcome ends the attempt.
  std::optional<SendOutcome> awaitEvent(const runtime::Context& ctx, ChunkWindow& w, bool first,
                                        AckWaiter<plugin::RelayChunkAck>& acks, P2PAttempt& attempt,
                                        runtime::TimePoint deadline) {
    std::optional<SendOutcome> out;
    Until(ctx, deadline, [&] {
      // The order counts: acknowledgements and receipts come before the session's end, so what
      // arrived just before a disconnect is still used.
      if (auto ack = acks.q->TryPop()) {
        const std::string st = w.ApplyAck(*ack, clock_.Now(), attempt);
        if (!st.empty()) out = continuationReceipt(ctx, st);
        return true;
      }
      if (auto got = takeReceipt()) {
        out = continuationReceipt(ctx, *got);
        return true;
      }
      if (auto res = writer_.TryTake()) {
        if (!*res) {
          // A failed write ends the attempt undecided, which leaves the relay or a recovery pass
          // to carry on.
          attempt.outcome = "chunk_failed";
          out = ErrOnly(res->error());
        } else if (!first || copyState() == CopyState::kFailed) {
          w.WriteDone(clock_.Now());
        }
        return true;
      }
      if (backup_) {
        if (auto b = backup_->progress()->TryPop()) {
          reportRelayProgress(std::move(*b));
          return true;
        }
        if (takeCopyEnd()) {
          // A failed copy does not end the attempt. The session goes on alone, and copyState now
          // tells the window that no copy is coming.
          if (copy_result_->err) {
            attempt.outcome = "relay_failed";
            log("p2p", "relay_failed");
          } else {
            host_.ReportRoute(a_.key, backup_->route());
            w.CopyStored(clock_.Now());
          }
          return true;
        }
      }
      if (acks.q->SessionEnded()) {
        attempt.outcome = "disconnected";
        out = ErrOnly(NewErr(kUnavailable, "peer session disconnected"));
        return true;
      }
      return false;
    });
    // An outcome already taken goes before an ended context, so a receipt just read is not lost.
    if (out) return out;
    if (ctx.Done()) return ErrOnly(Ended(ctx));
    return std::nullopt;
  }

  // Has to stay the first member, as the references and constants below are initialised from it.
  Init in_;
  P2PFirstPort& port_;
  HandoffPort& bridge_;
  const P2PFirstArgs& a_;
  road::BackendHost& host_;
  runtime::Clock& clock_;
  const std::string peer_;
  const int64_t total_;
  std::shared_ptr<runtime::Wake> signal_;
  SessionChunkWriter writer_;
  relaycrypto::Bitmap have_;
  DirectProgress progress_;
  AckWaiter<std::string> receipt_;
  std::unique_ptr<ContinuationRelay> backup_;
  std::optional<RelayCopyResult> copy_result_;
  std::string switch_reason_ = "none";
  // The record of a direct attempt that confirmed every chunk but ended
  // before the receipt came, until a receipt or the run's end decides it.
  struct HeldAttempt {
    P2PAttemptRecord rec;
    runtime::TimePoint t0;
    std::optional<relayclient::Error> err;
  };
  std::optional<HeldAttempt> held_attempt_;
  bool awaiting_receipt_ = false;  // the current attempt ended in the receipt wait
  bool receipt_pending_ = false;
  bool all_issued_ = false;
  bool keep_stored_ = false;
};

}  // namespace

// Returns declined as long as nothing final has happened, so the caller can send the clip another
// way. From the policy check on, some failures are returned as handled, and those end the send.
P2PFirstResult SendP2PFirst(const runtime::Context& ctx, const P2PFirstArgs& a, P2PFirstPort& port) {
  const P2PFirstResult declined;
  const road::BackendView& v = a.view;
  const std::string& peer = a.session.peer_id;
  // 1. Eligibility, in order.
  for (const auto& p : v.parts) {
    if (IsOriginalImagePart(p)) return declined;
  }
  runtime::Clock& clock = port.Clock();
  const runtime::TimePoint before_bridge = clock.Now();
  HandoffPort* bridge = port.Bridge();
  if (LargeFile(v) && (bridge == nullptr || !bridge->SupportsLargeFiles(peer))) return declined;
  if (bridge == nullptr) return declined;
  const auto caps = bridge->PeerHandoffCaps(peer);
  if (!caps.live || !caps.relay_handoff || !caps.clip_acks || !caps.chunk_acks) return declined;
  if (!port.DeliveryAuthorized(a.session)) return declined;
  wire::Clip clip = WireClipOf(v, port.DeviceID());
  if (OneSmallPart(clip)) return declined;
  auto device = port.Device(peer);
  auto route = port.Route(peer);
  if (!device || !route) return declined;
  auto out = port.OutboundClient(*route);
  if (!out || !out->client) return declined;
  if (v.total >= out->max_bytes) return declined;
  clip.traceparent = a.traceparent;
  auto header = relaycrypto::EncodePlaintextHeader(clip);
  if (!header) return declined;
  const int64_t stream = static_cast<int64_t>(header->size()) + PayloadBytes(clip);
  auto layout = DirectFirstChunkLayout(stream);
  if (!layout) return declined;
  // The sealing overhead is added once for each chunk, so 3 chunks make the stream 3 *
  // kSealOverhead longer. Limits and budget are compared with this size and not with the plain
  // one.
  const int64_t ciphertext = stream + kSealOverhead * layout->count;
  // The route's limit counts only if it is above 0 and below the client's: with a client limit of
  // 100, a route limit of 60 gives 60, while 0 or 200 gives 100.
  const int64_t limit = route->MaxBytes > 0 && route->MaxBytes < out->max_bytes ? route->MaxBytes : out->max_bytes;
  if (limit < ciphertext) return declined;
  if (!port.StartOnlineRelaySend()) return declined;
  // Set up only after the start has succeeded, so a refused start is not finished.
  Defer finish{[&port] { port.FinishOnlineRelaySend(); }};
  StorageBudget* budget = port.Budget();
  if (budget == nullptr || !budget->TryReserve(ciphertext)) return declined;
  // Declared before the spool's clean-up and so run after it: the bytes return to the budget once
  // the spool is closed.
  Defer unreserve{[budget, ciphertext] { budget->Release(ciphertext); }};

  // 2. Preparation, under the send's own deadline.
  auto [dctx, dcancel] = runtime::Context::WithTimeout(ctx, kP2PFirstDeadline, &clock);
  Defer stop_deadline{[c = dcancel] { c(); }};
  RelayPlan plan;
  plan.peer_id = peer;
  plan.peer_pk = std::vector<uint8_t>(device->PublicKey.begin(), device->PublicKey.end());
  plan.route = *route;
  plan.effective_max = limit;
  plan.key = a.key;
  plan.view = v;
  plan.clip = clip;
  if (auto e = ContinuationPolicy(port.Policy(a.session), v)) return P2PFirstResult{ErrOnly(*e), true};

  // 3. A peer that stalled on this connection a moment ago: the relay alone.
  if (port.SlowMarks().CoolingDown(peer, a.session.conn)) {
    if (a.log.route) a.log.route("relay", "recent_stall");
    SendOutcome r = port.SendViaRelay(dctx, *a.host, a.queued_at, plan);
    // An undecided relay failure is declined while time is left. After the deadline, or with a
    // status set, it is the send's final result.
    if (r.error && r.status.empty() && !dctx.Done()) return declined;
    return P2PFirstResult{std::move(r), true};
  }
  const runtime::TimePoint after_checks = clock.Now();

  // 4. Spool, 5. seal.
  auto spool = SpoolBodies(layout->chunk_size, layout->count, stream, port.StagingDir());
  if (!spool) return declined;
  std::unique_ptr<RelayBodies> bodies = std::move(*spool);
  Defer close_spool{[&bodies] { bodies->Close(); }};
  std::optional<Error> write_err;
  auto sealed = SealRelayPayload(
      dctx, out->client->Origin(), *header, layout->chunk_size, plan, layout->count,
      [&](int64_t i, std::span<const uint8_t> b) -> Status {
        auto st = bodies->Write(i, b);
        // The first spool error is kept apart from the sealing result: trouble with local storage
        // declines the send, whereas a sealing error ends it.
        if (!st && !write_err) write_err = st.error();
        return st;
      },
      port.Seal());
  if (write_err) return declined;
  if (!sealed) return P2PFirstResult{ErrOnly(sealed.error()), true};
  // The time up to before_bridge counts as queueing, and the time from there to after_checks as
  // checks; spooling and sealing are in neither.
  sealed->prep.queue = before_bridge - a.queued_at;
  sealed->prep.checks = after_checks - before_bridge;

  // 6. The offer.
  plugin::RelayHandoffOffer offer;
  offer.transfer_id = sealed->envelope.transfer_id;
  offer.envelope_json = sealed->envelope.ToJson().dump();
  // Nothing is on the relay yet, so the offer carries a map of the right length with no chunk set.
  offer.relay_uploaded_bitmap = relaycrypto::EncodeBitmap(relaycrypto::NewBitmap(layout->count));
  auto [wake, unwatch] = bridge->WatchPeerUp(peer);
  Defer stop_watch{[u = unwatch] {
    if (u) u();
  }};

  Continuation::Init in;
  in.port = &port;
  in.bridge = bridge;
  in.args = &a;
  in.plan = std::move(plan);
  in.client = out->client;
  in.env = sealed->envelope;
  in.offer = std::move(offer);
  in.spool = bodies.get();
  in.header_len = static_cast<int64_t>(header->size());
  in.wake = wake;
  // Declared after all the clean-ups above, so it is destroyed before the spool, the watch and the
  // budget it depends on are given back.
  Continuation c(std::move(in));
  return c.Run(dctx, sealed->prep);
}

}  // namespace kivo::engine::relaysend
