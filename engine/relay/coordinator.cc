/*
 * Runs the relay side of the engine: Reconcile compares the wanted configuration with the running
 * one and starts, adjusts or stops the client, its mailbox loops and the fleet runner. Plug-in
 * callbacks lead to ProvideProfile and AcceptProfile, which trade the mailbox details peers need
 * to send here and to be sent to. run_mu_ serialises starts and stops, mu_ guards the running
 * state, and del_mu_ guards a separate queue that retries failed deletes and revocations. A host
 * must be bound first, and network calls are made on copies taken under mu_, after it is released.
 */
#include "engine/relay/coordinator.h"

#include <thread>

#include "engine/engine.h"
#include "engine/errors.h"
#include "internal/base/thread_name.h"
#include "internal/encoding/encoding.h"
#include "internal/relaycrypto/ids.h"
#include "internal/store/store.h"
#include "plugin/plugin.h"

namespace kivo::engine::relay {

namespace {

// One budget for all tokens of a peer together: RevokePeer makes the context once, before its
// loop.
constexpr auto kRevokeTimeout = std::chrono::seconds(2);
// Covers the directory read, the origin check and the sender registration of one profile together.
constexpr auto kProfileTimeout = std::chrono::seconds(8);
constexpr auto kCleanTimeout = std::chrono::seconds(2);

// An unknown device and a failed read both count as not trusted; `out` is written only when the
// answer is true.
bool Trusted(store::Store& db, std::string_view id, store::Device* out = nullptr) {
  auto d = db.devices().Device(id);
  if (!d || d->Trust != "trusted") return false;
  if (out != nullptr) *out = std::move(*d);
  return true;
}

// A host without a runtime word never suspends networking on its own.
bool Suspended(std::string_view runtime) { return !runtime.empty() && runtime != kRuntimeActive; }

}  // namespace

// The delete context hangs off the background context and not off a run, so that restarting the
// relay does not cancel deletes still being retried.
Coordinator::Coordinator(Options opts) : opts_(std::move(opts)) {
  {
    base::MutexLock l(life_->mu);
    life_->c = this;
  }
  if (opts_.fallback) opts_.fallback->attach(this);
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  base::MutexLock l(del_mu_);
  del_ctx_ = ctx;
  del_cancel_ = cancel;
}

Coordinator::~Coordinator() {
  {
    // Plug-in callbacks hold this same mutex for their whole call. Taking it waits for a call in
    // progress, and later ones find null, so none can reach members that are being destroyed.
    base::MutexLock l(life_->mu);
    life_->c = nullptr;
  }
  if (opts_.fallback) opts_.fallback->detach();
  Stop();
}

void Coordinator::BindRelayHost(std::unique_ptr<Host> host) {
  host_ = std::move(host);
  // makeClient uses the logger and every signed relay request uses the signer, so the host must be
  // bound before Reconcile does any work.
  signer_ = std::make_unique<relaycrypto::IdentitySigner>(host_->Identity());
  relay_logger_ = host_->RelayLogger();
}

void Coordinator::BindHost(PeerHost& host) {
  // The first host stays: once one is bound, further calls change nothing.
  if (!host_ && opts_.make_host) BindRelayHost(opts_.make_host(host));
}

void Coordinator::go(std::function<void()> fn) {
  // Counted before the thread exists; counting inside it would let teardown find zero and return
  // while the task is just starting. Teardown waits without a limit, so `fn` has to end when its
  // context is cancelled.
  wg_.Add();
  // Counted in wg_, which Stop (teardown) waits for before the coordinator's members go.
  std::thread([this, fn = std::move(fn)] {
    base::NameThread("relay-task");
    fn();
    wg_.Done();
  }).detach();
}

void Coordinator::logf(LogLevel level, std::string_view message, std::vector<LogAttr> attrs) {
  if (host_) host_->Log(level, message, std::move(attrs));
}

Result<std::shared_ptr<relayclient::Client>> Coordinator::makeClient(const std::string& origin,
                                                                     const std::string& key,
                                                                     const std::shared_ptr<RelayAuthProvider>& auth) {
  relayclient::Config c;
  c.base_url = origin;
  c.access_key = key;
  c.logger = relay_logger_;
  c.clock = &host_->Clock();
  if (auth) {
    // The provider knows the key of every origin (and renews a refused
    // one); the settings' key is its business then, not the client's.
    c.access_key.clear();
    // The callbacks own the provider and a copy of the origin, so they stay valid when the
    // coordinator has let go of both. A provider without a key yields an empty string and false.
    c.access_key_provider = [auth, origin]() -> std::pair<std::string, bool> {
      auto k = auth->AccessKey(origin);
      return {k.value_or(""), k.has_value()};
    };
    c.on_auth_failure = [auth, origin](const runtime::Context& ctx, const std::string& presented) {
      return auth->OnUnauthorized(ctx, origin, presented);
    };
  }
  // The options' hook runs first and the host's adjustment last, so the host has the final word on
  // the configuration.
  if (opts_.configure_client) opts_.configure_client(c);
  host_->AdjustClientConfig(c);
  auto made = relayclient::Client::New(std::move(c));
  if (!made) return std::unexpected(made.error().ToBase());
  return *made;
}

// --- configuration ---

void Coordinator::Reconcile() {
  if (!host_) return;
  // Held to the end, so that a stop and the start after it run as one step against another
  // Reconcile or Stop. It is taken before mu_, an order other code has to keep.
  base::MutexLock run(run_mu_);
  const auto view = host_->Read();
  ConfigInput in;
  in.net_up = view.net_up;
  in.lifecycle = view.lifecycle;
  in.settings = &view.settings;
  // A client the host injected stands for its origin: with no relay URL
  // that origin is the primary one, and fleet mode (which would pick the
  // origins itself) is off.
  const std::shared_ptr<relayclient::Client> injected = host_->InjectedClient();
  in.has_injected_client = injected != nullptr;
  if (injected) in.injected_origin = injected->Origin();
  const std::shared_ptr<RelayAuthProvider> auth = host_->RelayAuth();
  // Null for an injected client, for a missing provider and for a provider that is not the
  // official kind; each of these rules out fleet mode.
  const auto fleet_auth = injected ? nullptr : std::dynamic_pointer_cast<OfficialRelayAuthProvider>(auth);
  in.has_fleet_auth = fleet_auth != nullptr;
  const EffectiveConfig cfg = DeriveConfig(in);
  if (!cfg.active) return stopHeld();

  auto origin = relaycrypto::NormalizeRelayOrigin(cfg.origin);
  if (!origin) return stopHeld();
  const std::vector<uint8_t> pub = host_->Identity().Public();
  // The id follows from the origin and this device's public key, so it stays the same over
  // restarts, and a peer can work it out to check a profile, as StoreProfile does.
  auto mailbox = relaycrypto::DeriveMailboxID(*origin, pub);
  if (!mailbox) return stopHeld();
  {
    base::MutexLock l(mu_);
    auth_ = auth;
    fleet_auth_ = cfg.fleet ? fleet_auth : nullptr;
    // The running client is kept only if origin, access key and fleet mode all match; a difference
    // in one of them means a full stop and start.
    if (active_ && origin_ == *origin && access_key_ == cfg.access_key && client_ && fleet_ == cfg.fleet) {
      // With nothing changed the profiles are not pushed again, so repeated calls cost no traffic.
      if (max_bytes_ == cfg.max_bytes) return;
      // Only the limit changed: every token is registered again with it.
      max_bytes_ = cfg.max_bytes;
      // RegisterProfile skips the tokens listed here; emptying the set makes the profiles pushed
      // below register theirs with the new limit.
      registered_.clear();
    } else {
      // stopHeld takes mu_ itself and then waits for the running tasks, so it cannot be called
      // with the lock held. run_mu_ still keeps other starts and stops out of the gap.
      mu_.Unlock();
      stopHeld();
      mu_.Lock();
      // Without a live engine run there is no context to start under, and the relay stays stopped.
      if (!view.run || view.run->Done()) return;
      // The injected client serves only its own origin; if the settings name another relay, a
      // client is made for that one.
      auto client = injected && injected->Origin() == *origin
                        ? Result<std::shared_ptr<relayclient::Client>>(injected)
                        : makeClient(*origin, cfg.access_key, auth);
      if (!client) {
        mu_.Unlock();
        stopHeld();
        mu_.Lock();
        return;
      }
      // A child of the engine's run: the end of the run cancels the relay as well, while stopHeld
      // can cancel the relay alone.
      auto [ctx, cancel] = runtime::Context::WithCancel(*view.run);
      run_ctx_ = ctx;
      cancel_ = cancel;
      active_ = true;
      origin_ = (*client)->Origin();
      access_key_ = cfg.access_key;
      max_bytes_ = cfg.max_bytes;
      client_ = *client;
      mailbox_id_ = *mailbox;
      fleet_ = cfg.fleet;
      clients_ = {{origin_, client_}};
      mailboxes_.clear();
      unhealthy_.clear();
      registered_.clear();
      deferred_.clear();
      pending_profiles_.clear();
      scan_after_assembly_ = false;
      (void)startMailboxLocked(client_, mailbox_id_);
      if (fleet_) go([this, ctx = ctx] { runRelayFleet(ctx); });
    }
  }
  // Called after mu_ is released, because bindBridges takes it again.
  pushProfiles();
}

void Coordinator::Stop() {
  {
    base::MutexLock run(run_mu_);
    stopHeld();
  }
  // Comes after the relay tasks have ended, since a task's failed delete may still add to the
  // queue.
  endDeletes();
}

// The engine's run stops: background deletes end with it (they use the
// engine's host), and what is left of them starts again with the next
// delete. A restart of the relay alone (Reconcile) keeps them going.
void Coordinator::endDeletes() {
  runtime::CancelFunc cancel;
  {
    base::MutexLock l(del_mu_);
    // From here deleteLater drops new entries, and the runner stops at its next look at the queue.
    closing_ = true;
    cancel = del_cancel_;
  }
  if (cancel) cancel();
  (void)del_wake_.Post();
  del_wg_.Wait();
  (void)del_wake_.Take();
  base::MutexLock l(del_mu_);
  // A cancelled context cannot be used again, so a new one is made for deletes queued after the
  // next start.
  auto [ctx, c] = runtime::Context::WithCancel(runtime::Context::Background());
  del_ctx_ = ctx;
  del_cancel_ = c;
  closing_ = false;
}

// The caller holds run_mu_. State is cleared and the cancel functions are gathered under mu_, but
// they run after its release, because teardown waits for tasks that may need the lock to finish.
// Calling this on a stopped relay does no harm: there is nothing left to cancel.
void Coordinator::stopHeld() {
  std::vector<runtime::CancelFunc> cancels;
  {
    base::MutexLock l(mu_);
    active_ = false;
    if (cancel_) cancels.push_back(std::exchange(cancel_, nullptr));
    client_.reset();
    origin_.clear();
    mailbox_id_.clear();
    clients_.clear();
    mailboxes_.clear();
    pending_profiles_.clear();
    run_ctx_.reset();
    auto more = assemblyCancelsLocked();
    cancels.insert(cancels.end(), more.begin(), more.end());
  }
  teardown(std::move(cancels));
}

// The caller holds mu_. The functions are only copied; the assemblies stay in the map.
std::vector<runtime::CancelFunc> Coordinator::assemblyCancelsLocked() {
  std::vector<runtime::CancelFunc> out;
  for (auto& [k, a] : assemblies_) {
    if (a->cancel) out.push_back(a->cancel);
  }
  return out;
}

void Coordinator::teardown(std::vector<runtime::CancelFunc> cancels) {
  // Cancelling comes first, or the wait could last as long as a task's open request. The caller
  // must not hold mu_.
  for (auto& c : cancels) c();
  wg_.Wait();
}

std::optional<ClientSnapshot> Coordinator::Snapshot() {
  base::MutexLock l(mu_);
  if (!active_ || !client_) return std::nullopt;
  // The copy shares ownership of the client, so a caller can go on using it without the lock even
  // if the relay stops meanwhile.
  return ClientSnapshot{client_, mailbox_id_, max_bytes_};
}

Directory Coordinator::ReadDirectory(const runtime::Context& ctx, bool refresh) {
  auto fleet = fleetAuth();
  // Outside fleet mode, and while stopped, the result has `present` false, which the route checks
  // read as "judge by the client's own origin".
  if (!fleet) return {};
  auto d = fleet->RelayDirectory(ctx, refresh);
  return Directory{std::move(d.recommended), std::move(d.trusted), d.present};
}

std::shared_ptr<OfficialRelayAuthProvider> Coordinator::fleetAuth() {
  base::MutexLock l(mu_);
  if (!active_ || !fleet_) return nullptr;
  return fleet_auth_;
}

bool Coordinator::RouteAllowed(const relayclient::Client& client, const Directory& dir,
                               const store::RelayRoute& route) {
  return relay::RouteAllowed(client, dir, route);
}

// Finds the client and limit for sending over a stored route. Strict mode refreshes the directory,
// demands a route that is allowed now and has the fleet provider confirm the origin; the other
// mode also accepts a route whose trusted list is not known yet.
std::optional<OutboundClient> Coordinator::Outbound(const runtime::Context& ctx, bool strict,
                                                    const store::RelayRoute& route) {
  auto snap = Snapshot();
  if (!snap) return std::nullopt;
  const Directory dir = ReadDirectory(ctx, strict);
  const bool ok = strict ? relay::RouteAllowed(*snap->client, dir, route)
                         : RouteCanRefresh(*snap->client, dir, route);
  if (!ok) return std::nullopt;
  // Without a directory the route has passed the check against the primary client's origin, so
  // that client can carry it.
  if (!dir.present) return OutboundClient{snap->client, snap->max_bytes};
  if (strict) {
    auto fleet = fleetAuth();
    if (!fleet || !fleet->EnsureRelayOrigin(ctx, route.RelayOrigin)) return std::nullopt;
  }
  auto client = ClientForOrigin(route.RelayOrigin);
  if (!client) return std::nullopt;
  return OutboundClient{client, snap->max_bytes};
}

// Makes no directory refresh and does not ask the provider to confirm the origin, so a true answer
// is weaker than a strict Outbound.
bool Coordinator::RouteReady(std::string_view peer) {
  auto snap = Snapshot();
  if (!snap) return false;
  auto route = host_->DB().relay().RelayRoute(peer);
  if (!route) return false;
  return relay::RouteAllowed(*snap->client, ReadDirectory(runtime::Context::Background(), false), *route);
}

// The caller holds mu_ and has set run_ctx_, which is read here without a check. The mailbox
// context is its child, so stopping the relay ends the loop.
std::shared_ptr<Mailbox> Coordinator::startMailboxLocked(const std::shared_ptr<relayclient::Client>& client,
                                                         const std::string& mailbox_id) {
  auto mb = std::make_shared<Mailbox>();
  mb->client = client;
  mb->id = mailbox_id;
  mb->origin = client->Origin();
  auto [ctx, cancel] = runtime::Context::WithCancel(*run_ctx_);
  mb->ctx = ctx;
  mb->cancel = cancel;
  // There is one mailbox for each origin: the former loop is cancelled before its place is taken,
  // and its task keeps the old object alive until it returns.
  if (auto it = mailboxes_.find(mb->origin); it != mailboxes_.end()) it->second->cancel();
  mailboxes_[mb->origin] = mb;
  go([this, mb] { runLoop(mb); });
  return mb;
}

void Coordinator::bindBridges(const std::shared_ptr<plugin::Plugin>& p) {
  {
    base::MutexLock l(mu_);
    // Plug-ins are remembered by weak pointers, so this list does not keep them alive; entries of
    // destroyed ones are dropped on the way.
    for (auto it = bound_.begin(); it != bound_.end();) {
      if (it->expired()) {
        it = bound_.erase(it);
      } else {
        ++it;
      }
    }
    // A plug-in that is already listed has its callbacks, so repeated pushes bind it once.
    if (!bound_.insert(p).second) return;
  }
  // The callbacks reach the coordinator through `life_`, which its
  // destructor clears, so a plug-in that outlives it calls nothing.
  auto life = life_;
  auto provide = [life](const std::string& peer, bool multi) -> std::pair<plugin::RelayProfile, bool> {
    base::MutexLock l(life->mu);
    if (life->c == nullptr) return {{}, false};
    return life->c->ProvideProfile(peer, multi);
  };
  auto accept = [life](const std::string& peer, const plugin::RelayProfile& prof, bool multi) {
    base::MutexLock l(life->mu);
    if (life->c != nullptr) life->c->AcceptProfile(peer, multi, prof);
  };
  if (auto* fleet = dynamic_cast<plugin::PeerRelayFleetBridge*>(p.get())) fleet->SetRelayFleetCallbacks(provide, accept);
  if (auto* bridge = dynamic_cast<plugin::PeerRelayBridge*>(p.get())) {
    // This interface has no multi-origin flag, so its peers count as knowing one origin: in fleet
    // mode they are given the default one, and their profiles carry no signature.
    bridge->SetRelayCallbacks([provide](const std::string& peer) { return provide(peer, false); },
                              [accept](const std::string& peer, const plugin::RelayProfile& prof) {
                                accept(peer, prof, false);
                              });
  }
  // The receiving side of hand-offs: offers and chunks go to the
  // transfer's assembly, a peer coming up wakes the sends waiting for it.
  auto chunk = [life](const std::string& peer, const std::string& transfer, int64_t index,
                      std::span<const uint8_t> bytes, runtime::Duration took) {
    base::MutexLock l(life->mu);
    if (life->c == nullptr) return plugin::RelayChunkAck{transfer, static_cast<int>(index), "rejected", "", 0};
    return life->c->OnHandoffChunk(peer, transfer, index, bytes, took);
  };
  if (auto* handoff = dynamic_cast<plugin::PeerRelayHandoffBridge*>(p.get())) {
    plugin::PeerRelayHandoffBridge::HandoffCallbacks cb;
    cb.on_offer = [life](const std::string& peer, const plugin::RelayHandoffOffer& offer) {
      base::MutexLock l(life->mu);
      if (life->c == nullptr) return plugin::RelayHandoffAck{offer.transfer_id, false, "unavailable", "", ""};
      return life->c->OnHandoffOffer(peer, offer);
    };
    cb.on_chunk = [chunk](const std::string& peer, const std::string& transfer, int64_t index,
                          std::span<const uint8_t> bytes) {
      // This callback brings no measured time; -1 is passed as a value that no real duration has.
      return chunk(peer, transfer, index, bytes, runtime::Duration(-1));
    };
    cb.on_peer_up = [life](const std::string& peer, bool handoff, bool) {
      base::MutexLock l(life->mu);
      if (life->c != nullptr) life->c->PeerConnected(peer, handoff);
    };
    handoff->SetRelayHandoffCallbacks(std::move(cb));
    if (auto* timed = dynamic_cast<plugin::PeerTimedRelayChunkReceiver*>(p.get())) {
      timed->SetTimedRelayHandoffChunkReceiver(chunk);
    }
  }
}

void Coordinator::pushProfiles() {
  for (auto& p : host_->PeerPlugins()) {
    // Binding comes first, so that the callbacks are in place when the push asks for profiles.
    bindBridges(p);
    if (auto* bridge = dynamic_cast<plugin::PeerRelayBridge*>(p.get())) bridge->PushRelayProfiles();
  }
}

void Coordinator::wakeMailboxes(const std::string& reason) {
  base::MutexLock l(mu_);
  for (auto& [o, mb] : mailboxes_) (void)mb->wake.Post(reason);
}

void Coordinator::NotifyAuthChanged() {
  {
    base::MutexLock l(mu_);
    // Posts to loop_wake, not to the `wake` that wakeMailboxes uses, and also rouses the fleet
    // runner, whose origins depend on the same provider.
    for (auto& [o, mb] : mailboxes_) (void)mb->loop_wake.Post("auth");
  }
  (void)fleet_wake_.Post();
}

void Coordinator::Refresh() {
  if (!host_) return;
  const auto view = host_->Read();
  // Repeats the conditions for an active relay from live host state, and adds the runtime word,
  // which DeriveConfig does not look at.
  if (view.lifecycle != kLifecycleRunning || !view.net_up || !view.settings.sync.enabled ||
      !view.settings.sync.relay.enabled || Suspended(host_->RuntimeWord())) {
    return;
  }
  base::MutexLock l(mu_);
  if (!active_) return;
  for (auto& [o, mb] : mailboxes_) {
    (void)mb->wake.Post("manual");
    // Only a loop waiting to reconnect gets the second wake. Clearing the flag keeps another
    // refresh from posting it again for the same wait.
    if (mb->waiting_reconnect) {
      mb->waiting_reconnect = false;
      (void)mb->loop_wake.Post("manual");
    }
  }
  (void)fleet_wake_.Post();
}

// --- profiles ---

std::optional<plugin::RelayProfile> Coordinator::RegisterProfile(const runtime::Context& ctx, std::string_view peer,
                                                                 const std::shared_ptr<relayclient::Client>& client,
                                                                 std::string_view mailbox_id, int64_t max_bytes) {
  auto& db = host_->DB();
  // Trust is checked before a token is looked up or made, so a device that is not trusted gets no
  // access to the mailbox.
  if (!Trusted(db, peer)) return std::nullopt;
  const std::string origin = client->Origin();
  auto tok = db.relay().RelayToken(peer, origin);
  // Only a definite "no token" leads to a new one. Another read error falls through to the check
  // below and ends the call, so a passing store failure does not replace a token the peer already
  // holds.
  if (!tok && tok.error().Is(store::kNoRelayToken)) {
    auto fresh = relaycrypto::NewDeliveryToken();
    if (!fresh) return std::nullopt;
    store::RelayToken t{std::string(peer), origin, *fresh, relaycrypto::TokenHash(*fresh), 0,
                        host_->Clock().NowMs()};
    if (!db.relay().UpsertRelayToken(t)) return std::nullopt;
    // Read back so that the profile carries what the store now holds, the epoch included.
    tok = db.relay().RelayToken(peer, origin);
  }
  if (!tok || tok->DeliveryToken.empty()) return std::nullopt;
  // One entry for each origin and token hash, so a token is registered once with a relay until the
  // limit changes or the relay restarts.
  const std::string key = origin + ":" + tok->TokenHash;
  bool known = false;
  {
    base::MutexLock l(mu_);
    known = registered_.contains(key);
  }
  if (!known) {
    if (auto st = client->RegisterSender(ctx, signer_.get(), mailbox_id, tok->TokenHash, max_bytes); !st) {
      logf(LogLevel::kWarn, "relay sender registration failed", {{"code", st.error().code()}});
      return std::nullopt;
    }
    base::MutexLock l(mu_);
    // The relay may have restarted during the request and emptied the set. Only the client still
    // in use for the origin may add its entry, or its successor would skip a registration it has
    // to make.
    if (auto it = clients_.find(origin); it != clients_.end() && it->second == client) registered_.insert(key);
  }
  plugin::RelayProfile p;
  p.relay_origin = origin;
  p.mailbox_id = std::string(mailbox_id);
  p.delivery_token = tok->DeliveryToken;
  p.max_bytes = max_bytes;
  p.epoch = tok->Epoch;
  return p;
}

// Gives a peer the details for sending into this device's mailbox; false in the second place means
// there is no profile to give. The state is copied under mu_ first, since all the steps after it
// may take time.
std::pair<plugin::RelayProfile, bool> Coordinator::ProvideProfile(std::string_view peer, bool multi_origin) {
  std::shared_ptr<relayclient::Client> client;
  std::string mailbox;
  int64_t max = 0;
  std::optional<runtime::Context> mctx;
  {
    base::MutexLock l(mu_);
    if (!active_ || !client_) return {{}, false};
    auto it = mailboxes_.find(client_->Origin());
    if (it == mailboxes_.end()) return {{}, false};
    client = client_;
    mailbox = mailbox_id_;
    max = max_bytes_;
    // Using the primary mailbox's context lets a relay stop end this call before its timeout.
    mctx = it->second->ctx;
  }
  auto [ctx, cancel] = runtime::Context::WithTimeout(*mctx, kProfileTimeout, &host_->Clock());
  // In fleet mode the profile names an official origin the directory
  // trusts: the preferred one for a peer that understands several, the
  // maker's default for one that does not.
  const Directory dir = ReadDirectory(ctx, false);
  if (dir.present) {
    std::string origin;
    if (multi_origin) {
      std::map<std::string, runtime::TimePoint, std::less<>> unhealthy;
      {
        base::MutexLock l(mu_);
        // Copied so that the choice of origin runs without the lock.
        unhealthy = unhealthy_;
      }
      origin = PreferredOrigin(*client, dir, unhealthy, host_->Clock().Now());
    } else {
      origin = std::string(relayclient::kDefaultOrigin);
    }
    auto fleet = fleetAuth();
    // Each condition must hold before an origin is named: one was found, the directory's list
    // allows it, and the provider confirms it within the timeout.
    if (origin.empty() || !client->ValidateOfficialPeerOrigin(origin, dir.trusted) || !fleet ||
        !fleet->EnsureRelayOrigin(ctx, origin)) {
      cancel();
      return {{}, false};
    }
    client = ClientForOrigin(origin);
    // A mailbox must exist at the chosen origin before the profile leaves, because the peer will
    // send there and not to the primary one.
    auto mb = client ? EnsureMailbox(client) : nullptr;
    if (!mb) {
      cancel();
      return {{}, false};
    }
    mailbox = mb->id;
  }
  auto p = RegisterProfile(ctx, peer, client, mailbox, max);
  cancel();
  if (!p) return {{}, false};
  if (dir.present) (void)host_->DB().relay().RememberOfficialRelayMailbox(p->relay_origin);
  if (multi_origin) {
    // `peer` goes in as the recipient, which ties the signature to that one device. AcceptProfile
    // rebuilds the same bytes on the other side, so both calls must pass the fields in the same
    // order.
    const auto bytes = ProfileSignedBytes(peer, p->relay_origin, p->mailbox_id, p->delivery_token, p->max_bytes,
                                          p->epoch);
    const auto sig = host_->Identity().SignRelayProfile(bytes);
    p->signature = encoding::Base64UrlEncode(std::span<const uint8_t>(sig));
  }
  return {*p, true};
}

void Coordinator::AcceptProfile(std::string_view peer, bool multi_origin, const plugin::RelayProfile& profile) {
  store::Device d;
  if (!Trusted(host_->DB(), peer, &d)) return;
  if (multi_origin) {
    auto sig = encoding::Base64UrlDecode(profile.signature);
    if (!sig) return;
    // This device's own id stands as the recipient, so a profile signed for another peer fails the
    // check below even when its sender is genuine.
    const auto bytes = ProfileSignedBytes(host_->Identity().DeviceID(), profile.relay_origin, profile.mailbox_id,
                                          profile.delivery_token, profile.max_bytes, profile.epoch);
    if (!identity::VerifyRelayProfile(d.PublicKey, bytes, *sig)) return;
  }
  StoreProfile(peer, d.PublicKey, multi_origin, profile);
}

// Checks an offered profile against the running client and the directory, then saves it, parks it
// or drops it. The signature, where there is one, has been checked by AcceptProfile.
void Coordinator::StoreProfile(std::string_view peer, std::span<const uint8_t> peer_public_key, bool multi_origin,
                               const plugin::RelayProfile& p) {
  auto snap = Snapshot();
  if (!snap) return;
  const Directory dir = ReadDirectory(runtime::Context::Background(), false);
  auto origin = relaycrypto::NormalizeRelayOrigin(p.relay_origin);
  if (!origin) return;
  // In fleet mode the origin must arrive in its normalized form already; outside it, a differently
  // written one is accepted and stored normalized.
  if (dir.present && *origin != p.relay_origin) return;
  // A profile can only name the mailbox that belongs to its own sender.
  auto want = relaycrypto::DeriveMailboxID(*origin, peer_public_key);
  if (!want || *want != p.mailbox_id) return;
  store::RelayRoute route{std::string(peer), *origin, p.mailbox_id, p.delivery_token, p.max_bytes, p.epoch,
                          host_->Clock().NowMs(), p.original_images, p.original_images_v2, multi_origin};
  if (dir.present && dir.trusted.empty() && RouteCanRefresh(*snap->client, dir, route)) {
    // The trusted list is not known yet: the fleet runner saves the route
    // once it is (and only if the list then allows it).
    {
      base::MutexLock l(mu_);
      // If the relay stopped or changed its client since the snapshot, the route was judged
      // against old state and is dropped.
      if (!active_ || client_ != snap->client) return;
      // Each peer has one parked route, the latest. The rising number tells a replacement from the
      // route it replaced.
      pending_profiles_[std::string(peer)] = ParkedRoute{route, ++parked_seq_};
    }
    (void)fleet_wake_.Post();
    return;
  }
  if (!relay::RouteAllowed(*snap->client, dir, route)) {
    logf(LogLevel::kWarn, "relay peer profile origin mismatch", {{"device_id", std::string(peer)}});
    return;
  }
  savePeerRoute(route);
}

void Coordinator::savePeerRoute(const store::RelayRoute& route) {
  // Trust is read again because a parked route can be saved long after it was accepted, when the
  // device may no longer be trusted.
  if (!Trusted(host_->DB(), route.DeviceID)) return;
  if (host_->DB().relay().UpsertRelayRoute(route)) host_->DeviceChanged(route.DeviceID);
}

// Cancels the peer's incoming assemblies in either case; with `forget` it also deletes the stored
// route and tokens and asks the relays to refuse those tokens.
void Coordinator::RevokePeer(std::string_view peer, bool forget) {
  std::vector<runtime::CancelFunc> cancels;
  {
    base::MutexLock l(mu_);
    for (auto& [k, a] : assemblies_) {
      if (a->sender_id == peer && a->cancel) cancels.push_back(a->cancel);
    }
  }
  for (auto& c : cancels) c();
  if (!forget) return;
  auto& db = host_->DB();
  (void)db.relay().DeleteRelayRoute(peer);
  // The deleted rows come back from this call, and their hashes are what the relays have to be
  // told; they cannot be read again later.
  auto tokens = db.relay().DeleteRelayTokens(peer);
  if (!tokens) return;
  auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), kRevokeTimeout);
  for (const auto& t : *tokens) {
    std::shared_ptr<Mailbox> mb;
    {
      base::MutexLock l(mu_);
      // Forgotten here as well, so that a token which is no longer valid does not pass for
      // registered.
      registered_.erase(t.RelayOrigin + ":" + t.TokenHash);
      if (auto it = mailboxes_.find(t.RelayOrigin); it != mailboxes_.end()) mb = it->second;
    }
    if (!mb) continue;
    // A relay that does not answer within the bound (or a loaded machine
    // that could not ask it in time) would otherwise keep accepting the
    // revoked device's transfers into this mailbox: the revocation goes
    // on in the background, as a failed transfer delete does.
    auto st = mb->client->RevokeSender(ctx, signer_.get(), mb->id, t.TokenHash);
    // "Not found" means the relay no longer knows the sender, which is the result wanted, so it is
    // not retried.
    if (!st && st.error().code() != relayclient::kNotFound) {
      // The token hash in `sender` marks the entry as a revocation; its transfer id stays empty.
      Pending p{mb->client, mb->id, "", "", false, 0, t.TokenHash};
      deleteLater(std::move(p));
    }
  }
  cancel();
}

