/*
 * Replaces the parts the screens read with a projection's, and records which snapshot is on show.
 */
#include "app/desktop/internal/desktopui/mirror/snapshot_feed.h"

namespace kivo::desktopui {

// Moves the taken fields out of `p`; `parts_.join` stays, so a pairing started here outlasts the
// snapshot.
void snapshotFeed::take(snapshotProjection& p, const std::vector<api::Candidate>& candidates) {
  parts_.actions = std::move(p.actions);
  parts_.externalPlugins = std::move(p.externalPlugins);
  parts_.syncBackends = std::move(p.syncBackends);
  parts_.peers = std::move(p.peers);
  parts_.pending = std::move(p.pending);
  parts_.candidates = candidates;
  parts_.pairingBackend = std::move(p.pairingBackend);
}

void snapshotFeed::shownAs(std::shared_ptr<const liveSnapshot> snapshot, snapshotBefore before, relativeClock clock) {
  // Stamps the current epoch: with a non-null snapshot, shownCurrent holds until the next
  // changing().
  shown_ = {std::move(snapshot), std::move(before), std::move(clock), epoch_};
}

}  // namespace kivo::desktopui
