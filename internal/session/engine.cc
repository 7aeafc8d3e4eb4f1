/*
 * Runs the backend's life cycle and turns raw connections into authenticated sessions. ApplyState
 * stores the pushed state, then starts or stops a run, the unit that owns the listener, the
 * tracked connections and the tasks started through spawn. Accepted and dialled connections share
 * one handshake: hellos, proofs, the engine's check and verdicts, after which establish receives
 * the session. The mutex mu_ guards the shared state and is released before blocking work, while
 * life_ keeps starts and stops from overlapping. Stopping a run first makes it refuse new work,
 * then closes what it holds and waits for its tasks.
 */
#include "internal/session/engine.h"

#include <thread>

#include "internal/base/thread_name.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/session/session.h"
#include "internal/textutil/quote.h"
#include "plugin/rpc/errors.h"

namespace kivo::session {
namespace {

std::string Dir(bool outgoing) { return outgoing ? "outgoing" : "incoming"; }

}  // namespace

// The initialisers read cfg_, since cfg has been moved from. A transport that is no PathReporter
// leaves paths_ null.
Backend::Backend(Config cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.clock != nullptr ? cfg_.clock : &runtime::SystemClock()),
      paths_(dynamic_cast<PathReporter*>(cfg_.transport)) {}

// The detached threads use this object, so they must have ended before its members go.
Backend::~Backend() { (void)Close(Context::Background()); }

void Backend::Log(const std::string& line) {
  if (cfg_.Logf) cfg_.Logf(line);
}

void Backend::SetPeerAuthority(std::shared_ptr<EnginePort> port) {
  base::MutexLock l(mu_);
  auth_ = std::move(port);
}

void Backend::SetPeerReceiver(std::shared_ptr<plugin::PeerReceiver> r) {
  base::MutexLock l(mu_);
  receiver_ = std::move(r);
}

std::shared_ptr<plugin::PeerReceiver> Backend::receiver() {
  base::MutexLock l(mu_);
  return receiver_;
}

// Hands out a shared copy, so a call in progress keeps its port alive when SetPeerAuthority
// replaces it.
std::shared_ptr<EnginePort> Backend::authority() {
  base::MutexLock l(mu_);
  return auth_;
}

std::string Backend::selfName() {
  base::MutexLock l(mu_);
  return st_.device_name;
}

Status Backend::Bind(const Context&, const rpc::Bind& b) {
  base::MutexLock l(mu_);
  // Binding works once; a second call conflicts even with the same id.
  if (bound_) return Fail(rpc::RpcError("conflict"));
  bound_ = true;
  self_ = b.self_id;
  return Ok();
}

Status Backend::ApplyState(const Context&, const rpc::SyncState& st) {
  {
    base::MutexLock l(mu_);
    if (!bound_) return Fail(rpc::RpcError("invalid_state"));
    // Stored before the steps below because reconcile works from st_, not from the argument.
    st_ = st;
  }
  // Every runtime other than "active" stops the run, and reconcile then returns at once because
  // there is no run.
  if (st.runtime == "active") {
    up();
  } else {
    down();
  }
  reconcile();
  base::MutexLock l(mu_);
  for (auto& [_, s] : sessions_) s->introWake.Post();
  return Ok();
}

void Backend::ExpectStop() {
  base::MutexLock l(mu_);
  // Makes down() give "local_stop" instead of "suspension" as the sessions' reason, so it has to
  // be set before the stop.
  closing_ = true;
}

bool Backend::Running() {
  base::MutexLock l(mu_);
  return run_ != nullptr;
}

std::string Backend::SessionOf(const std::string& peer) {
  base::MutexLock l(mu_);
  auto it = sessions_.find(peer);
  // A closed session that has not yet left the map reads as no session.
  return it == sessions_.end() || it->second->Closed() ? "" : it->second->connID;
}

bool Backend::SessionOutgoing(const std::string& peer) {
  base::MutexLock l(mu_);
  auto it = sessions_.find(peer);
  return it != sessions_.end() && it->second->outgoing;
}

// The caller holds mu_. False for a null run, one that down() has detached, and one whose context
// has ended.
bool Backend::liveLocked(const RunPtr& run) { return run && run == run_ && !run->ctx.Done(); }

// Repeated calls are harmless to a running backend: the run, the transport start and the accept
// task are each begun only if not already there.
void Backend::up() {
  base::MutexLock life(life_);
  RunPtr run;
  bool was_serving = false;
  {
    base::MutexLock l(mu_);
    if (!run_) {
      auto [ctx, cancel] = Context::WithCancel(Context::BackgroundWithClock(clock()));
      run_ = std::make_shared<RunState>(ctx, cancel);
    }
    // Allows one start at a time. A failed start clears trUsed_, so the next active push tries
    // again with a new signal.
    if (!trReady_ && !trUsed_) {
      trTried_ = trUsed_ = true;
      trDone_ = std::make_shared<runtime::Signal>();
      // Added before the thread exists, so a Close that comes right after cannot miss it.
      transport_wg_.Add();
      threads_++;
      // Counted in transport_wg_, which the backend's Close waits for after closing the transport.
      std::thread([this, done = trDone_] {
        base::NameThread("sess-transport");
        startTransport();
        // Fired after startTransport has stored the result, which waiters read as soon as they
        // wake.
        done->Fire();
        threads_--;
        transport_wg_.Done();
      }).detach();
    }
    run = run_;
    was_serving = run->serving;
    // Claimed under the lock before the task starts, so two pushes cannot both start an accept
    // loop. The claim is taken back below if spawn refuses.
    run->serving = true;
  }
  if (!was_serving && !spawn(run, [this, run] { serveRun(run); })) {
    base::MutexLock l(mu_);
    if (run == run_) run->serving = false;
  }
}

void Backend::startTransport() {
  const uint64_t ep = epoch();
  const TimePoint start = clock().Now();
  logConnection(AttemptRecord(0, "network_start", "none", Duration(0), std::nullopt, "started"));
  auto st = cfg_.transport->Start();
  attempt(ep, "network_start", "none", start, st ? std::nullopt : std::optional<Error>(st.error()));
  base::MutexLock l(mu_);
  if (st) {
    trReady_ = true;
  } else {
    trUsed_ = false;
  }
}

// Returns at once when the transport is ready or no start is under way; otherwise waits for the
// current attempt or for the caller's context.
Status Backend::waitTransport(const Context& ctx) {
  std::shared_ptr<runtime::Signal> done;
  {
    base::MutexLock l(mu_);
    if (trReady_) return Ok();
    if (!trUsed_ || !trDone_) return Fail(rpc::RpcError("unavailable"));
    // Copied because a later attempt replaces trDone_.
    done = trDone_;
  }
  if (!done->Wait(ctx)) return Fail(rpc::RpcError("cancelled"));
  // The signal only says that the attempt ended, so whether it succeeded is read again here.
  base::MutexLock l(mu_);
  if (trReady_) return Ok();
  return Fail(rpc::RpcError("unavailable"));
}

// Runs fn on its own thread, or returns false without ever running it, in which case the caller
// has to undo its own preparations.
bool Backend::spawn(const RunPtr& run, std::function<void()> fn) {
  {
    base::MutexLock l(mu_);
    if (!liveLocked(run)) return false;
    // Added under the same lock as the check. Since down() detaches the run under mu_ before it
    // waits, no task can join after that wait has begun.
    run->wg.Add();
  }
  threads_++;
  // Counted in the run's wg, which stopping the run waits for.
  std::thread([this, run, fn = std::move(fn)] {
    base::NameThread("sess-task");
    fn();
    // Lowered before Done: once the group drains, down() can return and the backend can be
    // destroyed.
    threads_--;
    run->wg.Done();
  }).detach();
  return true;
}

// Either registers the connection or closes it. As down() detaches the run and copies its
// connections in one locked step, a connection is in that copy or is refused here.
bool Backend::track(const RunPtr& run, const std::shared_ptr<Conn>& c) {
  {
    base::MutexLock l(mu_);
    if (liveLocked(run)) {
      run->conns.insert(c);
      return true;
    }
  }
  (void)c->Close();
  return false;
}

void Backend::untrack(const RunPtr& run, const std::shared_ptr<Conn>& c) {
  base::MutexLock l(mu_);
  run->conns.erase(c);
}

void Backend::serveRun(RunPtr run) {
  auto clear_serving = [&] {
    base::MutexLock l(mu_);
    if (run == run_) run->serving = false;
  };
  // A failed wait is not final: if another push has begun a new start by now, this task waits for
  // that one.
  while (!waitTransport(run->ctx)) {
    base::MutexLock l(mu_);
    if (!(run == run_ && !run->ctx.Done() && (trReady_ || trUsed_))) {
      // Cleared under the lock that covered the check. An up() either sees serving still set and
      // has its new start noticed here, or sees it cleared and starts a new task.
      if (run == run_) run->serving = false;
      return;
    }
  }
  const TimePoint start = clock().Now();
  auto ln = cfg_.transport->Listen(run->ctx);
  const Duration took = clock().Now() - start;
  if (!ln) {
    logConnection(AttemptRecord(0, "listener_start", "incoming", took, ln.error()));
    clear_serving();
    return;
  }
  std::unique_ptr<Listener> listener = std::move(*ln);
  {
    // down() cancels the context before it takes this lock. So either the cancellation is seen
    // here, or down() finds the published listener and closes it.
    base::MutexLock l(run->mu);
    if (run->ctx.Done()) {
      (void)listener->Close();
      clear_serving();
      return;
    }
    run->ln = listener.get();
  }
  logConnection(AttemptRecord(0, "listener_start", "incoming", took, std::nullopt));
  acceptLoop(run, *listener);
  {
    base::MutexLock l(run->mu);
    // The run holds a bare pointer, withdrawn here before the listener is closed and destroyed.
    run->ln = nullptr;
  }
  (void)listener->Close();
  clear_serving();
}

// Stops the run and returns once its tasks have ended, so it must not be called from one of those
// tasks.
void Backend::down() {
  base::MutexLock life(life_);
  const uint64_t ep = epoch();
  RunPtr run;
  std::vector<std::shared_ptr<Session>> open;
  std::vector<std::shared_ptr<Conn>> conns;
  bool closing = false;
  {
    base::MutexLock l(mu_);
    // From here on liveLocked is false for this run, so spawn and track refuse it.
    run = std::exchange(run_, nullptr);
    for (auto& [_, s] : sessions_) open.push_back(s);
    for (auto& [_, d] : dialers_) d->cancel();
    dialers_.clear();
    dialing_.clear();
    if (run) conns.assign(run->conns.begin(), run->conns.end());
    closing = closing_;
  }
  if (!run) return;
  // Comes before the cancellation because the first close of a session fixes its reason; otherwise
  // an I/O error caused by the stop could be recorded instead.
  for (auto& s : open) s->CloseWith(closing ? "local_stop" : "suspension");
  run->cancel();
  {
    base::MutexLock l(run->mu);
    if (run->ln != nullptr) (void)run->ln->Close();
  }
  // Ends reads and writes of handshakes still in progress, which the wait below would otherwise
  // have to sit out.
  for (auto& c : conns) (void)c->Close();
  run->wg.Wait();
  std::map<std::string, RecoveryObservation> removed;
  {
    base::MutexLock l(mu_);
    // Taken after the wait, when no task of this run is left to add another.
    removed.swap(recoveries_);
  }
  for (auto& [_, rec] : removed) {
    // A recovery begun in another epoch is dropped without a record.
    if (ep != 0 && rec.epoch == ep) {
      syncdiag::Record r;
      r.Epoch = ep;
      r.Kind = "recovery";
      r.Result = "interrupted";
      emit(r);
    }
  }
}

// The destructor calls this again after an explicit Close, so a transport that was once started
// gets Close a second time.
Status Backend::Close(const Context&) {
  ExpectStop();
  down();
  bool tried = false;
  {
    base::MutexLock l(mu_);
    tried = trTried_;
  }
  // A transport whose start was never tried is not closed.
  if (!tried) return Ok();
  auto st = cfg_.transport->Close();
  transport_wg_.Wait();
  return st;
}

// ---- observations ----

uint64_t Backend::epoch() {
  // Zero means that nothing is recorded: there is no observer, or it threw. Exceptions from the
  // observer stop here so they cannot break a connection.
  if (cfg_.Observer == nullptr) return 0;
  try {
    return cfg_.Observer->SyncEpoch();
  } catch (...) {
    return 0;
  }
}

void Backend::emit(const syncdiag::Record& r) {
  // Drops records made while no epoch was in force, so callers can emit without checking.
  if (r.Epoch == 0 || cfg_.Observer == nullptr) return;
  try {
    cfg_.Observer->RecordSync(r);
  } catch (...) {
  }
}

void Backend::wakeObservation() {
  if (cfg_.Observer == nullptr) return;
  try {
    cfg_.Observer->WakeSync();
  } catch (...) {
  }
}

void Backend::logConnection(const syncdiag::Record& r) {
  // Works on a copy without epoch and kind, because attempt emits the same record afterwards with
  // both intact.
  syncdiag::Record log = r;
  log.Epoch = 0;
  log.Kind.clear();
  syncdiag::LogConnection(cfg_.Observer, log);
}

void Backend::attempt(uint64_t ep, std::string_view phase, std::string_view dir, TimePoint start,
                      const std::optional<Error>& err, std::string_view result) {
  // The caller reads ep when the attempt begins, so a long attempt is counted in the epoch it
  // started in, with the duration taken now.
  auto r = AttemptRecord(ep, phase, dir, clock().Now() - start, err, result);
  logConnection(r);
  emit(r);
}

Result<std::unique_ptr<Conn>> Backend::dial(const Context& ctx, const std::string& addr) {
  const uint64_t ep = epoch();
  const TimePoint start = clock().Now();
  // The "started" line is only logged; the outcome below is both logged and emitted.
  logConnection(AttemptRecord(0, "dial", "outgoing", Duration(0), std::nullopt, "started"));
  auto c = cfg_.transport->Dial(ctx, addr);
  attempt(ep, "dial", "outgoing", start, c ? std::nullopt : std::optional<Error>(c.error()));
  return c;
}

// ---- session record ----

void Session::CloseWith(const std::string& reason) {
  const uint64_t ep = b->epoch();
  // Only the first close takes effect. Later calls, whatever their reason, return here without
  // touching the connection.
  if (!end.Close(reason, ep, b->clock().Now())) return;
  close_done();
  (void)conn->Close();
}

Status Session::Event(const std::string& state) {
  // Built on a background context and not the run's, so that "disconnected" can still be delivered
  // while the run is being cancelled. The 5 seconds bound the call.
  auto [ctx, cancel] = Context::WithTimeout(Context::BackgroundWithClock(b->clock()), std::chrono::seconds(5));
  seq++;
  rpc::PeerEvent ev;
  ev.connection_id = connID;
  ev.session_token = token;
  ev.sequence = rpc::U64{seq};
  ev.state = state;
  ev.remote_accepted = state == "connected";
  auto auth = b->authority();
  Status st = auth ? auth->PeerEvent(ctx, ev) : Status(Fail(rpc::RpcError("unavailable")));
  cancel();
  return st;
}

// Ends a session that was given a token but never established. The engine is told it is gone, and
// exited is fired so that nobody waits for it forever.
void Session::Abort() {
  CloseWith("io_failure");
  (void)Event("disconnected");
  exited.Fire();
}

void Session::MarkRx() { lastRxUnixNs.store(UnixNs(b->clock().Now())); }
void Session::MarkTx() { lastTxUnixNs.store(UnixNs(b->clock().Now())); }

// Rounds down, but a positive duration never reads as zero: 0.4 ms gives 1, 2.9 ms gives 2, and
// zero or less gives 0.
int64_t LatencyMs(Duration d) {
  if (d.count() <= 0) return 0;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 1 ? 1 : ms;
}

// ---- handshake ----

namespace {

struct Caps {
  std::vector<std::string> words;
  bool Has(std::string_view w) const { return std::find(words.begin(), words.end(), w) != words.end(); }
};

// Writes one message on its own thread while the caller reads. When the
// read fails first the connection is closed before the writer is joined, so
// a failed handshake never waits out a stalled write's deadline.
class AsyncWrite {
 public:
  AsyncWrite(Conn& c, wire::Conn& w, wire::OJson msg)
      : c_(c), t_([this, &w, m = std::move(msg)] {
          base::NameThread("sess-handshake");
          st_ = w.WriteJSON(m);
        }) {}
  // Still joinable means that Take was not called, as after a failed read. Closing the connection
  // first unblocks the write.
  ~AsyncWrite() {
    if (t_.joinable()) {
      (void)c_.Close();
      t_.join();
    }
  }
  // Call at most once, after a successful read. The join also makes st_ readable from this thread.
  Status Take() {
    t_.join();
    if (!st_) return Fail(st_.error().Wrap("handshake"));
    return Ok();
  }

