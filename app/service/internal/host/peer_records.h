// The local API's records of devices, pending devices and channels, built
// from the node's views of the engine's records. Shared by the service
// status, the event pump and the device and channel operations.
//
// Thread-safety: pure functions.
#pragma once

#include "app/service/internal/host/directory.h"
#include "engine/device_records.h"
#include "internal/localapi/records_devices.h"

namespace kivo::host {

// A device as a PeerStatus: the user-given name before the reported one,
// `connected` when any binding is, `last_seen` the newest activity in
// whole seconds.
api::PeerStatus APIPeer(const DeviceView& d);
// A device awaiting approval: only its pending bindings are listed for
// approval, `by_code` when a binding came from a ticket or code, and
// `pair_method` which of the two when known.
api::PendingPeer APIPending(const DeviceView& d);
// A channel as a PeerStatus of kind "external".
api::PeerStatus APIChannel(const ChannelView& c);
ChannelView ViewOf(const engine::Channel& c);

}  // namespace kivo::host
