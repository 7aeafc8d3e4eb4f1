/*
 * Adapts a PeerHost, its peer backends and its road to the Host interface that the relay code
 * calls. Most calls forward straight to the PeerHost, while paths, limits and client options come
 * from its owning Engine, which is looked up on each call and may be null. Nothing passed to
 * NewEngineHost is owned: the PeerHost must outlive the returned object, and so must the backends
 * and the road when they are given. Both of those pointers may be null, and the methods that need
 * them then return an empty result or do nothing.
 */
#include "engine/relay/engine_host.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "engine/engine.h"
#include "engine/peer/receive_road.h"
#include "engine/relay_auth.h"
#include "engine/resource_policy.h"
#include "internal/store/store.h"

namespace kivo::engine::relay {

namespace {

// Refers to the PeerHost rather than to the EngineHost that creates it, so a logger still held
// elsewhere depends only on the PeerHost staying alive.
class HookLogger final : public relayclient::Logger {
 public:
  explicit HookLogger(PeerHost& h) : h_(h) {}
  bool DebugEnabled() const override { return true; }
  // Only kWarn keeps its level; a record of any other level is filed as kDebug.
  void Log(relayclient::LogLevel level, std::string_view message,
           std::span<const relayclient::LogAttr> attrs) override {
    std::vector<LogAttr> out;
    out.reserve(attrs.size());
    for (const auto& a : attrs) out.push_back({a.key, a.value});
    // The relay's records carry their event name ("sync.relay_send",
    // "sync.relay_receive"); Logf would file them as "pipeline.failed".
    h_.LogNamed(level == relayclient::LogLevel::kWarn ? LogLevel::kWarn : LogLevel::kDebug, message, std::move(out));
  }

 private:
  PeerHost& h_;
};

class EngineHost final : public Host {
 public:
  EngineHost(PeerHost& h, peer::PeerBackends* peers, road::Road* road) : h_(h), peers_(peers), road_(road) {}

  // Settings, lifecycle and run context come from one SendState result. The network flag is read
  // by a second call, so it can be slightly newer than the rest.
  View Read() override {
    auto s = h_.SendState();
    View v;
    v.settings = std::move(s.settings);
    v.lifecycle = std::move(s.lifecycle);
    v.run = std::move(s.send_context);
    v.net_up = h_.View().net_up;
    return v;
  }
  const identity::Identity& Identity() override { return h_.Identity(); }
  store::Store& DB() override { return h_.DB(); }
  runtime::Clock& Clock() override { return h_.Clock(); }
  std::string InboxDir() override {
    Engine* e = h_.Owner();
    if (e == nullptr) return {};
    const auto& o = e->options();
    return o.inbox_dir.empty() ? o.data_dir + "/inbox" : o.inbox_dir;
  }
  // The default policy applies both without an owner and when WithDefaults yields no policy. The
  // cast drops fractions of a millisecond.
  int64_t DedupTTLMs() override {
    Engine* e = h_.Owner();
    auto p = e != nullptr ? e->options().resources.WithDefaults() : DefaultResourcePolicy();
    const auto ttl = p ? p->sync_dedup_ttl : DefaultResourcePolicy().sync_dedup_ttl;
    return std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count();
  }
  int DedupMax() override {
    Engine* e = h_.Owner();
    auto p = e != nullptr ? e->options().resources.WithDefaults() : DefaultResourcePolicy();
    const int64_t n = p ? p->max_sync_dedup_entries : DefaultResourcePolicy().max_sync_dedup_entries;
    // Clamping happens in 64 bits before the narrowing, so the cast cannot wrap: 0 or a negative
    // limit gives 1, and 3000000000 gives 2147483647 with a 32-bit int.
    return static_cast<int>(std::clamp<int64_t>(n, 1, std::numeric_limits<int>::max()));
  }
  void Log(LogLevel level, std::string_view message, std::vector<LogAttr> attrs) override {
    h_.Logf(level, message, std::move(attrs));
  }
  std::shared_ptr<relayclient::Logger> RelayLogger() override { return std::make_shared<HookLogger>(h_); }
  // The first backend in Backends() order wins, and its binding must be both authorized and
  // enabled for sync. An empty string means that none qualifies.
  std::string AuthorizedPeerBackend(std::string_view device) override {
    if (peers_ == nullptr) return {};
    for (const auto& b : peers_->Backends()) {
      auto bind = h_.DB().devices().InstanceBinding(device, b->ID());
      if (bind && bind->State == "authorized" && bind->SyncEnabled) return b->ID();
    }
    return {};
  }
  // Backends without a plug-in object are skipped, so positions here need not match those in
  // Backends().
  std::vector<std::shared_ptr<plugin::Plugin>> PeerPlugins() override {
    std::vector<std::shared_ptr<plugin::Plugin>> out;
    if (peers_ == nullptr) return out;
    for (const auto& b : peers_->Backends()) {
      if (b->plugin().object) out.push_back(b->plugin().object);
    }
    return out;
  }
  void DeviceChanged(std::string_view device) override { h_.DeviceChanged(device); }
  std::shared_ptr<RelayAuthProvider> RelayAuth() override {
    Engine* e = h_.Owner();
    return e != nullptr ? e->options().relay_auth : nullptr;
  }
  std::shared_ptr<relayclient::Client> InjectedClient() override {
    Engine* e = h_.Owner();
    return e != nullptr ? e->options().relay_client : nullptr;
  }
  void AdjustClientConfig(relayclient::Config& config) override {
    Engine* e = h_.Owner();
    if (e != nullptr && e->options().configure_relay_client) e->options().configure_relay_client(config);
  }
  std::string RuntimeWord() override { return h_.SendState().runtime; }
  // The first call decides the result for good: without a road or an owner at that moment, later
  // calls return null too. The pointer stays owned by this object.
  peer::ReceiveRoad* Road() override {
    std::call_once(once_, [this] {
      if (road_ != nullptr && h_.Owner() != nullptr) receive_ = peer::NewRoadReceive(*road_, *h_.Owner());
    });
    return receive_.get();
  }
  void HedgeNotice(std::string_view backend, std::string_view peer, std::string_view transfer, std::string_view view,
                   std::string_view state) override {
    if (peers_ != nullptr) peers_->SendHedgeNotice(backend, peer, transfer, view, state);
  }
  // Blocks the calling thread, checking every 20 ms. It also returns when ctx is done, without
  // saying which happened, so a caller that cares must check ctx itself.
  void WaitStarted(const runtime::Context& ctx) override {
    // The start of a run is short (it ends before the run's first sync);
    // a receive that completes during it waits in small steps.
    while (!ctx.Done() && h_.SendState().lifecycle == kLifecycleStarting) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  PeerHost& h_;
  peer::PeerBackends* const peers_;
  road::Road* const road_;
  std::once_flag once_;
  std::shared_ptr<peer::ReceiveRoad> receive_;
};

}  // namespace

std::unique_ptr<Host> NewEngineHost(PeerHost& host, peer::PeerBackends* peers, road::Road* road) {
  return std::make_unique<EngineHost>(host, peers, road);
}

}  // namespace kivo::engine::relay
