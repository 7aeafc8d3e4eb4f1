// SegmentedStore: the audit catalog and its day segments.
//
// Layout in the directory D given at open:
//   D/"audit-catalog.sqlite"         the catalog: a full audit database plus
//                                    the registration table audit_segments;
//   D/"audit-segments"/seg_<24 hex>.sqlite   one file per registered segment,
//                                    each holding traces begun on one UTC day
//                                    (a busy day takes more than one).
//
// segmented_store.cc opens the layout and manages the files; the batch
// writer (segmented_store_batch.cc) routes every write to the file that
// holds its trace and sends new records to the current day segment; the
// queries (segmented_store_queries.cc) merge the files' pages; management
// (segmented_store_manage.cc) clears, changes retention and prunes;
// segmented_store_perf.cc reads performance rows.
//
// Ownership: shared (std::shared_ptr) between the recorder and its writer
// task, so the files stay valid for as long as either can touch them; the
// store owns every SegmentFile it opens.
//
// Thread-safety: `mu_` is a reader-writer lock. Batch writes, clearing,
// retention changes, pruning and Close hold it exclusively; every query
// holds it shared for its whole run. MeasureDiskBytes needs no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "internal/audit/records.h"
#include "internal/audit/segment_file.h"
#include "internal/audit/write_op.h"
#include "internal/base/mutex.h"
#include "internal/procmetrics/perf_rollup.h"
#include "internal/runtime/clock.h"

namespace kivo::audit {

inline constexpr ErrorKind kDiskCapacity{"audit disk capacity reached"};
inline constexpr ErrorKind kGenerationChanged{"audit generation changed"};
inline constexpr ErrorKind kClearReceiptMissing{"audit clear receipt missing"};
inline constexpr ErrorKind kStoreClosed{"audit store closed"};
inline constexpr ErrorKind kMissingProfileDir{"missing audit profile directory"};
inline constexpr ErrorKind kInvalidSegmentDir{"invalid audit segment directory"};
inline constexpr ErrorKind kSegmentsWithoutCatalog{"existing audit segments have no catalog"};
inline constexpr ErrorKind kInvalidSegmentID{"invalid audit segment ID"};
inline constexpr ErrorKind kInvalidSegmentGeneration{"invalid audit segment generation"};
inline constexpr ErrorKind kInitialCheckpointBusy{"initial audit segment checkpoint is busy"};
inline constexpr ErrorKind kCheckpointBusy{"audit checkpoint is busy"};
inline constexpr ErrorKind kPerfCursorExpired{"performance page cursor expired"};
inline constexpr ErrorKind kInvalidPerfSampleQuery{"invalid performance sample query"};
inline constexpr ErrorKind kInvalidPerfBaselineQuery{"invalid performance baseline query"};
inline constexpr ErrorKind kInvalidPerfRunBaselineQuery{"invalid performance run baseline query"};
inline constexpr ErrorKind kInvalidPerfSessionQuery{"invalid performance session query"};

inline constexpr int64_t kCatalogReserve = 2 * 1024 * 1024;
inline constexpr size_t kMaxSegments = 128;
inline constexpr int64_t kPruneBatch = 64;

struct AuditSegment {
  std::string id;
  int64_t created_ms = 0;
  std::unique_ptr<SegmentFile> file;
};

struct RegisteredSegment {
  std::string id;
  int64_t generation = 0;
  int64_t created_ms = 0;
};

// (trace id, creation time); ordered by time, then id.
struct TraceKey {
  std::string id;
  int64_t created = 0;
};
int CompareTraceKeys(const TraceKey& a, const TraceKey& b);

// One file of a read or a batch: reads go through `tx` when set (the open
// write transaction or read snapshot on that file), else through a read
// connection leased on first use and kept for the reader's lifetime.
struct SegmentReader {
  SegmentFile* file = nullptr;
  sqlite::Conn* tx = nullptr;
  sqlite::Pool::Lease lease;
  Result<sqlite::Conn*> Connection();
};
using ReaderList = std::vector<SegmentReader>;

// The outcome of a batch: how many leading operations are durable or were
// skipped, and the error that stopped it.
struct BatchResult {
  size_t handled = 0;
  std::optional<Error> error;
};

struct PruneResult {
  int64_t removed = 0;
  std::optional<Error> error;
};

struct PerfSamplePage {
  std::vector<PerfSample> samples;
  std::string next_cursor;
};

struct PerfRollupPage {
  std::vector<procmetrics::PerfRollup> rollups;  // each with its segment
  std::string next_cursor;
};

class SegmentedStore {
 public:
  // `rollups` hears of the one-time fold of an existing store's samples
  // into performance rollups (files written before them).
  static Result<std::shared_ptr<SegmentedStore>> Open(const std::string& dir, int64_t max_steps,
                                                      int64_t max_meta_bytes,
                                                      int64_t max_disk_bytes,
                                                      runtime::Clock& clock,
                                                      const PerfRollupProgress& rollups = {});
  ~SegmentedStore();
  SegmentedStore(const SegmentedStore&) = delete;
  SegmentedStore& operator=(const SegmentedStore&) = delete;

