// snapshotFeed: the loader of the service snapshot a window's other
// screens read (status, configuration, plug-in actions, plug-ins, sync
// backends, history tags, introduced candidates; live_snapshot.h projects
// one into display records).
//
// The snapshot is read with the history window (live_history_load.cc) and
// applied by the mirror (live_snapshot_apply.cc). The feed owns what the
// window keeps of it: the raw parts the screens read (snapshotParts), the
// snapshot last shown with what it was projected against, and the epoch
// that tells a snapshot planned before a change of the service's data from
// one planned after it. Views read the parts; what the window's own changes
// do to them (an approved device, a renamed peer, an installed plug-in, a
// pairing started here, another invitation channel) goes through the
// requests below.
//
// Thread-safety: the UI thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/mirror/live_snapshot.h"
#include "internal/localapi/records_devices.h"
#include "internal/localapi/records_plugins.h"

namespace kivo::desktopui {

// The service's state that the other screens read, from one load.
struct liveSnapshot {
  api::DeviceStatus status;
  nlohmann::json config;
  std::vector<api::Action> actions;
  std::vector<api::PluginInfo> plugins;
  std::vector<api::SyncBackendInfo> syncBackends;
  std::vector<std::string> tags;
  std::vector<api::Candidate> candidates;
  bool operator==(const liveSnapshot&) const = default;
};

// The snapshot last applied, with what it was projected against: a
// revalidation that reads the same again while the window's state and the
// relative times read the same has nothing to show (live_browsing.cc).
struct shownSnapshot {
  std::shared_ptr<const liveSnapshot> snapshot;  // none before the first
  snapshotBefore before;                         // the window's, once it was applied
  relativeClock clock;
  uint64_t epoch = 0;  // the feed's epoch then
};

// What the last snapshot left for the screens, with the window's own
// changes since.
struct snapshotParts {
  std::vector<api::Action> actions;
  std::vector<api::SyncBackendInfo> syncBackends;
  std::vector<api::PluginInfo> externalPlugins;
  std::map<std::string, api::PeerStatus> peers;  // paired peers and external channels, by id
  std::map<std::string, api::PendingPeer> pending;
  std::vector<api::Candidate> candidates;
  std::string pairingBackend;  // the sync backend that makes invitations
  // A pairing started from this window, kept until the device shows paired.
  std::optional<api::PairResult> join;
};

class snapshotFeed {
 public:
  snapshotFeed() = default;
  snapshotFeed(const snapshotFeed&) = delete;
  snapshotFeed& operator=(const snapshotFeed&) = delete;

  // --- what the views read ---
  const snapshotParts& parts() const { return parts_; }
  const shownSnapshot& shown() const { return shown_; }
  // Moves when the window starts a change of the service's data or takes
  // a change's result into the parts (the plug-in list, the
  // configuration): a snapshot whose load was planned before that was read
  // before the change landed, and applying it would put the old state back.
  uint64_t epoch() const { return epoch_; }
  // A snapshot is on show and no change started or landed since it was
  // applied.
  bool shownCurrent() const { return shown_.snapshot && shown_.epoch == epoch_; }

  // --- what views and callers ask ---
  // A change of the service's data starts or lands (see epoch).
  void changing() { ++epoch_; }
  // The user picked the channel that makes invitations.
  void choosePairingBackend(std::string id) { parts_.pairingBackend = std::move(id); }
  // A pairing from this window started, or ended (paired, or the task
  // closed).
  void joinStarted(api::PairResult pairing) { parts_.join = std::move(pairing); }
  void joinEnded() { parts_.join.reset(); }
  // The service's answer about one device: a settled request is gone, a
  // peer's record is the one it sent.
  void forgetPending(const std::string& id) { parts_.pending.erase(id); }
  void putPeer(const api::PeerStatus& peer) { parts_.peers[peer.id] = peer; }
  // The plug-in workspace takes its changes' answers into the list here (an
  // install, an uninstall's list, a start or stop, a configured flag); the
  // next snapshot replaces it.
  std::vector<api::PluginInfo>& updatePlugins() { return parts_.externalPlugins; }

  // --- the loader (its mirror's) ---
  // Takes the mirror's parts of a projection (its actions, plug-ins, sync
  // backends, peers, pending devices and pairing backend) and the
  // snapshot's candidates.
  void take(snapshotProjection& p, const std::vector<api::Candidate>& candidates);
  // `snapshot` is on show, projected against `before` at `clock`.
  void shownAs(std::shared_ptr<const liveSnapshot> snapshot, snapshotBefore before, relativeClock clock);

  // Views and benchmarks that draw a given snapshot write its parts here.
  snapshotParts& partsForTesting() { return parts_; }

 private:
  snapshotParts parts_;
  shownSnapshot shown_;
  uint64_t epoch_ = 0;
};

}  // namespace kivo::desktopui
