// The per-peer mark of a slow direct path: after a direct-first send to a
// peer stalled, the next large send to that peer on the same session
// connection goes straight to the relay for a few seconds. Progress in a
// chunk window, or a pong on that connection, clears it.
//
// Thread-safety: every method may be called from any thread (the pong
// handler runs on the plug-in's task).
#pragma once

#include <map>
#include <string>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"

namespace kivo::engine::relaysend {

inline constexpr runtime::Duration kSlowMarkLife = std::chrono::seconds(5);

class P2PSlowMarks {
 public:
  explicit P2PSlowMarks(runtime::Clock& clock) : clock_(clock) {}

  // Marks `peer` slow on `conn` until now + 5 s; both must be non-empty.
  void Mark(const std::string& peer, const std::string& conn);
  // Removes the peer's mark when `conn` is empty or is the mark's.
  void Clear(const std::string& peer, const std::string& conn);
  // Whether a send on `conn` should skip the direct path now; a mark that
  // expired or belongs to another connection is removed.
  bool CoolingDown(const std::string& peer, const std::string& conn);

 private:
  runtime::Clock& clock_;
  base::Mutex mu_;
  std::map<std::string, std::pair<std::string, runtime::TimePoint>> marks_ GUARDED_BY(mu_);
};

}  // namespace kivo::engine::relaysend