// Returns a wake that PeerConnected posts, and a function that removes it again. The caller must
// run that function when done, while the coordinator still exists, or the entry stays. Several
// waits for one peer can stand side by side.
std::pair<std::shared_ptr<runtime::Wake>, std::function<void()>> Coordinator::WatchPeerUp(std::string_view peer) {
  auto w = std::make_shared<runtime::Wake>();
  const std::string id(peer);
  {
    base::MutexLock l(mu_);
    peer_up_[id].insert(w);
  }
  return {w, [this, id, w] {
            base::MutexLock l(mu_);
            auto it = peer_up_.find(id);
            if (it == peer_up_.end()) return;
            it->second.erase(w);
            if (it->second.empty()) peer_up_.erase(it);
          }};
}

void Coordinator::PeerConnected(std::string_view peer, bool handoff) {
  // A peer that connects without hand-off support wakes nobody, since the waiting sends need that
  // support.
  if (!handoff || peer.empty()) return;
  base::MutexLock l(mu_);
  auto it = peer_up_.find(peer);
  if (it == peer_up_.end()) return;
  for (auto& w : it->second) (void)w->Post();
}

// --- background deletes ---

void Coordinator::bestEffortAck(const std::shared_ptr<relayclient::Client>& client, const std::string& mailbox,
                                const std::string& transfer) {
  // Built on the background context, so the acknowledgement can still go out when the transfer's
  // own context has ended. A failure is not retried.
  auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), kCleanTimeout);
  (void)client->AckTransfer(ctx, signer_.get(), mailbox, transfer);
  cancel();
}

