/*
 * Carries one clip to the relay and turns the result into host reports. RunRelayJob calls
 * SendViaRelay, which admits the plan, seals it into chunk bodies and hands them to RelayTransfer;
 * that class creates the transfer and uploads a single chunk itself. Several chunks go to
 * MultiChunkSend, which alternates upload passes with hand-overs to the peer's live session.
 * SendState is the record shared by upload workers, watcher and main loop, and decides which
 * chunks still have to go out. Sealing must finish before creation, because creation sends the
 * envelope.
 */
#include "engine/relaysend/send.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "engine/relaysend/continuation_policy.h"
#include "engine/relaysend/plan.h"
#include "engine/relaysend/switch_rule.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_name.h"
#include "internal/relaycrypto/frames.h"

namespace kivo::engine::relaysend {

namespace {

SendOutcome Failed(Error e) {
  SendOutcome o;
  o.error = std::move(e);
  return o;
}

SendOutcome Done(std::string_view status, std::string_view stage, std::string_view route) {
  return SendOutcome{std::string(status), std::string(stage), std::string(route), false, std::nullopt};
}

Error RelayErr(const relayclient::Error& e) { return e.ToBase(); }

// Runs `fn` when the scope ends.
template <class F>
struct Defer {
  // Brace initialisation builds the object in place. A copy would run `fn` a second time, so a
  // Defer must not be passed around.
  F fn;
  ~Defer() { fn(); }
};
template <class F>
Defer(F) -> Defer<F>;

// The admission checks that read the engine's state and settings.
std::optional<Error> CheckLimits(const SendPort::EngineState& st, const road::BackendView& view) {
  if (st.lifecycle != "running") return NewErr(kInvalidState, "the engine is not running");
  if (st.runtime == "suspended") return NewErr(kSuspended, "the host suspended networking");
  const auto& s = st.settings;
  if (!s.sync.enabled || !s.sync.relay.enabled) return NewErr(kSyncDisabled, "sync is paused");
  return CheckSizeLimits(s, view);
}

// The per-send bookkeeping shared by the send, its workers and its
// hand-over watcher. Bitmaps only gain bits.
class SendState {
 public:
  // Keeps a reference to `bodies` for chunk lengths, so the bodies have to outlive this object.
  SendState(int64_t count, int64_t content_total, int64_t ciphertext_total, int part_count,
            const RelayBodies& bodies)
      : count_(count),
        content_total_(content_total),
        ciphertext_total_(ciphertext_total),
        part_count_(part_count),
        bodies_(bodies),
        stored_(relaycrypto::NewBitmap(count)),
        put_(relaycrypto::NewBitmap(count)),
        peer_held_(relaycrypto::NewBitmap(count)) {}

  int64_t count() const { return count_; }

  // Chunks neither stored nor held by the peer, ascending, and their
  // sealed bytes.
  std::pair<std::vector<int64_t>, int64_t> Missing() const {
    // The answer is a snapshot. A chunk can be stored or confirmed right after the lock is
    // dropped, which is why upload workers ask Begin again before they send one.
    base::MutexLock l(mu_);
    return MissingLocked();
  }
  bool AllPut() const {
    base::MutexLock l(mu_);
    return relaycrypto::CountBits(put_, count_) == count_;
  }
  void MarkPut(int64_t i) {
    base::MutexLock l(mu_);
    relaycrypto::SetBit(put_, i);
  }
  bool HasPut(int64_t i) const {
    base::MutexLock l(mu_);
    return relaycrypto::HasBit(put_, i);
  }
  bool Stored(int64_t i) const {
    base::MutexLock l(mu_);
    return relaycrypto::HasBit(stored_, i);
  }
  bool Held(int64_t i) const {
    base::MutexLock l(mu_);
    return relaycrypto::HasBit(peer_held_, i);
  }
  relaycrypto::Bitmap StoredCopy() const {
    base::MutexLock l(mu_);
    return stored_;
  }
  // False when the chunk is meanwhile stored or held by the peer.
  bool Begin(int64_t i) {
    base::MutexLock l(mu_);
    if (relaycrypto::HasBit(stored_, i) || relaycrypto::HasBit(peer_held_, i)) return false;
    // A true result obliges the caller to call End; otherwise the chunk stays listed as in flight
    // and distorts ChooseProbe and Inputs.
    in_flight_.push_back(i);
    return true;
  }
  void End(int64_t i, bool ok, runtime::TimePoint now) {
    base::MutexLock l(mu_);
    std::erase(in_flight_, i);
    // A failed upload only leaves the in-flight list, so the chunk counts as missing again and a
    // later pass or hand-over picks it up.
    if (ok) {
      relaycrypto::SetBit(stored_, i);
      last_upload_ = now;
    }
  }
  void MarkStored(int64_t i) {
    base::MutexLock l(mu_);
    relaycrypto::SetBit(stored_, i);
  }
  void StartPasses(runtime::TimePoint now) {
    base::MutexLock l(mu_);
    // Later passes keep the first start time, so the upload time given to the switch rule spans
    // all passes.
    if (started_) return;
    started_ = true;
    upload_start_ = now;
    last_upload_ = now;
  }
  // A have-bitmap from the peer; one that does not decode changes nothing.
  void MergeHave(std::string_view b64) {
    if (b64.empty()) return;
    auto b = relaycrypto::DecodeBitmap(b64, count_);
    if (!b) return;
    base::MutexLock l(mu_);
    // Merged, not assigned, so an older bitmap cannot take back a confirmation: with 0 and 2 held,
    // a bitmap that names only 1 leaves 0, 1 and 2 held.
    for (int64_t i = 0; i < count_; ++i) {
      if (relaycrypto::HasBit(*b, i)) relaycrypto::SetBit(peer_held_, i);
    }
  }
  void MarkHeld(int64_t i) {
    base::MutexLock l(mu_);
    relaycrypto::SetBit(peer_held_, i);
  }
  bool PeerHoldsAll() const {
    base::MutexLock l(mu_);
    return relaycrypto::CountBits(peer_held_, count_) == count_;
  }
  // The probe among the wanted chunks the peer lacks, from the highest
  // index down, keeping the longest (ties keep the higher index): one
  // neither stored nor in flight, else one not stored, else any.
  std::optional<int64_t> ChooseProbe(const relaycrypto::Bitmap& want) const {
    base::MutexLock l(mu_);
    std::optional<int64_t> best[3];
    int64_t best_len[3] = {-1, -1, -1};
    // Take four wanted chunks of lengths 100, 100, 100 and 40, none stored and chunk 1 in flight.
    // The first tier takes 3, replaces it with the longer 2, skips 1, and keeps 2 over the equally
    // long 0, so the probe is 2.
    for (int64_t i = count_ - 1; i >= 0; --i) {
      if (!relaycrypto::HasBit(want, i) || relaycrypto::HasBit(peer_held_, i)) continue;
      const int64_t len = bodies_.ChunkLength(i);
      const bool stored = relaycrypto::HasBit(stored_, i);
      const bool flying = std::find(in_flight_.begin(), in_flight_.end(), i) != in_flight_.end();
      const bool tiers[3] = {!stored && !flying, !stored, true};
      for (int t = 0; t < 3; ++t) {
        if (tiers[t] && len > best_len[t]) best[t] = i, best_len[t] = len;
      }
    }
    for (const auto& b : best) {
      if (b) return b;
    }
    return std::nullopt;
  }
  SwitchInputs Inputs(int64_t probe, runtime::Duration rtt, int64_t workers) const {
    // One lock covers all the figures, so the switch rule compares values from the same moment.
    base::MutexLock l(mu_);
    SwitchInputs in;
    in.probe_rtt = rtt;
    in.probe_bytes = bodies_.ChunkLength(probe);
    auto [missing, bytes] = MissingLocked();
    in.missing_count = static_cast<int64_t>(missing.size());
    in.missing_bytes = bytes;
    in.upload_start = upload_start_;
    for (int64_t i = 0; i < count_; ++i) {
      // The probe is left out of the held sums because its bytes are passed separately with its
      // round trip. With 0, 3 and 4 held and 4 as the probe, held_count is 2.
      if (i == probe || !relaycrypto::HasBit(peer_held_, i)) continue;
      ++in.held_count;
      in.held_bytes += bodies_.ChunkLength(i);
    }
    in.last_upload = last_upload_;
    in.in_flight = static_cast<int64_t>(in_flight_.size());
    in.workers = workers;
    return in;
  }
  // Content bytes that count as delivered (stored, peer-held or in
  // `extra`): never going back, never past the content total.
  road::TransferProgress Progress(const relaycrypto::Bitmap* extra = nullptr) {
    base::MutexLock l(mu_);
    int64_t held = 0;
    for (int64_t i = 0; i < count_; ++i) {
      if (relaycrypto::HasBit(stored_, i) || relaycrypto::HasBit(peer_held_, i) ||
          (extra != nullptr && relaycrypto::HasBit(*extra, i))) {
        held += bodies_.ChunkLength(i);
      }
    }
    // Chunk lengths are sealed bytes, so they are scaled to content bytes: with 1,000 content
    // bytes in 1,100 sealed ones, 550 delivered count as 500. The divisor of 1 avoids dividing by
    // zero for an empty total.
    const int64_t div = ciphertext_total_ > 0 ? ciphertext_total_ : 1;
    // 128-bit product: a content total near the cap times a ciphertext sum
    // stays exact.
    const auto done128 = static_cast<__int128>(content_total_) * held / div;
    int64_t done = static_cast<int64_t>(std::min<__int128>(done128, content_total_));
    // Chunks in `extra` may drop out of a later call when a session ends before confirming them.
    // The stored maximum keeps the reported figure from falling then.
    high_ = std::max(high_, done);
    return road::TransferProgress{high_, content_total_, 0, part_count_};
  }

