#include "internal/store/db.h"

#include <fmt/format.h>

#include "internal/store/search_queue.h"
#include "internal/store/window_index.h"

namespace kivo::store {

Db::Db(runtime::Clock& c) : clock(c) {}
Db::~Db() = default;

void CheckpointPacer::Install(sqlite3* db, int busy_timeout_ms) {
  last_pages_ = 0;
  grown_ = 0;
  busy_timeout_ms_ = busy_timeout_ms;
  sqlite3_wal_hook(db, &CheckpointPacer::OnCommit, this);
}

int CheckpointPacer::OnCommit(void* self, sqlite3* db, const char* name, int log_pages) {
  auto& p = *static_cast<CheckpointPacer*>(self);
  // A log shorter than after the last commit started again from its head:
  // all of it is this commit's (a commit longer than the last log is
  // counted short by at most that log, never more than one interval).
  p.grown_ += log_pages >= p.last_pages_ ? log_pages - p.last_pages_ : log_pages;
  p.last_pages_ = log_pages;
  const int interval = p.paused_ ? 0 : p.bulk_ ? kBulkWalAutocheckpointPages : p.ordinary_;
  if (interval <= 0 || p.grown_ < interval) return SQLITE_OK;
  p.grown_ = 0;
  p.checkpoints_++;
  if (log_pages >= kRestartIntervals * interval) {
    // Tries again and again, each try without waiting, rather than once
    // through the busy handler: a checkpoint reads the readers' marks once
    // and then waits for the reader slot that held an old mark. Readers that
    // overlap take the slot of the newest mark one after another, so a slot
    // waited for is taken again at a newer mark before it comes free: the
    // wait ran out, the copy stopped where the last checkpoint had, and the
    // log did not start again interval after interval (it grew to five times
    // its bound). Each try reads the marks afresh, so the readers of old
    // pages need only end once; one that gives up has copied what a passive
    // one would.
    p.restarts_++;
    sqlite3_busy_timeout(db, 0);
    for (int tried = 1;; ++tried) {
      const int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
      if (rc != SQLITE_BUSY || tried * kRestartPauseMs >= kRestartWaitMs) break;
      sqlite3_sleep(kRestartPauseMs);
    }
    sqlite3_busy_timeout(db, p.busy_timeout_ms_);
    return SQLITE_OK;
  }
  // Only a cost, as for the automatic checkpoint: what it could not copy
  // (pages a reader still uses) is copied by a later one.
  (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

Result<uint64_t> Db::BumpRevision() {
  // The first raise since the revision was last kept: the kept value is
  // what stays committed until this write commits, so readers go on taking
  // it (from rev_before_write) while the write runs. A later raise in the
  // same transaction, or the first after a write that rolled back, finds
  // nothing kept and leaves the committed value as it was.
  // The kept value moves to rev_before_write before rev_known is cleared:
  // the other order leaves a moment in which a reader finds rev_known clear
  // and takes rev_before_write's older value, a revision going back. Every
  // change of rev_known on an open store holds `mu`, so the load and the
  // two stores cannot interleave with another.
  if (const uint64_t known = rev_known.load(std::memory_order_seq_cst); known & kRevKnown) {
    rev_before_write.store(known, std::memory_order_seq_cst);
    rev_known.store(0, std::memory_order_seq_cst);
  }
  auto r = main->QueryOptionalInt("UPDATE history_state SET revision = revision + 1 WHERE id = 1 RETURNING revision");
  if (!r) return Fail(r.error());
  if (!r->has_value()) return Fail(Error::New("store: history state row is missing"));
  return static_cast<uint64_t>(**r);
}

Status Db::Durably(const std::function<Status()>& write) {
  if (main->closed()) return Fail(sqlite::kClosed);
  // The level can only change outside a transaction, so the whole write,
  // its COMMIT included, runs inside the raised level.
  auto level = main->QueryOptionalInt("PRAGMA synchronous");
  if (!level) return Fail(level.error());
  const int64_t prev = level->value_or(2);
  Status done = Ok();
  if (prev < 2) done = main->ExecScript("PRAGMA synchronous=FULL");
  if (done) done = write();
  if (prev < 2) {
    // Restored whatever the write's outcome. A connection whose level
    // cannot be restored must not be reused at the wrong durability: it is
    // closed, and later calls fail with the closed-database error.
    if (auto r = main->ExecScript(fmt::format("PRAGMA synchronous={}", prev)); !r) {
      (void)main->Close();
      if (!done) return Fail(Error::New(done.error().Text() + "\n" + r.error().Text()).WithCause(done.error()));
      return r;
    }
  }
  return done;
}

}  // namespace kivo::store
