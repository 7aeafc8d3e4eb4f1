// SegmentFile: one open audit database file (the catalog or one day
// segment).
//
// Every file has the same schema. A file has one write connection (a pool
// of one, so statements on a file are serialised) and up to four read-only
// connections; WAL lets readers see the last committed state while the
// writer works. Opening a file repairs what a previous run left in flight.
//
// Implemented in segment_file.cc (schema, open, settings),
// segment_file_apply.cc (operation application) and segment_file_reads.cc
// (reads of one file).
//
// Ownership: the segmented store owns each file. Thread-safety: the pools
// are thread-safe; a SegmentFile itself holds no lock: the segmented
// store's reader-writer lock guards which files are open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/audit/records.h"
#include "internal/audit/join_errors.h"
#include "internal/audit/perf_rollup_rows.h"
#include "internal/sqlite/conn.h"
#include "internal/sqlite/pool.h"
#include "internal/audit/write_op.h"
#include "internal/base/error.h"

namespace kivo::audit {

inline constexpr ErrorKind kInvalidGeneration{"invalid audit generation"};
inline constexpr ErrorKind kInvalidStoredRetention{"invalid stored audit retention"};

using Millis = std::chrono::milliseconds;
inline constexpr int64_t kDayMs = 86'400'000;

// The values of a page read's parameters, in order.
using ListArgs = std::vector<std::variant<int64_t, std::string>>;

// Hashes texts and their views alike, so maps keyed by trace id are looked
// up by the views operations hold, without building a string each time.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The changes to trace rows that a write transaction has not yet written.
// The records of one trace mostly arrive together (a copy's trail is a
// dozen records within milliseconds), and every write of a trace row
// rewrites the row and its time-ordered index entries: a batch keeps, per
// trace, the step count it has appended up to and the merge of the trace
// updates it was given, and writes each trace's row once, before it commits
// (SegmentFile::WritePendingRows).
//
// Waiting leaves the same row because what waits commutes with whatever
// else the transaction writes meanwhile: only steps write the count; an
// update sets a field only to a non-empty value (so the last such value
// wins), sets the incomplete flag, keeps the first incomplete reason and
// the larger update time. What does not commute with a waiting update
// writes it first (SegmentFile::WritePendingUpdates): an upsert of the same
// trace (its conflict rules read the stored fields), an incomplete mark or a
// metadata-limit step of the same trace (the first reason stays), and any
// lookup of a trace by its history id (an update may set one).
// Thread-safety: used by the one writer of a transaction.
class PendingTraceRows {
 public:
  bool empty() const { return pending_.empty(); }
  void clear() { pending_.clear(); }

 private:
  friend class SegmentFile;
  struct Row {
    bool counted = false;  // `steps` is the trace's step count
    int64_t steps = 0;
    int64_t updated_ms = 0;  // the latest time of the appended steps
    bool has_update = false;
    TraceUpdate update;  // the merge of the waiting updates
  };
  std::unordered_map<std::string, Row, TextHash, std::equal_to<>> pending_;
};

inline constexpr ErrorKind kSegmentGenerationMismatch{
    "audit segment generation does not match its registration"};

struct FileSettings {
  int64_t generation = 0;
  Millis retention{0};
};

class SegmentFile {
 public:
  // Opens (the file must be creatable/openable for writing), creates the
  // schema, repairs in-flight records as of `now_ms`. A file from before
  // performance rollups gets them, reporting to `rollups` as it folds.
  static Result<std::unique_ptr<SegmentFile>> Open(const std::string& path, int64_t max_steps,
                                                    int64_t max_meta_bytes, int64_t now_ms,
                                                    const PerfRollupProgress& rollups = {});
  // The same, done at the file's first use instead (the first connection
  // either pool hands out), which then also checks that the file belongs
  // to `generation` when given: a store opens the day files it no longer
  // writes this way, so that its open does not grow with its trail. Until
  // then nothing of the file is read.
  static std::unique_ptr<SegmentFile> OpenOnFirstUse(const std::string& path, int64_t max_steps,
                                                     int64_t max_meta_bytes, int64_t now_ms,
                                                     std::optional<int64_t> generation,
                                                     const PerfRollupProgress& rollups = {});
  ~SegmentFile();
  SegmentFile(const SegmentFile&) = delete;
  SegmentFile& operator=(const SegmentFile&) = delete;

  Result<FileSettings> Settings(Millis default_retention);
  // Bytes of the file set on disk; missing or odd files count 0.
  int64_t DiskBytes() const;
  // Gives back what the file's idle connections hold (see Pool::Shrink):
  // the writer stays open with its cache emptied, the readers close (the
  // next read opens one). A file the trail has moved on from keeps no
  // cache it no longer reads.
  void ReleaseMemory();
  Status Close();

  const std::string& path() const { return path_; }
  sqlite::Pool& write_pool() { return *write_; }
  sqlite::Pool& read_pool() { return *read_; }
  int64_t max_steps() const { return max_steps_; }
  int64_t max_meta_bytes() const { return max_meta_bytes_; }

