// The engine's view of the sessions' LAN direct control channel: control
// messages cross as JSON text, decoded and checked by the wire's rule on
// both sides.
#include "internal/plugins/nettrell/plugin.h"
#include "plugin/rpc/errors.h"

namespace kivo::plugins::nettrell {

std::pair<std::string, bool> Plugin::LANDirectSession(const std::string& peer) {
  if (!b_) return {"", false};
  return b_->LANDirectSession(peer);
}

Context Plugin::LANDirectSessionDone(const std::string& peer, const std::string& session) {
  if (b_) return b_->LANDirectSessionDone(peer, session);
  auto [c, cancel] = Context::WithCancel(Context::Background());
  cancel();
  return c;
}

Status Plugin::SendLANDirectControl(const Context& ctx, const std::string& peer, const std::string& session,
                                    const std::string& json) {
  if (!b_) return Fail(rpc::RpcError("unavailable"));
  auto m = wire::LANControl::Parse(json);
  if (!m) return Fail(rpc::RpcError("invalid_argument"));
  return b_->SendLANDirectControl(ctx, peer, session, std::move(*m));
}

void Plugin::SetLANDirectHandler(plugin::PeerLANBridge::Handler h) {
  if (!b_) return;
  if (!h) {
    b_->SetLANDirectHandler(nullptr);
    return;
  }
  b_->SetLANDirectHandler(
      [h = std::move(h)](const std::string& peer, const std::string& conn, const wire::LANControl& m) {
        auto text = m.MarshalJSON();
        if (text) h(peer, conn, *text);
      });
}

}  // namespace kivo::plugins::nettrell
