// Fixtures of the peer backend's tests: a host over a real roster (SQLite
// in a temporary directory) with a fake clock, a plug-in that records the
// states it is given, and a scripted remote device that speaks the
// handshake with its own key.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/peer/peer_backends.h"
#include "internal/base/mutex.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"
#include "internal/fsutil/test_dir.h"
#include "internal/identity/hello.h"
#include "internal/identity/identity.h"
#include "internal/runtime/clock.h"
#include "internal/store/store.h"
#include "plugin/rpc/errors.h"

namespace kivo::engine::peer::testing {

// A context with no deadline or clock of its own choosing, passed where a call needs one; the
// host's send context is made separately, on the fake clock.
inline runtime::Context Bg() { return runtime::Context::Background(); }

// Fixture set-up that cannot go on (the fixtures serve the benchmark too,
// which has no test framework).
inline void Require(bool ok, const char* what) {
  // Unlike assert, this check stays in builds with NDEBUG, so set-up calls can be wrapped in it
  // without losing their side effects.
  if (ok) return;
  std::fprintf(stderr, "fixture: %s failed\n", what);
  std::abort();
}

// The same `n` yields the same key on each run, so a test can name a device by number. The seed is
// filled with the low byte of `n` and byte 1 takes the next one: 10000 is 0x2710, giving 0x10
// throughout and 0x27 in byte 1. Numbers from 0 to 65535 give distinct seeds; beyond that they
// repeat. FakeHost itself uses 1, so a remote device needs another number.
inline identity::Identity KeyOf(int n) {
  std::vector<uint8_t> seed(32, static_cast<uint8_t>(n));
  seed[1] = static_cast<uint8_t>(n >> 8);
  seed[2] = 0x5a;
  auto id = identity::Identity::FromSeed(seed);
  Require(id.has_value(), "key");
  return std::move(*id);
}

inline std::string CodeOf(const Error& e) { return rpc::CodeOf(e); }
// Lets a test compare one string for both outcomes: a result that holds a value reads "ok", a
// failed one reads as its error's code.
template <class T>
std::string CodeOf(const Result<T>& r) {
  return r ? std::string("ok") : rpc::CodeOf(r.error());
}

// Methods lock `mu` around the guarded fields and leave it free during store calls. Tests change
// those fields under the same lock to steer what the backend sees next, as the benchmark does when
// it raises `net_gen` to make the world look changed.
class FakeHost final : public PeerHost {
 public:
  explicit FakeHost(const std::string& dir) : self(KeyOf(1)) {
    // The store runs on the host's fake clock, so its notion of time moves with the test's.
    auto st = store::Store::Open(dir + "/kivo.db", clock);
    Require(st.has_value(), "store");
    db = std::move(*st);
    settings.sync.enabled = true;
    settings.sync.files = true;
    // A deliberately low ceiling: a 1,024-byte text is already above it, so a caller that
    // transfers more has to raise it under `mu` first.
    settings.limits.max_total_bytes = 1000;
  }
  // Settings, generation and network state are read in one hold of `mu`, so a view can't pair a
  // new generation with the old network state.
  PeerEngineView View() override {
    base::MutexLock l(mu);
    return PeerEngineView{settings, net_gen, net_up, "default-name"};
  }
  uint64_t NetworkGeneration() override {
    base::MutexLock l(mu);
    return net_gen;
  }
  RunGeneration RuntimeGeneration() override {
    base::MutexLock l(mu);
    return RunGeneration{run_gen, net_up};
  }
  const identity::Identity& Identity() override { return self; }
  store::Store& DB() override { return *db; }
  runtime::Clock& Clock() override { return clock; }
  // Adds the device under the id derived from its key, then a binding with a fresh random id, then
  // the endpoint where there is something to write. A store error ends the call at that step, and
  // the address is then not recorded.
  Result<DeviceSlot::RecordedPeer> RecordPeer(std::string_view instance_id, std::span<const uint8_t> key,
                                              std::string_view name, std::string_view address,
                                              PairMethod pair_method) override {
    const bool ticket = pair_method != PairMethod::none;
    auto& r = db->devices();
    const std::string id = identity::DeviceID(key);
    auto d = r.AddDevice(id, store::Bytes(key.begin(), key.end()), name, 64);
    if (!d) return Fail(d.error());
    auto b = r.AddBinding(cryptoutil::RandHex(16), id, instance_id, {});
    if (!b) return Fail(b.error());
    // With neither an address nor a pairing method the binding's endpoint is left untouched. With
    // a pairing method but no address, the stored endpoint is written back unchanged, because the
    // ticket mark travels in the same call.
    if (!address.empty() || ticket) {
      store::Bytes ep = address.empty() ? b->Endpoint : store::Bytes(address.begin(), address.end());
      // Or-ing with the stored flag keeps a ticket mark once it is set: a later record without a
      // pairing method but with a new address doesn't clear it.
      if (auto s = r.SetBindingEndpoint(b->ID, ep, ticket || b->Ticket, PairMethodName(pair_method)); !s) {
        return Fail(s.error());
      }
    }
    base::MutexLock l(mu);
    // Empty addresses are kept too, so the list has one entry for each successful call.
    recorded_addresses.emplace_back(address);
    return DeviceSlot::RecordedPeer{};
  }
  // The secret works once. A proof that verifies clears it, so a second call with the same proof
  // gets `none`; a proof that fails leaves it in place for another try. Check and clear share one
  // hold of `mu`, so two concurrent calls can't both win.
  PairMethod PairUsedBy(std::string_view, std::span<const uint8_t> proof,
                        std::span<const uint8_t> transcript) override {
    base::MutexLock l(mu);
    // The length test must come before the copy below, which fills a 32-byte digest from the span.
    if (pair_secret.empty() || transcript.size() != 32) return PairMethod::none;
    identity::Digest32 t{};
    std::copy(transcript.begin(), transcript.end(), t.begin());
    if (!identity::VerifyPairProof(pair_secret, proof, t)) return PairMethod::none;
    pair_secret.clear();
    return PairMethod::ticket;
  }
  void DeviceChanged(std::string_view id) override {
    base::MutexLock l(mu);
    // Repeats are kept in call order, so a test can count notices as well as look for an id.
    changed.emplace_back(id);
  }
  // Attributes holding a string are appended as " key=value"; other types are dropped. A message
  // "refused" with code="x" and a numeric count of 3 becomes "refused code=x", so tests can't look
  // for the number here.
  void Logf(LogLevel, std::string_view message, std::vector<LogAttr> attrs) override {
    std::string line(message);
    for (const auto& a : attrs)
      if (const auto* s = std::get_if<std::string>(&a.value)) line += " " + a.key + "=" + *s;
    base::MutexLock l(mu);
    logs.push_back(line);
  }
  void LogNamed(LogLevel, std::string_view name, std::vector<LogAttr> attrs) override {
    // The prefix tells these lines from those of Logf and of the hooks' logger, which share
    // `logs`.
    std::string line = "named:" + std::string(name);
    for (const auto& a : attrs)
      if (const auto* s = std::get_if<std::string>(&a.value)) line += " " + a.key + "=" + *s;
    base::MutexLock l(mu);
    logs.push_back(line);
  }
  DeviceInfo LocalDeviceInfo() override { return {"computer", "linux"}; }
  bool DeviceCallsAdmitted() override { return true; }
  // The stop check and the count are one step under `mu`, so no work is admitted after `stop` is
  // set. A true answer must be matched by one EndBackground; a refused call must not be, or the
  // count drops below zero.
  bool BeginBackground() override {
    base::MutexLock l(mu);
    if (stop) return false;
    ++background;
    return true;
  }
  void EndBackground() override {
    base::MutexLock l(mu);
    --background;
  }
  bool StopRequested() override {
    base::MutexLock l(mu);
    return stop;
  }
  // Reports the lifecycle as it stands and doesn't refuse by itself; admission is decided
  // separately in StartPeerWork, so the state can change between the two calls.
  SendView SendState() override {
    base::MutexLock l(mu);
    return SendView{lifecycle, net_up ? "active" : "suspended", settings, send_ctx};
  }
  bool StartPeerWork() override {
    base::MutexLock l(mu);
    // `refuse_peer_work` makes this fail while SendState still reports "running", which a change
    // of `lifecycle` alone couldn't do.
    if (lifecycle != "running" || refuse_peer_work) return false;
    ++peer_work;
    return true;
  }
  void EndPeerWork() override {
    base::MutexLock l(mu);
    --peer_work;
  }
  const Hooks& hooks() override { return hooks_; }
  // Returns to zero when each admitted StartPeerWork has had its EndPeerWork, which lets a test
  // check for work left open.
  int PeerWork() {
    base::MutexLock l(mu);
    return peer_work;
  }
  std::vector<std::string> Logs() {
    base::MutexLock l(mu);
    return logs;
  }
  std::vector<DiagnosticRecord> Diagnostics() {
    base::MutexLock l(mu);
    return diagnostics;
  }