 private:
  Conn& c_;
  Status st_;
  // Declared last so that st_ is constructed before the thread that writes to it starts.
  std::thread t_;
};

// Both sides send at the same time, so writing on another thread keeps two blocked writes from
// holding each other up. If the read fails its error is returned, and the writer's destructor
// closes the connection.
Status ExchangeVerdicts(Session& s, bool allowed, wire::Verdict& peer_verdict) {
  wire::Verdict v;
  v.ok = allowed;
  AsyncWrite wr(*s.conn, s.w, v.ToJson());
  auto rd = ReadTyped(s.w, wire::kTypeVerdict, peer_verdict);
  Status wt = Ok();
  if (rd) wt = wr.Take();
  if (!rd) return Fail(rd.error());
  if (!wt) return Fail(wt.error());
  return Ok();
}

}  // namespace

// The capabilities this side offers in its hello, as its handlers and
// settings allow them when the hello is written.
struct Backend::HandshakeOffer {
  // The words sent to the peer. The flags below keep what held at that moment, so adoptHandshake
  // judges by what was offered even if a handler is set in between.
  Caps caps;
  bool device_info = false;
  bool lan = false;
  bool relay = false, multi = false;
  bool handoff = false, chunk_ack = false;
  bool hedge = false;
};

// What one handshake carries from step to step.
struct Backend::Handshake {
  Handshake(bool out, const std::string& a, const std::optional<std::string>& attempt, uint64_t e, TimePoint at)
      : outgoing(out), addr(a), attempt_id(attempt), dir(Dir(out)), ep(e), start(at) {}