void Coordinator::bestEffortDeleteOwner(const std::shared_ptr<relayclient::Client>& client,
                                        const std::string& mailbox, const std::string& transfer) {
  auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), kCleanTimeout);
  auto st = client->DeleteTransferAsOwner(ctx, signer_.get(), mailbox, transfer);
  cancel();
  // The attempt just made counts, so the entry starts at 1 and its first retry waits 2 s; one from
  // RetryDeleteAsSender starts at 0 and waits 1 s.
  if (!st && !(st.error().code() == relayclient::kNotFound)) deleteLater({client, mailbox, "", transfer, true, 1});
}

void Coordinator::RetryDeleteAsSender(std::shared_ptr<relayclient::Client> client, std::string mailbox,
                                      std::string token, std::string transfer_id) {
  deleteLater({std::move(client), std::move(mailbox), std::move(token), std::move(transfer_id), false, 0});
}

namespace {
std::string DeleteKey(std::string_view mailbox, std::string_view transfer) {
  std::string key(mailbox);
  key += '/';
  key += transfer;
  return key;
}
}  // namespace

bool Coordinator::ownerDeletePending(std::string_view mailbox, std::string_view transfer) {
  base::MutexLock l(del_mu_);
  // The key stays in the set while an entry is queued and while it is being tried, and leaves only
  // when the delete is settled or given up.
  return owner_deletes_.contains(DeleteKey(mailbox, transfer));
}

