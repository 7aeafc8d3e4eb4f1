// The peer slot: backend creation at load, the pushes to all backends and
// the background refresh.
#include "engine/peer/peer_backends.h"

#include "engine/engine.h"
#include "engine/peer/send_job.h"
#include "engine/registry/plugin_ref.h"
#include "internal/base/thread_name.h"
#include "internal/store/store.h"
#include "plugin/rpc/errors.h"

namespace kivo::engine::peer {

namespace {

// Callers pass a fixed detail, so the plug-in's own error from Bind or the first push does not
// travel further; the instance id in the text tells which one failed.
Error Refused(std::string_view id, std::string_view detail) {
  return NewErr(kInvalidArgument, "plugin \"" + std::string(id) + "\": " + std::string(detail));
}

}  // namespace

PeerBackends::~PeerBackends() {
  std::thread t;
  {
    // The thread is taken out under the lock but joined after it is released: refreshLoop needs
    // refresh_mu_ to finish, so joining with the lock held would deadlock.
    base::MutexLock l(refresh_mu_);
    t = std::move(refresh_thread_);
  }
  if (t.joinable()) t.join();
}

void PeerBackends::BindHost(PeerHost& host) {
  host_ = &host;
  receive_road_ = deps_.receive_road;
  // A road given in the dependencies wins. Otherwise one is built from the road set by
  // SetReceiveRoad, which therefore has to be called before this; with neither, receive_road_
  // stays null.
  if (!receive_road_ && road_ != nullptr && host.Owner() != nullptr) {
    receive_road_ = NewRoadReceive(*road_, *host.Owner(), deps_.lan_import);
  }
}

std::shared_ptr<HedgeClaims> PeerBackends::Hedges() {
  base::MutexLock l(hedges_mu_);
  if (hedges_) return hedges_;
  // The claims are built on first use. A null answer is not remembered, so a call made before the
  // host has its engine does no harm and a later one still builds them.
  PeerHost* host = host_;
  Engine* e = host != nullptr ? host->Owner() : nullptr;
  if (e == nullptr) return nullptr;
  HedgeClaims::Deps d;
  d.history = &host->DB().history();
  d.clock = &host->Clock();
  d.ttl_ms = std::chrono::duration_cast<std::chrono::milliseconds>(e->resources().sync_dedup_ttl).count();
  d.max_entries = static_cast<int>(e->resources().max_sync_dedup_entries);
  d.audit_gen = [e] { return e->audit().present() ? e->audit().Generation() : int64_t{0}; };
  d.notice = [this](std::string_view backend, std::string_view peer, std::string_view transfer,
                    std::string_view view, std::string_view state) {
    SendHedgeNotice(backend, peer, transfer, view, state);
  };
  d.mark_failed = [host](std::string_view backend) {
    // The log gets one of three fixed words instead of the instance id: "" gives "none",
    // "builtin.nettrell" gives "nettrell", and an id such as "peer-2" gives "external".
    const std::string label = backend.empty() ? "none" : backend == "builtin.nettrell" ? "nettrell" : "external";
    host->hooks().LogNamed(LogLevel::kWarn, kLogPipelineFailed,
                           {{"stage", std::string("receive")},
                            {"result", std::string("failed")},
                            {"backend", label},
                            {"content_kind", std::string("unknown")},
                            {"code", std::string("internal")}});
  };
  hedges_ = HedgeClaims::New(std::move(d));
  return hedges_;
}

void PeerBackends::SendHedgeNotice(std::string_view backend, std::string_view peer, std::string_view transfer,
                                   std::string_view view, std::string_view state) {
  auto b = Backend(backend);
  auto* br = b ? dynamic_cast<plugin::PeerHedgeBridge*>(b->plugin().object.get()) : nullptr;
  if (br == nullptr) return;
  wire::HedgeControl m;
  m.id = std::string(transfer);
  m.view = std::string(view);
  m.state = std::string(state);
  // A message that fails its own check is dropped here, before a session is looked up.
  if (!m.Valid()) return;
  for (const auto& s : b->LiveTargets()) {
    if (s.peer_id == peer && br->HedgeAvailable(s.peer_id, s.conn) && PeerDeliveryAuthorized(*b, s)) {
      (void)br->SendHedgeControl(s.peer_id, s.conn, m.ToJson().dump());
    }
  }
}

std::unique_ptr<PeerBackends> NewPeerBackends(Deps deps) { return std::make_unique<PeerBackends>(std::move(deps)); }

Status PeerBackends::StartPeerBackend(const runtime::Context& ctx, const PeerBackendStart& start) {
  return Start(ctx, start.instance_id, start.implementation, start.builtin, Unwrap(start.plugin));
}

Status PeerBackends::Start(const runtime::Context& ctx, const std::string& instance_id,
                           const std::string& implementation, bool builtin, std::shared_ptr<plugin::Plugin> object) {
  if (host_ == nullptr) return Fail(NewErr(kUnsupported, "the peer sync backend is not installed"));
  PeerPlugin pp;
  // The casts find out what the plug-in offers. Only this one is required; the three below may
  // stay null. A null object also ends here, since casting a null pointer gives null.
  pp.backend = dynamic_cast<plugin::PeerBackend*>(object.get());
  if (pp.backend == nullptr) return Fail(Refused(instance_id, "not a peer backend"));
  pp.pairing = dynamic_cast<plugin::PeerPairing*>(object.get());
  pp.links = dynamic_cast<plugin::PeerLinkInspector*>(object.get());
  pp.node_keys = dynamic_cast<plugin::PeerAddressNodeKey*>(object.get());
  // Moved only after the casts, which read `object`. The raw pointers above point into the same
  // object and stay valid because `pp` now holds it.
  pp.object = std::move(object);
  PeerProcBackend::Config c;
  c.id = instance_id;
  c.implementation = implementation;
  c.builtin = builtin;
  c.plugin = std::move(pp);
  c.host = host_;
  c.introduce = deps_.introduce;
  c.refresh = [this] { RefreshPeerStates(); };
  c.receive_road = receive_road_;
  c.receive_memory = receive_memory_;
  c.relay = deps_.relay;
  c.online_relay_sends = online_relay_sends_;
  // Hedges() is asked at each query, not once at start, because it can still be null while
  // backends load; until then the answer is "unknown".
  c.hedge_answer = [this](const std::string& peer, const std::string& id, const std::string& view) {
    auto h = Hedges();
    return h ? h->Answer(peer, id, view) : std::string("unknown");
  };
  // The lambda holds the shared cell, not the slot, so it works after the slot is gone, and an
  // opener set later reaches backends already started. The opener is copied under the lock and run
  // outside it, so a slow open does not block SetPartOpener.
  c.open_part = [cell = opener_](const runtime::Context& octx,
                                 const road::PartRec& part) -> Result<std::unique_ptr<plugin::PartReader>> {
    PartOpener open;
    {
      base::MutexLock l(cell->mu);
      open = cell->open;
    }
    if (!open) return Fail(NewErr(kUnavailable, "the content store is not installed"));
    return open(octx, part);
  };
  // The backend is listed only after Wire, Bind and the first push have succeeded. Until then
  // Backends() does not return it, and an early return simply drops it without touching the count.
  auto b = std::make_shared<PeerProcBackend>(std::move(c));
  b->Wire();
  if (deps_.bind_relay) deps_.bind_relay(b->plugin().object);
  if (auto s = b->plugin().backend->Bind(ctx, b->BindMsg()); !s) return Fail(Refused(instance_id, "Bind failed"));
  if (auto s = b->Push(ctx); !s) return Fail(Refused(instance_id, "the initial state was refused"));
  // The registry starts the plug-in next; a backend that fails to start
  // fails the whole load, which drops this slot with the engine.
  {
    base::MutexLock l(mu_);
    backends_.push_back(b);
  }
  // Raised after the list insertion, so whoever reads a count above zero can already find a
  // backend in the list.
  count_.fetch_add(1);
  // One supporting backend is enough: with two loaded and only the second supporting generations,
  // the flag reads true.
  if (b->supports_runtime_generation()) runtime_generations_.store(true);
  return Ok();
}

void PeerBackends::SetPartOpener(PartOpener open) {
  base::MutexLock l(opener_->mu);
  opener_->open = std::move(open);
}

std::vector<std::shared_ptr<SyncBackend>> PeerBackends::SyncBackends() {
  base::MutexLock l(mu_);
  std::vector<std::shared_ptr<SyncBackend>> out;
  for (const auto& b : backends_)
    if (dynamic_cast<plugin::PeerDispatcher*>(b->plugin().object.get()) != nullptr) out.push_back(b);
  return out;
}

std::vector<std::shared_ptr<PeerProcBackend>> PeerBackends::Backends() {
  base::MutexLock l(mu_);
  // Returns a copy, so callers can loop and call into plug-ins without holding mu_, while the
  // shared pointers keep each backend alive.
  return backends_;
}

std::shared_ptr<PeerProcBackend> PeerBackends::Backend(std::string_view instance_id) {
  base::MutexLock l(mu_);
  for (const auto& b : backends_)
    if (b->ID() == instance_id) return b;
  return nullptr;
}

void PeerBackends::PushState() {
  for (const auto& b : Backends()) {
    // The limit is made inside the loop, so a backend that uses up its time takes none from the
    // next. If three backends each run to the limit, the call lasts about 90 s.
    auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::BackgroundWithClock(host_->Clock()),
                                                       kPushTimeout);
    auto s = b->Push(ctx);
    cancel();
    if (!s) {
      host_->Logf(LogLevel::kWarn, "peer backend state not applied",
                  {LogAttr{"backend", b->ID()}, LogAttr{"code", AsError(s.error()).code()}});
    }
  }
}