  const bool outgoing;
  // This and attempt_id refer to the caller's arguments, which must outlive the handshake.
  const std::string& addr;
  const std::optional<std::string>& attempt_id;
  const std::string dir;
  const uint64_t ep;
  const TimePoint start;
  // Fetched once, so all steps speak to the same port even if it is replaced midway.
  std::shared_ptr<EnginePort> auth;
  // Empty until the transport's binding is known; endHandshake then has no engine record to end.
  std::string conn_id;
  std::string decision_word;
  HandshakeOffer offer;
  // Set once the outcome is recorded; it is recorded once.
  bool ended = false;
};

Result<Backend::HsResult> Backend::handshake(const Context& ctx, const RunPtr& run, std::shared_ptr<Conn> conn,
                                             bool outgoing, const std::string& addr, const std::string& expected,
                                             const std::optional<std::string>& attempt_id) {
  const uint64_t ep = epoch();
  const TimePoint start = clock().Now();
  Handshake hs(outgoing, addr, attempt_id, ep, start);
  logConnection(AttemptRecord(0, "identity_handshake", hs.dir, Duration(0), std::nullopt, "started"));

  hs.auth = authority();
  if (!hs.auth) return endHandshake(hs, Fail(rpc::RpcError("unavailable")));

  auto s = std::make_shared<Session>(this, run, conn, clock());
  s->body.SetDeadline(clock().Now() + kHandshakeTimeout);
  // Lifts the deadline on every return, since an established session goes on using the same body.
  struct ClearDeadline {
    Session& s;
    ~ClearDeadline() { s.body.SetDeadline(std::nullopt); }
  } clear{*s};

  // Ends with the run, at the time limit, or when the caller's own context is done, whichever
  // comes first.
  auto [hctx, hcancel] = Context::WithTimeout(run->ctx, kHandshakeTimeout, &clock());
  auto caller_done = ctx.OnDone(hcancel);
  struct Cancel {
    runtime::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_return{hcancel};

  return endHandshake(hs, exchangeHandshake(hs, hctx, s, expected));
}

Result<Backend::HsResult> Backend::endHandshake(Handshake& hs, Result<HsResult> r) {
  // Later calls pass the result through unrecorded. A failed hello is recorded by failHandshake,
  // and the call in handshake then changes nothing.
  if (std::exchange(hs.ended, true)) return r;
  if (!r) {
    // Without an error or a session the outcome is "rejected" only if the engine said so.
    // Otherwise it is "pending", which also covers a peer that refused and a needless second
    // connection.
    attempt(hs.ep, "identity_handshake", hs.dir, hs.start, r.error());
  } else if (!r->sess) {
    attempt(hs.ep, "identity_handshake", hs.dir, hs.start, std::nullopt,
            hs.decision_word == "reject" ? "rejected" : "pending");
  } else {
    attempt(hs.ep, "identity_handshake", hs.dir, hs.start, std::nullopt);
  }
  // Whatever the outcome, the engine's record of this handshake goes:
  // a record kept for a connection that failed would count against the
  // handshakes allowed at once until it aged out.
  if (hs.auth && !hs.conn_id.empty()) hs.auth->HandshakeEnded(hs.conn_id);
  return r;
}

// Records the failure early and returns the same error for the caller to pass on.
Error Backend::failHandshake(Handshake& hs, Error e) {
  (void)endHandshake(hs, Fail(e));
  return e;
}

Result<Backend::HsResult> Backend::exchangeHandshake(Handshake& hs, const Context& hctx,
                                                     const std::shared_ptr<Session>& s, const std::string& expected) {
  const std::string self_addr = cfg_.transport->Addr();
  // Both sides name the accepting side's address: the dialler the one it dialled, the accepter its
  // own. That ties the proofs to the same endpoint.
  auto binding = cfg_.transport->Binding(hs.outgoing ? hs.addr : self_addr);
  if (!binding) return Fail(binding.error().Wrap("handshake"));

  hs.conn_id = cryptoutil::RandHex(16);

  auto peer = exchangeHellos(hs, hctx, *s, self_addr, *binding);
  if (!peer) return Fail(peer.error());
  auto peer_proof = exchangeProofs(hs, hctx, *s, *peer);
  if (!peer_proof) return Fail(peer_proof.error());
  auto check = hs.auth->CheckPeer(hctx, checkPeerRequest(hs, *s->conn, *peer, *peer_proof));
  if (!check) return Fail(check.error());
  const rpc::PeerDecision& dec = check->decision;
  // Kept before the verdicts are exchanged because endHandshake needs it to tell a rejection from
  // a pending approval.
  hs.decision_word = dec.decision;
  bool allowed = dec.decision == "allow";
  if (allowed && hs.outgoing && !hs.attempt_id) {
    // The dial loop dials only while the peer has no live session; one
    // that came in meanwhile (the peer dialled too, both holding the
    // other's address) makes this one needless. Declined before the
    // verdicts, neither side publishes it, so it cannot replace that
    // session and end what already runs on it.
    base::MutexLock l(mu_);
    auto it = sessions_.find(dec.peer_id);
    if (it != sessions_.end() && !it->second->Closed()) allowed = false;
  }

  wire::Verdict peer_verdict;
  // An error is held back until the session is filled in: once the engine has issued a token,
  // Abort needs it and the connection id to report the end.
  const Status verdict_st = ExchangeVerdicts(*s, allowed, peer_verdict);

  std::shared_ptr<Session> built;
  if (allowed && dec.session_token && !dec.session_token->empty()) {
    built = s;
    adoptHandshake(hs, *s, *check, peer->caps);
  }
  if (!verdict_st) {
    if (built) built->Abort();
    return Fail(verdict_st.error());
  }
  HsResult res;
  res.peerID = dec.peer_id;
  res.decision = dec.decision;
  res.remote = peer_verdict.ok;
  // Only a caller that knows whom it dialled passes an expected id; for accepted connections it is
  // empty and any allowed peer will do.
  if (!expected.empty() && expected != dec.peer_id) {
    if (built) built->Abort();
    return Fail(rpc::RpcError("identity_mismatch"));
  }
  // Both sides must allow. If only this side does, the session is given up, but the result still
  // carries the peer's id and its refusal.
  if (built && !peer_verdict.ok) {
    built->Abort();
    built.reset();
  }
  res.sess = built;
  return res;
}

// Reads the handlers under one lock, so the words and flags of an offer agree with each other.
Backend::HandshakeOffer Backend::handshakeOffer() {
  HandshakeOffer o;
  base::MutexLock l(mu_);
  o.caps.words = {"original_images", "original_images_v2", "large_files", "clip_framed"};
  if (!cfg_.DisableClipAck) o.caps.words.push_back("clip_ack");
  // Needs both directions, a provider for this side's data and a handler for the peer's.
  o.device_info = deviceInfoProvide_ && onPeerDeviceInfo_;
  if (o.device_info) o.caps.words.push_back("device_info");
  o.lan = static_cast<bool>(lanHandler_);
  if (o.lan) o.caps.words.push_back(std::string(kLANDirectCap));
  // Offered only together with clip_ack, on which adoptHandshake makes it depend.
  o.hedge = hedgeHandler_ && !cfg_.DisableClipAck;
  if (o.hedge) o.caps.words.push_back(std::string(kRelayHedgeCap));
  // One of the four handlers is enough for the relay profile; several origins need both fleet
  // handlers.
  o.relay = relayProvide_ || onRelayPeer_ || relayFleetProvide_ || onRelayFleetPeer_;
  o.multi = o.relay && relayFleetProvide_ && onRelayFleetPeer_;
  if (o.relay) o.caps.words.push_back(std::string(kRelayProfileCap));
  if (o.multi) o.caps.words.push_back(std::string(kRelayMultiOriginCap));
  o.handoff = onHandoffOffer_ || onHandoffChunk_;
  o.chunk_ack = o.handoff && !cfg_.DisableRelayChunkAck;
  if (o.handoff) o.caps.words.push_back(std::string(kRelayHandoffCap));
  if (o.chunk_ack) {
    o.caps.words.push_back(std::string(kRelayChunkAckCap));
    o.caps.words.push_back(std::string(kRelayChunkProgressCap));
  }
  return o;
}

// A failed exchange of messages ends the handshake while its write may
// still be pending: the outcome is recorded before the writer cuts the
// connection off.
Result<wire::Hello> Backend::exchangeHellos(Handshake& hs, const Context& hctx, Session& s,
                                            const std::string& self_addr, const std::vector<uint8_t>& binding) {
  rpc::IdentityHello hreq;
  hreq.connection_id = hs.conn_id;
  hreq.direction = hs.dir;
  hreq.attempt_id = hs.attempt_id;
  // The binding goes into the engine's hello, so what is proved later holds for this address.
  hreq.context_binding = encoding::Base64UrlEncode(binding);
  auto hres = hs.auth->IdentityHello(hctx, hreq);
  if (!hres) return Fail(hres.error());
  auto my_hello = encoding::Base64UrlDecode(hres->hello);
  if (!my_hello) return Fail(rpc::RpcError("internal"));

  hs.offer = handshakeOffer();
  wire::Hello mine;
  mine.v = 1;
  mine.h = *my_hello;
  mine.name = selfName();
  mine.addr = self_addr;
  mine.caps = hs.offer.caps.words;
  wire::Hello peer;
  {
    // The scope ends the writer before the handshake goes on. On failure the outcome is recorded
    // first, as the writer's destructor then closes the connection.
    AsyncWrite wr(*s.conn, s.w, mine.ToJson());
    if (auto st = ReadTyped(s.w, wire::kTypeHello, peer); !st) return Fail(failHandshake(hs, st.error()));
    if (auto st = wr.Take(); !st) return Fail(failHandshake(hs, st.error()));
  }
  // Checked after both hellos have gone through, so the peer has this side's version too. Connect
  // reports the error as "protocol_mismatch".
  if (peer.v != 1) return Fail(kProtocolVersion);
  return peer;
}

Result<wire::Proof> Backend::exchangeProofs(Handshake& hs, const Context& hctx, Session& s, const wire::Hello& peer) {
  rpc::IdentityProve preq;
  preq.connection_id = hs.conn_id;
  // The engine makes its proof over the peer's hello, so this step cannot come before the hellos.
  preq.peer_hello = encoding::Base64UrlEncode(peer.h);
  auto pres = hs.auth->IdentityProve(hctx, preq);
  if (!pres) return Fail(pres.error());
  wire::Proof my_proof;
  auto sig = encoding::Base64UrlDecode(pres->proof);
  if (!sig) return Fail(rpc::RpcError("internal"));
  my_proof.sig = *sig;
  // The pairing proof is optional; without one the field stays empty, and checkPeerRequest
  // likewise leaves out an empty one from the peer.
  if (pres->pair_proof) {
    auto pair = encoding::Base64UrlDecode(*pres->pair_proof);
    if (!pair) return Fail(rpc::RpcError("internal"));
    my_proof.pair = *pair;
  }
  wire::Proof peer_proof;
  {
    AsyncWrite wr(*s.conn, s.w, my_proof.ToJson());
    if (auto st = ReadTyped(s.w, wire::kTypeProof, peer_proof); !st) return Fail(failHandshake(hs, st.error()));
    if (auto st = wr.Take(); !st) return Fail(failHandshake(hs, st.error()));
  }
  return peer_proof;
}

// Fills the session from the finished handshake. The caller has checked that session_token is
// present, since it is dereferenced here.
void Backend::adoptHandshake(const Handshake& hs, Session& s, const PeerCheck& check,
                             const std::vector<std::string>& peer_caps) {
  const rpc::PeerDecision& dec = check.decision;
  const HandshakeOffer& o = hs.offer;
  s.connID = hs.conn_id;
  s.token = *dec.session_token;
  s.peerID = dec.peer_id;
  s.trustRev = dec.trust_revision.v;
  s.outgoing = hs.outgoing;
  s.peerRuntimeGeneration = check.runtime_generation;
  Caps theirs{peer_caps};
  // The image, large_files and clip_framed words are always offered by this side, so the peer's
  // words alone decide them. The remaining capabilities also need this side's own offer.
  s.originalImagesCap = theirs.Has("original_images");
  s.originalImagesV2Cap = theirs.Has("original_images_v2") && theirs.Has("original_images");
  s.largeFilesCap = theirs.Has("large_files");
  s.clipFramedCap = theirs.Has("clip_framed");
  s.clipAckCap = o.caps.Has("clip_ack") && theirs.Has("clip_ack");
  s.deviceInfoCap = o.device_info && theirs.Has("device_info");
  s.lanDirectCap = o.lan && theirs.Has(std::string(kLANDirectCap));
  s.hedgeCap = o.hedge && s.clipAckCap && theirs.Has(std::string(kRelayHedgeCap));
  s.relayProfileCap = o.relay && theirs.Has(std::string(kRelayProfileCap));
  s.relayMultiOrigin = s.relayProfileCap && o.multi && theirs.Has(std::string(kRelayMultiOriginCap));
  s.relayHandoffCap = o.handoff && theirs.Has(std::string(kRelayHandoffCap));
  // Capabilities build on each other: a peer that names chunk acknowledgement without the handoff
  // gets neither, and chunk progress falls away with them.
  s.relayChunkAckCap = s.relayHandoffCap && o.chunk_ack && theirs.Has(std::string(kRelayChunkAckCap));
  s.chunkProgressCap = s.relayChunkAckCap && theirs.Has(std::string(kRelayChunkProgressCap));
  s.body.StampInto(&s.lastRxUnixNs, &s.lastTxUnixNs);
  // Starts both stamps at the present, so the new session does not look idle before its first
  // message.
  s.MarkRx();
  s.MarkTx();
}

rpc::CheckPeer Backend::checkPeerRequest(const Handshake& hs, Conn&, const wire::Hello& peer,
                                         const wire::Proof& peer_proof) {
  rpc::CheckPeer creq;
  creq.connection_id = hs.conn_id;
  creq.direction = hs.dir;
  creq.attempt_id = hs.attempt_id;
  creq.hello.wire_version = 1;
  creq.hello.name = peer.name;
  if (hs.outgoing) {
    creq.hello.address = hs.addr;
    if (auto* keys = dynamic_cast<AddressNodeKeys*>(cfg_.transport)) {
      // The node key is passed on only if the transport knows one of exactly 32 bytes; otherwise
      // the engine decides without it.
      if (auto k = keys->NodeKeyOf(hs.addr); k && k->size() == 32) creq.remote_node_key = encoding::Base64UrlEncode(*k);
    }
  } else if (peer.addr.size() <= kMaxPeerAddr && peer.addr != cfg_.transport->Addr()) {
    // The accepted peer's own address, announced on this connection: the
    // engine keeps it as the peer's endpoint only once the peer proved its
    // identity over the connection (bound to this device's address), so
    // this side can dial back when the other one restarts.
    creq.hello.address = peer.addr;
  }
  creq.peer_proof = encoding::Base64UrlEncode(peer_proof.sig);
  if (!peer_proof.pair.empty()) creq.peer_pair_proof = encoding::Base64UrlEncode(peer_proof.pair);
  return creq;
}

// Each connection gets its own task, so a slow handshake does not hold up the next accept. Ends
// when Accept fails or the run stops.
void Backend::acceptLoop(RunPtr run, Listener& ln) {
  const TimePoint start = clock().Now();
  for (;;) {
    auto c = ln.Accept();
    if (!c) {
      // down() closes the listener to end this loop, so an error after the run's context is done
      // is expected and not logged.
      if (run->ctx.Done()) return;
      logConnection(AttemptRecord(0, "listener_end", "incoming", clock().Now() - start, c.error()));
      Log("accept: " + c.error().Text());
      return;
    }
    std::shared_ptr<Conn> conn(std::move(*c));
    if (!track(run, conn)) return;
    const bool ok = spawn(run, [this, run, conn] {
      auto hs = handshake(run->ctx, run, conn, false, "", "", std::nullopt);
      if (hs && hs->sess) {
        establish(run, hs->sess);
      } else {
        (void)conn->Close();
      }
      untrack(run, conn);
    });
    // The task will never run, so its clean-up is done here.
    if (!ok) {
      untrack(run, conn);
      (void)conn->Close();
      return;
    }
  }
}

// Dials once for a request and reports who answered. A result without a session is still a
// success, for example while the peer's approval is pending.
Result<rpc::ConnectResult> Backend::Connect(const Context& ctx, const rpc::Connect& c) {
  RunPtr run;
  {
    base::MutexLock l(mu_);
    run = run_;
  }
  if (!run) return Fail(rpc::RpcError("unavailable"));
  if (auto st = waitTransport(ctx); !st) return Fail(st.error());
  {
    base::MutexLock l(mu_);
    // The run can be stopped or replaced during the wait for the transport.
    if (run != run_) return Fail(rpc::RpcError("unavailable"));
  }
  if (c.address == cfg_.transport->Addr()) return Fail(rpc::RpcError("invalid_argument"));
  auto d = dial(ctx, c.address);
  if (!d) {
    if (d.error().Is(kInvalidPeerAddress)) return Fail(rpc::RpcError("invalid_argument"));
    return Fail(rpc::RpcError("unavailable"));
  }
  std::shared_ptr<Conn> conn(std::move(*d));
  if (!track(run, conn)) return Fail(rpc::RpcError("unavailable"));
  auto hs = handshake(ctx, run, conn, true, c.address, c.expected_peer_id, c.attempt_id);
  if (!hs) {
    (void)conn->Close();
    untrack(run, conn);
    const Error& e = hs.error();
    // An error that carries a code reaches the caller with that code, apart from an invalid
    // address. Uncoded ones become "protocol_mismatch" or "unavailable".
    if (e.FindCoded() != nullptr && !e.Is(kInvalidPeerAddress)) return Fail(*e.FindCoded());
    if (e.Is(kProtocolVersion)) return Fail(rpc::RpcError("protocol_mismatch"));
    return Fail(rpc::RpcError("unavailable"));
  }
  bool remote = hs->remote;
  if (!hs->sess) {
    (void)conn->Close();
  } else if (!establish(run, hs->sess)) {
    // A session was built only because both sides allowed it, so failing to establish it does not
    // mean that approval is awaited.
    remote = true;
  }
  untrack(run, conn);
  rpc::ConnectResult res;
  res.peer_id = hs->peerID;
  // Follows the peer's verdict alone: a peer that answered false is still to approve this side.
  res.awaiting_remote_approval = !remote;
  return res;
}

Result<std::string> Backend::PairingAddress(const Context& ctx, const std::string&) {
  if (!Running()) return Fail(rpc::RpcError("unavailable"));
  if (auto st = waitTransport(ctx); !st) return Fail(st.error());
  const std::string a = cfg_.transport->Addr();
  // Checked again because the run can stop during the wait, and a transport can be ready without
  // having an address.
  if (!Running() || a.empty()) return Fail(rpc::RpcError("unavailable"));
  return a;
}

}  // namespace kivo::session
