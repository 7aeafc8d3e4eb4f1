/*
 * Joins the LAN direct coordinator of a peer backend to the plug-in's control channel on one side
 * and the road's port on the other. WireLAN gathers what the coordinator needs from the host, the
 * engine options and the receive road, then registers it; after that the port plans files and
 * submits explicit sends to it. The coordinator asks for policy through a callback that locks a
 * weak pointer, so a backend that is gone answers as if sync were off. The stop functions walk the
 * backends and pass over those without a coordinator.
 */
#include "engine/peer/lan_port.h"

#include "engine/backend_policy.h"
#include "engine/engine.h"
#include "engine/peer/lan_catalog.h"
#include "engine/peer/lan_coordinator.h"
#include "engine/peer/peer_backends.h"
#include "internal/store/store.h"

namespace kivo::engine::peer {
namespace {

// The built-in plug-in's channel in the coordinator's terms; messages
// cross as JSON text.
class PluginLANBridge final : public LANPeerBridge {
 public:
  PluginLANBridge(std::shared_ptr<plugin::Plugin> keep, plugin::PeerLANBridge* br)
      : keep_(std::move(keep)), br_(br) {}
  SessionInfo LANDirectSession(std::string_view peer) override {
    auto [conn, capable] = br_->LANDirectSession(std::string(peer));
    return {conn, capable};
  }
  runtime::Context LANDirectSessionDone(std::string_view peer, std::string_view session) override {
    return br_->LANDirectSessionDone(std::string(peer), std::string(session));
  }
  Status SendLANDirectControl(const runtime::Context& ctx, std::string_view peer, std::string_view session,
                              wire::LANControl msg) override {
    // Overwrites v whatever the caller left there; msg is taken by value, so the caller's own
    // message is unchanged.
    msg.v = 1;
    auto text = msg.MarshalJSON();
    if (!text) return Fail(NewErr(kInvalidArgument, "invalid LAN Direct control message"));
    return br_->SendLANDirectControl(ctx, std::string(peer), std::string(session), *text);
  }
  void SetLANDirectHandler(Handler h) override {
    // Text that does not parse, or parses but is not Valid, is dropped here without an answer. An
    // empty handler is accepted too, since it is tested for each message.
    br_->SetLANDirectHandler([h = std::move(h)](const std::string& peer, const std::string& session,
                                                const std::string& json) {
      auto m = wire::LANControl::Parse(json);
      if (m && m->Valid() && h) h(peer, session, *m);
    });
  }

 private:
  // Shares ownership of the object that br_ points into, so the raw pointer stays good for as long
  // as the bridge lives.
  std::shared_ptr<plugin::Plugin> keep_;
  plugin::PeerLANBridge* br_;
};

class LANPeerPort final : public road::PeerPort {
 public:
  explicit LANPeerPort(PeerBackends& peers) : peers_(peers) {}
  bool HasLANCoordinator(std::string_view backend_id) override {
    auto b = peers_.Backend(backend_id);
    return b && b->lan();
  }
  // Every refusal here comes before Submit, so no target has been registered yet: no coordinator
  // gives kUnsupported, null content kInvalidArgument, and a failed plan passes on its own error.
  Status SubmitLAN(const runtime::Context& ctx, std::string_view backend_id,
                   const std::shared_ptr<road::BackendHost>& host, const road::ContentPtr& c,
                   const std::vector<std::string>& devices) override {
    auto b = peers_.Backend(backend_id);
    if (!b || !b->lan()) return Fail(NewErr(kUnsupported, "no LAN Direct backend is available"));
    if (!c) return Fail(NewErr(kInvalidArgument, "LAN Direct requires files and selected devices"));
    auto cat = PlanLANFiles(ctx, *c);
    if (!cat) return Fail(cat.error());
    return b->lan()->Submit(ctx, devices, host, *cat);
  }

  HedgeClaim ClaimHedge(std::string_view source, std::string_view transfer, std::string_view view,
                        uint32_t route) override {
    auto h = hedges();
    if (!h) return {};
    return h->Claim(source, transfer, view, route);
  }
  void DiscardHedgeClaim(std::string_view source, std::string_view transfer, std::string_view backend_id) override {
    if (auto h = hedges()) h->Discard(source, transfer, backend_id);
  }

 private:
  // Fetched anew for each call and may be null: a claim then returns a default HedgeClaim and a
  // discard does nothing.
  std::shared_ptr<HedgeClaims> hedges() { return peers_.Hedges(); }