 private:
  // Works under the caller's lock, so Inputs can combine the list with its other figures without a
  // gap between them.
  std::pair<std::vector<int64_t>, int64_t> MissingLocked() const REQUIRES(mu_) {
    std::vector<int64_t> out;
    int64_t bytes = 0;
    for (int64_t i = 0; i < count_; ++i) {
      if (!relaycrypto::HasBit(stored_, i) && !relaycrypto::HasBit(peer_held_, i)) {
        out.push_back(i);
        bytes += bodies_.ChunkLength(i);
      }
    }
    return {out, bytes};
  }

  const int64_t count_, content_total_, ciphertext_total_;
  const int part_count_;
  const RelayBodies& bodies_;
  mutable base::Mutex mu_;
  // A bit here means uploaded and committed at the relay. put_ is set earlier, once the body is
  // there but not yet committed, and peer_held_ follows the peer's own acknowledgements.
  relaycrypto::Bitmap stored_ GUARDED_BY(mu_);
  relaycrypto::Bitmap put_ GUARDED_BY(mu_);
  relaycrypto::Bitmap peer_held_ GUARDED_BY(mu_);
  std::vector<int64_t> in_flight_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  runtime::TimePoint upload_start_ GUARDED_BY(mu_){};
  runtime::TimePoint last_upload_ GUARDED_BY(mu_){};
  int64_t high_ GUARDED_BY(mu_) = 0;
};

// Several workers can fail at once. The one that gets true from Keep cancels the others, and the
// cancellation errors this causes are then dropped in favour of the real cause.
class FirstError {
 public:
  // True when this was the first.
  bool Keep(Error e) {
    base::MutexLock l(mu_);
    if (err_) return false;
    err_ = std::move(e);
    return true;
  }
  std::optional<Error> Get() const {
    base::MutexLock l(mu_);
    return err_;
  }

 private:
  mutable base::Mutex mu_;
  std::optional<Error> err_ GUARDED_BY(mu_);
};

// These reasons mean that the peer will not take the transfer by any route, so callers end the
// send as discarded. For other reasons the relay upload or a retry goes on.
bool FinalRefusal(std::string_view reason) {
  return reason == "policy" || reason == "discarded" || reason == "limit_exceeded" || reason == "permission_denied";
}

// Everything a multi-chunk send shares with its tasks.
struct SendCtx {
  // Borrows almost everything, so the objects behind the references must outlive the send.
  // `upload` is called from several threads at once. `cleanup` may spare a superseded transfer
  // whose bodies are all put, while `delete_as_sender` does not look at that.
  const runtime::Context& ctx;
  road::BackendHost& host;
  RelayPlan& p;
  RelayBodies& store;
  SendState& state;
  runtime::Clock& clock;
  HandoffPort* h;
  std::string env_json;
  std::function<void()> cleanup, delete_as_sender;
  std::function<std::optional<Error>(const runtime::Context&, int64_t)> upload;
};

// An accepted offer with its two waiters still registered. The watcher moves it to the main loop,
// which can then drain acknowledgements queued in between.
struct Qualified {
  plugin::RelayHandoffAck ack;
  AckWaiter<std::string> clip;
  AckWaiter<plugin::RelayChunkAck> chunk;
};

// What a watcher leaves for Pass. Any value but kNone also stops the uploads, and kNone lets them
// run to their end.
enum class Verdict { kNone, kQualified, kDiscarded, kReceived };

// Run stays on the caller's thread and picks between Pass and Attempt until one yields an outcome.
// Pass starts the upload workers and sometimes a watcher, and joins them before it returns, so an
// Attempt never overlaps with them. pending_, recovery_ and peer_ready_ carry the decision from
// one round to the next.
class MultiChunkSend {
 public:
  explicit MultiChunkSend(SendCtx& c) : c_(c) {}
  ~MultiChunkSend() {
    if (unwatch_) unwatch_();
  }

