// Host: what the relay coordinator asks of the engine: the settings and
// run state read together, this device's identity, the history database
// (devices, routes, tokens, de-duplication), the clock, the inbox, the
// engine's logs, the peer backends (their plug-ins' relay bridges and the
// backend a sender's content may arrive through), device changes, and the
// receive road that relay receives commit into, as peer receives do.
//
// NewEngineHost (engine_host.cc) is the engine's own; tests give a fake.
//
// Thread-safety: every method may be called from any thread with no relay
// lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/hooks.h"
#include "engine/relay_auth.h"
#include "engine/settings.h"
#include "internal/identity/identity.h"
#include "internal/relayclient/client.h"
#include "internal/relayclient/log.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::store {
class Store;
}
namespace kivo::plugin {
class Plugin;
}
namespace kivo::engine::peer {
class ReceiveRoad;
}

namespace kivo::engine::relay {

class Host {
 public:
  virtual ~Host() = default;
  struct View {
    Settings settings;
    bool net_up = false;
    std::string lifecycle;
    // The engine's run (absent while not running).
    std::optional<runtime::Context> run;
  };
  virtual View Read() = 0;
  virtual const identity::Identity& Identity() = 0;
  virtual store::Store& DB() = 0;
  virtual runtime::Clock& Clock() = 0;
  // The engine's inbox directory; relay staging lives in "kivo-recv" there.
  virtual std::string InboxDir() = 0;
  virtual int64_t DedupTTLMs() = 0;
  // How many de-duplication entries the store keeps (the newest).
  virtual int DedupMax() = 0;
  virtual void Log(LogLevel level, std::string_view message, std::vector<LogAttr> attrs) = 0;
  // The relay client's step records go here.
  virtual std::shared_ptr<relayclient::Logger> RelayLogger() = 0;
  // The first peer backend (in load order) through which content from
  // `device` may be accepted; "" when none.
  virtual std::string AuthorizedPeerBackend(std::string_view device) = 0;
  // The loaded peer-session plug-ins (for their relay bridges).
  virtual std::vector<std::shared_ptr<plugin::Plugin>> PeerPlugins() = 0;
  virtual void DeviceChanged(std::string_view device) = 0;
  // Null: relay receives cannot commit ("unavailable").
  virtual peer::ReceiveRoad* Road() = 0;
  // Tells the sender `peer` of a hedged clip, on its live sessions of
  // `backend` that carry the hedge channel, the hedge's `state`; a notice
  // that cannot be queued is lost (the sender's queries find out). The
  // default tells nobody.
  virtual void HedgeNotice(std::string_view /*backend*/, std::string_view /*peer*/, std::string_view /*transfer*/,
                           std::string_view /*view*/, std::string_view /*state*/) {}
  // Blocks while the engine is still starting (ends with ctx).
  virtual void WaitStarted(const runtime::Context& ctx) = 0;
  // The host's relay authorisation provider (the engine's options); null:
  // relay clients present the settings' access key. An official provider
  // (OfficialRelayAuthProvider) also enables fleet mode.
  virtual std::shared_ptr<RelayAuthProvider> RelayAuth() { return nullptr; }
  // A relay client the host injected (the engine's options); null: none.
  virtual std::shared_ptr<relayclient::Client> InjectedClient() { return nullptr; }
  // The host's last word on every relay client configuration the
  // coordinator makes; the default changes nothing.
  virtual void AdjustClientConfig(relayclient::Config& /*config*/) {}
  // The engine's runtime word ("suspended" while the host suspended
  // networking); "" when the host has none.
  virtual std::string RuntimeWord() { return {}; }
};

}  // namespace kivo::engine::relay