  PeerBackends& peers_;
};

}  // namespace

// Must run on a backend already owned by a shared_ptr, or weak_from_this gives an empty pointer
// and each policy question is answered "sync_disabled". When the early return is taken lan_ stays
// unset, which is how the port knows that there is no coordinator.
void PeerProcBackend::WireLAN() {
  auto* br = dynamic_cast<plugin::PeerLANBridge*>(c_.plugin.object.get());
  if (!c_.builtin || br == nullptr || c_.host == nullptr) return;
  auto bridge = std::make_shared<PluginLANBridge>(c_.plugin.object, br);
  PeerHost* host = c_.host;
  // The backend holds the coordinator and the coordinator holds these callbacks, so a strong
  // pointer here would form a cycle. The host is captured as a plain pointer and has to outlive
  // them.
  std::weak_ptr<PeerProcBackend> weak = weak_from_this();
  LANCoordinatorDeps d;
  d.backend_id = c_.id;
  d.bridge = bridge.get();
  d.bridge_owner = bridge;
  d.clock = &host->Clock();
  d.policy = [weak](std::string_view peer, bool inbound) -> std::string {
    auto self = weak.lock();
    if (!self) return "sync_disabled";
    return self->lanPolicy(peer, inbound);
  };
  d.start_work = [host]() -> std::optional<runtime::Context> {
    // A successful StartPeerWork must be matched by one EndPeerWork. Without a send context the
    // caller gets nullopt and will not call end_work, so the match is made here.
    if (!host->StartPeerWork()) return std::nullopt;
    auto v = host->SendState();
    if (!v.send_context) {
      host->EndPeerWork();
      return std::nullopt;
    }
    return v.send_context;
  };
  d.end_work = [host] { host->EndPeerWork(); };
  // Stopping and suspending end the run before its send context.
  d.run_ended = [host] { return !host->RuntimeGeneration().net_up; };
  // Receiving: the host's destination (none: offers are "unsupported"),
  // resume state beside the inbox, and commits through the road.
  Engine* owner = host->Owner();
  if (owner != nullptr && owner->options().lan_direct_destination) {
    d.destination = owner->options().lan_direct_destination;
    d.state_dir = owner->options().inbox_dir + "/" + std::string(kLANResumeDir);
  }
  if (auto road = c_.receive_road) {
    d.operations = road;
    d.committed_before = [road](std::string_view peer, std::string_view transfer) {
      return road->LANCommittedBefore(peer, transfer);
    };
    d.commit = [road, weak, id = c_.id](const runtime::Context& ctx, const std::string& peer,
                                        const std::string& session, const std::string& transfer,
                                        const LANReceiveDestination& where,
                                        const std::vector<landirect::ReceivedRoot>& roots) -> Status {
      LANCommit c{peer, id, transfer, roots, where.adopt, nullptr};
      // Lets the road ask the coordinator about this peer and session from within the commit. Both
      // strings are copied, as the references may not outlive the call.
      c.ready = [weak, peer, session]() -> std::string {
        auto self = weak.lock();
        if (!self || !self->lan_) return "sync_disabled";
        return self->lan_->Ready(peer, session, true);
      };
      return road->CommitLAN(ctx, c);
    };
  }
  // lan_ is set before Register puts the handler in place: a message may arrive at once, and the
  // ready callback reaches the coordinator through lan_.
  lan_ = LANCoordinator::New(std::move(d));
  lan_->Register();
}

// Returns an empty string to allow the transfer, otherwise the reason. Sync is judged before
// files, so a device with both turned off reports "sync_disabled".
std::string PeerProcBackend::lanPolicy(std::string_view peer, bool inbound) {
  const PeerEngineView view = c_.host->View();
  const PeerHost::SendView send = c_.host->SendState();
  if (send.lifecycle != "running" || !view.net_up || !send.settings.sync.enabled ||
      !send.settings.sync.lan_direct.enabled) {
    return "sync_disabled";
  }
  auto binding = c_.host->DB().devices().InstanceBinding(peer, c_.id);
  if (!binding || !binding->SyncEnabled) return "sync_disabled";
  if (!PolicyOf(send.settings, c_.id).files || !send.settings.sync.files) return "files_disabled";
  // The binding's own files value counts only for incoming transfers: "bidirectional" and
  // "receive_only" admit them, any other value gives "files_disabled". An outgoing transfer is
  // allowed here without reading it.
  if (!inbound) return "";
  const std::string files = BindingPolicy(peer).files;
  return files == "bidirectional" || files == "receive_only" ? "" : "files_disabled";
}

// An empty backend_id stops the transfers of all backends.
void PeerBackends::StopLANTransfersLocked(std::string_view backend_id) {
  for (const auto& b : Backends()) {
    if ((backend_id.empty() || b->ID() == backend_id) && b->lan()) b->lan()->Stop();
  }
}

// An empty instance_id has no special meaning here; it must equal the backend's id.
void PeerBackends::StopPeerLAN(std::string_view instance_id, std::string_view device_id, bool inbound_only) {
  for (const auto& b : Backends()) {
    if (b->ID() == instance_id && b->lan()) b->lan()->StopPeer(device_id, inbound_only);
  }
}

void PeerBackends::SweepLANResume(const std::string& dir) {
  // Only a host that gives a destination receives, and so leaves state.
  if (host_ == nullptr || host_->Owner() == nullptr || !host_->Owner()->options().lan_direct_destination) return;
  (void)landirect::Sweep(dir, host_->Clock());
}

std::shared_ptr<road::PeerPort> NewLANPeerPort(PeerBackends& peers) { return std::make_shared<LANPeerPort>(peers); }

}  // namespace kivo::engine::peer
