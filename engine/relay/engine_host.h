// The engine's own relay Host: the peer host the engine binds to its
// slots, the peer backends of its peer slot and its clipboard road.
//
// Ownership: the coordinator owns it; `host`, `peers` and `road` belong
// to the engine and outlive the coordinator's use. Thread-safety: as Host.
#pragma once

#include <memory>

#include "engine/peer/peer_backends.h"
#include "engine/peer_host.h"
#include "engine/relay/host.h"
#include "engine/road/road.h"

namespace kivo::engine::relay {

// `peers` or `road` may be null (no peer backends; receives refused).
std::unique_ptr<Host> NewEngineHost(PeerHost& host, peer::PeerBackends* peers, road::Road* road);

}  // namespace kivo::engine::relay
