// The sync backend listing: each backend with the plug-in behind it and
// whether it is working. A backend without a registered plug-in instance
// is not listed.
#include <algorithm>

#include "engine/road/road_internal.h"

namespace kivo::engine::road {

std::vector<SyncBackendInfo> Road::ListSyncBackends(Engine& e) {
  Attach(e);
  std::vector<SyncBackendInfo> out;
  const auto all = syncBackends(e);
  // Held for the whole listing; the instances answer from memory.
  e.WithRoad([&](const RoadView& v) {
    for (const auto& b : all) {
      if (!b) continue;
      auto plugin = b->PluginInfo();
      if (!plugin) continue;
      SyncBackendInfo info;
      info.id = b->ID();
      info.implementation_id = plugin->implementation_id;
      info.transport_kind = b->Kind();
      info.external_channels = plugin->external_channels;
      info.pairing = plugin->peer_pairing && !plugin->external_channels &&
                     plugin->transport_kind == kPeerSessionsKind;
      info.state = plugin->runtime_status.value_or("running");
      if (v.lifecycle != kLifecycleRunning) {
        info.state = "stopped";
      } else if (v.runtime == kRuntimeSuspended) {
        info.state = "suspended";
      }
      out.push_back(std::move(info));
    }
  });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

}  // namespace kivo::engine::road
