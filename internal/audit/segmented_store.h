// segmentedStore: the audit catalog and its day segments.
//
// Layout in the directory D given at open:
//   D/"audit-catalog.sqlite"         the catalog: a full audit database plus
//                                    the registration table audit_segments;
//   D/"audit-segments"/seg_<24 hex>.sqlite   one file per registered segment,
//                                    each holding traces begun on one UTC day
//                                    (a busy day takes more than one).
//
// The batch writer (segment_batch.cc) routes every write to the file that
// holds its trace and sends new records to the current day segment; the
// queries (segment_queries.cc) merge the files' pages; management
// (segment_manage.cc) clears, changes retention and prunes; perf.cc stores
// and reads performance rows.
//
// Ownership: shared (std::shared_ptr) between the recorder and its writer
// task, so the files stay valid for as long as either can touch them; the
// store owns every `store` it opens.
//
// Thread-safety: `mu_` is a reader-writer lock. Batch writes, clearing,
// retention changes, pruning and Close hold it exclusively; every query
// holds it shared for its whole run. measureDiskBytes needs no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/audit/records.h"
#include "internal/audit/store.h"
#include "internal/audit/write_op.h"
#include "internal/base/mutex.h"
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
inline constexpr ErrorKind kSegmentGenerationMismatch{
    "audit segment generation does not match its registration"};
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

struct auditSegment {
  std::string id;
  int64_t createdMs = 0;
  std::unique_ptr<store> file;
};

struct registeredSegment {
  std::string id;
  int64_t generation = 0;
  int64_t createdMs = 0;
};

// (trace id, creation time); ordered by time, then id.
struct segmentTraceKey {
  std::string id;
  int64_t created = 0;
};
int compareSegmentTraceKeys(const segmentTraceKey& a, const segmentTraceKey& b);

// One file of a read or a batch: reads go through `tx` when set (the open
// write transaction or read snapshot on that file), else through a read
// connection leased on first use and kept for the reader's lifetime.
struct segmentReader {
  store* file = nullptr;
  sql::Conn* tx = nullptr;
  sql::Pool::Lease lease;
  Result<sql::Conn*> conn();
};
using readerList = std::vector<segmentReader>;

// The outcome of a batch: how many leading operations are durable or were
// skipped, and the error that stopped it.
struct batchResult {
  size_t handled = 0;
  std::optional<Error> error;
};

struct pruneResult {
  int64_t removed = 0;
  std::optional<Error> error;
};

struct PerfSamplePage {
  std::vector<PerfSample> samples;
  std::string next_cursor;
};

class segmentedStore {
 public:
  static Result<std::shared_ptr<segmentedStore>> openSegmentedStore(const std::string& dir,
                                                                    int64_t maxSteps,
                                                                    int64_t maxMetaByte,
                                                                    int64_t maxDiskByte,
                                                                    runtime::Clock& clock);
  ~segmentedStore();
  segmentedStore(const segmentedStore&) = delete;
  segmentedStore& operator=(const segmentedStore&) = delete;

  int64_t generation() const EXCLUDES(mu_);
  Result<storeSettings> settings(Millis default_retention) EXCLUDES(mu_);
  int64_t maxDiskByte() const { return maxDiskByte_; }
  const std::string& segmentDir() const { return segmentDir_; }
  const std::string& catalogPath() const { return catalogPath_; }
  size_t segmentCount() const EXCLUDES(mu_);
  std::vector<std::string> segmentIDs() const EXCLUDES(mu_);

  // Bytes of every audit file (catalog set and every segment-named entry),
  // with the first measuring error and the sum so far.
  std::pair<int64_t, std::optional<Error>> measureDiskBytes() const;
  // Refuses every later batch; used when the writer outlives Close.
  void refuseWrites() { refuse_writes_.store(true); }
  Status Close() EXCLUDES(mu_);

  // ---- batch writes ----
  // Rewrites trace references in `ops` to the trace ids they resolve to.
  batchResult applyBatch(std::vector<writeOp>& ops) EXCLUDES(mu_);

  // ---- queries ----
  Result<store::Page> list(const ListQuery& q) EXCLUDES(mu_);
  Result<std::optional<TraceDetail>> detail(const std::string& trace_id) EXCLUDES(mu_);
  // Named exportPage because `export` is a C++ keyword.
  Result<std::pair<std::vector<TraceDetail>, std::string>> exportPage(int64_t generation,
                                                                      const ListQuery& q)
      EXCLUDES(mu_);
  Result<std::vector<GapWindow>> gaps(int64_t limit) EXCLUDES(mu_);
  std::optional<std::string> findHistory(const std::string& history_id) EXCLUDES(mu_);