  // ---- operation application (inside the caller's write transaction) ----
  // Late or repeated writes never erase what an earlier write established;
  // records whose parent row is missing are dropped without an error.
  // With `rows`, a step's count and a trace update wait in `rows` for
  // WritePendingRows to write before the commit; without, each is written
  // at once.
  Status Apply(sqlite::Conn& tx, const WriteOp& op, PendingTraceRows* rows = nullptr);
  // Writes every waiting change in `rows` (one statement per trace) and
  // clears it.
  Status WritePendingRows(sqlite::Conn& tx, PendingTraceRows& rows);
  // Writes the waiting trace updates only; the step counts keep waiting.
  Status WritePendingUpdates(sqlite::Conn& tx, PendingTraceRows& rows);

  // ---- reads of this file through `q` (a read connection or a transaction) ----
  struct Page {
    std::vector<TraceSummary> traces;
    std::string next_cursor;
  };
  Result<Page> ListTraces(sqlite::Conn& q, int64_t export_generation, const ListQuery& query);
  Status FillTargetIDs(sqlite::Conn& q, std::vector<TraceSummary>& page);
  // The first step of a merged page across files: only (order key, trace
  // id) of at most limit rows, and whether the file holds more.
  struct KeyPage {
    std::vector<std::pair<int64_t, std::string>> keys;
    bool more = false;
  };
  Result<KeyPage> ListKeys(sqlite::Conn& q, int64_t export_generation, const ListQuery& query);
  // The statement of one page read (order key and trace id only, or whole
  // summaries with attempt counts) with its bound values in `args`.
  static std::string PageSql(int64_t export_generation, const ListQuery& query, bool keys_only,
                             ListArgs& args);
  // Full summaries (with attempt counts, and target ids when asked) of the
  // given traces, in no particular order.
  Result<std::vector<TraceSummary>> ReadSummaries(sqlite::Conn& q, const std::vector<std::string>& ids,
                                                  bool fill_targets);
  // nullopt when the file does not hold the trace.
  Result<std::optional<TraceDetail>> GetTrace(sqlite::Conn& q, const std::string& trace_id);
  Result<std::vector<GapWindow>> ListGaps(int64_t limit);
  // The restart repair's look whether anything is left in flight, then its
  // statements, in the order they run (?1 is the repair's time where a
  // statement has one); for the tests of their plans.
  static std::span<const char* const> RecoverySql();

 private:
  SegmentFile(std::string path, int64_t max_steps, int64_t max_meta_bytes)
      : path_(std::move(path)), max_steps_(max_steps), max_meta_bytes_(max_meta_bytes) {}
  // The open's work, once, on the writer's connection `c`.
  Status Ready(sqlite::Conn& c);
  // Returns once the open's work is done (doing it when it is not).
  Status AwaitReady();
  // The open's work is done (always after Open; after OpenOnFirstUse, once
  // the file was first used).
  bool IsReady() const;
  Result<FileSettings> SettingsOn(sqlite::Conn& c, Millis default_retention);
  Status RecoverInFlight(sqlite::Conn& c, int64_t now_ms);
  static std::string ListWhere(int64_t export_generation, const ListQuery& query, ListArgs& args);
  static int64_t PageLimit(const ListQuery& query);

  Status ApplyUpsertTrace(sqlite::Conn& tx, const WriteOp& op, PendingTraceRows* rows);
  Status ApplyUpdateTrace(sqlite::Conn& tx, const WriteOp& op, PendingTraceRows* rows);
  Status ApplyAppendStep(sqlite::Conn& tx, const WriteOp& op, PendingTraceRows* rows);
  Status ApplyUpsertAttempt(sqlite::Conn& tx, const WriteOp& op);
  Status ApplyUpsertTarget(sqlite::Conn& tx, const WriteOp& op);
  Status ApplyIncompleteMark(sqlite::Conn& tx, const WriteOp& op, PendingTraceRows* rows);
  // Writes the waiting update of trace `id` now, if there is one.
  Status WriteWaitingUpdate(sqlite::Conn& tx, PendingTraceRows* rows, std::string_view id);
  Status WriteRow(sqlite::Conn& tx, std::string_view id, const PendingTraceRows::Row& row, bool count);
  Status ApplyGap(sqlite::Conn& tx, const WriteOp& op);
  Status ApplyPerfSample(sqlite::Conn& tx, const WriteOp& op);
  Status ApplyPerfSession(sqlite::Conn& tx, const WriteOp& op);

  std::string path_;
  // True once a read found audit_gaps empty and no gap was written since:
  // the availability report then skips this file (most files never hold a
  // gap, and the report runs with every list page).
  std::atomic<bool> gaps_known_empty_{false};
  int64_t max_steps_;
  int64_t max_meta_bytes_;
  // What the deferred open needs: its time, the store's generation (when
  // checked) and where folds report.
  int64_t open_ms_ = 0;
  std::optional<int64_t> generation_;
  PerfRollupProgress rollups_;
  mutable base::Mutex ready_mu_;
  bool ready_ GUARDED_BY(ready_mu_) = false;
  std::unique_ptr<sqlite::Pool> write_;
  std::unique_ptr<sqlite::Pool> read_;
};

// "<ms>:<trace id>" → (ms, id); nullopt when not a valid cursor.
std::optional<std::pair<int64_t, std::string>> ParseCursor(std::string_view cursor);


}  // namespace kivo::audit