  std::vector<std::string> Changed() {
    base::MutexLock l(mu);
    return changed;
  }
  void ClearChanged() {
    base::MutexLock l(mu);
    changed.clear();
  }

  // A device with a binding on `instance`, trusted and authorized when
  // `trusted`; returns its id.
  std::string AddPeer(const identity::Identity& key, std::string_view instance, bool trusted,
                      std::string endpoint = "addr", std::string name = "peer") {
    auto& r = db->devices();
    const std::string id = key.DeviceID();
    auto d = r.AddDevice(id, key.Public(), name);
    Require(d.has_value(), "device");
    auto b = r.AddBinding(cryptoutil::RandHex(16), id, instance, {});
    Require(b.has_value(), "binding");
    Require(r.SetBindingEndpoint(b->ID, store::Bytes(endpoint.begin(), endpoint.end()), false).has_value(), "endpoint");
    // An untrusted peer ends here with its device row, binding and endpoint in place, but neither
    // trusted nor authorized.
    if (trusted) {
      Require(r.TrustDevice(id, d->Revision).has_value(), "trust");
      // `b` was returned before the endpoint was written and the device trusted, so the binding is
      // read again to authorize it at its current revision.
      auto cur = r.Binding(b->ID);
      Require(r.AuthorizeBinding(b->ID, cur->Revision).has_value(), "authorize");
    }
    return id;
  }