  // ---- management ----
  Result<TraceDetail> clear(int64_t g, int64_t now_ms) EXCLUDES(mu_);
  Status setRetention(int64_t days, int64_t cutoff_ms) EXCLUDES(mu_);
  pruneResult prune(int64_t now_ms, Millis retention) EXCLUDES(mu_);

  // ---- performance rows ----
  Result<PerfSamplePage> queryPerfSamples(int64_t since, int64_t until,
                                          const std::string& cursor, int64_t limit)
      EXCLUDES(mu_);
  Result<std::optional<PerfSample>> queryPerfSampleBefore(int64_t before) EXCLUDES(mu_);
  Result<std::optional<PerfSample>> queryPerfRunSampleBeforeElapsed(const std::string& run_id,
                                                                    int64_t elapsed, bool boot)
      EXCLUDES(mu_);
  Result<std::vector<PerfSession>> queryPerfSessions(int64_t since, int64_t until, int64_t limit)
      EXCLUDES(mu_);

  // Steps exposed for tests of the file layer.
  Result<std::vector<registeredSegment>> catalogSegments() EXCLUDES(mu_);
  Status cleanupOrphans() EXCLUDES(mu_);
  Result<std::string> createSegmentForTest(int64_t now_ms) EXCLUDES(mu_);
  Status retireSegmentsForTest(const std::vector<std::string>& ids) EXCLUDES(mu_);

 private:
  segmentedStore(std::string dir, int64_t maxSteps, int64_t maxMetaByte, int64_t maxDiskByte,
                 runtime::Clock& clock);

  std::string segmentPath(const std::string& id) const;
  Status prepareCatalogLayout();
  Result<std::vector<registeredSegment>> catalogSegmentsLocked() REQUIRES_SHARED(mu_);
  Status cleanupOrphansLocked() REQUIRES_SHARED(mu_);
  Status openActiveSegments(const std::vector<registeredSegment>& regs) REQUIRES(mu_);
  Result<auditSegment*> createSegment(int64_t now_ms) REQUIRES(mu_);
  Status retireSegments(const std::vector<std::string>& ids) REQUIRES(mu_);
  Status detachSegments(const std::vector<std::string>& ids) REQUIRES(mu_);
  Status closeLocked() REQUIRES(mu_);
  Status checkOpen() const REQUIRES_SHARED(mu_);

  readerList buildReaders() REQUIRES_SHARED(mu_);
  bool isCatalog(const store* f) const REQUIRES_SHARED(mu_) { return f == catalog_.get(); }

  // Batch internals (segment_batch.cc).
  friend struct segmentBatch;
  Result<sql::Pool::Lease> reserveSegmentWrite(store& f) REQUIRES_SHARED(mu_);
  Result<store*> writableSegment(int64_t now_ms) REQUIRES(mu_);
  Result<bool> reuseLatestSegment(int64_t now_ms) REQUIRES(mu_);
  // The first two checks of reuseLatestSegment, which have no side effects.
  bool canReuseLatestAsIs(int64_t now_ms) REQUIRES(mu_);

  // Management internals (segment_manage.cc).
  pruneResult pruneBefore(int64_t cutoff) REQUIRES(mu_);
  pruneResult prunePartial(store& f, int64_t cutoff) REQUIRES(mu_);

  // Query internals (segment_queries.cc).
  Result<store::Page> listSegmentPage(readerList& readers, int64_t mode, const ListQuery& q);
  Result<std::optional<TraceDetail>> readSegmentDetail(readerList& readers,
                                                       const std::string& trace_id);

  const std::string dir_;
  const std::string catalogPath_;
  const std::string segmentDir_;
  const int64_t maxSteps_;
  const int64_t maxMetaByte_;
  const int64_t maxDiskByte_;
  runtime::Clock& clock_;
  std::atomic<bool> refuse_writes_{false};

  mutable base::SharedMutex mu_;
  std::unique_ptr<store> catalog_ GUARDED_BY(mu_);
  std::vector<auditSegment> segments_ GUARDED_BY(mu_);
  int64_t generation_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Empties the write-ahead log of one file without waiting for readers.
Status checkpointSegment(sql::Pool::Lease& conn);

// Sizes derived from the disk cap.
int64_t segmentCeiling(int64_t maxDiskByte);
int64_t reuseThreshold(int64_t maxDiskByte);

// Resolution of trace references against a reader list.
struct resolvedRef {
  std::string id;
  store* file = nullptr;
};
Result<resolvedRef> resolveSegmentReference(readerList& readers, int64_t generation,
                                            const std::string& ref);
struct historyHit {
  store* file = nullptr;
  std::string id;
  int64_t created = 0;
};
Result<historyHit> historySegment(readerList& readers, int64_t generation,
                                  const std::string& history_id);

}  // namespace kivo::audit