void PeerBackends::RefreshPeerStates() {
  if (host_ == nullptr) return;
  std::thread prev;
  {
    base::MutexLock l(refresh_mu_);
    // Set before the check below, so a running task picks the request up. Three requests during
    // one push leave one flag set and cause one more push, not three.
    dirty_ = true;
    if (refreshing_) return;  // the running task sees the flag
    if (!host_->BeginBackground()) {
      dirty_ = false;
      return;
    }
    // Set in the same locked section as the check, so of two concurrent callers only one goes on
    // to start a thread.
    refreshing_ = true;
    prev = std::move(refresh_thread_);
  }
  // The previous task has cleared `refreshing_` and is returning.
  if (prev.joinable()) prev.join();
  // The old thread had to be joined first, as assigning over a joinable std::thread terminates the
  // process. The new task's first step waits for this lock, so it cannot run ahead of the
  // assignment.
  base::MutexLock l(refresh_mu_);
  refresh_thread_ = std::thread([this] { base::NameThread("peer-refresh"); refreshLoop(); });
}

void PeerBackends::refreshLoop() {
  for (;;) {
    {
      base::MutexLock l(refresh_mu_);
      // A stop request wins over a pending push, which is then discarded. Testing dirty_ and
      // clearing refreshing_ under one lock loses no request: a caller either sets the flag before
      // this test or finds refreshing_ false and starts a new task.
      if (host_->StopRequested() || !dirty_) {
        dirty_ = false;
        // The background mark ends before the task reads as idle: a waiter
        // woken by the signal finds the task's work over, its mark too.
        // It ends under the lock, as RefreshPeerStates takes it there.
        host_->EndBackground();
        refreshing_ = false;
        refresh_cv_.SignalAll();
        return;
      }
      // Cleared before the push, not after: a request that arrives while PushState runs may
      // concern a change the push has missed, and must cause another round.
      dirty_ = false;
    }
    PushState();
  }
}

