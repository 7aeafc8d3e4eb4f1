// Db: what the store's components share: the connections to `kivo.db`,
// the locks that serialise them, the search queue's counters and the clock
// (package-internal; the components hold a reference to it).
//
// The main connection carries every write and the reads that belong to
// one, one call at a time under `mu` (a transaction holds it from BEGIN to
// COMMIT). Reads that need no write lock (history pages and items,
// searches, devices and bindings) lease a read-only connection of `reads` for their snapshot and
// run beside the writer and beside each other (WAL). The history revision,
// which every state snapshot asks for, is kept in `rev_known` between
// writes and in `rev_before_write` while one runs; only before the first
// is known is it read on a read-only connection of its own (`rev`, under
// `rev_mu`, held for one indexed row), so it never waits behind the
// writer, behind a long read nor behind the other readers. The history's
// byte totals, which a writer reads after each commit, are read there too
// for the same reasons. The read-only search
// connection serves the search counts, whose kept term sets are guarded by
// `search_mu`. `mover`, once a bulk write has started it, moves the search
// queue into the index on a thread of its own (search_queue.h); `indexer`
// indexes large documents window by window on another (window_index.h). `send_seq_mu` serialises the read-increment-write of the
// send sequence and is taken before `mu`.
//
// Thread-safety: as annotated. Ownership: owned by Store, which outlives
// its components.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/runtime/clock.h"
#include "internal/sqlite/conn.h"
#include "internal/sqlite/pool.h"
#include "internal/store/records.h"

namespace kivo::store {

class QueueMover;
class WindowIndexer;

// How many read-only connections history pages, items and searches share
// (Db::reads). Each holds its own page cache; readers beyond these wait.
inline constexpr int kReadConnections = 4;

// The sizes of the windowed index of large documents (window_index.h),
// chosen by measurement (big_text_commit_bench, 64 MiB of words, under a
// load of about 20): a commit waiting behind a window waits for about one
// window's insert, so a 1 KB commit's p99 beside the windows was 70 ms with
// 1 MiB windows and 14 ms with 256 KiB ones; with each window's merge work
// in proportion to its size (window_index.cc) the whole index took 1.3 and
// 2.4 times a bare trigram insert of the text in one statement (4.5 times
// for 256 KiB windows that each merged as much as a 1 MiB one did). Texts under 1 MiB go through
// the ordinary queue, as before. The tail covers the
// longest term a search accepts (4096 bytes). Tests use small sizes to put
// many window edges into short texts.
//
// While other writes come in (one between two windows, or less than
// busy_for_ms before), the windows are busy_window_bytes instead: in the
// service under load (kivod_load_bench indexing, load about 20) a 256 KiB
// window held the writer 38 ms at the median and over 250 ms at p99, so a
// 1 KB submission waited up to that long. 64 KiB windows held it 9 ms at
// the median and 134 ms at p99 (load about 30), and a 1 KB submission's
// wait for the lock was 48 ms at p99; 16 KiB windows hold it 2.4 and 21 ms,
// and the wait is 12 to 17 ms, at the price of a slower index while the
// writes last (about 1 MB a second instead of 2).
struct WindowPolicy {
  int64_t large_bytes = 1 << 20;
  int64_t window_bytes = 256 << 10;
  int64_t busy_window_bytes = 16 << 10;
  int64_t busy_for_ms = 1000;
  int64_t tail_bytes = 4096;
};

// The main connection's checkpoint interval, in pages of log (see
// ApplyMainPragmas), and the longer one of an import that defers its index.
inline constexpr int kWalAutocheckpointPages = 8000;
inline constexpr int kBulkWalAutocheckpointPages = 65536;

// Runs the main connection's checkpoints once the log has grown by an
// interval since the last one, in place of SQLite's automatic checkpoint,
// which runs after every commit once the log is longer than the interval.
// The log only starts again from its head when a checkpoint copied all of
// it and no reader still uses it, so while readers keep coming (every
// page and search leases a snapshot) it stays long and the automatic
// checkpoint ran after commit after commit, each syncing the log and the
// file inside the write lock: in the 1,000,000-item mix of kivod_load_bench,
// 84 syncs a second against 5.5 with the writers alone. Alone, the log
// starts again after each checkpoint and both ways checkpoint alike.
// While the log is short a checkpoint here is passive: it never waits for
// a reader.
//
// While readers overlap without a pause, some reader always still uses a
// frame of the log, so the log never starts again and its file grows (in
// the same mix, some 490 MB in 50 s; 165 MB at most with the waits below,
// cut back to 64 MB each time it starts again). Once the log is kRestartIntervals
// intervals long, a checkpoint waits up to kRestartWaitMs for the readers
// that still use the log to end, and the next write starts it again from
// its head. No reader waits: one that begins meanwhile reads the copied
// pages from the file. The writer waits, that long at most and only once per
// interval while the log is that long; a read longer than the wait (a count
// of a common term) leaves the log as it is until a later checkpoint.
//
// Thread-safety: called with Db::mu held (the hook runs inside a commit
// on the main connection, which every write holds `mu` for).
class CheckpointPacer {
 public:
  static constexpr int kRestartIntervals = 4;
  static constexpr int kRestartWaitMs = 20;
  // The pause between two tries of such a checkpoint.
  static constexpr int kRestartPauseMs = 1;
  // Makes the pacer `db`'s log hook (replacing the automatic checkpoint;
  // a later "PRAGMA wal_autocheckpoint" on `db` would replace the pacer).
  // `busy_timeout_ms` is the connection's own, set again after a checkpoint
  // that waited for readers.
  void Install(sqlite3* db, int busy_timeout_ms);
  // The interval of an ordinary session (tests use a short one).
  void SetOrdinaryPages(int pages) { ordinary_ = pages; }
  // A bulk import's longer interval, while `on`.
  void SetBulk(bool on) { bulk_ = on; }
  // No checkpoints while `on` (another thread checkpoints the log).
  void SetPaused(bool on) { paused_ = on; }
  // Checkpoints run since the store opened, and those of them that waited
  // for the readers so that the log starts again.
  int64_t checkpoints() const { return checkpoints_; }
  int64_t restarts() const { return restarts_; }

