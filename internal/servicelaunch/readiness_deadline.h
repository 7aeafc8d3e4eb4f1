// The wait of a program that started the service for it to answer. The
// first open of an older history rebuilds its search index before the
// service can answer, which takes minutes over a large history; the
// service reports how far it got in its log (rebuild_progress.h). Each
// step forward starts the wait again, so a start that is slow but moving
// goes on and one that stops moving ends as silence does, with the
// rebuild named as the reason.
//
// Thread-safety: one thread uses a ReadinessDeadline.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/runtime/clock.h"
#include "internal/servicelaunch/rebuild_progress.h"

namespace kivo::servicelaunch {

// How long a start waits without news from the service: `normal`, or the
// milliseconds KIVO_TEST_READY_WAIT_MS gives (tests of a slow start).
runtime::Duration ReadinessWait(runtime::Duration normal = std::chrono::seconds(30));

class ReadinessDeadline {
 public:
  // The wait begins now on `clock`, which must outlive this object.
  ReadinessDeadline(runtime::Clock& clock, runtime::Duration wait);

  // Called as a service is started, with its log and the log's size just
  // before the start (and, when known, the service's pid): only what this
  // start writes counts (see RebuildProgressFollower). A later call
  // follows the next start; what was seen stays, so a retried start that
  // reports nothing new does not renew the wait.
  void Follow(std::string log_path, int64_t from, int64_t pid = 0);

  // Reads the service's newest report. A step forward renews the wait and,
  // when it moves the whole percent (or is the first), goes to `moved`.
  // Ok while the wait lasts; once it is over, kDeadlineExceeded when no
  // report came, else the rebuild's stall.
  Status Check(const std::function<void(const RebuildProgress&)>& moved = nullptr);

  // The newest report taken.
  const std::optional<RebuildProgress>& seen() const { return seen_; }

 private:
  runtime::Clock& clock_;
  runtime::Duration wait_;
  runtime::TimePoint deadline_;
  std::optional<RebuildProgressFollower> follower_;
  std::optional<RebuildProgress> seen_;
};

}  // namespace kivo::servicelaunch
