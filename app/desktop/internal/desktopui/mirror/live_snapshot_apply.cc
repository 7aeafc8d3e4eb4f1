// The snapshot continuation's last step: the projection of one snapshot
// (live_snapshot.h, pure) copied into the mirror and the view on the UI
// thread. What the projection decides comes back as values; this file only
// takes the window's state into a snapshotBefore and writes the outcome.
#include <cstdlib>

#include "app/desktop/internal/desktopui/history/tag_manager.h"
#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {

namespace {

// The parts of the configuration state the window reads itself: its
// revision (sent back with saves) and the interface language.
void readConfigState(const nlohmann::json& c, ConfigState& config) {
  if (!c.is_object()) return;
  if (auto r = c.find("revision"); r != c.end()) {
    if (r->is_number_integer()) config.Revision = r->get<int64_t>();
    if (r->is_string()) config.Revision = std::strtoll(r->get<std::string>().c_str(), nullptr, 10);
  }
  if (auto cfg = c.find("config"); cfg != c.end() && cfg->is_object()) {
    auto d = cfg->find("desktop");
    std::string lang;
    if (d != cfg->end() && d->is_object()) {
      if (auto l = d->find("language"); l != d->end() && l->is_string()) lang = l->get<std::string>();
    }
    config.Config.Desktop.Language = lang;
  }
}

snapshotBefore beforeOf(const liveState& s, const viewState& v) {
  snapshotBefore b;
  if (!v.devices.empty()) b.firstDeviceName = v.devices.front().name;
  b.deviceName = v.deviceName;
  b.relayURLSynced = v.relayURLSynced;
  const snapshotParts& parts = s.snapshot.parts();
  b.pairingBackend = parts.pairingBackend;
  if (parts.join) b.joinDeviceID = parts.join->peer.id;
  b.deviceTaskForID = v.deviceTaskForID;
  b.selected = v.selected;
  b.entryIDs.reserve(v.entries.size());
  for (const auto& e : v.entries) b.entryIDs.push_back(e.id);
  if (s.history.retained) b.retainedID = s.history.retained->id;
  return b;
}

}  // namespace

bool liveState::shownSnapshotHolds(const viewState& v) const {
  return snapshot.shownCurrent() && snapshot.shown().clock.language == v.currentLanguage() &&
         beforeOf(*this, v) == snapshot.shown().before;
}

void liveState::applySnapshot(viewState& v, std::shared_ptr<const liveSnapshot> shared) {
  const liveSnapshot& snap = *shared;
  snapshotInput in{snap.status, snap.config, snap.actions, snap.plugins, snap.syncBackends, snap.tags, snap.candidates};
  const relativeClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(runtime::ToUnixMs(now()))),
                            v.currentLanguage()};
  snapshotProjection p = projectSnapshot(std::move(in), beforeOf(*this, v), clock);

  // The mirror.
  history.connected = true;
  configState = std::move(p.config);
  readConfigState(configState, config);
  history.configPending = false;
  snapshot.take(p, snap.candidates);
  ++suggestionSourcesRevision;

  // The view.
  v.syncChannels = std::move(p.syncChannels);
  v.restartPending = p.restartPending;
  if (p.theme) v.theme = *p.theme;
  if (p.relayURL) {
    v.relayURL = *p.relayURL;
    v.relayURLSynced = std::move(*p.relayURL);
    v.relayURLError.clear();
  }
  // The tag model: the built-in tags, then the service's, with the colours
  // and pins of the configuration just applied.
  projectTags(v, p.tags);
  v.devices = std::move(p.devices);
  v.deviceName = std::move(p.deviceName);
  v.channels = std::move(p.channels);
  v.pending = std::move(p.pendingDevices);
  v.candidates = std::move(p.candidates);

  if (p.pairedDeviceID) {
    v.deviceTask.clear();
    v.deviceTaskForID.clear();
    v.deviceList = *p.pairedDeviceID;
    snapshot.joinEnded();
  }
  if (p.selectEntry) v.selectEntry(*p.selectEntry);
  if (p.dropDetail) {
    details.key.clear();
    v.quickLook = false;
    v.detailOpen = false;
    v.inspector = false;
  }
  snapshot.shownAs(std::move(shared), beforeOf(*this, v), clock);
}

}  // namespace kivo::desktopui