 private:
  static int OnCommit(void* self, sqlite3* db, const char* name, int log_pages);
  int ordinary_ = kWalAutocheckpointPages;
  bool bulk_ = false;
  bool paused_ = false;
  // The log's length after the last commit, and its growth since the last
  // checkpoint.
  int last_pages_ = 0;
  int64_t grown_ = 0;
  int64_t checkpoints_ = 0;
  int64_t restarts_ = 0;
  int busy_timeout_ms_ = 0;
};

struct Db {
  explicit Db(runtime::Clock& c);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  base::Mutex send_seq_mu ACQUIRED_BEFORE(mu);
  base::Mutex mu;
  std::unique_ptr<sqlite::Conn> main GUARDED_BY(mu);
  SearchQueue queue GUARDED_BY(mu);
  base::Mutex search_mu;
  std::unique_ptr<sqlite::Conn> search GUARDED_BY(search_mu);
  // Set once by Store::Open before the store is shared; the pool locks itself.
  std::unique_ptr<sqlite::Pool> reads;
  base::Mutex rev_mu;
  std::unique_ptr<sqlite::Conn> rev GUARDED_BY(rev_mu);
  // The committed history revision with kRevKnown set, or 0 while a write
  // may be changing it. Every revision change goes through BumpRevision
  // under `mu`, which clears it first; the write sets it again once
  // committed (KeepRevision), as does a reader that reads the row while
  // holding `mu` (no write in progress). Status, searches and
  // lists then read the revision without taking any lock.
  static constexpr uint64_t kRevKnown = uint64_t{1} << 63;
  std::atomic<uint64_t> rev_known{0};
  // The revision that stays committed while a write that raised it runs
  // (kRevKnown set), taken by readers while rev_known is clear: the value
  // rev_known held when the write's first BumpRevision cleared it. A write
  // that rolls back leaves it right. So that it never lags a finished write,
  // every transaction that raised the revision keeps it (KeepRevision)
  // straight after its commit; 0 until the revision is first known.
  std::atomic<uint64_t> rev_before_write{0};
  runtime::Clock& clock;
  WindowPolicy windows GUARDED_BY(mu);
  CheckpointPacer checkpoints GUARDED_BY(mu);
  // Last, so that its thread ends before the connections it writes on go.
  std::unique_ptr<QueueMover> mover GUARDED_BY(mu);
  // Indexes large documents window by window (window_index.h); started by
  // the first commit of one, or at open when some are pending.
  std::unique_ptr<WindowIndexer> indexer GUARDED_BY(mu);
  // Set by an offline import that leaves the full-text indexing of its rows
  // to a later session (History::DeferSearchIndex): documents are only
  // queued, nothing moves them, and Close leaves them queued.
  bool defer_index GUARDED_BY(mu) = false;

  // Unix milliseconds now, for rows whose time callers do not pass.
  int64_t Now() const { return clock.NowMs(); }
  // Raises the history revision inside the caller's write transaction; the
  // caller keeps the result (KeepRevision) once the transaction commits.
  Result<uint64_t> BumpRevision() REQUIRES(mu);
  // After the commit of a transaction that raised it to `rev`, still under
  // `mu`: readers take it from rev_known at once instead of the row.
  void KeepRevision(uint64_t rev) REQUIRES(mu) { rev_known.store(rev | kRevKnown, std::memory_order_seq_cst); }
  // Runs `write` (one or more whole transactions) on the main connection at
  // synchronous=FULL, so its commits survive a power cut, then restores the
  // connection's ordinary level. The level can only change outside a
  // transaction, so `write` must begin and commit its own.
  Status Durably(const std::function<Status()>& write) REQUIRES(mu);
};

}  // namespace kivo::store
