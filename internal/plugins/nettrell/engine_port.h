// The engine's peer authority as the session protocol's EnginePort. The
// engine hands the plug-in a plugin::PeerAuthority; when the same object
// also knows runtime generations (plugin::PeerRuntimeAuthority) its hello
// and check of that kind are used, so a restarted peer's new sessions
// replace its old ones, and when it tracks handshakes
// (plugin::PeerHandshakeTracker) every ended handshake is reported.
// Without those the least forms hold: plain hello and check with runtime
// generation 0, and ended handshakes left to age out in the engine.
//
// Ownership: shares the authority. Thread-safety: as the authority (the
// engine's is safe from any thread); the adapter keeps no state of its own.
#pragma once

#include <memory>

#include "internal/session/port.h"
#include "plugin/plugin.h"

namespace kivo::plugins::nettrell {

class AuthorityPort final : public session::EnginePort {
 public:
  explicit AuthorityPort(std::shared_ptr<plugin::PeerAuthority> a);

  Result<rpc::IdentityHelloResult> IdentityHello(const runtime::Context& ctx, const rpc::IdentityHello& req) override;
  Result<rpc::IdentityProveResult> IdentityProve(const runtime::Context& ctx, const rpc::IdentityProve& req) override;
  Result<session::PeerCheck> CheckPeer(const runtime::Context& ctx, const rpc::CheckPeer& req) override;
  void HandshakeEnded(const std::string& connection_id) override;
  Status PeerEvent(const runtime::Context& ctx, const rpc::PeerEvent& ev) override;
  Status Introduce(const runtime::Context& ctx, const rpc::Introduce& req) override;

 private:
  std::shared_ptr<plugin::PeerAuthority> a_;
  plugin::PeerRuntimeAuthority* runtime_;  // the same object as a_, or null
  plugin::PeerHandshakeTracker* tracker_;  // the same object as a_, or null
};

}  // namespace kivo::plugins::nettrell