  SendOutcome Run() {
    // Subscribed before the first readiness test, so a session that comes up after a negative test
    // still wakes the waiter.
    if (c_.h != nullptr) std::tie(wake_, unwatch_) = c_.h->WatchPeerUp(c_.p.peer_id);
    for (;;) {
      if (auto e = c_.ctx.Err()) {
        ReleasePending();
        // A superseded send with nothing left to deliver counts as sent. A plain cancellation at
        // the same point is cleaned up and reported as an error.
        if (Superseded() && c_.state.Missing().first.empty()) return Done(road::kTargetSent, kStageRelayStored, Route());
        c_.cleanup();
        return Failed(CtxErr(*e));
      }
      // A pending hand-over still has to run when nothing is missing, since the peer has accepted
      // it and its waiters are registered.
      if (c_.state.Missing().first.empty() && !pending_) {
        return Done(road::kTargetSent, kStageRelayStored, Route());
      }
      // Uploading is the default. A qualified hand-over, a failed upload with the peer in reach,
      // or a peer that came back after a broken hand-over leads to Attempt instead.
      if (!pending_ && !recovery_ && !peer_ready_) {
        if (auto out = Pass()) return *out;
        continue;
      }
      if (auto out = Attempt()) return *out;
    }
  }

 private:
  bool Superseded() const {
    // The send's own clean-up knows the cause; here only whether it is one.
    return superseded_ && superseded_();
  }
  std::string_view Route() const { return hybrid_ ? kRouteHybrid : kRouteRelay; }
  SendOutcome Hybrid(std::string_view status, std::string_view stage) { return Done(status, stage, kRouteHybrid); }
  // The upload workers report side by side: each figure is computed and
  // handed to the host under one lock, so the host gets them in the order
  // they were made and the count it shows never goes back.
  void Progress(const relaycrypto::Bitmap* extra = nullptr, std::string_view stage = "") {
    base::MutexLock l(report_mu_);
    c_.host.ReportProgress(c_.p.key, stage, c_.state.Progress(extra));
  }

  // ---- readiness ----
  bool LargeFilesOK() {
    // Only file parts count, and a file of exactly kLargeFileBytes is not large yet.
    const bool large = std::any_of(c_.p.view.parts.begin(), c_.p.view.parts.end(), [&](const road::PartRec& x) {
      return x.desc.kind == road::kKindFile && x.desc.size > kLargeFileBytes;
    });
    return !large || c_.h->SupportsLargeFiles(c_.p.peer_id);
  }
  bool Ready(bool probe) {
    if (c_.h == nullptr) return false;
    const auto caps = c_.h->PeerHandoffCaps(c_.p.peer_id);
    // A probe is useful only if the peer acknowledges single chunks, because its round trip is
    // measured from that answer. An offer without a probe does not need this.
    return caps.live && caps.relay_handoff && (!probe || caps.chunk_acks) && LargeFilesOK();
  }
  // Ready now, or within the readiness wait, testing again whenever the
  // peer's session comes up.
  bool WaitReady(const runtime::Context& ctx, bool probe) {
    if (Ready(probe)) return true;
    const runtime::TimePoint until = c_.clock.Now() + kReadinessWait;
    for (;;) {
      // Computed anew after each wake, so a peer whose session keeps flapping cannot stretch the
      // wait beyond kReadinessWait.
      const auto left = until - c_.clock.Now();
      if (left <= runtime::Duration::zero()) return Ready(probe);
      auto [w, _] = wake_->Wait(ctx, c_.clock, left);
      if (w == AckQueue<char>::Woke::kCancelled) return false;
      if (w == AckQueue<char>::Woke::kTimeout) return Ready(probe);
      if (Ready(probe)) return true;
    }
  }

  // ---- the upload pass ----
  std::optional<SendOutcome> Pass() {
    // Uploads one snapshot of the missing chunks with up to kUploadWorkers threads. An outcome
    // ends the send; none makes Run look at the state again, which may now hold a pending
    // hand-over or ask for recovery.
    const auto [missing, missing_bytes] = c_.state.Missing();
    (void)missing_bytes;
    c_.state.StartPasses(c_.clock.Now());
    // Two contexts, because uploads and watcher end for different reasons: a verdict or a failed
    // upload cancels uctx, while an offer or probe already under way runs on wctx and can still
    // finish.
    auto [uctx, ucancel] = runtime::Context::WithCancel(c_.ctx);
    auto [wctx, wcancel] = runtime::Context::WithCancel(c_.ctx);
    stop_.store(false);
    verdict_ = Verdict::kNone;
    FirstError first;
    std::atomic<size_t> next{0};
    const size_t n = std::min<size_t>(missing.size(), kUploadWorkers);
    const auto worker = [&, uctx = uctx, ucancel = ucancel] {
      for (;;) {
        // Each position is drawn once. With five missing chunks and three workers, positions 0 to
        // 4 are uploaded and the draws 5, 6 and 7 end the three threads.
        const size_t k = next.fetch_add(1);
        if (k >= missing.size() || uctx.Done()) return;
        const int64_t i = missing[k];
        // The watcher's probe may have delivered this chunk since the snapshot was taken.
        if (!c_.state.Begin(i)) continue;
        auto err = c_.upload(uctx, i);
        // Called before the error is looked at, so a failed or stopped upload also leaves the
        // in-flight list.
        c_.state.End(i, !err, c_.clock.Now());
        if (err) {
          // A failure the watcher's stop caused is no failure.
          if (stop_.load() && !c_.ctx.Done()) return;
          if (first.Keep(*err)) ucancel();
          return;
        }
        Progress();
      }
    };
    std::vector<std::thread> tasks;
    tasks.reserve(n + 1);
    for (size_t w = 0; w < n; ++w) {
      tasks.emplace_back([&worker] {
        base::NameThread("relay-upload");
        worker();
      });
    }
    std::thread watcher;
    // engaged_ stays set once a watcher has made an offer, so later passes run without one.
    if (c_.h != nullptr && !engaged_ && handovers_ < kMaxHandovers) {
      watcher = std::thread([&, uctx = uctx, ucancel = ucancel, wctx = wctx] {
        base::NameThread("upload-watch");
        Watch(uctx, ucancel, wctx, static_cast<int64_t>(n));
      });
    }
    for (auto& t : tasks) t.join();
    // The uploads are over, so this wakes a watcher that still waits for the peer or for its next
    // decision.
    ucancel();
    // After a failed upload the watcher's offer may be the way to save the send, so it is left to
    // finish. Without a failure there is nothing more to wait for.
    if (!first.Get()) wcancel();
    if (watcher.joinable()) watcher.join();
    wcancel();

    // Read without the lock because the watcher has been joined. The verdict comes before the
    // upload error, so a hand-over that qualified after a failed upload is still used.
    switch (verdict_) {
      case Verdict::kQualified:
        pending_ = std::move(qualified_);
        qualified_.reset();
        return std::nullopt;
      case Verdict::kDiscarded:
        c_.delete_as_sender();
        return Hybrid(road::kTargetDiscarded, "remote_discarded");
      case Verdict::kReceived:
        return Hybrid(road::kTargetSent, "remote_received");
      case Verdict::kNone:
        break;
    }
    if (auto e = first.Get()) {
      if (c_.ctx.Done()) return std::nullopt;  // the loop reports the context's end
      // A relay failure is not final while the peer can take the rest. The recovery flag makes Run
      // go to Attempt, where a further failure ends the send.
      if (c_.h != nullptr && handovers_ < kMaxHandovers && WaitReady(c_.ctx, false)) {
        recovery_ = true;
        return std::nullopt;
      }
      c_.cleanup();
      return Failed(*e);
    }
    return std::nullopt;
  }

