// The LAN direct coordinators of the peer backends as the road reaches
// them: whether a backend has one, and the hand-off of an explicit send of
// files to chosen devices (its catalogue planned here, its targets
// registered by the coordinator).
//
// Thread-safety: any thread, with no engine or road lock held.
#pragma once

#include <memory>

#include "engine/road/peer_port.h"

namespace kivo::engine::peer {

class PeerBackends;

// `peers` outlives the port (the engine closes its road after its slots'
// sends have ended; the slot owns the backends).
std::shared_ptr<road::PeerPort> NewLANPeerPort(PeerBackends& peers);

}  // namespace kivo::engine::peer
