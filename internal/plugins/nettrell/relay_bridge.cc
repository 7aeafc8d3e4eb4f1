// The engine's relay profile callbacks, handed to the sessions as they are:
// the session protocol speaks the plug-in contract's profile record.
#include "internal/plugins/nettrell/plugin.h"

namespace kivo::plugins::nettrell {

void Plugin::PushRelayProfiles() {
  if (b_) b_->PushRelayProfiles();
}

void Plugin::SetRelayCallbacks(std::function<std::pair<plugin::RelayProfile, bool>(const std::string&)> provide,
                               std::function<void(const std::string&, const plugin::RelayProfile&)> on_peer) {
  if (b_) b_->SetRelayCallbacks(std::move(provide), std::move(on_peer));
}

void Plugin::SetRelayFleetCallbacks(
    std::function<std::pair<plugin::RelayProfile, bool>(const std::string&, bool)> provide,
    std::function<void(const std::string&, const plugin::RelayProfile&, bool)> on_peer) {
  if (b_) b_->SetRelayFleetCallbacks(std::move(provide), std::move(on_peer));
}

}  // namespace kivo::plugins::nettrell