  // Declared first because `db` and `send_ctx` are set up with it: members are built in this order
  // and destroyed in reverse, so the clock outlives both.
  runtime::FakeClock clock;
  identity::Identity self;
  std::unique_ptr<store::Store> db;
  base::Mutex mu;
  Settings settings GUARDED_BY(mu);
  uint64_t net_gen GUARDED_BY(mu) = 1;
  bool net_up GUARDED_BY(mu) = true;
  uint64_t run_gen GUARDED_BY(mu) = 0;
  std::vector<uint8_t> pair_secret GUARDED_BY(mu);
  std::vector<std::string> changed GUARDED_BY(mu);
  std::vector<std::string> logs GUARDED_BY(mu);
  std::vector<std::string> recorded_addresses GUARDED_BY(mu);
  bool stop GUARDED_BY(mu) = false;
  int background GUARDED_BY(mu) = 0;
  std::string lifecycle GUARDED_BY(mu) = "running";
  std::optional<runtime::Context> send_ctx GUARDED_BY(mu) = runtime::Context::BackgroundWithClock(clock);
  int peer_work GUARDED_BY(mu) = 0;
  bool refuse_peer_work GUARDED_BY(mu) = false;  // the engine stops right after Submit's checks
  std::vector<DiagnosticRecord> diagnostics GUARDED_BY(mu);

