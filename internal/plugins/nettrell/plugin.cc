#include "internal/plugins/nettrell/plugin.h"

#include "internal/base/gcc_warnings.h"
#include "internal/plugins/nettrell/engine_port.h"
#include "internal/session/observability.h"
#include "plugin/rpc/errors.h"

namespace kivo::plugins::nettrell {

Plugin::~Plugin() { (void)Close(Context::Background()); }

plugin::Spec Plugin::GetSpec() const {
  plugin::Spec s;
  s.id = std::string(kPluginID);
  // GCC 12 takes the inlined copy of a short literal into a std::string for
  // an overlapping one.
  KIVO_GCC_IGNORE("-Wrestrict")
  s.version = "1";
  KIVO_GCC_RESTORE
  s.api_version = 1;
  s.capabilities = {"sync_backend"};
  s.transport_kind = "peer_sessions";
  return s;
}

Status Plugin::Init(const Context&, plugin::Host&, const plugin::Config&) {
  session::Transport* tr = ready_;
  if (tr == nullptr) {
    auto made = ntlnet::Transport::NewWithOptions(dir_, [](const std::string&) {}, opts_);
    if (!made) {
      const bool unusable = made.error().Is(ntlnet::kErrCredentialsUnusable);
      syncdiag::Record r;
      r.Kind = "connection";
      r.Phase = "network_start";
      r.Direction = "none";
      r.Result = "failed";
      r.Reason = unusable ? "unusable_credentials" : "unavailable";
      syncdiag::Record log = r;
      log.Kind.clear();
      syncdiag::LogConnection(observer_, log);
      if (observer_ != nullptr) {
        try {
          r.Epoch = observer_->SyncEpoch();
          observer_->RecordSync(r);
        } catch (...) {
        }
      }
      if (unusable) return Fail(rpc::RpcError("bad_credentials"));
      return Fail(Error::New("cannot prepare the network"));
    }
    owned_ = std::move(*made);
    overlay_ = std::make_unique<OverlayTransport>(*owned_);
    tr = overlay_.get();
  }
  tr_ = tr;
  b_ = std::make_unique<session::Backend>(session::Config{.Observer = observer_, .transport = tr});
  std::shared_ptr<session::EnginePort> port;
  std::shared_ptr<plugin::PeerReceiver> receiver;
  {
    base::MutexLock l(port_mu_);
    port = std::move(pending_port_);
    receiver = std::move(pending_receiver_);
  }
  if (port) b_->SetPeerAuthority(std::move(port));
  if (receiver) b_->SetPeerReceiver(std::move(receiver));
  return Ok();
}

void Plugin::SetPeerReceiver(std::shared_ptr<plugin::PeerReceiver> r) {
  if (b_) {
    b_->SetPeerReceiver(std::move(r));
    return;
  }
  base::MutexLock l(port_mu_);
  pending_receiver_ = std::move(r);
}

Result<rpc::SendResult> Plugin::Send(const Context& ctx, const rpc::Send& send, plugin::SendSource& source) {
  if (!b_) return Fail(rpc::RpcError("unavailable"));
  return b_->Send(ctx, send, source);
}

void Plugin::SetPeerAuthority(std::shared_ptr<plugin::PeerAuthority> a) {
  SetEnginePort(a ? std::make_shared<AuthorityPort>(std::move(a)) : nullptr);
}

void Plugin::SetEnginePort(std::shared_ptr<session::EnginePort> port) {
  if (b_) {
    b_->SetPeerAuthority(std::move(port));
    return;
  }
  base::MutexLock l(port_mu_);
  pending_port_ = std::move(port);
}

Status Plugin::Close(const Context& ctx) {
  if (!b_) return Ok();
  auto st = b_->Close(ctx);
  return st;
}

void Plugin::ExpectStop() {
  if (b_) b_->ExpectStop();
}

std::pair<std::vector<syncdiag::Record>, bool> Plugin::Collect(uint64_t epoch) {
  if (!b_) return {{}, false};
  return b_->Collect(epoch);
}

Status Plugin::CheckSendSession(const Context& ctx, const std::string& peer, const std::string& conn) {
  if (!b_) return Fail(rpc::RpcError("unavailable"));
  return b_->CheckSendSession(ctx, peer, conn);
}

void Plugin::SetLinkStatusChanged(std::function<void(const std::string&)> fn) {
  if (b_) b_->SetLinkStatusChanged(std::move(fn));
}

void Plugin::SetPeerPongHandler(std::function<void(const std::string&, const std::string&)> fn) {
  if (b_) b_->SetPeerPongHandler(std::move(fn));
}

std::map<std::string, rpc::PeerLinkStatus> Plugin::LinkSnapshots() {
  if (!b_) return {};
  return b_->LinkSnapshots();
}

Result<std::vector<uint8_t>> Plugin::NodeKeyOf(const std::string& address) {
  auto* keys = dynamic_cast<session::AddressNodeKeys*>(tr_);
  if (keys == nullptr) return Fail(rpc::RpcError("unavailable"));
  auto k = keys->NodeKeyOf(address);
  if (!k) return Fail(rpc::RpcError("invalid_argument"));
  return k;
}

Result<std::vector<rpc::PeerLinkStatus>> Plugin::ProbePeers(const Context& ctx, const std::vector<std::string>& peers) {
  if (!b_) return Fail(rpc::RpcError("unavailable"));
  return b_->ProbePeers(ctx, peers);
}

void Plugin::WakePeer(const std::string& peer) {
  if (b_ && !peer.empty()) b_->WakePeer(peer);
}

void Plugin::SetDeviceInfoCallbacks(
    std::function<session::DeviceInfo()> provide,
    std::function<void(const std::string&, const std::string&, const session::DeviceInfo&)> on) {
  if (b_) b_->SetDeviceInfoCallbacks(std::move(provide), std::move(on));
}

void Plugin::SetDeviceInfoCallbacks(
    std::function<plugin::DeviceInfo()> provide,
    std::function<void(const std::string&, const std::string&, const plugin::DeviceInfo&)> on) {
  std::function<session::DeviceInfo()> p;
  if (provide) {
    p = [provide = std::move(provide)] {
      plugin::DeviceInfo d = provide();
      return session::DeviceInfo{std::move(d.kind), std::move(d.os)};
    };
  }
  std::function<void(const std::string&, const std::string&, const session::DeviceInfo&)> o;
  if (on) {
    o = [on = std::move(on)](const std::string& conn, const std::string& token, const session::DeviceInfo& d) {
      on(conn, token, plugin::DeviceInfo{d.Kind, d.OS});
    };
  }
  SetDeviceInfoCallbacks(std::move(p), std::move(o));
}

}  // namespace kivo::plugins::nettrell
