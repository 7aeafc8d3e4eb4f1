// Recorder: the single-writer front of the audit store.
//
// Producers (the engine's hot paths) hand it records from any thread; each
// record is normalised and put on a bounded queue without waiting, and one
// writer task applies the queued records to the segmented store in batches
// of up to 64. A record that cannot be queued or written is counted as lost:
// the trail keeps a gap window (when, why, how many) and marks the affected
// traces incomplete. Management work (clearing, retention, pruning) runs on
// the writer task too, so it is ordered with the writes.
//
// A default-constructed Recorder is absent (auditing switched off): every
// write is ignored, reads find nothing and report the store "unavailable".
//
// Ownership: Recorder is a move-only handle owning the writer task. The
// writer's state and the store are shared with that task, so a writer that
// outlives Close (which waits at most `close_wait`, once) never touches
// freed memory: it keeps them alive and closes the store itself when it
// ends.
//
// Implemented in recorder.cc (the handle and the record calls),
// recorder_state.cc (queue, loss bookkeeping, writer task) and
// recorder_perf.cc (performance records).
//
// Thread-safety: every method may be called from any thread, except that
// moving or destroying the handle must not race with other calls on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/audit/records.h"
#include "internal/base/error.h"
#include "internal/procmetrics/perf_rollup.h"
#include "internal/runtime/clock.h"
#include "internal/runtime/context.h"
#include "internal/runtime/signal.h"

namespace kivo::audit {

inline constexpr ErrorKind kRecorderClosed{"audit recorder closed"};
inline constexpr ErrorKind kInvalidRetention{"invalid audit retention"};

using BeforeWriteHook = std::function<Status(const runtime::Context&)>;

struct RecorderOptions {
  int64_t queue_len = 0;                   // 0 or less: 1024
  int64_t max_event_meta_bytes = 0;        // 0 or less: 2048
  int64_t max_steps_per_trace = 0;         // 0 or less: 128
  int64_t max_disk_bytes = 0;              // 0 or less: 512 MiB
  std::chrono::milliseconds retention{0};  // 0 or less: 30 days
  std::function<void()> on_change;
  // Hears of the one-time fold of a store's performance samples into
  // rollups, when Open finds files written before them: (samples folded,
  // samples to fold) once they are counted, after every
  // `rollup_progress_every` samples, and at the end of each file's fold.
  std::function<void(int64_t folded, int64_t total)> on_rollup_progress;
  int64_t rollup_progress_every = 100'000;
  BeforeWriteHook before_write;
  runtime::Clock* clock = nullptr;  // null: the system clock
  // How long Close waits for the writer task (3 s; tests shorten it). The
  // bound holds across calls: once it has passed, a later Close (or the
  // destructor) does not wait again.
  std::chrono::milliseconds close_wait{3000};
};

class Recorder {
 public:
  Recorder() = default;  // absent
  ~Recorder();
  Recorder(Recorder&&) noexcept;
  Recorder& operator=(Recorder&&) noexcept;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  static Result<Recorder> Open(const std::string& directory, const RecorderOptions& opts);

  bool present() const { return state_ != nullptr; }
  Status Close();
  Status Flush(const runtime::Context& ctx);
  // Flush in two halves, so that a producer can queue its next records
  // while the ones before the flush are written: Flush(ctx) is
  // FlushWait(ctx, FlushStart(ctx)). A null ticket (the recorder is absent
  // or closed, or `ctx` ended before the flush was queued) waits for
  // nothing.
  using FlushTicket = std::shared_ptr<runtime::Signal>;
  FlushTicket FlushStart(const runtime::Context& ctx);
  Status FlushWait(const runtime::Context& ctx, const FlushTicket& ticket);
  int64_t Generation() const;

  // Record operations: never block, never fail; lost records become gaps.
  void UpsertTrace(TraceSummary summary);
  std::string ResolveHistory(int64_t generation, TraceSummary summary);
  void UpdateTrace(const std::string& trace_ref, const std::function<void(TraceUpdate&)>& fill);
  void AppendStep(const std::string& trace_ref, StepRecord step);
  void UpsertAttempt(const std::string& trace_ref, AttemptRecord attempt);
  void UpsertTarget(const std::string& trace_ref, const std::string& attempt_id,
                    TargetRecord target);

