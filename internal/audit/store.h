// store: one open audit database file (the catalog or one day segment).
//
// Every file has the same schema. A store has one write connection (a pool
// of one, so statements on a file are serialised) and up to four read-only
// connections; WAL lets readers see the last committed state while the
// writer works. Opening a file repairs what a previous run left in flight.
//
// What is done with the tables lives beside it: operation application
// (apply.cc), trace reads of one file (trace_reads.cc), performance rows
// (perf.cc).
//
// Ownership: the segmented store owns each store. Thread-safety: the pools
// are thread-safe; a store itself holds no lock — the segmented store's
// reader-writer lock guards which files are open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/audit/records.h"
#include "internal/audit/sqlite_db.h"
#include "internal/audit/write_op.h"
#include "internal/base/error.h"

namespace kivo::audit {

inline constexpr ErrorKind kInvalidGeneration{"invalid audit generation"};
inline constexpr ErrorKind kInvalidStoredRetention{"invalid stored audit retention"};

using Millis = std::chrono::milliseconds;
inline constexpr int64_t kDayMs = 86'400'000;

struct storeSettings {
  int64_t generation = 0;
  Millis retention{0};
};

class store {
 public:
  // Opens (the file must be creatable/openable for writing), creates the
  // schema, repairs in-flight records as of `now_ms`.
  static Result<std::unique_ptr<store>> openStore(const std::string& path, int64_t maxSteps,
                                                  int64_t maxMetaByte, int64_t now_ms);
  ~store();
  store(const store&) = delete;
  store& operator=(const store&) = delete;

  Result<storeSettings> settings(Millis default_retention);
  // Bytes of the file set on disk; missing or odd files count 0.
  int64_t diskBytes() const;
  Status Close();

  const std::string& path() const { return path_; }
  sql::Pool& writeDB() { return *write_; }
  sql::Pool& readDB() { return *read_; }
  int64_t maxSteps() const { return maxSteps_; }
  int64_t maxMetaByte() const { return maxMetaByte_; }

  // ---- operation application (inside the caller's write transaction) ----
  Status applyOpTx(sql::Conn& tx, const writeOp& op);

  // ---- reads of this file through `q` (a read connection or a transaction) ----
  struct Page {
    std::vector<TraceSummary> traces;
    std::string next_cursor;
  };
  Result<Page> listTraces(sql::Conn& q, int64_t export_generation, const ListQuery& query);
  Status fillTargetIDs(sql::Conn& q, std::vector<TraceSummary>& page);
  // The first step of a merged page across files: only (order key, trace
  // id) of at most limit rows, and whether the file holds more.
  struct KeyPage {
    std::vector<std::pair<int64_t, std::string>> keys;
    bool more = false;
  };
  Result<KeyPage> listKeys(sql::Conn& q, int64_t export_generation, const ListQuery& query);
  // Full summaries (with attempt counts, and target ids when asked) of the
  // given traces, in no particular order.
  Result<std::vector<TraceSummary>> readSummaries(sql::Conn& q, const std::vector<std::string>& ids,
                                                  bool fill_targets);
  // nullopt when the file does not hold the trace.
  Result<std::optional<TraceDetail>> getTrace(sql::Conn& q, const std::string& trace_id);
  Result<std::vector<GapWindow>> listGaps(int64_t limit);

 private:
  store(std::string path, int64_t maxSteps, int64_t maxMetaByte)
      : path_(std::move(path)), maxSteps_(maxSteps), maxMetaByte_(maxMetaByte) {}
  Status recoverInFlightOnRestart(int64_t now_ms);
  static std::string listWhere(int64_t export_generation, const ListQuery& query,
                               std::vector<std::variant<int64_t, std::string>>& args);

  Status applyUpsertTrace(sql::Conn& tx, const writeOp& op);
  Status applyUpdateTrace(sql::Conn& tx, const writeOp& op);
  Status applyAppendStep(sql::Conn& tx, const writeOp& op);
  Status applyUpsertAttempt(sql::Conn& tx, const writeOp& op);
  Status applyUpsertTarget(sql::Conn& tx, const writeOp& op);
  Status applyIncompleteMark(sql::Conn& tx, const writeOp& op);
  Status applyGap(sql::Conn& tx, const writeOp& op);

  std::string path_;
  // True once a read found audit_gaps empty and no gap was written since:
  // the availability report then skips this file (most files never hold a
  // gap, and the report runs with every list page).
  std::atomic<bool> gapsKnownEmpty_{false};
  int64_t maxSteps_;
  int64_t maxMetaByte_;
  std::unique_ptr<sql::Pool> write_;
  std::unique_ptr<sql::Pool> read_;
};

// Writes the row of a perf sample or perf session operation (perf.cc).
Status applyPerfOpTx(sql::Conn& tx, const writeOp& op);

// "<ms>:<trace id>" → (ms, id); nullopt when not a valid cursor.
std::optional<std::pair<int64_t, std::string>> parseCursor(std::string_view cursor);

// Begin/commit/rollback helpers on a connection.
Status BeginTx(sql::Conn& c);
Status CommitTx(sql::Conn& c);
void RollbackTx(sql::Conn& c);

}  // namespace kivo::audit