  // ---- the watcher: offer, probe, decide ----
  void SetVerdict(Verdict v, const runtime::CancelFunc& ucancel, std::optional<Qualified> q = std::nullopt) {
    {
      // The verdict is stored first, then stop_, then the cancellation. A worker that fails
      // because of the cancellation must already find stop_ set, or it would record the failure as
      // a real one.
      base::MutexLock l(verdict_mu_);
      verdict_ = v;
      qualified_ = std::move(q);
    }
    stop_.store(true);
    ucancel();
  }
  bool Decide(int64_t probe, runtime::Duration rtt, int64_t workers) {
    return ShouldSwitchToP2P(c_.state.Inputs(probe, rtt, workers), c_.clock.Now());
  }
  void Watch(const runtime::Context& uctx, const runtime::CancelFunc& ucancel, const runtime::Context& wctx,
             int64_t workers) {
    const std::string& peer = c_.p.peer_id;
    const std::string& transfer = c_.p.clip.id;
    for (;;) {
      const auto [missing, bytes] = c_.state.Missing();
      // The missing set only shrinks, so a send below these minimums stays in this loop until the
      // uploads end.
      if (handovers_ < kMaxHandovers && static_cast<int64_t>(missing.size()) >= kSwitchMinChunks &&
          bytes >= kSwitchMinBytes && Ready(true)) {
        break;
      }
      // The long timeout only leads to another test; the wait normally ends with the peer coming
      // up or uctx being cancelled.
      auto [w, _] = wake_->Wait(uctx, c_.clock, std::chrono::hours(24));
      if (w == AckQueue<char>::Woke::kCancelled || uctx.Done()) return;
    }
    engaged_ = true;
    // Created outside the loop, so repeated offers share one window instead of each getting a new
    // one.
    auto [octx, ocancel] = runtime::Context::WithTimeout(wctx, kHandoverWindow, &c_.clock);
    Defer end_offer{[&, ocancel = ocancel] { ocancel(); }};
    for (;;) {  // an offer; a lost chunk session may start it again
      plugin::RelayHandoffOffer offer{transfer, c_.env_json, relaycrypto::EncodeBitmap(c_.state.StoredCopy())};
      // Registered before the offer goes out, so a verdict that arrives together with the answer
      // is not lost.
      auto clip = c_.h->RegisterRelayClipAckWaiter(peer, transfer);
      auto ack = c_.h->SendRelayHandoffOffer(octx, peer, offer);
      if (!ack) {
        clip.Release();
        if (!octx.Done() && retries_ < kMaxRetries && WaitReady(octx, true)) {
          ++retries_;
          continue;
        }
        return;
      }
      if (!ack->accept) {
        clip.Release();
        // With any other refusal the watcher just leaves and the uploads continue undisturbed.
        if (FinalRefusal(ack->reason)) SetVerdict(Verdict::kDiscarded, ucancel);
        return;
      }
      // The session may have been replaced while the offer was answered. A verdict already queued
      // on the old waiter decides; without one, the waiter is registered again on the current
      // session.
      if (clip.registered && clip.q->SessionEnded()) {
        if (auto st = clip.q->TryPop()) {
          clip.Release();
          if (*st == "received") SetVerdict(Verdict::kReceived, ucancel);
          if (*st == "discarded") SetVerdict(Verdict::kDiscarded, ucancel);
          return;
        }
        clip.Release();
        clip = c_.h->RegisterRelayClipAckWaiter(peer, transfer);
      } else if (!clip.registered) {
        clip = c_.h->RegisterRelayClipAckWaiter(peer, transfer);
      }
      c_.state.MergeHave(ack->have_bitmap);
      if (c_.state.PeerHoldsAll()) {
        clip.Release();
        SetVerdict(Verdict::kReceived, ucancel);
        return;
      }
      auto want = relaycrypto::DecodeBitmap(ack->want_p2p_bitmap, c_.state.count());
      if (!want) return clip.Release();
      const auto probe = c_.state.ChooseProbe(*want);
      if (!probe) return clip.Release();

      AckWaiter<plugin::RelayChunkAck> chunk;
      runtime::TimePoint sent{};
      for (;;) {
        chunk = c_.h->RegisterRelayChunkAckWaiter(peer, transfer);
        bool ok = chunk.registered;
        if (ok) {
          // Taken before the body is read and sent, so the round trip covers reading, sending and
          // the peer's acknowledgement.
          sent = c_.clock.Now();
          auto b = c_.store.Read(*probe);
          ok = b && c_.h->SendRelayChunk(octx, peer, transfer, *probe, *b).has_value();
        }
        if (ok) break;
        chunk.Release();
        if (retries_ < kMaxRetries && WaitReady(octx, true)) {
          ++retries_;
          // The failed send may mean a new session, so the clip waiter is renewed together with
          // the chunk waiter.
          clip.Release();
          clip = c_.h->RegisterRelayClipAckWaiter(peer, transfer);
          continue;
        }
        return clip.Release();
      }
      const auto release_both = [&] {
        clip.Release();
        chunk.Release();
      };
      for (;;) {
        auto [w, a] = chunk.q->Wait(octx, c_.clock, std::chrono::hours(24));
        if (w == AckQueue<plugin::RelayChunkAck>::Woke::kSessionEnd) {
          release_both();
          if (!octx.Done() && retries_ < kMaxRetries && WaitReady(octx, true)) {
            ++retries_;
            break;  // offer again
          }
          return;
        }
        if (w != AckQueue<plugin::RelayChunkAck>::Woke::kItem) return release_both();
        // Merged before the index is compared, because an acknowledgement of another chunk also
        // describes the whole transfer.
        c_.state.MergeHave(a->have_bitmap);
        if (a->status == "completed" || a->status == "discarded") {
          release_both();
          SetVerdict(a->status == "completed" ? Verdict::kReceived : Verdict::kDiscarded, ucancel);
          return;
        }
        if (a->index != *probe) continue;
        if (a->status != "recorded") return release_both();
        const runtime::Duration rtt = c_.clock.Now() - sent;
        // Done before Decide, so the probe no longer counts among the missing chunks, even if the
        // bitmap did not name it.
        c_.state.MarkHeld(*probe);
        hybrid_ = true;
        Progress();
        // Moves both waiters into the verdict. The locals are empty afterwards, so each caller
        // returns right away.
        const auto qualify = [&] {
          SetVerdict(Verdict::kQualified, ucancel, Qualified{*ack, std::move(clip), std::move(chunk)});
        };
        if (Decide(*probe, rtt, workers)) return qualify();
        const runtime::TimePoint until = c_.clock.Now() + kHandoverWindow;
        // Nothing is ever pushed here; waiting on the queue is a sleep that uctx can interrupt.
        // The decision is repeated at every tick, as upload speed becomes clearer, until the
        // window closes.
        AckQueue<char> tick;
        for (;;) {
          auto [tw, _] = tick.Wait(uctx, c_.clock, kDecisionTick);
          if (tw == AckQueue<char>::Woke::kCancelled || c_.clock.Now() >= until) return release_both();
          if (chunk.q->SessionEnded()) {
            release_both();
            // The accepted offer and the measured round trip stay in use; only the waiters move to
            // the new session.
            if (uctx.Done() || !WaitReady(uctx, true)) return;
            clip = c_.h->RegisterRelayClipAckWaiter(peer, transfer);
            chunk = c_.h->RegisterRelayChunkAckWaiter(peer, transfer);
            if (!chunk.registered) return clip.Release();
            continue;
          }
          if (Decide(*probe, rtt, workers)) return qualify();
        }
      }
    }
  }