// The caller holds del_mu_. Sender deletes and revocations have no key in the set, so for them
// nothing happens.
void Coordinator::settleDeleteLocked(const Pending& p) {
  if (p.owner) owner_deletes_.erase(DeleteKey(p.mailbox, p.transfer));
}

void Coordinator::deleteLater(Pending p) {
  if (p.sender.empty()) {
    logf(LogLevel::kWarn, "relay transfer delete failed; retrying in the background",
         {{"transfer_id", p.transfer}, {"side", std::string(p.owner ? "owner" : "sender")}});
  } else {
    logf(LogLevel::kWarn, "relay sender revocation failed; retrying in the background", {{"sender", p.sender}});
  }
  bool start = false;
  {
    base::MutexLock l(del_mu_);
    if (closing_) return;
    // A full queue gives up its oldest entry for the new one. The key of the dropped entry is
    // removed too, or ownerDeletePending would answer true for it for good.
    if (deletes_.size() >= kMaxPendingDeletes) {
      logf(LogLevel::kWarn, "relay transfer delete abandoned", {{"transfer_id", deletes_.front().transfer},
                                                               {"reason", std::string("queue_full")}});
      settleDeleteLocked(deletes_.front());
      deletes_.pop_front();
    }
    if (p.owner) owner_deletes_.insert(DeleteKey(p.mailbox, p.transfer));
    deletes_.push_back(std::move(p));
    // Only the call that turns the flag from false to true starts a thread, so there is one runner
    // at a time.
    start = !std::exchange(del_running_, true);
  }
  (void)del_wake_.Post();
  if (start) {
    del_wg_.Add();
    // Counted in del_wg_, which Stop (endDeletes) waits for after setting closing_.
    std::thread([this] {
      base::NameThread("relay-delete");
      deleteRunner();
      del_wg_.Done();
    }).detach();
  }
}