  // For a producer that keeps records queued on its side before it hands
  // them over: `n` records on their way count as not yet written (a crash
  // meanwhile leaves a gap record at the next open) until Unreserve, which
  // the producer calls once it has handed them over.
  void Reserve(int64_t n);
  void Unreserve(int64_t n);

  std::string TraceRef(int64_t generation, const std::string& trace_id) const;
  std::string HistoryRef(int64_t generation, const std::string& history_id) const;

  kivo::audit::Availability Availability(const runtime::Context& ctx) const;
  // The start of the records the last run accepted and never wrote, when
  // this open found any (the "service_restart" gap it wrote, or keeps
  // pending when the store refused it); nullopt when none were lost. From
  // memory: the gaps' read (Availability) goes through every day file.
  std::optional<int64_t> LostAtOpenSince() const;
  // Availability's QueueCapacity, without its reads of the store.
  int64_t QueueCapacity() const;
  // On a store error the result still carries the availability.
  std::pair<ListResult, Status> ListTraces(const runtime::Context& ctx, const ListQuery& q) const;
  Result<std::optional<TraceDetail>> GetTrace(const runtime::Context& ctx,
                                              const std::string& trace_id) const;
  std::optional<std::string> FindTraceByHistoryID(const runtime::Context& ctx,
                                                  const std::string& history_id) const;
  std::pair<int64_t, Status> PruneNow(runtime::TimePoint at);
  // Gives back what the trail keeps between bursts of records: the spent
  // operations kept for reuse, and the page caches of the files' idle
  // connections (SegmentedStore::ReleaseMemory; none while a batch runs).
  void ReleaseMemory();

  // Management.
  Result<TraceDetail> Clear(const runtime::Context& ctx);
  Status SetRetention(const runtime::Context& ctx, int64_t days);
  Result<std::pair<std::vector<TraceDetail>, std::string>> ExportBatch(
      const runtime::Context& ctx, int64_t generation, const ListQuery& q) const;

  // Performance samples and sessions.
  bool RecordPerfSample(const PerfSample& sample);
  bool RecordPerfSession(const PerfSession& session);
  struct PerfSamplesPage {
    std::vector<PerfSample> samples;
    std::string next_cursor;
  };
  Result<PerfSamplesPage> QueryPerfSamples(const runtime::Context& ctx, int64_t since_ms,
                                           int64_t until_ms, const std::string& cursor,
                                           int64_t limit, bool background_only = false) const;
  // The sample rollups overlapping the range (see procmetrics/perf_rollup.h)
  // and the samples of one.
  struct PerfRollupsPage {
    std::vector<procmetrics::PerfRollup> rollups;
    std::string next_cursor;
  };
  Result<PerfRollupsPage> QueryPerfRollups(const runtime::Context& ctx, int64_t since_ms, int64_t until_ms,
                                           const std::string& cursor, int64_t limit) const;
  Result<std::vector<procmetrics::PerfStoredSample>> QueryPerfRollupSamples(
      const runtime::Context& ctx, const procmetrics::PerfRollup& r) const;
  // The same samples oldest first (or newest first) until `more` answers
  // false; `more` runs under the store's read lock and must not call back.
  Status ForEachPerfRollupSample(const runtime::Context& ctx, const procmetrics::PerfRollup& r, bool newest_first,
                                 const std::function<bool(procmetrics::PerfStoredSample&&)>& more) const;
  Result<std::optional<PerfSample>> QueryPerfSampleBefore(const runtime::Context& ctx,
                                                          int64_t before_ms) const;
  Result<std::optional<PerfSample>> QueryPerfRunSampleBeforeElapsed(const runtime::Context& ctx,
                                                                    const std::string& run_id,
                                                                    int64_t elapsed_ns,
                                                                    bool boot_clock) const;
  Result<std::vector<PerfSession>> QueryPerfSessions(const runtime::Context& ctx, int64_t since_ms,
                                                     int64_t until_ms, int64_t limit) const;

  struct State;  // shared with the writer task; defined in recorder_state.h

 private:
  explicit Recorder(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kivo::audit