  // ---- the hand-over attempt ----
  void ReleasePending() {
    if (!pending_) return;
    pending_->clip.Release();
    pending_->chunk.Release();
    pending_.reset();
  }
  void DrainChunkAcks(AckWaiter<plugin::RelayChunkAck>& chunk) {
    if (!chunk.q) return;
    while (auto a = chunk.q->TryPop()) c_.state.MergeHave(a->have_bitmap);
  }
  SendOutcome ClipDecides(const std::string& status) {
    if (status == "received") return Hybrid(road::kTargetSent, "remote_received");
    if (status == "discarded") {
      c_.delete_as_sender();
      return Hybrid(road::kTargetDiscarded, "remote_discarded");
    }
    return Failed(NewErr(kUnavailable, "peer failed to receive handoff transfer"));
  }
  // Back to the upload passes.
  std::optional<SendOutcome> BackToLoop(bool ready_again) {
    // The argument picks the next round: true leads Run to another Attempt, false to an upload
    // pass. Only recovery by way of a new failed pass is possible afterwards.
    recovery_ = false;
    peer_ready_ = ready_again;
    return std::nullopt;
  }
  // A step of the attempt that ends it: the attempt answers `outcome`
  // (none: back to the upload passes).
  struct AttemptEnd {
    // The wrapper keeps two cases apart: no AttemptEnd means the step succeeded and the attempt
    // goes on, while an AttemptEnd with no outcome means the attempt is over but the send is not.
    std::optional<SendOutcome> outcome;
  };
  std::optional<SendOutcome> Attempt() {
    const bool recovery = recovery_;
    Qualified h;
    if (auto end = TakeOrOffer(h, recovery)) return end->outcome;
    // Covers every exit below. Some steps release the waiters earlier, before they wait or clean
    // up, so Release can run twice on the same waiter.
    Defer give_back{[&] {
      h.clip.Release();
      h.chunk.Release();
    }};
    // Counts hand-overs the peer agreed to. Failed or refused offers are bounded by retries_
    // instead.
    ++handovers_;
    hybrid_ = true;
    c_.host.ReportRoute(c_.p.key, kRouteHybrid);
    c_.state.MergeHave(h.ack.have_bitmap);
    DrainChunkAcks(h.chunk);
    // Chunks sent over this session but not confirmed. The bitmap ends with the attempt, so after
    // a lost session these chunks count as missing again and are sent once more.
    relaycrypto::Bitmap issued = relaycrypto::NewBitmap(c_.state.count());
    Progress(&issued);
    if (auto end = PushWanted(h, recovery, issued)) return end->outcome;
    if (auto failed = UploadRest(h, issued)) return failed;
    return AwaitConfirmation(h, recovery);
  }
  // The hand-over the peer qualified for already, or a new offer to it; an
  // answer when the offer cannot be made or is refused.
  std::optional<AttemptEnd> TakeOrOffer(Qualified& h, bool recovery) {
    const std::string& peer = c_.p.peer_id;
    const std::string& transfer = c_.p.clip.id;
    if (pending_) {
      h.ack = pending_->ack;
      h.clip = std::move(pending_->clip);
      h.chunk = std::move(pending_->chunk);
      pending_.reset();
      return std::nullopt;
    }
    if (c_.h == nullptr || handovers_ >= kMaxHandovers || !Ready(false)) {
      // In recovery the relay has already failed, so without a ready peer no way is left.
      // Otherwise the upload passes simply continue.
      if (recovery) {
        c_.cleanup();
        return AttemptEnd{Failed(NewErr(kUnavailable, "relay failed and p2p recovery unavailable"))};
      }
      return AttemptEnd{BackToLoop(false)};
    }
    h.clip = c_.h->RegisterRelayClipAckWaiter(peer, transfer);
    auto offered = c_.h->SendRelayHandoffOffer(
        c_.ctx, peer,
        plugin::RelayHandoffOffer{transfer, c_.env_json, relaycrypto::EncodeBitmap(c_.state.StoredCopy())});
    if (!offered) {
      h.clip.Release();
      return AttemptEnd{OfferFailed(offered.error(), recovery)};
    }
    if (!offered->accept) {
      h.clip.Release();
      return AttemptEnd{OfferRefused(offered->reason, recovery)};
    }
    h.ack = *offered;
    // The first registration may have found no session. The answered offer shows that there is one
    // now.
    if (!h.clip.registered) h.clip = c_.h->RegisterRelayClipAckWaiter(peer, transfer);
    h.chunk = c_.h->RegisterRelayChunkAckWaiter(peer, transfer);
    return std::nullopt;
  }
  std::optional<SendOutcome> OfferFailed(const Error& err, bool recovery) {
    // An empty return leaves recovery_ set, so Run comes straight back to Attempt and makes a new
    // offer.
    if (recovery && !c_.ctx.Done() && retries_ < kMaxRetries && err.code() == kUnavailable) {
      ++retries_;
      if (WaitReady(c_.ctx, false)) return std::nullopt;  // still in recovery: offer again
    }
    if (auto e = c_.ctx.Err()) {
      c_.cleanup();
      return Failed(CtxErr(*e));
    }
    if (!recovery) return BackToLoop(false);
    c_.cleanup();
    return Failed(err);
  }
  std::optional<SendOutcome> OfferRefused(const std::string& reason, bool recovery) {
    if (FinalRefusal(reason)) {
      c_.delete_as_sender();
      return Hybrid(road::kTargetDiscarded, "remote_discarded");
    }
    // The pause grows with the retries used: after the first it is one kRecoveryBackoff, after the
    // second two. Offers repeated in the watcher use up the same count.
    if (reason == "resource_exhausted" && recovery && retries_ < kMaxRetries) {
      ++retries_;
      AckQueue<char> pause;
      auto [w, _] = pause.Wait(c_.ctx, c_.clock, kRecoveryBackoff * retries_.load());
      if (w == AckQueue<char>::Woke::kCancelled) {
        c_.cleanup();
        return Failed(CtxErr(*c_.ctx.Err()));
      }
      return std::nullopt;
    }
    if (recovery) {
      c_.cleanup();
      return Failed(NewErr(kUnavailable, "peer rejected recovery handoff"));
    }
    return BackToLoop(false);
  }
  // Pushes over the session the chunks the peer wants that neither side
  // holds; the peer's verdict, arriving meanwhile, decides at once.
  std::optional<AttemptEnd> PushWanted(Qualified& h, bool recovery, relaycrypto::Bitmap& issued) {
    const std::string& peer = c_.p.peer_id;
    const std::string& transfer = c_.p.clip.id;
    auto want = h.ack.want_p2p_bitmap.empty() ? relaycrypto::Bitmap{}
                                              : relaycrypto::DecodeBitmap(h.ack.want_p2p_bitmap, c_.state.count())
                                                    .value_or(relaycrypto::Bitmap{});
    for (int64_t i = 0; i < c_.state.count(); ++i) {
      if (!relaycrypto::HasBit(want, i) || c_.state.Held(i) || c_.state.Stored(i)) continue;
      // Takes in acknowledgements before each send, so a chunk the peer has just confirmed is
      // skipped by the test that follows.
      DrainChunkAcks(h.chunk);
      if (c_.state.Held(i)) continue;
      if (h.clip.q) {
        if (auto st = h.clip.q->TryPop()) return AttemptEnd{ClipDecides(*st)};
      }
      auto b = c_.store.Read(i);
      std::optional<Error> err;
      if (!b) {
        err = b.error();
      } else if (auto s = c_.h->SendRelayChunk(c_.ctx, peer, transfer, i, *b); !s) {
        err = s.error();
      }
      if (err) {
        // The peer may have given its verdict and then closed the session, which looks like a send
        // error here. Queued answers are therefore read before the error is acted on.
        DrainChunkAcks(h.chunk);
        if (h.clip.q) {
          if (auto st = h.clip.q->TryPop()) return AttemptEnd{ClipDecides(*st)};
        }
        h.clip.Release();
        h.chunk.Release();
        if (auto e = c_.ctx.Err()) {
          c_.cleanup();
          return AttemptEnd{Failed(CtxErr(*e))};
        }
        if (recovery) {
          c_.cleanup();
          return AttemptEnd{Failed(*err)};
        }
        return AttemptEnd{BackToLoop(handovers_ < kMaxHandovers && WaitReady(c_.ctx, false))};
      }
      relaycrypto::SetBit(issued, i);
      Progress(&issued);
    }
    return std::nullopt;
  }
  // The rest goes to the relay, one chunk after the other; an upload that
  // fails ends the send.
  std::optional<SendOutcome> UploadRest(Qualified& h, const relaycrypto::Bitmap& issued) {
    for (int64_t i = 0; i < c_.state.count(); ++i) {
      // With six chunks, 0 and 1 stored, 5 held and 2 and 3 issued, only chunk 4 is uploaded here.
      if (c_.state.Stored(i) || c_.state.Held(i) || relaycrypto::HasBit(issued, i)) continue;
      if (auto err = c_.upload(c_.ctx, i)) {
        h.clip.Release();
        h.chunk.Release();
        c_.cleanup();
        return Failed(*err);
      }
      // These uploads run alone on the calling thread and skip Begin and End, so the chunk is
      // marked directly.
      c_.state.MarkStored(i);
      Progress(&issued);
    }
    return std::nullopt;
  }
  // Every chunk is out: the peer's verdict on the transfer, or what its
  // session's end leaves.
  std::optional<SendOutcome> AwaitConfirmation(Qualified& h, bool recovery) {
    // Without a registered waiter no verdict can arrive, so the send ends with what is known: the
    // chunks were written out.
    if (!h.clip.registered) return Hybrid(road::kTargetSent, "local_written");
    c_.host.ReportProgress(c_.p.key, "local_written",
                           road::TransferProgress{c_.p.view.total, c_.p.view.total, 0,
                                                  static_cast<int>(c_.p.view.parts.size())});
    auto [w, st] = h.clip.q->Wait(c_.ctx, c_.clock, kConfirmationWait);
    switch (w) {
      case AckQueue<std::string>::Woke::kItem:
        if (*st != "received" && *st != "discarded") {
          return Failed(NewErr(kUnavailable, "peer failed to commit handoff transfer"));
        }
        return ClipDecides(*st);
      case AckQueue<std::string>::Woke::kTimeout:
        return Failed(NewErr(kTimeout, "timed out waiting for peer handoff confirmation"));
      case AckQueue<std::string>::Woke::kCancelled:
        h.clip.Release();
        h.chunk.Release();
        c_.cleanup();
        return Failed(CtxErr(*c_.ctx.Err()));
      case AckQueue<std::string>::Woke::kSessionEnd:
        break;
    }
    // The session is gone, but its queues may still hold answers. Acknowledgements reduce what
    // must be sent again, and a verdict that arrived just before the end still settles the
    // transfer.
    DrainChunkAcks(h.chunk);
    if (auto late = h.clip.q->TryPop()) return ClipDecides(*late);
    h.clip.Release();
    h.chunk.Release();
    if (recovery) {
      c_.cleanup();
      return Failed(NewErr(kUnavailable, "peer disconnected during recovery handoff"));
    }
    return BackToLoop(handovers_ < kMaxHandovers && WaitReady(c_.ctx, false));
  }

