// The relay send: one clip to one device through its relay mailbox,
// following a RelayPlan.
//
// Admission checks first (nothing is sent when one fails), then the sealed
// payload (payload.h), then the transfer's creation - inline, direct,
// reserved for a hedged copy, or presigned - and for a presigned transfer
// the chunk uploads: one call for a single chunk, otherwise passes of up to
// three upload workers sharing one queue of the missing chunks. A send that
// stays on the relay ends as soon as the relay holds every chunk
// ("relay_stored"); it does not wait for the recipient.
//
// While a multi-chunk transfer uploads, a watcher offers it to the
// recipient's live peer session, probes the session with one chunk and
// qualifies a hand-over when the session would finish sooner; a failed
// upload pass with the peer reachable recovers through the session too.
// A send that used the session ends with the route "hybrid".
//
// What the send needs of the engine and the relay coordinator comes
// through SendPort, of the peer session through HandoffPort.
//
// Thread-safety: a send runs on its caller's task plus its workers, and
// waits for all of them before it returns; one mutex of the send guards
// its chunk sets, times and progress.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/relaysend/handoff_port.h"
#include "engine/relaysend/payload.h"
#include "engine/relaysend/sender_delete.h"
#include "engine/settings.h"

namespace kivo::engine::relaysend {

inline constexpr int kUploadWorkers = 3;
inline constexpr int64_t kDefaultRelayMaxBytes = 26'214'400;  // 25 MiB
inline constexpr int64_t kRelayMaxBytesCap = 104'857'600;     // 100 MiB
inline constexpr runtime::Duration kCleanupTimeout = std::chrono::seconds(2);
// Hand-overs to the peer session.
inline constexpr int kMaxHandovers = 3;
inline constexpr int kMaxRetries = 2;  // shared by the whole send
inline constexpr runtime::Duration kHandoverWindow = std::chrono::seconds(3);
inline constexpr runtime::Duration kDecisionTick = std::chrono::milliseconds(25);
inline constexpr runtime::Duration kReadinessWait = std::chrono::milliseconds(100);
inline constexpr runtime::Duration kConfirmationWait = std::chrono::seconds(30);
inline constexpr runtime::Duration kRecoveryBackoff = std::chrono::milliseconds(500);
inline constexpr int64_t kLargeFileBytes = 2'147'483'648;

inline constexpr std::string_view kStageRelayStored = "relay_stored";
inline constexpr std::string_view kRouteRelay = "relay";
inline constexpr std::string_view kRouteHybrid = "hybrid";

class SendPort {
 public:
  virtual ~SendPort() = default;
  // Still an allowed peer on this backend, with its binding's sync on.
  virtual bool PeerAuthorized(const std::string& peer_id) = 0;
  struct EngineState {
    std::string lifecycle;  // "running" when sends may go
    std::string runtime;    // "suspended" when the host suspended networking
    Settings settings;
  };
  virtual EngineState State() = 0;
  // The relay client that carries deliveries to this route; null when the
  // route's origin or its credential is unavailable.
  virtual std::shared_ptr<relayclient::Client> OutboundClient(const store::RelayRoute& route) = 0;
};

struct SendDeps {
  SealDeps seal;                  // signer, clock, part opener, random source
  std::string staging_dir;        // the inbox's "kivo-recv"
  StorageBudget* budget = nullptr;
  // Whether a context's cause is the peer backend's "superseded by an
  // explicit send" cancellation.
  std::function<bool(const Error& cause)> superseded;
  // The recipient's peer session; null: the send stays on the relay.
  HandoffPort* handoff = nullptr;
  // Retries of a failed clean-up deletion (none without start_work).
  DeleteRetry delete_retry;
};

struct SendOutcome {
  std::string status;  // "sent", "discarded", or empty on error
  std::string stage;   // "relay_stored", ... or empty
  std::string route;   // "relay", "hybrid" or empty
  bool relay_complete = false;  // a reserved send's chunk reached storage before it failed
  std::optional<Error> error;
};

// The relay limit the settings allow: 25 MiB for 0, at most 100 MiB.
int64_t RelayLimitOf(int64_t setting);

SendOutcome SendViaRelay(const runtime::Context& ctx, road::BackendHost& host, runtime::TimePoint queued_at,
                         RelayPlan plan, SendPort& port, const SendDeps& deps);

// The relay job of the peer backend: one relay send and its report to the
// dispatch host - the route when there is one; on success the status
// ("sent" when empty) and receipt stage ("relay_stored" when empty), with
// `remote_receipt` called for "remote_received"; on error the target
// "superseded", "cancelled" or "failed". Returns the outcome.
SendOutcome RunRelayJob(const runtime::Context& ctx, road::BackendHost& host, runtime::TimePoint queued_at,
                        RelayPlan plan, SendPort& port, const SendDeps& deps,
                        const std::function<void()>& remote_receipt = {});

}  // namespace kivo::engine::relaysend