  int64_t generation() const EXCLUDES(mu_);
  Result<FileSettings> Settings(Millis default_retention) EXCLUDES(mu_);
  int64_t max_disk_bytes() const { return max_disk_bytes_; }
  const std::string& segment_dir() const { return segment_dir_; }
  const std::string& catalog_path() const { return catalog_path_; }
  size_t SegmentCount() const EXCLUDES(mu_);
  std::vector<std::string> SegmentIDs() const EXCLUDES(mu_);

  // Bytes of every audit file (catalog set and every segment-named entry),
  // with the first measuring error and the sum so far.
  std::pair<int64_t, std::optional<Error>> MeasureDiskBytes() const;
  // Refuses every later batch; used when the writer outlives Close.
  void RefuseWrites() { refuse_writes_.store(true); }
  // Gives back what every file's idle connections hold: each write
  // connection keeps its pages after the batches that filled it, and the
  // writer moves on to a new file (a new day, or the file reached its
  // ceiling), so after a burst of records every file it left behind held a
  // full cache. Only when no batch or management holds the store now: a
  // release never waits behind the work it tidies up after.
  void ReleaseMemory() EXCLUDES(mu_);
  Status Close() EXCLUDES(mu_);

  // ---- batch writes ----
  // Rewrites trace references in `ops` to the trace ids they resolve to.
  BatchResult ApplyBatch(std::vector<WriteOp>& ops) EXCLUDES(mu_);
  // The same, for operations held elsewhere (the writer task keeps each in
  // its own allocation and hands them over without moving them).
  BatchResult ApplyBatch(std::span<WriteOp* const> ops) EXCLUDES(mu_);

  // ---- queries ----
  Result<SegmentFile::Page> List(const ListQuery& q) EXCLUDES(mu_);
  Result<std::optional<TraceDetail>> Detail(const std::string& trace_id) EXCLUDES(mu_);
  // One page of full trace details, newest creation first, for export.
  Result<std::pair<std::vector<TraceDetail>, std::string>> ExportPage(int64_t generation,
                                                                      const ListQuery& q)
      EXCLUDES(mu_);
  Result<std::vector<GapWindow>> Gaps(int64_t limit) EXCLUDES(mu_);
  std::optional<std::string> FindHistory(const std::string& history_id) EXCLUDES(mu_);

  // ---- management ----
  Result<TraceDetail> Clear(int64_t g, int64_t now_ms) EXCLUDES(mu_);
  Status SetRetention(int64_t days, int64_t cutoff_ms) EXCLUDES(mu_);
  PruneResult Prune(int64_t now_ms, Millis retention) EXCLUDES(mu_);

  // ---- performance rows ----
  // `background_only`: just the samples taken in a background session.
  Result<PerfSamplePage> QueryPerfSamples(int64_t since, int64_t until,
                                          const std::string& cursor, int64_t limit,
                                          bool background_only = false) EXCLUDES(mu_);
  // The rollups overlapping [since, until] by wall clock, in pages like
  // the samples'; and the samples of one of them.
  Result<PerfRollupPage> QueryPerfRollups(int64_t since, int64_t until, const std::string& cursor,
                                          int64_t limit) EXCLUDES(mu_);
  Result<std::vector<procmetrics::PerfStoredSample>> QueryPerfRollupSamples(
      const procmetrics::PerfRollup& r) EXCLUDES(mu_);
  // The same samples oldest first (or newest first), each handed to `more`
  // under the read lock until it answers false.
  Status ForEachPerfRollupSample(const procmetrics::PerfRollup& r, bool newest_first,
                                 const std::function<bool(procmetrics::PerfStoredSample&&)>& more) EXCLUDES(mu_);
  Result<std::optional<PerfSample>> QueryPerfSampleBefore(int64_t before) EXCLUDES(mu_);
  Result<std::optional<PerfSample>> QueryPerfRunSampleBeforeElapsed(const std::string& run_id,
                                                                    int64_t elapsed, bool boot)
      EXCLUDES(mu_);
  Result<std::vector<PerfSession>> QueryPerfSessions(int64_t since, int64_t until, int64_t limit)
      EXCLUDES(mu_);

