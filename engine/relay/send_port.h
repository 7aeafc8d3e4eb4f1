// SendPort: what the relay send side asks of the relay coordinator.
//
// The coordinator (coordinator.h) owns the relay clients, the listened
// mailboxes and the delivery tokens of this device; the send side plans
// and uploads transfers into a peer's mailbox with the peer's route (its
// accepted profile, store::RelayRoute). It reaches the coordinator only
// through this port:
//   - Snapshot: the primary client, this device's mailbox id there and the
//     per-transfer byte limit, while the relay is active;
//   - Directory / RouteAllowed / Outbound: whether a stored route may be
//     used and the client (per origin, shared) to send over it;
//   - RouteReady: the device list's view of the same check;
//   - ProvideProfile / AcceptProfile: this device's profile for a peer (its
//     delivery token registered as a sender on the mailbox) and the
//     acceptance of a peer's profile into its stored route;
//   - WatchPeerUp: a one-slot wake fired when the peer connects;
//   - RetryDeleteAsSender: a sender-side delete that failed, retried in the
//     background (bounded) and recorded on the trail, so a sealed copy does
//     not wait on the relay until it expires.
//
// Thread-safety: every method may be called from any thread; none blocks
// on the relay except Outbound (the directory and credential checks of a
// strict lookup, bounded by the caller's context) and ProvideProfile (the
// sender registration, at most 8 s).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/relayclient/client.h"
#include "internal/relaycrypto/signer.h"
#include "internal/runtime/context.h"
#include "internal/runtime/wake.h"
#include "internal/store/records.h"
#include "plugin/records.h"

namespace kivo::engine::relay {

struct ClientSnapshot {
  std::shared_ptr<relayclient::Client> client;
  std::string mailbox_id;
  int64_t max_bytes = 0;
};

// The trusted relay directory of fleet mode; present false outside it.
struct Directory {
  std::string recommended;
  std::vector<std::string> trusted;
  bool present = false;
};

struct OutboundClient {
  std::shared_ptr<relayclient::Client> client;
  int64_t max_bytes = 0;
};

class SendPort {
 public:
  virtual ~SendPort() = default;
  virtual std::optional<ClientSnapshot> Snapshot() = 0;
  virtual Directory ReadDirectory(const runtime::Context& ctx, bool refresh) = 0;
  // The route check against `client` and the directory (see config.h).
  virtual bool RouteAllowed(const relayclient::Client& client, const Directory& dir,
                            const store::RelayRoute& route) = 0;
  virtual std::optional<OutboundClient> Outbound(const runtime::Context& ctx, bool strict,
                                                 const store::RelayRoute& route) = 0;
  virtual bool RouteReady(std::string_view peer) = 0;
  // ok false: no profile can be given now (the plug-in sends nothing).
  virtual std::pair<plugin::RelayProfile, bool> ProvideProfile(std::string_view peer, bool multi_origin) = 0;
  virtual void AcceptProfile(std::string_view peer, bool multi_origin, const plugin::RelayProfile& profile) = 0;
  // The wake is posted (never waiting) each time the peer connects with
  // relay hand-off support; the function removes the watch.
  virtual std::pair<std::shared_ptr<runtime::Wake>, std::function<void()>> WatchPeerUp(std::string_view peer) = 0;
  virtual void RetryDeleteAsSender(std::shared_ptr<relayclient::Client> client, std::string mailbox,
                                   std::string token, std::string transfer_id) = 0;
  // This device's identity as the relay code signs with it.
  virtual const relaycrypto::Signer& Signer() = 0;
};

}  // namespace kivo::engine::relay
