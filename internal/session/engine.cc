#include "internal/session/engine.h"

#include <thread>

#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/session/session.h"
#include "internal/textutil/quote.h"
#include "plugin/rpc/errors.h"

namespace kivo::session {
namespace {

std::string Dir(bool outgoing) { return outgoing ? "outgoing" : "incoming"; }

}  // namespace

Backend::Backend(Config cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.clock != nullptr ? cfg_.clock : &runtime::SystemClock()),
      paths_(dynamic_cast<PathReporter*>(cfg_.transport)) {}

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
  if (bound_) return Fail(rpc::RpcError("conflict"));
  bound_ = true;
  self_ = b.self_id;
  return Ok();
}

Status Backend::ApplyState(const Context&, const rpc::SyncState& st) {
  {
    base::MutexLock l(mu_);
    if (!bound_) return Fail(rpc::RpcError("invalid_state"));
    st_ = st;
  }
  if (st.runtime == "active") {
    up();
  } else {
    down();
  }
  reconcile();
  base::MutexLock l(mu_);
  for (auto& [_, s] : sessions_) s->introWake.Offer();
  return Ok();
}

void Backend::ExpectStop() {
  base::MutexLock l(mu_);
  closing_ = true;
}

bool Backend::Running() {
  base::MutexLock l(mu_);
  return run_ != nullptr;
}

std::string Backend::SessionOf(const std::string& peer) {
  base::MutexLock l(mu_);
  auto it = sessions_.find(peer);
  return it == sessions_.end() || it->second->Closed() ? "" : it->second->connID;
}

bool Backend::SessionOutgoing(const std::string& peer) {
  base::MutexLock l(mu_);
  auto it = sessions_.find(peer);
  return it != sessions_.end() && it->second->outgoing;
}

bool Backend::liveLocked(const RunPtr& run) { return run && run == run_ && !run->ctx.Done(); }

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
    if (!trReady_ && !trUsed_) {
      trTried_ = trUsed_ = true;
      trDone_ = std::make_shared<runtime::Signal>();
      transport_wg_.Add();
      threads_++;
      std::thread([this, done = trDone_] {
        startTransport();
        done->Fire();
        threads_--;
        transport_wg_.Done();
      }).detach();
    }
    run = run_;
    was_serving = run->serving;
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

Status Backend::waitTransport(const Context& ctx) {
  std::shared_ptr<runtime::Signal> done;
  {
    base::MutexLock l(mu_);
    if (trReady_) return Ok();
    if (!trUsed_ || !trDone_) return Fail(rpc::RpcError("unavailable"));
    done = trDone_;
  }
  if (!done->Wait(ctx)) return Fail(rpc::RpcError("cancelled"));
  base::MutexLock l(mu_);
  if (trReady_) return Ok();
  return Fail(rpc::RpcError("unavailable"));
}

bool Backend::spawn(const RunPtr& run, std::function<void()> fn) {
  {
    base::MutexLock l(mu_);
    if (!liveLocked(run)) return false;
    run->wg.Add();
  }
  threads_++;
  std::thread([this, run, fn = std::move(fn)] {
    fn();
    threads_--;
    run->wg.Done();
  }).detach();
  return true;
}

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
  while (!waitTransport(run->ctx)) {
    base::MutexLock l(mu_);
    if (!(run == run_ && !run->ctx.Done() && (trReady_ || trUsed_))) {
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
    run->ln = nullptr;
  }
  (void)listener->Close();
  clear_serving();
}

void Backend::down() {
  base::MutexLock life(life_);
  const uint64_t ep = epoch();
  RunPtr run;
  std::vector<std::shared_ptr<Session>> open;
  std::vector<std::shared_ptr<Conn>> conns;
  bool closing = false;
  {
    base::MutexLock l(mu_);
    run = std::exchange(run_, nullptr);
    for (auto& [_, s] : sessions_) open.push_back(s);
    for (auto& [_, d] : dialers_) d->cancel();
    dialers_.clear();
    dialing_.clear();
    if (run) conns.assign(run->conns.begin(), run->conns.end());
    closing = closing_;
  }
  if (!run) return;
  for (auto& s : open) s->CloseWith(closing ? "local_stop" : "suspension");
  run->cancel();
  {
    base::MutexLock l(run->mu);
    if (run->ln != nullptr) (void)run->ln->Close();
  }
  for (auto& c : conns) (void)c->Close();
  run->wg.Wait();
  std::map<std::string, RecoveryObservation> removed;
  {
    base::MutexLock l(mu_);
    removed.swap(recoveries_);
  }
  for (auto& [_, rec] : removed) {
    if (ep != 0 && rec.epoch == ep) {
      syncdiag::Record r;
      r.Epoch = ep;
      r.Kind = "recovery";
      r.Result = "interrupted";
      emit(r);
    }
  }
}

