// PeerHost: what the peer sync backends ask of the engine core: the inputs
// of the state they push to their plug-ins (settings, network generation,
// whether the run is up, the default device name), the runtime generation,
// this device's identity, the history database the roster lives in, the
// device component's peer recording and pairing proof, change events, the
// engine's log, and the accounting of their background refresh.
//
// The engine implements it (engine_peers.cc) and binds it once, from its
// constructor (PeerSlot::BindHost).
//
// Locks: every method takes the engine's main mutex itself where it needs
// it and returns with it released, so a caller may hold its own locks that
// come before the main mutex (a backend's push lock) but never one that
// comes after it (a backend's registry lock).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/device_info.h"
#include "engine/errors.h"
#include "engine/hooks.h"
#include "engine/settings.h"
#include "engine/slots.h"
#include "internal/identity/identity.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"

namespace kivo::store {
class Store;
}

namespace kivo::engine {

class Engine;

// The engine fields a state snapshot reads, taken together under the main
// mutex.
struct PeerEngineView {
  Settings settings;
  uint64_t network_generation = 0;
  bool net_up = false;  // the engine's run has started and not stopped
  std::string default_name;
};

class PeerHost {
 public:
  virtual ~PeerHost() = default;
  virtual PeerEngineView View() = 0;
  virtual uint64_t NetworkGeneration() = 0;
  // The runtime generation of the current run (0 without one) and whether
  // the run is up, read together.
  struct RunGeneration {
    uint64_t generation = 0;
    bool net_up = false;
  };
  virtual RunGeneration RuntimeGeneration() = 0;
  virtual const identity::Identity& Identity() = 0;
  virtual store::Store& DB() = 0;
  virtual runtime::Clock& Clock() = 0;
  // The device component's recording of a peer that proved its key, and
  // its check of a pairing proof against the live ticket.
  virtual Result<DeviceSlot::RecordedPeer> RecordPeer(std::string_view instance_id,
                                                      std::span<const uint8_t> public_key,
                                                      std::string_view reported_name, std::string_view address,
                                                      PairMethod pair_method) = 0;
  virtual PairMethod PairUsedBy(std::string_view instance_id, std::span<const uint8_t> proof,
                          std::span<const uint8_t> transcript) = 0;
  // One "devices" change naming the device (takes the main mutex).
  virtual void DeviceChanged(std::string_view device_id) = 0;
  virtual void Logf(LogLevel level, std::string_view message, std::vector<LogAttr> attrs) = 0;
  // One record under the event name `name` as given: the relay client's
  // step records carry their own ("sync.relay_send", "sync.relay_receive"),
  // which the log's filter and its local-only rule go by.
  virtual void LogNamed(LogLevel level, std::string_view name, std::vector<LogAttr> attrs) = 0;
  // This device's kind and operating system, fixed at construction.
  virtual DeviceInfo LocalDeviceInfo() = 0;
  // Device calls are admitted (the engine is created or running).
  virtual bool DeviceCallsAdmitted() = 0;
  // --- background refresh --- False once the engine is stopping or
  // closing; else one is added to the operation wait group that stopping
  // waits for (EndBackground marks it done).
  virtual bool BeginBackground() = 0;
  virtual void EndBackground() = 0;
  // A stop or close was asked.
  virtual bool StopRequested() = 0;
  // The engine itself, for the way of peer receives into its clipboard
  // road (null for a host that is no engine: receives are "unavailable").
  virtual Engine* Owner() { return nullptr; }

  // --- peer sends ---
  // What a send checks, read together under the main mutex: the lifecycle
  // word, the runtime state, the settings, and the send context (absent
  // while the engine has no run; it ends when the run stops or sync is
  // switched off).
  struct SendView {
    std::string lifecycle;
    std::string runtime;
    Settings settings;
    std::optional<runtime::Context> send_context;
  };
  virtual SendView SendState() = 0;
  // One more operation in the wait group that stopping waits for, only
  // while the lifecycle is "running" (false otherwise); EndPeerWork gives
  // it back.
  virtual bool StartPeerWork() = 0;
  virtual void EndPeerWork() = 0;
  // The engine's logger, tracer and diagnostics outlets.
  virtual const Hooks& hooks() = 0;
};

}  // namespace kivo::engine
