// The tasks and the last step of one run of a direct-first send.
//
// SessionChunkWriter: the chunk window writes one sealed chunk at a time over the
// peer session; each write runs on a task of its own and leaves its result
// in a queue of one, so the task never blocks on the window. A forgotten
// write (the run ended while it was in flight) keeps its queue to itself:
// a later write never reads its stale result.
//
// EndContinuationRun: what every run does on its way out - let a write in
// flight finish when the peer already has the content, cancel the run,
// wait for any write still in flight, release the clip-acknowledgement
// waiter and stop the relay copy (deleting its transfer unless kept, in the
// background as peer work when the peer has the content).
//
// Thread-safety: a SessionChunkWriter belongs to the send's window (one thread);
// its tasks only touch their own queue. The port outlives the writer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/relaysend/continuation_relay.h"
#include "engine/relaysend/handoff_port.h"

namespace kivo::engine::relaysend {

inline constexpr std::string_view kStageRemoteReceived = "remote_received";
inline constexpr std::string_view kRouteP2P = "p2p";

class SessionChunkWriter {
 public:
  // `signal`, when set, is posted when a write ends.
  SessionChunkWriter(HandoffPort& bridge, std::string peer, std::string transfer_id,
                     std::shared_ptr<runtime::Wake> signal = nullptr)
      : bridge_(bridge), peer_(std::move(peer)), transfer_(std::move(transfer_id)), signal_(std::move(signal)) {}
  // Waits for every write task, forgotten ones too.
  ~SessionChunkWriter();
  SessionChunkWriter(const SessionChunkWriter&) = delete;
  SessionChunkWriter& operator=(const SessionChunkWriter&) = delete;

  // Starts writing chunk `index` under `ctx`; false, and nothing started,
  // while a write is in flight.
  bool Start(const runtime::Context& ctx, int64_t index, std::vector<uint8_t> chunk);
  bool InFlight() const { return q_ != nullptr; }
  // The finished write's result, taken once (the write is then no longer
  // in flight); nothing while it runs or when none is in flight.
  std::optional<Status> TryTake();
  // Waits for the write in flight; nothing when none is in flight or when
  // `ctx` ends first (the write stays in flight).
  std::optional<Status> Wait(const runtime::Context& ctx, runtime::Clock& clock);
  // Drops the write in flight: its result is never taken.
  void Forget() { q_.reset(); }

 private:
  HandoffPort& bridge_;
  const std::string peer_, transfer_;
  const std::shared_ptr<runtime::Wake> signal_;
  std::shared_ptr<AckQueue<Status>> q_;
  std::vector<std::thread> tasks_;
};

struct RunEnd {
  std::string stage, route;  // the run's result
  SessionChunkWriter* writer = nullptr;
  runtime::Context run_ctx = runtime::Context::Background();
  runtime::CancelFunc cancel_run;
  // Releases the clip-acknowledgement waiter; does nothing until one is
  // registered.
  std::function<void()> unregister;
  ContinuationRelay* relay = nullptr;  // null: no relay copy ran
  bool keep_stored = false;
  runtime::Clock* clock = nullptr;  // null: the system clock
};
void EndContinuationRun(RunEnd& e);

}  // namespace kivo::engine::relaysend