// Works through the queue one entry at a time: take the front, pause, try, then settle it or put
// it at the back. It ends when the queue is empty or the coordinator is closing.
void Coordinator::deleteRunner() {
  runtime::Context ctx = runtime::Context::Background();
  {
    base::MutexLock l(del_mu_);
    ctx = del_ctx_;
  }
  for (;;) {
    std::optional<Pending> p;
    {
      base::MutexLock l(del_mu_);
      if (deletes_.empty() || closing_) {
        // Cleared under the same lock as the look at the queue: an entry added just before is seen
        // here, and one added just after finds the flag down and starts a new runner.
        del_running_ = false;
        return;
      }
      p = std::move(deletes_.front());
      deletes_.pop_front();
    }
    // 1 s, 2 s, 4 s, 8 s between attempts: a relay that is down for a
    // minute still gets its copies removed, one that stays down is left to
    // the transfers' own expiry.
    const auto pause = std::chrono::seconds(1) * (1 << std::min(p->attempt, 4));
    auto w = del_wake_.Wait(ctx, host_->Clock(), pause);
    if (w.by == runtime::Wake::Ended::kDone) {
      base::MutexLock l(del_mu_);
      // The context was cancelled by endDeletes. The entry goes back to the front with its count
      // unchanged, ready for the next runner.
      deletes_.push_front(std::move(*p));
      del_running_ = false;
      return;
    }
    if (w.by == runtime::Wake::Ended::kPosted) {
      // A new entry arrived; keep this one at the front and wait again.
      base::MutexLock l(del_mu_);
      // The attempt count stays as it was, but the pause starts again from its full length.
      deletes_.push_front(std::move(*p));
      continue;
    }
    // A child of the delete context, so that Stop cuts a running request short and does not wait
    // out the timeout.
    auto [dctx, cancel] = runtime::Context::WithTimeout(ctx, kCleanTimeout);
    const bool revoke = !p->sender.empty();
    // A filled `sender` makes it a revocation, whatever the other fields say; otherwise `owner`
    // chooses between a signed delete and one that shows the sender's token.
    auto st = revoke    ? p->client->RevokeSender(dctx, signer_.get(), p->mailbox, p->sender)
              : p->owner ? p->client->DeleteTransferAsOwner(dctx, signer_.get(), p->mailbox, p->transfer)
                         : p->client->DeleteTransferAsSender(dctx, p->mailbox, p->token, p->transfer);
    cancel();
    // A transfer or sender that is already gone counts as success, for instance when an earlier
    // request got through but its answer was lost.
    if (st || (st.error().code() == relayclient::kNotFound)) {
      if (revoke) {
        logf(LogLevel::kInfo, "relay sender revocation retried", {{"sender", p->sender}});
      } else {
        logf(LogLevel::kInfo, "relay transfer delete retried", {{"transfer_id", p->transfer}});
      }
      base::MutexLock l(del_mu_);
      settleDeleteLocked(*p);
      continue;
    }
    // Counts the attempt that has just failed; at the limit the entry is logged and dropped, and
    // its key goes with it.
    if (++p->attempt >= kDeleteAttempts) {
      if (revoke) {
        logf(LogLevel::kWarn, "relay sender revocation abandoned", {{"sender", p->sender}, {"code", st.error().code()}});
      } else {
        logf(LogLevel::kWarn, "relay transfer delete abandoned",
             {{"transfer_id", p->transfer}, {"code", st.error().code()}});
      }
      base::MutexLock l(del_mu_);
      settleDeleteLocked(*p);
      continue;
    }
    base::MutexLock l(del_mu_);
    // A failed entry goes to the back, so one unreachable relay does not keep the others waiting.
    // Its key stays in the set, since the delete is still pending.
    deletes_.push_back(std::move(*p));
  }
}