Status Backend::Close(const Context&) {
  ExpectStop();
  down();
  bool tried = false;
  {
    base::MutexLock l(mu_);
    tried = trTried_;
  }
  if (!tried) return Ok();
  auto st = cfg_.transport->Close();
  transport_wg_.Wait();
  return st;
}

// ---- observations ----

uint64_t Backend::epoch() {
  if (cfg_.Observer == nullptr) return 0;
  try {
    return cfg_.Observer->SyncEpoch();
  } catch (...) {
    return 0;
  }
}

void Backend::emit(const syncdiag::Record& r) {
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
  syncdiag::Record log = r;
  log.Epoch = 0;
  log.Kind.clear();
  syncdiag::LogConnection(cfg_.Observer, log);
}

void Backend::attempt(uint64_t ep, std::string_view phase, std::string_view dir, TimePoint start,
                      const std::optional<Error>& err, std::string_view result) {
  auto r = AttemptRecord(ep, phase, dir, clock().Now() - start, err, result);
  logConnection(r);
  emit(r);
}

Result<std::unique_ptr<Conn>> Backend::dial(const Context& ctx, const std::string& addr) {
  const uint64_t ep = epoch();
  const TimePoint start = clock().Now();
  logConnection(AttemptRecord(0, "dial", "outgoing", Duration(0), std::nullopt, "started"));
  auto c = cfg_.transport->Dial(ctx, addr);
  attempt(ep, "dial", "outgoing", start, c ? std::nullopt : std::optional<Error>(c.error()));
  return c;
}

// ---- session record ----

void Session::CloseWith(const std::string& reason) {
  const uint64_t ep = b->epoch();
  if (!end.Close(reason, ep, b->clock().Now())) return;
  close_done();
  (void)conn->Close();
}

Status Session::Event(const std::string& state) {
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

void Session::Abort() {
  CloseWith("io_failure");
  (void)Event("disconnected");
  exited.Fire();
}

void Session::MarkRx() { lastRxUnixNs.store(UnixNs(b->clock().Now())); }
void Session::MarkTx() { lastTxUnixNs.store(UnixNs(b->clock().Now())); }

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
      : c_(c), t_([this, &w, m = std::move(msg)] { st_ = w.WriteJSON(m); }) {}
  ~AsyncWrite() {
    if (t_.joinable()) {
      (void)c_.Close();
      t_.join();
    }
  }
  Status Take() {
    t_.join();
    if (!st_) return Fail(st_.error().Wrap("handshake"));
    return Ok();
  }

 private:
  Conn& c_;
  Status st_;
  std::thread t_;
};

}  // namespace