void PeerBackends::WaitRefreshIdle() {
  // refreshing_ is set before the thread exists, so a wait that begins between the two also lasts
  // until the task is done.
  base::MutexLock l(refresh_mu_);
  while (refreshing_) refresh_cv_.Wait(refresh_mu_);
}

bool PeerBackends::Probe(const runtime::Context& ctx, std::string_view device_id) {
  // The result is true when at least one backend reports that it cannot probe. A probe that fails
  // with an error does not count, and an empty device id passes an empty peer list.
  bool unsupported = false;
  for (const auto& b : Backends()) {
    std::vector<std::string> peers;
    if (!device_id.empty()) peers.emplace_back(device_id);
    auto r = b->ProbePeers(ctx, peers);
    if (r && !r->supported) unsupported = true;
  }
  return unsupported;
}

std::vector<PeerSlot::PairingBackend> PeerBackends::PairingBackends() {
  std::vector<PairingBackend> out;
  for (const auto& b : Backends()) {
    if (b->plugin().pairing == nullptr) continue;
    // The aliasing pointer keeps the plug-in object alive with the view.
    out.push_back(PairingBackend{b->ID(), b->implementation(),
                                 std::shared_ptr<plugin::PeerPairing>(b->plugin().object, b->plugin().pairing)});
  }
  return out;
}

Result<std::string> PeerBackends::NewPairingAttempt(std::string_view instance_id, std::string_view address,
                                                    std::string_view expected_peer, std::span<const uint8_t> secret) {
  auto b = Backend(instance_id);
  if (!b) return Fail(NewErr(kUnavailable, "pairing over a peer session is not installed"));
  return b->NewAttempt(address, expected_peer, secret);
}

void PeerBackends::EndPairingAttempt(std::string_view instance_id, std::string_view attempt_id) {
  // An unknown instance id is ignored, whereas starting an attempt on one is an error.
  if (auto b = Backend(instance_id)) b->EndAttempt(attempt_id);
}

bool PeerBackends::AnyConnected(std::string_view device_id) {
  for (const auto& b : Backends())
    if (b->Connected(device_id)) return true;
  return false;
}

PeerLinkSnapshots PeerBackends::LinkSnapshots() {
  PeerLinkSnapshots out;
  for (const auto& b : Backends()) {
    if (b->plugin().links == nullptr) continue;
    // Creates the entry even when there are no links, so a backend with an inspector but no peers
    // shows as an empty map, while one without an inspector is absent.
    auto& per = out[b->ID()];
    for (auto& [peer, st] : b->plugin().links->LinkSnapshots()) {
      per[peer] = PeerLinkStatus{st.state, st.path, st.latency_ms, st.last_checked_ms};
    }
  }
  return out;
}

}  // namespace kivo::engine::peer