// --- test views ---

bool Coordinator::active() {
  base::MutexLock l(mu_);
  return active_;
}
bool Coordinator::fleet_enabled() {
  base::MutexLock l(mu_);
  return active_ && fleet_;
}
std::string Coordinator::primary_origin() {
  base::MutexLock l(mu_);
  return origin_;
}
bool Coordinator::has_client(std::string_view origin) {
  base::MutexLock l(mu_);
  return clients_.contains(origin);
}
bool Coordinator::has_mailbox(std::string_view origin) {
  base::MutexLock l(mu_);
  return mailboxes_.contains(origin);
}
size_t Coordinator::pending_profiles() {
  base::MutexLock l(mu_);
  return pending_profiles_.size();
}
std::string Coordinator::mailbox_id() {
  base::MutexLock l(mu_);
  return mailbox_id_;
}
int64_t Coordinator::max_bytes() {
  base::MutexLock l(mu_);
  return max_bytes_;
}
size_t Coordinator::registered_count() {
  base::MutexLock l(mu_);
  return registered_.size();
}
size_t Coordinator::running_assemblies() {
  base::MutexLock l(mu_);
  return assemblies_.size();
}
size_t Coordinator::mailbox_count() {
  base::MutexLock l(mu_);
  return mailboxes_.size();
}
bool Coordinator::unhealthy(std::string_view origin) {
  base::MutexLock l(mu_);
  auto it = unhealthy_.find(origin);
  // A mark whose time has passed counts as healthy even while it is still in the map, the same
  // rule PreferredOrigin follows.
  return it != unhealthy_.end() && host_->Clock().Now() < it->second;
}
size_t Coordinator::pending_deletes() {
  base::MutexLock l(del_mu_);
  // The runner takes its entry out of the queue while working on it, so a live runner is counted
  // as one more.
  return deletes_.size() + (del_running_ ? 1 : 0);
}
// Returns when the runner has ended, after the last entry is settled or given up, which can take
// several pauses.
void Coordinator::WaitDeletesIdle() { del_wg_.Wait(); }

}  // namespace kivo::engine::relay