 private:
  // Hooks' log records and diagnostics land in `logs` and `diagnostics`:
  // a record as "<name> key=value ...".
  struct RecordingLogger final : Logger {
    // Keeps a reference to the host, as the diagnostics callback below keeps `this`, so the hooks
    // must not be used after the host is gone.
    explicit RecordingLogger(FakeHost& h) : h(h) {}
    void Log(LogLevel, std::string_view message, std::span<const LogAttr> attrs) override {
      std::string line(message);
      for (const auto& a : attrs)
        if (const auto* s = std::get_if<std::string>(&a.value)) line += " " + a.key + "=" + *s;
      base::MutexLock l(h.mu);
      h.logs.push_back(line);
    }
    FakeHost& h;
  };
  // Declared after `mu`, `logs` and `diagnostics`, so it is destroyed before the fields its
  // outlets write to.
  Hooks hooks_{Hooks::Outlets{std::make_shared<RecordingLogger>(*this), nullptr,
                              [this](const runtime::Context&, const DiagnosticRecord& r) {
                                base::MutexLock l(mu);
                                diagnostics.push_back(r);
                              },
                              nullptr}};
};

// A peer-session plug-in that keeps what the engine gives it. Addresses
// "node:<base64url key>" name that node key.
class FakePlugin : public plugin::Plugin,
                   public plugin::PeerBackend,
                   public plugin::PeerAuthorityAware,
                   public plugin::PeerReceiverAware,
                   public plugin::PeerRuntimeGenerationSupport,
                   public plugin::PeerAddressNodeKey,
                   public plugin::PeerDeviceInfoBridge {
 public:
  Status Close(const plugin::Context&) override { return Ok(); }
  Status Init(const plugin::Context&, plugin::Host&, const plugin::Config&) override { return Ok(); }
  plugin::Spec GetSpec() const override { return {}; }
  Status Start(const plugin::Context&) override { return Ok(); }
  // Counts each call but stores just the accepted states: after one refused and one accepted push,
  // Applies() is 2 and States() holds one entry.
  Status ApplyState(const plugin::Context&, const rpc::SyncState& s) override {
    std::function<void()> hook;
    {
      base::MutexLock l(mu);
      // The hook is copied under `mu` and run with it released, so it may block or use this
      // plug-in's locking methods. As `refuse` is read afterwards, a hook can still make the very
      // push that ran it fail.
      hook = on_apply;
    }
    if (hook) hook();
    base::MutexLock l(mu);
    ++applies;
    if (refuse) return Fail(rpc::RpcError("unavailable"));
    states.push_back(s);
    return Ok();
  }
  Status Bind(const plugin::Context&, const rpc::Bind& b) override {
    base::MutexLock l(mu);
    // Recorded before the refusal is decided, so `binds` also holds refused requests, unlike
    // `states`.
    binds.push_back(b);
    if (refuse_bind) return Fail(rpc::RpcError("invalid_argument"));
    return Ok();
  }
  void SetPeerAuthority(std::shared_ptr<plugin::PeerAuthority> a) override {
    base::MutexLock l(mu);
    authority = std::move(a);
  }
  void SetPeerReceiver(std::shared_ptr<plugin::PeerReceiver> r) override {
    base::MutexLock l(mu);
    receiver = std::move(r);
  }
  bool SupportsPeerRuntimeGeneration() override { return runtime_generations; }
  Result<std::vector<uint8_t>> NodeKeyOf(const std::string& address) override {
    // AddPeer's default endpoint "addr" lacks the prefix and is refused here; use NodeAddress for
    // an address that names a key.
    if (!address.starts_with("node:")) return Fail(Error::New("invalid peer address"));
    auto k = encoding::Base64UrlDecode(address.substr(5));
    if (!k) return Fail(k.error());
    return std::move(*k);
  }
  void SetDeviceInfoCallbacks(
      std::function<plugin::DeviceInfo()> provide,
      std::function<void(const std::string&, const std::string&, const plugin::DeviceInfo&)> on_peer) override {
    base::MutexLock l(mu);
    device_info_provider = std::move(provide);
    device_info_receiver = std::move(on_peer);
  }

  // Hands out a copy, so a test can walk the list without holding `mu` while further pushes
  // arrive.
  std::vector<rpc::SyncState> States() {
    base::MutexLock l(mu);
    return states;
  }
  int Applies() {
    base::MutexLock l(mu);
    return applies;
  }

  // Not guarded by `mu`, so set it before the plug-in is started.
  bool runtime_generations = true;
  base::Mutex mu;
  std::vector<rpc::SyncState> states GUARDED_BY(mu);
  std::vector<rpc::Bind> binds GUARDED_BY(mu);
  int applies GUARDED_BY(mu) = 0;
  bool refuse GUARDED_BY(mu) = false;
  bool refuse_bind GUARDED_BY(mu) = false;
  std::function<void()> on_apply GUARDED_BY(mu);
  std::shared_ptr<plugin::PeerAuthority> authority GUARDED_BY(mu);
  std::shared_ptr<plugin::PeerReceiver> receiver GUARDED_BY(mu);
  std::function<plugin::DeviceInfo()> device_info_provider GUARDED_BY(mu);
  std::function<void(const std::string&, const std::string&, const plugin::DeviceInfo&)> device_info_receiver
      GUARDED_BY(mu);
};

// The inverse of FakePlugin::NodeKeyOf, which cuts off these five characters and decodes the rest.
inline std::string NodeAddress(std::span<const uint8_t> node_key) {
  return "node:" + encoding::Base64UrlEncode(node_key);
}

// The other end of one connection: a device with its own key that makes
// its hello and its proof as the remote plug-in's engine would.
struct RemoteSide {
  // Must stay ahead of `hello` and `enc`, which the constructor derives from it.
  identity::Identity key;
  identity::Hello hello;
  // The encoded hello is kept because HelloText sends these bytes and Proof covers them; the two
  // must match for the proof to verify. Changing `hello` after construction changes neither until
  // `enc` is encoded again.
  std::vector<uint8_t> enc;
  explicit RemoteSide(int n, uint64_t generation = 0) : key(KeyOf(n)) {
    auto h = identity::NewRuntimeHello(key.Public(), generation);
    Require(h.has_value(), "hello");
    hello = *h;
    enc = hello.Encode();
  }
  std::string HelloText() const { return encoding::Base64UrlEncode(enc); }
  // The proof over the handshake with our hello `ours` (base64url), the
  // remote being the initiator when `remote_outgoing`.
  std::string Proof(const std::string& ours, std::span<const uint8_t> binding, bool remote_outgoing) const {
    auto mine = encoding::Base64UrlDecode(ours);
    Require(mine.has_value(), "decode");
    // The initiator's hello goes first. For an incoming connection the remote dialled, so its own
    // hello leads; for an outgoing one ours does. The role passed to Prove below has to follow the
    // same choice.
    auto tr = remote_outgoing ? identity::Transcript(1, binding, enc, *mine) : identity::Transcript(1, binding, *mine, enc);
    Require(tr.has_value(), "transcript");
    auto sig = key.Prove(remote_outgoing ? identity::Role::kInitiator : identity::Role::kResponder, *tr);
    return encoding::Base64UrlEncode(sig);
  }
};

// Both ends must use the same bytes: BindingText goes to the engine in the hello request, while
// the remote signs over the raw form.
inline std::vector<uint8_t> Binding() { return std::vector<uint8_t>(47, 7); }
inline std::string BindingText() { return encoding::Base64UrlEncode(Binding()); }

// An incoming connection's whole handshake with `remote` through the peer
// authority the plug-in was given.
inline Result<rpc::PeerDecision> HandshakeThrough(plugin::PeerAuthority& auth, const std::string& conn,
                                                  const RemoteSide& remote) {
  // The order is fixed by the data: the proof needs the hello returned here, and the engine needs
  // the remote's hello before it can check that proof. An error at any step is returned as it is.
  auto h = auth.IdentityHello(Bg(), rpc::IdentityHello{conn, "incoming", std::nullopt, BindingText()});
  if (!h) return Fail(h.error());
  auto p = auth.IdentityProve(Bg(), rpc::IdentityProve{conn, remote.HelloText()});
  if (!p) return Fail(p.error());
  rpc::CheckPeer c;
  c.connection_id = conn;
  c.direction = "incoming";
  c.hello.wire_version = 1;
  c.hello.name = "remote";
  // True because the connection is incoming, which makes the remote the initiator.
  c.peer_proof = remote.Proof(h->hello, Binding(), true);
  return auth.CheckPeer(Bg(), c);
}

// Members depend on those above them: the host opens its store in `tmp`, and the slot is bound to
// the host. Reverse destruction takes the slot down first and the directory last. Load must
// succeed before B() and the helpers built on it are used.
struct Fixture {
  static constexpr std::string_view kInstance = "builtin.nettrell";
  fsutil::testing::TestDir tmp;
  FakeHost host{tmp.path()};
  std::shared_ptr<FakePlugin> plug = std::make_shared<FakePlugin>();
  PeerBackends slot;

