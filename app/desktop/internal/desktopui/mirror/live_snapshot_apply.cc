// The mirror's part of a snapshot's projection (live_snapshot.h, pure),
// taken on the UI thread: the configuration state and the parts the
// screens read. The rooms' part, and the window's state the projection
// reads, are the frame's (applySnapshot, mirror_frame.h).
#include <cstdlib>

#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"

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

}  // namespace

void liveState::takeSnapshot(snapshotProjection& p, const liveSnapshot& snap) {
  history.connected = true;
  configState = std::move(p.config);
  readConfigState(configState, config);
  history.configPending = false;
  snapshot.take(p, snap.candidates);
  ++suggestionSourcesRevision;
}

}  // namespace kivo::desktopui