 public:
  std::function<bool()> superseded_;

 private:
  SendCtx& c_;
  std::shared_ptr<AckQueue<char>> wake_ = std::make_shared<AckQueue<char>>(1);
  std::function<void()> unwatch_;
  std::atomic<bool> stop_{false};
  base::Mutex report_mu_;  // orders the progress reports (Progress)
  base::Mutex verdict_mu_;
  Verdict verdict_ = Verdict::kNone;  // read after the watcher ended
  std::optional<Qualified> qualified_;
  std::optional<Qualified> pending_;
  // Plain flags, although the watcher sets hybrid_: the main loop reads it after the join in Pass.
  // The other two are touched by the main loop alone.
  bool recovery_ = false, peer_ready_ = false, hybrid_ = false;
  // Only grow; they bound the attempts of one send.
  std::atomic<int> handovers_{0}, retries_{0};
  std::atomic<bool> engaged_{false};
};

}  // namespace

int64_t RelayLimitOf(int64_t setting) {
  // Zero or a negative setting selects the default, not an unlimited size, and larger settings are
  // cut to the cap.
  if (setting <= 0) return kDefaultRelayMaxBytes;
  return std::min(setting, kRelayMaxBytesCap);
}

namespace {

// The admission checks: the plan's own refusal, the context, the peer's
// authorization, the engine's limits, and a relay route with a credential.
// The relay limit the send is held to is set in `plan`.
std::optional<SendOutcome> AdmitRelaySend(const runtime::Context& ctx, RelayPlan& plan, SendPort& port,
                                          std::shared_ptr<relayclient::Client>& client) {
  if (plan.rejection) return Failed(*plan.rejection);
  if (auto e = ctx.Err()) return Failed(CtxErr(*e));
  if (!port.PeerAuthorized(plan.peer_id)) return Failed(NewErr(kPermissionDenied, "peer is no longer authorized"));
  const SendPort::EngineState st = port.State();
  if (auto e = CheckLimits(st, plan.view)) return Failed(*e);
  // The setting can lower the plan's own limit but never raise it.
  plan.effective_max = std::min(RelayLimitOf(st.settings.sync.relay.max_bytes), plan.effective_max);
  client = port.OutboundClient(plan.route);
  if (!client) {
    return Failed(NewErr(kUnavailable, "relay route or credential is unavailable").WithRetry(true));
  }
  return std::nullopt;
}

// One sealed transfer on its way to the relay: its creation, then its
// chunk uploads (and, with several chunks, hand-overs to the session).
class RelayTransfer {
 public:
  RelayTransfer(const runtime::Context& ctx, road::BackendHost& host, RelayPlan& p, RelayBodies& store,
                SendState& state, runtime::Clock& clock, const SendDeps& deps,
                std::shared_ptr<relayclient::Client> client, const relaycrypto::Envelope& env, int64_t count)
      : ctx_(ctx),
        host_(host),
        p_(p),
        store_(store),
        state_(state),
        clock_(clock),
        deps_(deps),
        client_(std::move(client)),
        env_(env),
        count_(count) {}

