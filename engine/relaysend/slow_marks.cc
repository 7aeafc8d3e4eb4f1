/*
 * Keeps at most one mark per peer, a connection with its expiry time, in a map under one mutex;
 * stale marks are dropped when CoolingDown reads them, with no timer involved.
 */
#include "engine/relaysend/slow_marks.h"

namespace kivo::engine::relaysend {

void P2PSlowMarks::Mark(const std::string& peer, const std::string& conn) {
  if (peer.empty() || conn.empty()) return;
  base::MutexLock l(mu_);
  marks_[peer] = {conn, clock_.Now() + kSlowMarkLife};
}

void P2PSlowMarks::Clear(const std::string& peer, const std::string& conn) {
  base::MutexLock l(mu_);
  auto it = marks_.find(peer);
  if (it == marks_.end()) return;
  if (conn.empty() || it->second.first == conn) marks_.erase(it);
}

bool P2PSlowMarks::CoolingDown(const std::string& peer, const std::string& conn) {
  base::MutexLock l(mu_);
  auto it = marks_.find(peer);
  if (it == marks_.end()) return false;
  // The expiry instant itself counts as expired: at exactly 5 s the mark goes.
  if (it->second.first == conn && clock_.Now() < it->second.second) return true;
  marks_.erase(it);
  return false;
}

}  // namespace kivo::engine::relaysend