Result<Backend::HsResult> Backend::handshake(const Context& ctx, const RunPtr& run, std::shared_ptr<Conn> conn,
                                             bool outgoing, const std::string& addr, const std::string& expected,
                                             const std::optional<std::string>& attempt_id) {
  const uint64_t ep = epoch();
  const TimePoint start = clock().Now();
  const std::string dir = Dir(outgoing);
  logConnection(AttemptRecord(0, "identity_handshake", dir, Duration(0), std::nullopt, "started"));
  std::string decision_word;
  std::string conn_id;
  std::shared_ptr<EnginePort> auth;
  auto finish = [&](Result<HsResult> r) -> Result<HsResult> {
    if (!r) {
      attempt(ep, "identity_handshake", dir, start, r.error());
    } else if (!r->sess) {
      attempt(ep, "identity_handshake", dir, start, std::nullopt, decision_word == "reject" ? "rejected" : "pending");
    } else {
      attempt(ep, "identity_handshake", dir, start, std::nullopt);
    }
    // Whatever the outcome, the engine's record of this handshake goes:
    // a record kept for a connection that failed would count against the
    // handshakes allowed at once until it aged out.
    if (auth && !conn_id.empty()) auth->HandshakeEnded(conn_id);
    return r;
  };

  auth = authority();
  if (!auth) return finish(Fail(rpc::RpcError("unavailable")));

  auto s = std::make_shared<Session>(this, run, conn, clock());
  s->body.SetDeadline(clock().Now() + kHandshakeTimeout);
  struct ClearDeadline {
    Session& s;
    ~ClearDeadline() { s.body.SetDeadline(std::nullopt); }
  } clear{*s};

  auto [hctx, hcancel] = Context::WithTimeout(run->ctx, kHandshakeTimeout, &clock());
  auto caller_done = ctx.OnDone(hcancel);
  struct Cancel {
    runtime::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_return{hcancel};

  const std::string self_addr = cfg_.transport->Addr();
  auto binding = cfg_.transport->Binding(outgoing ? addr : self_addr);
  if (!binding) return finish(Fail(binding.error().Wrap("handshake")));

  conn_id = cryptoutil::RandHex(16);

  rpc::IdentityHello hreq;
  hreq.connection_id = conn_id;
  hreq.direction = dir;
  hreq.attempt_id = attempt_id;
  hreq.context_binding = encoding::Base64UrlEncode(*binding);
  auto hres = auth->IdentityHello(hctx, hreq);
  if (!hres) return finish(Fail(hres.error()));
  auto my_hello = encoding::Base64UrlDecode(hres->hello);
  if (!my_hello) return finish(Fail(rpc::RpcError("internal")));

  Caps offered;
  bool device_info_offered = false;
  bool lan_offered = false;
  bool relay_offered = false, multi_offered = false;
  bool handoff_offered = false, chunk_ack_offered = false;
  bool hedge_offered = false;
  {
    base::MutexLock l(mu_);
    offered.words = {"original_images", "original_images_v2", "large_files", "clip_framed"};
    if (!cfg_.DisableClipAck) offered.words.push_back("clip_ack");
    device_info_offered = deviceInfoProvide_ && onPeerDeviceInfo_;
    if (device_info_offered) offered.words.push_back("device_info");
    lan_offered = static_cast<bool>(lanHandler_);
    if (lan_offered) offered.words.push_back(std::string(kLANDirectCap));
    hedge_offered = hedgeHandler_ && !cfg_.DisableClipAck;
    if (hedge_offered) offered.words.push_back(std::string(kRelayHedgeCap));
    relay_offered = relayProvide_ || onRelayPeer_ || relayFleetProvide_ || onRelayFleetPeer_;
    multi_offered = relay_offered && relayFleetProvide_ && onRelayFleetPeer_;
    if (relay_offered) offered.words.push_back(std::string(kRelayProfileCap));
    if (multi_offered) offered.words.push_back(std::string(kRelayMultiOriginCap));
    handoff_offered = onHandoffOffer_ || onHandoffChunk_;
    chunk_ack_offered = handoff_offered && !cfg_.DisableRelayChunkAck;
    if (handoff_offered) offered.words.push_back(std::string(kRelayHandoffCap));
    if (chunk_ack_offered) {
      offered.words.push_back(std::string(kRelayChunkAckCap));
      offered.words.push_back(std::string(kRelayChunkProgressCap));
    }
  }

  wire::Hello mine;
  mine.v = 1;
  mine.h = *my_hello;
  mine.name = selfName();
  mine.addr = self_addr;
  mine.caps = offered.words;
  wire::Hello peer;
  {
    AsyncWrite wr(*conn, s->w, mine.ToJson());
    if (auto st = ReadTyped(s->w, wire::kTypeHello, peer); !st) return finish(Fail(st.error()));
    if (auto st = wr.Take(); !st) return finish(Fail(st.error()));
  }
  if (peer.v != 1) return finish(Fail(kProtocolVersion));

  rpc::IdentityProve preq;
  preq.connection_id = conn_id;
  preq.peer_hello = encoding::Base64UrlEncode(peer.h);
  auto pres = auth->IdentityProve(hctx, preq);
  if (!pres) return finish(Fail(pres.error()));
  wire::Proof my_proof;
  auto sig = encoding::Base64UrlDecode(pres->proof);
  if (!sig) return finish(Fail(rpc::RpcError("internal")));
  my_proof.sig = *sig;
  if (pres->pair_proof) {
    auto pair = encoding::Base64UrlDecode(*pres->pair_proof);
    if (!pair) return finish(Fail(rpc::RpcError("internal")));
    my_proof.pair = *pair;
  }
  wire::Proof peer_proof;
  {
    AsyncWrite wr(*conn, s->w, my_proof.ToJson());
    if (auto st = ReadTyped(s->w, wire::kTypeProof, peer_proof); !st) return finish(Fail(st.error()));
    if (auto st = wr.Take(); !st) return finish(Fail(st.error()));
  }

  rpc::CheckPeer creq;
  creq.connection_id = conn_id;
  creq.direction = dir;
  creq.attempt_id = attempt_id;
  creq.hello.wire_version = 1;
  creq.hello.name = peer.name;
  if (outgoing) {
    creq.hello.address = addr;
    if (auto* keys = dynamic_cast<AddressNodeKeys*>(cfg_.transport)) {
      if (auto k = keys->NodeKeyOf(addr); k && k->size() == 32) creq.remote_node_key = encoding::Base64UrlEncode(*k);
    }
  } else if (peer.addr.size() <= kMaxPeerAddr) {
    // A claimed address becomes the peer's dial endpoint, so it is passed
    // on only when the carrier can show the connection came from it.
    auto* verifier = dynamic_cast<AddressVerifier*>(cfg_.transport);
    if (verifier != nullptr && !peer.addr.empty() && verifier->ArrivedFrom(*conn, peer.addr)) {
      creq.hello.address = peer.addr;
    }
  }
  creq.peer_proof = encoding::Base64UrlEncode(peer_proof.sig);
  if (!peer_proof.pair.empty()) creq.peer_pair_proof = encoding::Base64UrlEncode(peer_proof.pair);
  auto check = auth->CheckPeer(hctx, creq);
  if (!check) return finish(Fail(check.error()));
  const rpc::PeerDecision& dec = check->decision;
  decision_word = dec.decision;
  const bool allowed = dec.decision == "allow";

  wire::Verdict peer_verdict;
  Status verdict_st;
  {
    wire::Verdict v;
    v.ok = allowed;
    AsyncWrite wr(*conn, s->w, v.ToJson());
    auto rd = ReadTyped(s->w, wire::kTypeVerdict, peer_verdict);
    Status wt = Ok();
    if (rd) wt = wr.Take();
    if (!rd) {
      verdict_st = Fail(rd.error());
    } else if (!wt) {
      verdict_st = Fail(wt.error());
    }
  }

  std::shared_ptr<Session> built;
  if (allowed && dec.session_token && !dec.session_token->empty()) {
    built = s;
    s->connID = conn_id;
    s->token = *dec.session_token;
    s->peerID = dec.peer_id;
    s->trustRev = dec.trust_revision.v;
    s->outgoing = outgoing;
    s->peerRuntimeGeneration = check->runtime_generation;
    Caps theirs{peer.caps};
    s->originalImagesCap = theirs.Has("original_images");
    s->originalImagesV2Cap = theirs.Has("original_images_v2") && theirs.Has("original_images");
    s->largeFilesCap = theirs.Has("large_files");
    s->clipFramedCap = theirs.Has("clip_framed");
    s->clipAckCap = offered.Has("clip_ack") && theirs.Has("clip_ack");
    s->deviceInfoCap = device_info_offered && theirs.Has("device_info");
    s->lanDirectCap = lan_offered && theirs.Has(std::string(kLANDirectCap));
    s->hedgeCap = hedge_offered && s->clipAckCap && theirs.Has(std::string(kRelayHedgeCap));
    s->relayProfileCap = relay_offered && theirs.Has(std::string(kRelayProfileCap));
    s->relayMultiOrigin = s->relayProfileCap && multi_offered && theirs.Has(std::string(kRelayMultiOriginCap));
    s->relayHandoffCap = handoff_offered && theirs.Has(std::string(kRelayHandoffCap));
    s->relayChunkAckCap = s->relayHandoffCap && chunk_ack_offered && theirs.Has(std::string(kRelayChunkAckCap));
    s->chunkProgressCap = s->relayChunkAckCap && theirs.Has(std::string(kRelayChunkProgressCap));
    s->body.StampInto(&s->lastRxUnixNs, &s->lastTxUnixNs);
    s->MarkRx();
    s->MarkTx();
  }
  if (!verdict_st) {
    if (built) built->Abort();
    return finish(Fail(verdict_st.error()));
  }
  HsResult res;
  res.peerID = dec.peer_id;
  res.decision = dec.decision;
  res.remote = peer_verdict.ok;
  if (!expected.empty() && expected != dec.peer_id) {
    if (built) built->Abort();
    return finish(Fail(rpc::RpcError("identity_mismatch")));
  }
  if (built && !peer_verdict.ok) {
    built->Abort();
    built.reset();
  }
  res.sess = built;
  return finish(res);
}

void Backend::acceptLoop(RunPtr run, Listener& ln) {
  const TimePoint start = clock().Now();
  for (;;) {
    auto c = ln.Accept();
    if (!c) {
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
    if (!ok) {
      untrack(run, conn);
      (void)conn->Close();
      return;
    }
  }
}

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
    if (e.FindCoded() != nullptr && !e.Is(kInvalidPeerAddress)) return Fail(*e.FindCoded());
    if (e.Is(kProtocolVersion)) return Fail(rpc::RpcError("protocol_mismatch"));
    return Fail(rpc::RpcError("unavailable"));
  }
  bool remote = hs->remote;
  if (!hs->sess) {
    (void)conn->Close();
  } else if (!establish(run, hs->sess)) {
    remote = true;
  }
  untrack(run, conn);
  rpc::ConnectResult res;
  res.peer_id = hs->peerID;
  res.awaiting_remote_approval = !remote;
  return res;
}

Result<std::string> Backend::PairingAddress(const Context& ctx, const std::string&) {
  if (!Running()) return Fail(rpc::RpcError("unavailable"));
  if (auto st = waitTransport(ctx); !st) return Fail(st.error());
  const std::string a = cfg_.transport->Addr();
  if (!Running() || a.empty()) return Fail(rpc::RpcError("unavailable"));
  return a;
}

}  // namespace kivo::session