  SendOutcome Deliver(relayclient::CreatePreparation& prep) {
    const bool reserved = p_.clip.hedged;
    // A reserved transfer is handled as a single chunk and needs the plan's hook for its clean-up,
    // so a plan without either is refused before the relay is contacted.
    if (reserved && (count_ != 1 || !p_.reservation_cleanup)) {
      return Failed(NewErr(kInvalidState, "invalid reserved Relay plan"));
    }
    auto created = reserved ? createReserved(prep) : create(prep);
    if (!created) return Failed(created.error());
    // In these two modes the body went along with the creation, so nothing is left to upload.
    if (count_ == 1 && (created->upload_mode == "inline" || created->upload_mode == "direct")) {
      fullProgress();
      return Done(road::kTargetSent, kStageRelayStored, kRouteRelay);
    }
    // Filled before any worker starts and not changed afterwards, so the threads can read it
    // without a lock and keep pointers into it.
    for (const auto& g : created->upload_urls) grants_[g.index] = g;

    // ---- a single presigned or reserved chunk ----
    if (count_ == 1) {
      if (auto e = upload(ctx_, 0, grantOf(0))) {
        // The transfer is not deleted here, because the reservation hook is responsible for it.
        // relay_complete tells the caller that the body reached the relay even though a later
        // step, such as the commit, failed.
        if (reserved) {
          SendOutcome o = Failed(*e);
          o.relay_complete = state_.HasPut(0);
          return o;
        }
        cleanup();
        return Failed(*e);
      }
      fullProgress();
      return Done(road::kTargetSent, kStageRelayStored, kRouteRelay);
    }

    // ---- several chunks: upload passes, and hand-overs to the session ----
    auto env_json = env_.ToJson().dump();
    SendCtx sc{ctx_,
               host_,
               p_,
               store_,
               state_,
               clock_,
               deps_.handoff,
               std::move(env_json),
               [this] { cleanup(); },
               [this] { deleteAsSender(); },
               [this](const runtime::Context& uctx, int64_t i) { return upload(uctx, i, grantOf(i)); }};
    MultiChunkSend m(sc);
    m.superseded_ = [this] { return superseded(); };
    return m.Run();
  }

 private:
  // A reserved transfer's reservation is cancelled by its clean-up unless
  // the relay refused it for good (a 4xx other than a conflict).
  Result<relayclient::CreateTransferResponse> createReserved(relayclient::CreatePreparation& prep) {
    // Installed before the request, so a creation that is cancelled or loses its answer can still
    // be undone. The strings and the client are copied because the hook may run after this object
    // is gone; the clock is only referenced and must live on.
    p_.reservation_cleanup([client = client_, mailbox = mailbox(), token = token(), transfer = transfer(),
                            &clock = clock_] {
      // A fresh context with its own timeout, since the send's context may be cancelled by the
      // time the hook runs.
      auto [cctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), kCleanupTimeout, &clock);
      (void)client->CancelReservedTransfer(cctx, mailbox, token, transfer);
      cancel();
    });
    auto created = client_->CreateReservedTransfer(ctx_, mailbox(), token(), &prep, env_);
    // A 404 clears the hook, while a 409, a 500 or an error that did not come from the relay keeps
    // it.
    if (!created && created.error().is_relay() && created.error().status() >= 400 &&
        created.error().status() <= 499 && created.error().status() != 409) {
      p_.reservation_cleanup({});
    }
    if (!created) return Fail(RelayErr(created.error()));
    return std::move(*created);
  }

  // One chunk that fits goes with the creation itself: inline for text,
  // or direct; anything else is created first and uploaded after.
  Result<relayclient::CreateTransferResponse> create(relayclient::CreatePreparation& prep) {
    const auto [inline_max, inline_known] = client_->InlineMaxBytes();
    const auto [direct_max, direct_known] = client_->DirectMaxBytes();
    relayclient::Result<relayclient::CreateTransferResponse> created =
        relayclient::Fail(relayclient::Error::Relay(0, ""));
    // Both limits are compared with the sealed size. A one-chunk text of 900 sealed bytes goes
    // inline under a limit of 1,000; a file of that size with a direct limit of 800 is created
    // first and uploaded afterwards.
    if (count_ == 1 && IsTextOnlySendSet(p_.view.parts) && inline_known && inline_max > 0 &&
        inline_max >= env_.total_ciphertext_bytes) {
      auto b = store_.Read(0);
      if (!b) return Fail(b.error());
      created = client_->CreateTransferInline(ctx_, mailbox(), token(), &prep, env_, *b);
    } else if (count_ == 1 && direct_known && direct_max > 0 && direct_max >= env_.total_ciphertext_bytes) {
      auto b = store_.Read(0);
      if (!b) return Fail(b.error());
      created = client_->CreateTransferDirect(ctx_, mailbox(), token(), &prep, env_, *b);
    } else {
      created = client_->CreateTransfer(ctx_, mailbox(), token(), &prep, env_);
    }
    if (!created) return Fail(RelayErr(created.error()));
    return std::move(*created);
  }

  const std::string& mailbox() const { return p_.route.MailboxID; }
  const std::string& token() const { return p_.route.DeliveryToken; }
  const std::string& transfer() const { return p_.clip.id; }

