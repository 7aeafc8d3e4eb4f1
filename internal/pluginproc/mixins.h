// Which contract interfaces an external plug-in's object offers.
//
// The engine finds a plug-in's capabilities by asking the object
// (dynamic_cast), so a proxy must offer exactly the interfaces its
// declaration chose: a sync backend gets the sync mix-ins only (BackM, plus
// LeaveM with remote revocation; PeerM for a peer transport), anything else
// one mix-in per declared "processor", "action", "observer" and "enricher".
// Each mix-in forwards to the Proxy the object holds.
//
// Compose<Base>(expected, args...) builds a Base (constructed from args)
// with the chosen mix-ins; Base must derive from ProxyHolder and implement
// the base contract. New() is the plain form over ProxyObject.
//
// Thread-safety: as the Proxy.
#pragma once

#include <array>
#include <memory>
#include <utility>

#include "internal/pluginproc/proxy.h"

namespace kivo::pluginproc {

class ProxyHolder : public virtual plugin::Plugin {
 public:
  virtual Proxy& proxy() const = 0;
};

class ProcM : public virtual plugin::Processor, public virtual ProxyHolder {
 public:
  Status Process(const runtime::Context& ctx, plugin::ProcessContext& pc) override { return proxy().Process(ctx, pc); }
};
class ActM : public virtual plugin::Actor, public virtual ProxyHolder {
 public:
  Status Run(const runtime::Context& ctx, plugin::ActionContext& ac) override { return proxy().Run(ctx, ac); }
};
class ObsM : public virtual plugin::Observer, public virtual ProxyHolder {
 public:
  Status OnEvent(const runtime::Context& ctx, const plugin::Event& ev) override { return proxy().OnEvent(ctx, ev); }
};
class EnrichM : public virtual plugin::Enricher, public virtual ProxyHolder {
 public:
  Status Enrich(const runtime::Context& ctx, plugin::EnrichContext& ec) override { return proxy().Enrich(ctx, ec); }
};
class BackM : public virtual plugin::SyncBackend,
              public plugin::ReceiverAware,
              public plugin::ChannelPairer,
              public virtual ProxyHolder {
 public:
  Result<bool> Submit(const runtime::Context& ctx, const plugin::SyncView& view,
                      std::shared_ptr<plugin::SyncHost> host) override {
    return proxy().Submit(ctx, view, std::move(host));
  }
  void SetReceiver(std::shared_ptr<plugin::Receiver> r) override { proxy().SetReceiver(std::move(r)); }
  Result<plugin::PairedChannel> PairChannel(const runtime::Context& ctx, const std::string& code) override {
    return proxy().PairChannel(ctx, code);
  }
};
class LeaveM : public plugin::ChannelLeaver, public virtual ProxyHolder {
 public:
  Status LeaveChannel(const runtime::Context& ctx, const std::string& channel_id) override {
    return proxy().LeaveChannel(ctx, channel_id);
  }
};

// A peer transport: binding, state, pairing, the peer authority, sends
// and receives.
class PeerM : public plugin::PeerBackend,
              public plugin::PeerPairing,
              public plugin::PeerDispatcher,
              public plugin::PeerReceiverAware,
              public plugin::PeerAuthorityAware,
              public virtual ProxyHolder {
 public:
  Result<rpc::SendResult> Send(const runtime::Context& ctx, const rpc::Send& send, plugin::SendSource& source) override {
    return proxy().Send(ctx, send, source);
  }
  void SetPeerReceiver(std::shared_ptr<plugin::PeerReceiver> r) override { proxy().SetPeerReceiver(std::move(r)); }
  Status ApplyState(const runtime::Context& ctx, const rpc::SyncState& state) override {
    return proxy().ApplyState(ctx, state);
  }
  Status Bind(const runtime::Context& ctx, const rpc::Bind& bind) override { return proxy().Bind(ctx, bind); }
  Result<rpc::ConnectResult> Connect(const runtime::Context& ctx, const rpc::Connect& c) override {
    return proxy().Connect(ctx, c);
  }
  Result<std::string> PairingAddress(const runtime::Context& ctx, const std::string& purpose) override {
    return proxy().PairingAddress(ctx, purpose);
  }
  void SetPeerAuthority(std::shared_ptr<plugin::PeerAuthority> a) override { proxy().SetPeerAuthority(std::move(a)); }
};

// The plain object: the Proxy itself behind the base contract.
class ProxyObject : public virtual ProxyHolder {
 public:
  ProxyObject(ProcSpec spec, Options opts) : p_(std::make_shared<Proxy>(std::move(spec), std::move(opts))) {}
  Status Init(const runtime::Context& ctx, plugin::Host& host, const plugin::Config& config) override {
    return p_->Init(ctx, host, config);
  }
  Status Start(const runtime::Context& ctx) override { return p_->Start(ctx); }
  Status Close(const runtime::Context& ctx) override { return p_->Close(ctx); }
  plugin::Spec GetSpec() const override { return p_->GetSpec(); }
  Proxy& proxy() const override { return *p_; }

 private:
  std::shared_ptr<Proxy> p_;
};

namespace mixins_detail {

template <int N>
struct None {};
template <bool On, class M, int N>
using Opt = std::conditional_t<On, M, None<N>>;

template <class Base, class... M>
class Composed final : public Base, public M... {
 public:
  using Base::Base;
};

template <class Base, unsigned Mask, class... Args>
std::shared_ptr<Base> MakeMask(Args&&... args) {
  using T = Composed<Base, Opt<(Mask & 1) != 0, ProcM, 0>, Opt<(Mask & 2) != 0, ActM, 1>,
                     Opt<(Mask & 4) != 0, ObsM, 2>, Opt<(Mask & 8) != 0, EnrichM, 3>>;
  return std::make_shared<T>(std::forward<Args>(args)...);
}

template <class Base, class... Args, unsigned... I>
std::shared_ptr<Base> MakeFor(unsigned mask, std::integer_sequence<unsigned, I...>, Args&&... args) {
  std::shared_ptr<Base> out;
  ((mask == I ? (out = MakeMask<Base, I>(std::forward<Args>(args)...), 0) : 0), ...);
  return out;
}

}  // namespace mixins_detail

template <class Base, class... Args>
std::shared_ptr<Base> Compose(const plugin::Spec& expected, Args&&... args) {
  using namespace mixins_detail;
  if (expected.Has("sync_backend")) {
    if (expected.transport_kind == "peer_sessions" && !expected.external_channels)
      return std::make_shared<Composed<Base, PeerM>>(std::forward<Args>(args)...);
    if (expected.remote_revocation) return std::make_shared<Composed<Base, BackM, LeaveM>>(std::forward<Args>(args)...);
    return std::make_shared<Composed<Base, BackM>>(std::forward<Args>(args)...);
  }
  unsigned mask = (expected.Has("processor") ? 1u : 0u) | (expected.Has("action") ? 2u : 0u) |
                  (expected.Has("observer") ? 4u : 0u) | (expected.Has("enricher") ? 8u : 0u);
  return MakeFor<Base>(mask, std::make_integer_sequence<unsigned, 16>{}, std::forward<Args>(args)...);
}

// A contract object for one external plug-in instance, in state new.
inline std::shared_ptr<ProxyObject> New(ProcSpec spec, Options opts) {
  plugin::Spec expected = spec.expected;
  return Compose<ProxyObject>(expected, std::move(spec), std::move(opts));
}

}  // namespace kivo::pluginproc
