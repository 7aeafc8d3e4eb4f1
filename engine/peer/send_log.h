// PeerSendLog: the milestones of one peer send job as INFO records named
// "sync.peer_send" on the engine's log: how long the job waited in its
// peer's queue, which route it took and why, and when the receiver first
// showed progress. Also the two words every peer send carries in its log
// records and diagnostics: the backend name and the content kind.
//
// Ownership: one log per job, owned by the job. Thread-safety: the job's
// task and the delivery method it runs may write at once; the first-
// progress mark is atomic so that only one such record is written.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "engine/hooks.h"
#include "engine/road/content.h"
#include "internal/runtime/clock.h"

namespace kivo::engine::peer {

inline constexpr std::string_view kLogPeerSend = "sync.peer_send";

// "none" for an empty instance id, "nettrell" for the built-in transport,
// "external" for any other.
std::string DiagnosticBackend(std::string_view instance_id);
// Over every part of the content (not only those chosen for one target):
// "files", "image" or "text" when all parts share the class, "mixed" when
// two differ, "unknown" without content or parts.
std::string DiagnosticContentKind(const road::ContentObj* c);

class PeerSendLog {
 public:
  // `hooks` may be null (nothing is written); it outlives the log.
  PeerSendLog(const Hooks* hooks, runtime::Clock& clock, std::string backend, std::string kind)
      : hooks_(hooks), clock_(clock), backend_(std::move(backend)), kind_(std::move(kind)) {}
  PeerSendLog(const PeerSendLog&) = delete;
  PeerSendLog& operator=(const PeerSendLog&) = delete;

  const std::string& backend() const { return backend_; }
  const std::string& kind() const { return kind_; }
  // The job began to run now.
  void Started() { started_ns_.store(clock_.Now().time_since_epoch().count()); }

  void Queue(std::string_view result, runtime::Duration d);
  void Route(std::string_view route, std::string_view reason);
  // Only the first call writes.
  void FirstProgress(std::string_view route, std::string_view reason);
  bool ProgressSeen() const { return progress_seen_.load(); }
  void Record(std::string_view stage, runtime::Duration d, std::vector<LogAttr> more);

 private:
  runtime::Duration sinceStarted() const;

  const Hooks* hooks_;
  runtime::Clock& clock_;
  const std::string backend_, kind_;
  std::atomic<int64_t> started_ns_{0};
  std::atomic<bool> progress_seen_{false};
};

}  // namespace kivo::engine::peer