  const relayclient::ChunkUploadGrant* grantOf(int64_t i) const {
    auto it = grants_.find(i);
    return it == grants_.end() ? nullptr : &it->second;
  }

  std::optional<Error> upload(const runtime::Context& uctx, int64_t i, const relayclient::ChunkUploadGrant* grant) {
    auto bytes = store_.Read(i);
    if (!bytes) return bytes.error();
    if (auto s = client_->PutChunk(uctx, mailbox(), token(), transfer(), i, *bytes, grant); !s) {
      return RelayErr(s.error());
    }
    // A send cancelled while the body was on its way stops before the commit, and the body is not
    // marked as put.
    if (auto e = uctx.Err()) return CtxErr(*e);
    // Marked before the commit, so a failed commit still leaves the fact that the body arrived.
    // AllPut and relay_complete depend on it.
    state_.MarkPut(i);
    if (auto s = client_->CommitChunk(uctx, mailbox(), token(), transfer(), i); !s) return RelayErr(s.error());
    return std::nullopt;
  }

  void deleteAsSender() {
    DeleteRetry retry = deps_.delete_retry;
    // The caller's retry settings are kept; only an unset clock falls back to the one used by this
    // send.
    if (retry.clock == nullptr) retry.clock = &clock_;
    (void)DeleteAsSender(client_, mailbox(), token(), transfer(), retry);
  }

  bool superseded() const {
    auto cause = ctx_.Cause();
    return cause && deps_.superseded && deps_.superseded(*cause);
  }

  // A failed or cancelled send removes its transfer, unless an explicit
  // send superseded it after the relay got every chunk body.
  void cleanup() {
    if (superseded() && state_.AllPut()) return;
    deleteAsSender();
  }

  void fullProgress() {
    host_.ReportProgress(p_.key, "", road::TransferProgress{p_.view.total, p_.view.total, 0,
                                                            static_cast<int>(p_.view.parts.size())});
  }

  const runtime::Context& ctx_;
  road::BackendHost& host_;
  RelayPlan& p_;
  RelayBodies& store_;
  SendState& state_;
  runtime::Clock& clock_;
  const SendDeps& deps_;
  std::shared_ptr<relayclient::Client> client_;
  const relaycrypto::Envelope& env_;
  const int64_t count_;
  std::map<int64_t, relayclient::ChunkUploadGrant> grants_;
};

}  // namespace

SendOutcome SendViaRelay(const runtime::Context& ctx, road::BackendHost& host, runtime::TimePoint queued_at,
                         RelayPlan plan, SendPort& port, const SendDeps& deps) {
  runtime::Clock& clock = deps.seal.clock ? *deps.seal.clock : runtime::SystemClock();
  const runtime::TimePoint entry = clock.Now();
  std::shared_ptr<relayclient::Client> client;
  if (auto refused = AdmitRelaySend(ctx, plan, port, client)) return *refused;
  // Copied now because the plan is moved into the packing step below.
  const int64_t effective = plan.effective_max;
  const runtime::TimePoint checked = clock.Now();

  // ---- preparation ----
  auto packed = PackRelayImages(ctx, std::move(plan), deps.seal.open, deps.staging_dir);
  if (!packed) return Failed(packed.error());
  // Scope exits run in reverse order: the chunk bodies close first, then the packed images are
  // cleaned up. Both happen after Deliver has returned and its threads are joined.
  Defer unpack{[&] { packed->cleanup(); }};
  RelayPlan& p = packed->plan;
  auto header = relaycrypto::EncodePlaintextHeader(p.clip);
  if (!header) return Failed(header.error());
  const int64_t payload = PayloadBytes(p.clip);
  if (payload > effective) return Failed(NewErr(kLimitExceeded, "content exceeds relay size limit"));
  const int64_t stream = payload + static_cast<int64_t>(header->size());
  auto layout = RelayChunkLayout(stream);
  if (!layout) return Failed(layout.error());
  // Content that fits can still exceed the limit once sealed. A payload of 1,000 with a header of
  // 60 in two chunks needs 1,060 plus twice kSealOverhead.
  if (stream + kSealOverhead * layout->count > effective) {
    return Failed(NewErr(kLimitExceeded, "encrypted payload exceeds relay limit"));
  }
  auto bodies = RelayChunkBodies(layout->chunk_size, layout->count, stream, p.view.parts, deps.staging_dir,
                                 deps.budget);
  if (!bodies) return Failed(bodies.error());
  RelayBodies& store = **bodies;
  Defer close_bodies{[&] { store.Close(); }};
  // Every chunk is sealed once and written to the store. Uploads, probes and repeated sends later
  // read those same bytes, so they match the hashes in the envelope.
  auto sealed = SealRelayPayload(
      ctx, client->Origin(), *header, layout->chunk_size, p, layout->count,
      [&](int64_t i, std::span<const uint8_t> b) { return store.Write(i, b); }, deps.seal);
  if (!sealed) return Failed(sealed.error());
  relayclient::CreatePreparation prep = sealed->prep;
  // The two spans meet at `entry`: time in the queue before it, admission checks after it.
  prep.queue = entry - queued_at;
  prep.checks = checked - entry;
  const relaycrypto::Envelope& env = sealed->envelope;
  SendState state(layout->count, p.view.total, env.total_ciphertext_bytes, static_cast<int>(p.view.parts.size()),
                  store);
  return RelayTransfer(ctx, host, p, store, state, clock, deps, client, env, layout->count).Deliver(prep);
}

SendOutcome RunRelayJob(const runtime::Context& ctx, road::BackendHost& host, runtime::TimePoint queued_at,
                        RelayPlan plan, SendPort& port, const SendDeps& deps,
                        const std::function<void()>& remote_receipt) {
  // Copied because the plan is moved into the send, while the reports below still need the key.
  const road::TargetKey key = plan.key;
  SendOutcome out = SendViaRelay(ctx, host, queued_at, std::move(plan), port, deps);
  if (!out.route.empty()) host.ReportRoute(key, out.route);
  if (out.error) {
    const auto cause = ctx.Cause();
    // Tested before the error code, since a superseded send usually ends with a cancellation error
    // and would otherwise be reported as cancelled.
    if (cause && deps.superseded && deps.superseded(*cause)) {
      host.Report(key, road::kTargetSuperseded, std::nullopt);
    } else if (out.error->code() == kCancelled) {
      host.Report(key, road::kTargetCancelled, out.error);
    } else {
      host.Report(key, road::kTargetFailed, out.error);
    }
    return out;
  }
  const std::string status = out.status.empty() ? std::string(road::kTargetSent) : out.status;
  const std::string stage = out.stage.empty() ? std::string(kStageRelayStored) : out.stage;
  // Runs only when the peer itself confirmed receipt, not for content that is merely stored at the
  // relay or written to the session.
  if (stage == "remote_received" && remote_receipt) remote_receipt();
  host.ReportReceipt(key, status, stage, std::nullopt);
  return out;
}

}  // namespace kivo::engine::relaysend
