/*
 * Copies the node's device and channel views into the local API's records, and the engine's
 * channel into the node's view. Devices and channels share one record type, with channels marked
 * by their kind. Times are cut from milliseconds to whole seconds on the way out.
 */
#include "app/service/internal/host/peer_records.h"

#include <algorithm>

namespace kivo::host {

api::PeerStatus APIPeer(const DeviceView& d) {
  api::PeerStatus p;
  p.id = d.id;
  p.name = d.DisplayName();
  p.user_name = d.name;
  p.reported_name = d.reported_name;
  p.fingerprint = d.fingerprint;
  p.device_info = d.device_info;
  for (const auto& b : d.bindings) {
    p.bindings.push_back(b.json);
    if (b.connection == "connected") p.connected = true;
    // Keeps the newest binding's time: 5999 ms and 7200 ms give 5 and 7, so 7 stays.
    p.last_seen = std::max(p.last_seen, b.last_active_ms / 1000);
  }
  p.revision = d.revision;
  return p;
}

api::PendingPeer APIPending(const DeviceView& d) {
  api::PendingPeer p;
  p.id = d.id;
  p.name = d.DisplayName();
  for (const auto& b : d.bindings) p.paths.push_back(b.json);
  p.by_code = d.Ticket();
  p.pair_method = d.PairMethod();
  p.fingerprint = d.fingerprint;
  p.time = d.updated_ms / 1000;
  p.revision = d.revision;
  // Created even when no binding is pending, so the list is then present but empty; paths above
  // takes every binding whatever its state.
  p.bindings.emplace();
  for (const auto& b : d.bindings)
    if (b.state == "pending") p.bindings->push_back({b.id, b.revision});
  return p;
}

api::PeerStatus APIChannel(const ChannelView& c) {
  api::PeerStatus p;
  p.id = c.id;
  p.name = c.name.empty() ? c.reported_name : c.name;
  p.user_name = c.name;
  p.reported_name = c.reported_name;
  p.last_seen = c.last_active_ms / 1000;
  p.kind = "external";
  p.backend_id = c.backend_id;
  p.enabled = c.enabled;
  p.auto_apply = c.auto_apply;
  p.remote_revocation = c.remote_revocation;
  p.revision = c.revision;
  p.last_error = c.last_error;
  return p;
}

ChannelView ViewOf(const engine::Channel& c) {
  // Filled by position, so the order here must follow ChannelView's fields.
  return ChannelView{c.id,        c.backend_id,        c.name,     c.reported_name,  c.enabled,
                     c.auto_apply, c.remote_revocation, c.revision, c.last_active_ms, c.last_error};
}

}  // namespace kivo::host