  // Steps exposed for tests of the file layer.
  Result<std::vector<RegisteredSegment>> CatalogSegments() EXCLUDES(mu_);
  Status CleanupOrphans() EXCLUDES(mu_);
  Result<std::string> CreateSegmentForTest(int64_t now_ms) EXCLUDES(mu_);
  Status RetireSegmentsForTest(const std::vector<std::string>& ids) EXCLUDES(mu_);

 private:
  SegmentedStore(std::string dir, int64_t max_steps, int64_t max_meta_bytes, int64_t max_disk_bytes,
                 runtime::Clock& clock);

  std::string SegmentPath(const std::string& id) const;
  Status PrepareCatalogLayout();
  Result<std::vector<RegisteredSegment>> CatalogSegmentsLocked() REQUIRES_SHARED(mu_);
  Status CleanupOrphansLocked() REQUIRES_SHARED(mu_);
  Status OpenActiveSegments(const std::vector<RegisteredSegment>& regs) REQUIRES(mu_);
  Result<AuditSegment*> CreateSegment(int64_t now_ms) REQUIRES(mu_);
  Status RetireSegments(const std::vector<std::string>& ids) REQUIRES(mu_);
  Status DetachSegments(const std::vector<std::string>& ids) REQUIRES(mu_);
  Status CloseLocked() REQUIRES(mu_);
  Status CheckOpen() const REQUIRES_SHARED(mu_);

  ReaderList BuildReaders() REQUIRES_SHARED(mu_);
  bool IsCatalog(const SegmentFile* f) const REQUIRES_SHARED(mu_) { return f == catalog_.get(); }

  // Batch internals (segment_batch.cc).
  friend struct SegmentBatch;
  Result<sqlite::Pool::Lease> ReserveWrite(SegmentFile& f) REQUIRES_SHARED(mu_);
  Result<SegmentFile*> WritableSegment(int64_t now_ms) REQUIRES(mu_);
  // Whether new traces of `now_ms` go to the latest segment: it is of the
  // same UTC day and below the reuse threshold. No side effects.
  Result<bool> ReuseLatestSegment(int64_t now_ms) REQUIRES(mu_);

  // Management internals (segment_manage.cc).
  PruneResult PruneBefore(int64_t cutoff) REQUIRES(mu_);
  PruneResult PrunePartial(SegmentFile& f, int64_t cutoff) REQUIRES(mu_);

  // Query internals (segment_queries.cc).
  Result<SegmentFile::Page> ListPage(ReaderList& readers, int64_t mode, const ListQuery& q);
  Result<std::optional<TraceDetail>> ReadDetail(ReaderList& readers,
                                                       const std::string& trace_id);

  const std::string dir_;
  const std::string catalog_path_;
  const std::string segment_dir_;
  const int64_t max_steps_;
  const int64_t max_meta_bytes_;
  const int64_t max_disk_bytes_;
  runtime::Clock& clock_;
  PerfRollupProgress rollup_progress_;  // set by Open before any file opens
  std::atomic<bool> refuse_writes_{false};

  // The entries of the segment directory, listed again only when the
  // directory has changed (see SegmentDirNames).
  Result<std::vector<std::string>> SegmentDirNames() const EXCLUDES(names_mu_);
  struct DirListing {
    bool valid = false;
    ino_t ino = 0;
    timespec mtime{};
    std::vector<std::string> names;
  };
  mutable base::Mutex names_mu_;
  mutable DirListing names_ GUARDED_BY(names_mu_);

  mutable base::SharedMutex mu_;
  std::unique_ptr<SegmentFile> catalog_ GUARDED_BY(mu_);
  std::vector<AuditSegment> segments_ GUARDED_BY(mu_);
  int64_t generation_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Empties the write-ahead log of one file without waiting for readers.
Status CheckpointSegment(sqlite::Pool::Lease& conn);

// Sizes derived from the disk cap.
int64_t SegmentCeiling(int64_t max_disk_bytes);
int64_t ReuseThreshold(int64_t max_disk_bytes);

// Resolution of trace references against a reader list.
struct ResolvedRef {
  std::string id;
  SegmentFile* file = nullptr;
};
Result<ResolvedRef> ResolveReference(ReaderList& readers, int64_t generation,
                                            const std::string& ref);
struct HistoryHit {
  SegmentFile* file = nullptr;
  std::string id;
  int64_t created = 0;
};
Result<HistoryHit> FindHistorySegment(ReaderList& readers, int64_t generation,
                                  const std::string& history_id);

}  // namespace kivo::audit
