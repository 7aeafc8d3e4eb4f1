// The per-peer send job: what Submit queues for one live target, and the
// steps it runs on its peer's queue worker - the session check, the
// capability checks, then up to three streamed attempts over the session
// through the plug-in's Send, retried over a replacement session.
//
// Internal to engine/peer. Thread-safety: a job runs on one worker task;
// its send source may be called from the plug-in's tasks meanwhile.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/peer/peer_backend.h"
#include "engine/peer/send_log.h"
#include "plugin/plugin.h"

namespace kivo::engine::peer {

// The cancel cause of an automatic job displaced by an explicit send,
// recognised by identity.
inline constexpr ErrorKind kPeerSendSuperseded{"peer send superseded by an explicit send"};
const Error& ErrPeerSendSuperseded();

// A replacement session is awaited this long.
inline constexpr runtime::Duration kSurvivorWait = std::chrono::seconds(5);
inline constexpr int kSendAttempts = 3;
// Files above this size need the receiver's large-file support.
inline constexpr int64_t kLargeFileBytes = 2147483648;

// What every job of one target shares.
struct JobCommon {
  std::shared_ptr<PeerProcBackend> b;
  std::shared_ptr<road::BackendHost> host;
  road::TargetKey key;
  std::shared_ptr<PeerSendLog> log;
  runtime::TimePoint queued;
  std::optional<runtime::Context> submission;
  // A queue result: the "send_queue" diagnostic and the log's queue line,
  // with the time since the job was queued.
  void QueueResult(std::string_view result) const;
};

struct LiveJob {
  JobCommon c;
  PeerProcBackend::LiveSession s;
  road::BackendView view;
  rpc::Clip clip;
  plugin::PeerDispatcher* dispatcher = nullptr;
};

void RunLiveJob(const runtime::Context& job_ctx, const LiveJob& j);

// The error a plug-in may be retried on: an rpc code "unavailable",
// "timeout", "not_found" or "conflict".
bool RecoverablePeerSendError(const Error& e);
// The peer may still receive deliveries over `s`: trust current, engine
// running and active with sync on, binding present with sync enabled.
bool PeerDeliveryAuthorized(PeerProcBackend& b, const PeerProcBackend::LiveSession& s);

}  // namespace kivo::engine::peer
