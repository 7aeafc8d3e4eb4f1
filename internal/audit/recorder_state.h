// Recorder::State: what the recorder handle shares with its writer task.
//
// Producers put operations on the bounded queue without waiting (Enqueue);
// a lost record is booked at once as part of the pending gap window and an
// incomplete mark for its trace, which the next batch writes before its own
// records (the recovery records). The writer task (Run) takes the queue in
// batches of up to kBatchMax writes, runs management requests between
// batches, prunes on a ticker and every kPruneEvery writes, and on stop
// drains what is queued.
//
// Ownership: shared by the handle and the writer thread (std::shared_ptr),
// so a writer that outlives Close keeps everything it touches alive.
// Thread-safety: the members a lock guards say so; the rest are set before
// the writer starts or are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "internal/audit/recorder.h"
#include "internal/audit/segmented_store.h"
#include "internal/audit/unwritten.h"
#include "internal/audit/write_op.h"
#include "internal/base/mutex.h"
#include "internal/runtime/bounded_queue.h"
#include "internal/runtime/signal.h"

namespace kivo::audit {

// Writes per batch (one transaction per file, so one sync per file).
inline constexpr size_t kBatchMax = 64;

// A management request handed to the writer task.
struct ManageRequest {
  std::function<Status()> fn;
  runtime::Context ctx = runtime::Context::Background();
  base::Mutex mu;
  base::CondVar cv;
  bool taken GUARDED_BY(mu) = false;
  bool abandoned GUARDED_BY(mu) = false;
  bool done GUARDED_BY(mu) = false;
  std::optional<Error> result GUARDED_BY(mu);
};

struct TickItem {};

// Operations travel by pointer: the queue moves a few words per record,
// not the whole operation.
using QueueItem = std::variant<std::unique_ptr<WriteOp>, std::shared_ptr<ManageRequest>, TickItem>;

struct Recorder::State {
  std::shared_ptr<SegmentedStore> store;
  // Records handed over and not yet settled (see unwritten.h).
  std::unique_ptr<UnwrittenCount> unwritten;
  runtime::BoundedQueue<QueueItem> queue;
  int64_t queue_cap = 0;
  int64_t max_disk_bytes = 0;
  std::function<void()> on_change;
  BeforeWriteHook before_write;
  runtime::Clock* clock = nullptr;
  std::chrono::milliseconds close_wait{3000};

  std::atomic<int64_t> generation{0};
  std::atomic<bool> closed{false};
  runtime::Context stop_ctx = runtime::Context::Background();
  runtime::CancelFunc stop;
  runtime::Signal done;
  std::thread writer;
  std::shared_ptr<runtime::Timer> ticker;
  std::atomic<bool> tick_due{false};
  std::weak_ptr<State> self;

  // Who closes the store when the writer outlives Close.
  base::Mutex close_mu;
  bool writer_ended GUARDED_BY(close_mu) = false;
  bool writer_closes_store GUARDED_BY(close_mu) = false;
  // When the wait for the writer ends, set by the first Close: every later
  // Close (the destructor's among them) waits until the same moment, never
  // for a bound of its own.
  std::optional<std::chrono::steady_clock::time_point> close_deadline GUARDED_BY(close_mu);

  mutable base::Mutex state_mu;
  Millis retention GUARDED_BY(state_mu){0};
  bool degraded GUARDED_BY(state_mu) = false;
  std::string last_error_reason GUARDED_BY(state_mu);
  int64_t dropped_total GUARDED_BY(state_mu) = 0;
  std::optional<GapWindow> pending_gap GUARDED_BY(state_mu);
  // Where the records the last run lost begin, when the open found some;
  // set before the writer starts, never changed after.
  std::optional<int64_t> lost_at_open_since;
  std::map<std::string, std::string> pending_incomplete GUARDED_BY(state_mu);
  int64_t writes_since_prune GUARDED_BY(state_mu) = 0;

  // Spent operations, reset and kept for reuse: an operation is a few KiB,
  // too large for the allocator's per-thread caches, and allocating one
  // afresh for every record (freed on another thread) costs producers more
  // than everything else they do.
  base::Mutex free_mu;
  std::vector<std::unique_ptr<WriteOp>> free_ops GUARDED_BY(free_mu);
  size_t free_cap = 0;

  explicit State(size_t cap) : queue(cap), free_cap(cap + kBatchMax) {}

  std::unique_ptr<WriteOp> NewOp() EXCLUDES(free_mu) {
    {
      base::MutexLock l(free_mu);
      if (!free_ops.empty()) {
        auto op = std::move(free_ops.back());
        free_ops.pop_back();
        return op;
      }
    }
    return std::make_unique<WriteOp>();
  }
  void Recycle(std::unique_ptr<WriteOp> op) EXCLUDES(free_mu) {
    op->Reset();
    base::MutexLock l(free_mu);
    if (free_ops.size() < free_cap) free_ops.push_back(std::move(op));
  }
  // Frees the kept operations: between bursts of records they are only
  // memory, and the next burst's first records allocate them again.
  void DropSpareOps() EXCLUDES(free_mu) {
    std::vector<std::unique_ptr<WriteOp>> spare;
    {
      base::MutexLock l(free_mu);
      spare.swap(free_ops);
    }
  }

  int64_t Now() const { return clock->NowMs(); }

  bool Enqueue(std::unique_ptr<WriteOp> op);
  // False when the record belongs to a cleared trail (not counted).
  bool RecordOverflow(int64_t at, int64_t gen, const std::string& ref) EXCLUDES(state_mu);
  // `refs` holds the trace reference of each lost record (flushes excluded;
  // empty for records without one).
  void RecordDroppedLocked(const std::vector<std::string>& refs, int64_t at,
                           const std::string& reason) REQUIRES(state_mu);
  std::vector<WriteOp> DrainRecoveryOps(int64_t at) EXCLUDES(state_mu);
  void RestoreRecoveryOps(const std::vector<WriteOp>& ops) REQUIRES(state_mu);
  bool RejectPerfMetadata() EXCLUDES(state_mu);

  void Run();
  // Writes `batch` (and the recovery records before it), then recycles
  // its operations and fires `waiters`.
  void WriteBatch(std::vector<std::unique_ptr<WriteOp>>& batch,
                  std::vector<std::shared_ptr<runtime::Signal>>& waiters);
  void PruneNow(int64_t at);
  void RunManage(const std::shared_ptr<ManageRequest>& req);
  void ArmTicker();
  Status PushWait(const runtime::Context& ctx, QueueItem item);
  Status Manage(const runtime::Context& ctx, std::function<Status()> fn);
};

}  // namespace kivo::audit
