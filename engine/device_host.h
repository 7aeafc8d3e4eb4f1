// DeviceHost: what the device component asks of the engine core: the
// history database the roster lives in, this device's identity, change
// events, the audit trail, and the neighbours a roster change has to tell
// (the peer sync backends, their LAN direct transfers, the relay).
//
// The engine implements it (engine_devices.cc) and binds it once, from its
// constructor (DeviceSlot::BindHost). Neighbours not built yet answer in
// their least form: no link snapshots, no connected session, no relay
// route; the stops and pushes then have nothing to reach.
//
// Thread-safety: every method may be called from any thread with no engine
// lock held.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "engine/events.h"
#include "engine/hooks.h"
#include "engine/settings.h"
#include "engine/slots.h"
#include "internal/audit/records.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::store {
class Store;
}
namespace kivo::rendezvous {
class Client;
}

namespace kivo::engine {

// PeerLinkStatus and PeerLinkSnapshots (the live state of each link as
// the peer transports report it) are declared with the peer slot.

class Engine;

// What a channel backend's receiver reads of the engine before it lets
// content in or out.
struct ChannelSyncState {
  // The engine runs, its runtime state is "active" and sync is on.
  bool syncing = false;
  bool sync_files = false;  // the settings' "sync" "files"
  // The backend's entry of "backend_policies", absent when it has none.
  std::optional<BackendSyncPolicy> policy;
  // The receive limit of one clip: the settings' limits.max_total_bytes.
  int64_t max_total_bytes = 0;
};

class DeviceHost {
 public:
  virtual ~DeviceHost() = default;
  // The engine itself (for the receive admission of channel content);
  // null for a host without one.
  virtual Engine* Owner() = 0;
  virtual ChannelSyncState SyncStateFor(std::string_view backend_id) = 0;
  virtual store::Store& DB() = 0;
  virtual runtime::Clock& Clock() = 0;
  // The engine instance id (the prefix of channel ids).
  virtual std::string InstanceID() = 0;
  // Runs `fn` under the engine's plug-in start lock, so that no live
  // replacement of plug-ins runs in between.
  virtual Status UnderPluginStartLock(const std::function<Status()>& fn) = 0;
  // The public half of this device's identity key and its device id.
  virtual std::vector<uint8_t> OwnPublicKey() = 0;
  virtual std::string OwnDeviceID() = 0;
  // One "devices" change with these object references (takes the main mutex).
  virtual void DevicesChanged(const std::vector<ObjectRef>& objects) = 0;
  // The audit trail's generation (0 without one) and one system trace.
  virtual int64_t AuditGeneration() = 0;
  virtual void AuditSystem(int64_t generation, std::string_view type, audit::StepMeta meta) = 0;
  virtual void Product(const ProductEvent& ev) = 0;
  // The sync settings' "introductions" switch.
  virtual bool IntroductionsEnabled() = 0;

  // --- peers --- The peer sync backends' views of their links.
  virtual PeerLinkSnapshots LinkSnapshots() = 0;
  virtual bool Connected(std::string_view instance_id, std::string_view device_id) = 0;
  // Pushes the peer-facing state (the trust of devices among it) to every
  // peer backend.
  virtual void SyncPeerStates() = 0;
  // Stops the device's LAN direct transfers on that backend instance: all
  // of them, or only the incoming ones.
  virtual void StopPeerLAN(std::string_view instance_id, std::string_view device_id, bool inbound_only) = 0;
  // --- relay --- Whether content for the device can go through the relay;
  // stop its relay receptions (`forget`: also drop its route and tokens).
  virtual bool RelayRouteReady(std::string_view device_id) = 0;
  virtual void RevokeRelayPeer(std::string_view device_id, bool forget) = 0;
  // --- road --- Forgets the device's last automatically applied send.
  virtual void ForgetAutoApplied(std::string_view device_id) = 0;

  // --- background work --- While the engine runs with its runtime state
  // "active": the run's context, with one added to the operation wait
  // group that stopping waits for (EndWork marks it done). Otherwise none.
  virtual std::optional<runtime::Context> BeginWork() = 0;
  virtual void EndWork() = 0;

  // Runs `fn` inside the history store's read gate (refused once the
  // engine is closing, or while its history is not open). The default runs
  // it at once.
  virtual Status UnderReadGate(const runtime::Context& ctx, const std::function<Status()>& fn) {
    (void)ctx;
    return fn();
  }

  // --- pairing --- A host without an engine behind it (as in tests of
  // other parts) runs nothing: the defaults refuse and report no backend.
  // "the engine is not running" / "the host suspended networking", as
  // making a code or a ticket checks them.
  virtual Status PairingChecks() { return Fail(NewErr(kInvalidState, "the engine is not running")); }
  // The checks a join makes before its operation starts: those above and
  // "no peer-to-peer backend is installed".
  virtual Status JoinChecks() { return PairingChecks(); }
  // Background work that does not need a live run (a consume call): false
  // once the engine is closing; else one added to the operation wait
  // group (EndWork marks it done) and the run's context when there is one.
  virtual bool BeginQuietWork(std::optional<runtime::Context>&) { return false; }
  // The run's context, none while the engine is not running.
  virtual std::optional<runtime::Context> RunContext() { return std::nullopt; }
  // The settings' "rendezvous_url" (trailing "/" cut; empty: the default).
  virtual std::string RendezvousURL() { return {}; }
  // The rendezvous client for the default service (null: none).
  virtual std::shared_ptr<const rendezvous::Client> DefaultRendezvous() { return nullptr; }
  // Publishes "pairing_code" (the kind alone), and "operations" for one
  // operation.
  virtual void PairingCodeChanged() {}
  virtual void OperationChanged(std::string_view) {}
  // How many operations the table keeps and how long a finished one stays.
  virtual int64_t MaxOperations() { return 1024; }
  virtual runtime::Duration OperationTTL() { return std::chrono::minutes(30); }
  // The peer sync backends' pairing views and attempts (PeerSlot).
  virtual std::vector<PeerSlot::PairingBackend> PairingBackends() { return {}; }
  virtual Result<std::string> NewPairingAttempt(std::string_view, std::string_view, std::string_view,
                                                std::span<const uint8_t>) {
    return Fail(NewErr(kUnavailable, "pairing over a peer session is not installed"));
  }
  virtual void EndPairingAttempt(std::string_view, std::string_view) {}
  virtual bool AnyConnected(std::string_view) { return false; }
};

}  // namespace kivo::engine
