// The engine's view of the sessions' hedge control channel: messages cross
// as JSON text, decoded and checked by the wire's rule on both sides.
#include "internal/plugins/nettrell/plugin.h"

namespace kivo::plugins::nettrell {

bool Plugin::HedgeAvailable(const std::string& peer, const std::string& session) {
  return b_ && b_->HedgeAvailable(peer, session);
}

bool Plugin::SendHedgeControl(const std::string& peer, const std::string& session, const std::string& json) {
  if (!b_) return false;
  auto m = wire::HedgeControl::Parse(json);
  if (!m) return false;
  return b_->SendHedgeControl(peer, session, std::move(*m));
}

void Plugin::SetHedgeHandler(plugin::PeerHedgeBridge::Handler h) {
  if (!b_) return;
  if (!h) {
    b_->SetHedgeHandler(nullptr);
    return;
  }
  b_->SetHedgeHandler([h = std::move(h)](const std::string& peer, const std::string& conn,
                                         const wire::HedgeControl& m) { h(peer, conn, m.ToJson().dump()); });
}

}  // namespace kivo::plugins::nettrell
