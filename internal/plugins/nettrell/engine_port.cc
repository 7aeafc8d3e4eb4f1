#include "internal/plugins/nettrell/engine_port.h"

namespace kivo::plugins::nettrell {

AuthorityPort::AuthorityPort(std::shared_ptr<plugin::PeerAuthority> a)
    : a_(std::move(a)),
      runtime_(dynamic_cast<plugin::PeerRuntimeAuthority*>(a_.get())),
      tracker_(dynamic_cast<plugin::PeerHandshakeTracker*>(a_.get())) {}

Result<rpc::IdentityHelloResult> AuthorityPort::IdentityHello(const runtime::Context& ctx,
                                                              const rpc::IdentityHello& req) {
  if (runtime_ != nullptr) return runtime_->IdentityHelloWithRuntime(ctx, req);
  return a_->IdentityHello(ctx, req);
}

Result<rpc::IdentityProveResult> AuthorityPort::IdentityProve(const runtime::Context& ctx,
                                                              const rpc::IdentityProve& req) {
  return a_->IdentityProve(ctx, req);
}

Result<session::PeerCheck> AuthorityPort::CheckPeer(const runtime::Context& ctx, const rpc::CheckPeer& req) {
  if (runtime_ != nullptr) {
    auto d = runtime_->CheckPeerWithRuntime(ctx, req);
    if (!d) return Fail(d.error());
    return session::PeerCheck{std::move(d->decision), d->peer_runtime_generation};
  }
  auto d = a_->CheckPeer(ctx, req);
  if (!d) return Fail(d.error());
  return session::PeerCheck{std::move(*d), 0};
}

void AuthorityPort::HandshakeEnded(const std::string& connection_id) {
  if (tracker_ != nullptr) tracker_->HandshakeEnded(connection_id);
}

Status AuthorityPort::PeerEvent(const runtime::Context& ctx, const rpc::PeerEvent& ev) {
  return a_->PeerEvent(ctx, ev);
}

Status AuthorityPort::Introduce(const runtime::Context& ctx, const rpc::Introduce& req) {
  return a_->Introduce(ctx, req);
}

}  // namespace kivo::plugins::nettrell