  explicit Fixture(Deps deps = {}) : slot(std::move(deps)) { slot.BindHost(host); }
  Status Load(bool builtin = true) { return slot.Start(Bg(), std::string(kInstance), "builtin.nettrell", builtin, plug); }
  std::shared_ptr<PeerProcBackend> B() { return slot.Backend(kInstance); }

  rpc::IdentityHello HelloReq(const std::string& conn, std::string dir = "incoming",
                              std::optional<std::string> attempt = std::nullopt) {
    return rpc::IdentityHello{conn, std::move(dir), std::move(attempt), BindingText()};
  }
  // Hello and prove on `conn` with `remote`; our hello text, or the error.
  Result<std::string> Prove(const std::string& conn, const RemoteSide& remote, std::string dir = "incoming",
                            std::optional<std::string> attempt = std::nullopt, bool runtime = true) {
    // `runtime` selects which of the backend's two hello calls is exercised; the prove step is the
    // same for both.
    auto h = runtime ? B()->IdentityHelloWithRuntime(HelloReq(conn, dir, attempt)) : B()->IdentityHello(HelloReq(conn, dir, attempt));
    if (!h) return Fail(h.error());
    auto p = B()->IdentityProve(rpc::IdentityProve{conn, remote.HelloText()});
    if (!p) return Fail(p.error());
    return h->hello;
  }
  // `ours` must be the hello text Prove returned for this connection, and `dir` and `attempt`
  // should be those given to Prove.
  rpc::CheckPeer CheckReq(const std::string& conn, const RemoteSide& remote, const std::string& ours,
                          std::string dir = "incoming", std::optional<std::string> attempt = std::nullopt) {
    rpc::CheckPeer c;
    c.connection_id = conn;
    c.direction = dir;
    c.attempt_id = std::move(attempt);
    c.hello.wire_version = 1;
    c.hello.name = "remote";
    c.peer_proof = remote.Proof(ours, Binding(), dir == "incoming");
    return c;
  }
  // The whole handshake on `conn`; the decision.
  Result<plugin::PeerDecisionWithRuntime> Handshake(const std::string& conn, const RemoteSide& remote,
                                                    std::string dir = "incoming") {
    // No attempt id is passed on; a test that needs one calls Prove and CheckReq itself with the
    // same id.
    auto ours = Prove(conn, remote, dir);
    if (!ours) return Fail(ours.error());
    return B()->CheckPeerWithRuntime(Bg(), CheckReq(conn, remote, *ours, dir));
  }
  // `token` is the session token from the handshake's decision, and the caller picks the sequence
  // number; the receive benchmark sends "connected" as number 1.
  Status Event(const std::string& conn, const std::string& token, uint64_t seq, std::string state) {
    rpc::PeerEvent ev;
    ev.connection_id = conn;
    ev.session_token = token;
    ev.sequence.v = seq;
    ev.state = std::move(state);
    // Reads `ev.state` because `state` has been moved from by now.
    ev.remote_accepted = ev.state == "connected";
    return B()->PeerEvent(ev);
  }
};

}  // namespace kivo::engine::peer::testing
