#include "internal/store/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "internal/store/doc_runs.h"
#include "internal/store/doc_window.h"
#include "internal/store/grams.h"
#include "internal/store/schema.h"
#include "internal/store/search_queue.h"
#include "internal/store/term_counts.h"
#include "internal/store/window_index.h"
#include "internal/store/sql.h"

namespace kivo::store {

namespace {

// kivo.db and its -wal and -shm files hold device secrets. SQLite gives the
// -wal and -shm files the mode of the database file, so creating (or
// tightening) the database file 0600 first covers all three.
Status PrepareFileMode(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::New(fmt::format("store: open {}: {}", path, std::strerror(errno))));
  struct stat st {};
  Status res = Ok();
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    res = Fail(Error::New(fmt::format("store: chmod {}: {}", path, std::strerror(errno))));
  }
  ::close(fd);
  if (!res) return res;
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string side = path + suffix;
    if (::stat(side.c_str(), &st) == 0 && (st.st_mode & 0077) != 0) ::chmod(side.c_str(), st.st_mode & 0700);
  }
  return Ok();
}

// A larger page cache keeps the search index's segment merges and lookups
// out of read() calls (and a memory map, where a profile asks for one).
// Both are bounded, so memory stays flat however large the history grows.
Status ApplyCachePragmas(Conn& c, const CacheProfile& cache) {
  return c.ExecScript(fmt::format("PRAGMA cache_size=-{}; PRAGMA mmap_size={};", cache.cache_kib, cache.mmap_bytes));
}

Status ApplyMainPragmas(Conn& c, const CacheProfile& cache) {
  auto mode = c.Pragma("journal_mode=WAL");
  if (!mode) return Fail(mode.error());
  if (*mode != "wal") return Fail(Error::New("store: cannot enable WAL journal"));
  if (auto r = c.ExecScript("PRAGMA foreign_keys=1"); !r) return r;
  // In WAL mode NORMAL never corrupts the file; it skips the fsync of each
  // commit (a power cut may lose the last commits, an application crash
  // loses nothing). Writes that must survive a power cut, such as the send
  // sequence, go through SetMetaDurable, which raises the level to FULL.
  if (auto r = c.ExecScript("PRAGMA synchronous=NORMAL"); !r) return r;
  // Checkpoints copy each page changed since the last one back into the
  // file once, however often it changed; the row-count, totals and index
  // edge pages change on every insert, so spacing checkpoints 8,000 pages
  // (32 MB) apart instead of SQLite's 1,000 writes those pages far less
  // often. (A checkpoint thread of its own was tried and was slower: its
  // copying competes with the writer's log appends.) The log is cut back to
  // 64 MB after a checkpoint has emptied it.
  if (auto r = c.ExecScript(fmt::format("PRAGMA wal_autocheckpoint={}; PRAGMA journal_size_limit=67108864;",
                                        kWalAutocheckpointPages));
      !r) {
    return r;
  }
  CacheProfile writer = cache;
  if (writer.writer_cache_kib > 0) writer.cache_kib = writer.writer_cache_kib;
  return ApplyCachePragmas(c, writer);
}

// Every item is given an order row and a search-state row when it is
// written. Items of files written before those tables existed get theirs
// here, so list order can always walk the order index and readiness checks
// need only look at rows marked not ready. Neither changes what any read
// returns: an item without an order row is placed by its creation time, and
// an item without a state row is not ready.
//
// Whether an item lacks a row is asked of each item: comparing row counts
// is not enough, because a file written with foreign keys off may keep the
// rows of deleted items, which then make up for missing ones. Only items
// above the highest sequence number checked at an earlier open are asked
// (kDerivedRowsCheckedKey): this code writes both rows with every item,
// sequence numbers are never reused (AUTOINCREMENT), and once this code has
// opened a file older code refuses its schema, so the items below that mark
// keep their rows. Opening thus costs the items added since, not the history.
constexpr char kDerivedRowsCheckedKey[] = "store.derived_rows_checked_seq";

Status BackfillDerivedRows(Conn& c) {
  auto checked = c.QueryOptionalInt("SELECT CAST(CAST(v AS TEXT) AS INTEGER) FROM meta WHERE k = ?",
                                    {kDerivedRowsCheckedKey});
  if (!checked) return Fail(checked.error());
  const int64_t from = checked->value_or(0);
  auto top = c.QueryInt("SELECT coalesce(max(seq), 0) FROM clip_items");
  if (!top) return Fail(top.error());
  if (*top <= from) return Ok();
  auto missing = c.QueryInt(
      "SELECT EXISTS (SELECT 1 FROM clip_items i WHERE i.seq > ? AND ("
      "NOT EXISTS (SELECT 1 FROM clip_item_order o WHERE o.item_seq = i.seq) OR "
      "NOT EXISTS (SELECT 1 FROM history_search_state s WHERE s.item_seq = i.seq)))",
      {from});
  if (!missing) return Fail(missing.error());
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  if (*missing != 0) {
    if (auto r = c.Exec(
            "INSERT INTO clip_item_order (item_seq, order_ms) SELECT seq, created_ms FROM clip_items "
            "WHERE seq > ? AND NOT EXISTS (SELECT 1 FROM clip_item_order o WHERE o.item_seq = clip_items.seq)",
            {from});
        !r) {
      return Fail(r.error());
    }
    if (auto r = c.Exec(
            "INSERT INTO history_search_state (item_seq, ready, reserved) SELECT seq, 0, 0 FROM clip_items "
            "WHERE seq > ? AND NOT EXISTS (SELECT 1 FROM history_search_state s WHERE s.item_seq = clip_items.seq)",
            {from});
        !r) {
      return Fail(r.error());
    }
  }
  if (auto r = c.Exec("INSERT INTO meta (k, v) VALUES (?, CAST(? AS TEXT)) ON CONFLICT(k) DO UPDATE SET v = excluded.v",
                      {kDerivedRowsCheckedKey, *top});
      !r) {
    return Fail(r.error());
  }
  return txn->Commit();
}

// Makes the search tables and triggers. Files written before documents were
// queued index them straight from an insert trigger: that trigger is
// dropped, the delete trigger replaced and the documents already indexed
// marked, in one transaction.
Status PrepareSearchSchema(Conn& c) {
  bool replace = false;
  {
    auto st = c.Prepare(
        "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND (name = 'history_search_ai' OR "
        "(name = 'history_search_ad' AND instr(sql, 'history_search_marks') = 0))");
    if (!st) return Fail(st.error());
    auto n = st->One([](const Row& r) { return r.Int(0); });
    if (!n) return Fail(n.error());
    replace = *n > 0;
  }
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  if (replace) {
    if (auto r = c.ExecScript("DROP TRIGGER IF EXISTS history_search_ai; DROP TRIGGER IF EXISTS history_search_ad;");
        !r) {
      return r;
    }
  }
  if (auto r = c.ExecScript(kSearchSchema); !r) return r;
  if (auto r = prepareDocRuns(c); !r) return r;
  if (auto r = c.ExecScript(kTotalsSchema); !r) return r;
  if (replace) {
    // Every document the file holds is indexed already. Marks are written
    // over them, one per 64 documents and one for the last, each carrying
    // the newest order time and the highest seq among the items of the
    // documents up to it (a pair at least as new as any of those items), so
    // a search reads these documents newest first as it does new ones. Items
    // of a very old file may still lack order rows; they are placed by their
    // creation time, as the back-fill will place them. Documents left behind
    // by deleted items (a file written with foreign keys off) are covered
    // too, so they are never taken for queued ones and indexed twice. One
    // pass at the first open, in the same transaction.
    if (auto r = c.Exec(
            "INSERT OR REPLACE INTO history_search_marks (doc_id, top_ms, top_seq) "
            "SELECT id, top_ms, top_seq FROM (SELECT d.id AS id, "
            "max(coalesce(o.order_ms, i.created_ms, 0)) OVER w AS top_ms, max(d.item_seq) OVER w AS top_seq, "
            "row_number() OVER (ORDER BY d.id) AS n, count(*) OVER () AS total "
            "FROM history_search_docs d LEFT JOIN clip_items i ON i.seq = d.item_seq "
            "LEFT JOIN clip_item_order o ON o.item_seq = d.item_seq "
            "WINDOW w AS (ORDER BY d.id ROWS UNBOUNDED PRECEDING)) WHERE n % 64 = 0 OR n = total");
        !r) {
      return Fail(r.error());
    }
  }
  if (replace) {
    // The short-term index follows the trigram index: every document is
    // indexed now.
    if (auto r = c.ExecScript("INSERT INTO history_search_short(history_search_short) VALUES ('delete-all'); "
                              "INSERT INTO history_search_short (rowid, folded) SELECT id, folded "
                              "FROM history_search_docs ORDER BY id;");
        !r) {
      return r;
    }
  }
  // FTS5 merges its index segments once a level holds `automerge` of them.
  // At 8 rather than the default 4 each document is rewritten by about a
  // third fewer merges over a million-item history, which is most of what
  // an insert costs, while a search still meets few enough segments.
  // Written once, not at every open.
  for (const char* table : {"history_search_fts", "history_search_words"}) {
    if (auto r = c.Exec(fmt::format("INSERT INTO {0}({0}, rank) SELECT 'automerge', 8 WHERE NOT EXISTS "
                                    "(SELECT 1 FROM {0}_config WHERE k = 'automerge' AND v = 8)",
                                    table));
        !r) {
      return Fail(r.error());
    }
  }
  // The idle compaction (SearchIndex::CompactIndexes) merges a level as
  // soon as it holds two segments.
  for (const char* table : {"history_search_fts", "history_search_words", "history_search_short"}) {
    if (auto r = c.Exec(fmt::format("INSERT INTO {0}({0}, rank) SELECT 'usermerge', 2 WHERE NOT EXISTS "
                                    "(SELECT 1 FROM {0}_config WHERE k = 'usermerge' AND v = 2)",
                                    table));
        !r) {
      return Fail(r.error());
    }
  }
  return txn->Commit();
}

// The de-duplication row count is kept by triggers, so that trimming to the
// newest rows need not count the table on every write. A writer other than
// this code can make it drift (REPLACE INTO deletes without firing the
// delete trigger), and a count that is too high trims rows early: it is
// recounted at every open, which the row cap keeps cheap.
Status RecountDedupRows(Conn& c) {
  auto kept = c.QueryOptionalInt("SELECT n FROM sync_dedup_count WHERE id = 1");
  if (!kept) return Fail(kept.error());
  auto actual = c.QueryInt("SELECT count(*) FROM sync_dedup");
  if (!actual) return Fail(actual.error());
  if (*kept == *actual) return Ok();  // the usual case writes nothing
  auto r = c.Exec("INSERT INTO sync_dedup_count (id, n) VALUES (1, ?) ON CONFLICT(id) DO UPDATE SET n = excluded.n",
                  {*actual});
  if (!r) return Fail(r.error());
  return Ok();
}

// Every start marks the sends an earlier process left in flight as
// interrupted. These partial indexes hold only rows in flight, so finding
// them does not read the whole history (built once, on the first open).
constexpr char kInFlightIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS clip_items_sync_pending ON clip_items(seq) WHERE sync_state = 'pending';
CREATE INDEX IF NOT EXISTS clip_item_sync_pending ON clip_item_sync(item_seq) WHERE state = 'pending';
CREATE INDEX IF NOT EXISTS clip_item_sync_targets_live ON clip_item_sync_targets(item_seq)
  WHERE state IN ('queued', 'sending');
)sql";

// How long the main connection waits for another connection's lock.
constexpr int kMainBusyTimeoutMs = 5000;

constexpr sqlite::OpenOptions kReaderOptions{.read_only = true, .busy_timeout_ms = 1000};

// A read-only connection as every reader uses it: the search tokenizer
// registered (searches read the full-text tables), no writes, the cache.
Status setupReader(Conn& c, const CacheProfile& cache) {
  if (auto r = registerGramTokenizer(c.raw()); !r) return Fail(r.error());
  if (auto r = registerFirstMatch(c.raw()); !r) return Fail(r.error());
  if (auto r = registerDocContains(c.raw()); !r) return Fail(r.error());
  if (auto r = registerFold(c.raw()); !r) return Fail(r.error());
  if (auto r = c.ExecScript("PRAGMA query_only=1; PRAGMA foreign_keys=1;"); !r) return Fail(r.error());
  return ApplyCachePragmas(c, cache);
}

Result<std::unique_ptr<Conn>> openSearch(Conn& main, const std::string& path, const CacheProfile& cache) {
  if (auto r = PrepareSearchSchema(main); !r) return Fail(r.error());
  if (auto r = BackfillDerivedRows(main); !r) return Fail(r.error());
  if (auto r = RecountDedupRows(main); !r) return Fail(r.error());
  auto conn = Conn::Open(path, kReaderOptions);
  if (!conn) return Fail(conn.error());
  Conn& c = **conn;
  if (auto r = setupReader(c, cache); !r) return Fail(r.error());
  if (auto r = registerMatchIds(c.raw()); !r) return Fail(r.error());
  if (auto r = c.QueryOptionalInt("SELECT revision FROM history_state WHERE id = 1"); !r) return Fail(r.error());
  return conn;
}

// The revision's own connection reads one row: no tokenizer, no large cache.
Result<std::unique_ptr<Conn>> openRevision(const std::string& path) {
  auto conn = Conn::Open(path, kReaderOptions);
  if (!conn) return Fail(conn.error());
  if (auto r = (*conn)->ExecScript("PRAGMA query_only=1;"); !r) return Fail(r.error());
  if (auto r = (*conn)->QueryOptionalInt("SELECT revision FROM history_state WHERE id = 1"); !r) {
    return Fail(r.error());
  }
  return conn;
}

}  // namespace

Store::Store(runtime::Clock& clock) : db_(clock) {}

Store::~Store() { (void)Close(); }

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, runtime::Clock& clock, const CacheProfile& cache,
                                           const SearchRebuild& rebuild) {
  if (auto r = PrepareFileMode(path); !r) return Fail(r.error());
  auto conn = Conn::Open(path, {.busy_timeout_ms = kMainBusyTimeoutMs});
  if (!conn) return Fail(conn.error());
  Conn& c = **conn;
  if (auto r = registerGramTokenizer(c.raw()); !r) return Fail(r.error());
  if (auto r = registerDocContains(c.raw()); !r) return Fail(r.error());
  if (auto r = registerFold(c.raw()); !r) return Fail(r.error());
  // A file newer than this code is refused before anything (WAL switch,
  // every-open tables) could write to it, so it stays byte-for-byte as it was.
  auto v = c.QueryOptionalInt("PRAGMA user_version");
  if (!v) return Fail(v.error());
  if (v->value_or(0) > kSchemaVersion) return Fail(NewerSchemaError(v->value_or(0)));
  // A new file keeps track of which page belongs to which table, so that
  // the pages its index merges leave free can go back to the file system
  // (SearchIndex::CompactIndexes). That can only be chosen before the first
  // table is made: a file of an earlier version keeps its mode.
  auto tables = c.QueryInt("SELECT count(*) FROM sqlite_schema");
  if (!tables) return Fail(tables.error());
  if (*tables == 0) {
    if (auto r = c.ExecScript("PRAGMA auto_vacuum=INCREMENTAL"); !r) return Fail(r.error());
  }
  if (auto r = ApplyMainPragmas(c, cache); !r) return Fail(r.error());
  if (auto r = c.ExecScript(kEveryOpenSchema); !r) return Fail(r.error());
  RebuildPace pace{.progress = rebuild.progress};
  if (rebuild.batch_docs > 0) pace.batch_docs = rebuild.batch_docs;
  if (auto r = migrate(c, pace); !r) return Fail(r.error());
  if (auto r = prepareDisplacedOrder(c); !r) return Fail(r.error());
  if (auto r = c.ExecScript(kInFlightIndexes); !r) return Fail(r.error());
  auto search = openSearch(c, path, cache);
  if (!search) return Fail(search.error());
  auto queue = readSearchQueue(c);
  if (!queue) return Fail(queue.error());
  auto rev = openRevision(path);
  if (!rev) return Fail(rev.error());
  auto reads = std::make_unique<sqlite::Pool>(path, kReaderOptions, kReadConnections,
                                              [cache](Conn& r) { return setupReader(r, cache); });
  if (auto r = reads->Warm(); !r) return Fail(r.error());
  std::unique_ptr<Store> store(new Store(clock));
  store->db_.reads = std::move(reads);
  {
    base::MutexLock l(store->db_.rev_mu);
    store->db_.rev = std::move(*rev);
  }
  auto pending = pendingWindowBytes(c);
  if (!pending) return Fail(pending.error());
  auto dead = deadWindowBytes(c);
  if (!dead) return Fail(dead.error());
  // The opening's checks read whole tables on this connection (the
  // de-duplication recount alone is megabytes at its row cap); their pages
  // are not what later writes touch, so an idle service does not keep them.
  if (auto r = c.ExecScript("PRAGMA shrink_memory"); !r) return Fail(r.error());
  {
    base::MutexLock l(store->db_.mu);
    store->db_.main = std::move(*conn);
    // From here on the pacer runs the main connection's checkpoints.
    store->db_.checkpoints.Install(store->db_.main->raw(), kMainBusyTimeoutMs);
    store->db_.queue = *queue;
    // Large documents a previous run committed but did not finish
    // indexing (it was stopped, or killed) are indexed from where it left;
    // dead windows it left are reclaimed when they outweigh the live ones.
    if (*pending > 0 || *dead > 0) store->db_.indexer = std::make_unique<WindowIndexer>(store->db_);
  }
  {
    base::MutexLock l(store->db_.search_mu);
    store->db_.search = std::move(*search);
  }
  return store;
}

Status Store::Close() {
  Status a = Ok();
  Status b = Ok();
  // Term sets counted before the close are written while the main
  // connection is open, and none after.
  search_.StopTermSetWriter();
  {
    base::MutexLock l(db_.search_mu);
    if (db_.search) a = db_.search->Close();
  }
  // Readers still holding a connection close it when they give it back;
  // later reads fail with the closed-database error.
  if (db_.reads) {
    if (auto r = db_.reads->Close(); !r && a) a = r;
  }
  {
    base::MutexLock l(db_.rev_mu);
    // Reads after the close fail as every other read does.
    db_.rev_known.store(0, std::memory_order_seq_cst);
    db_.rev_before_write.store(0, std::memory_order_seq_cst);
    if (db_.rev) {
      if (auto r = db_.rev->Close(); !r && a) a = r;
    }
  }
  // The mover's thread ends first (it takes the write lock); what it had
  // not moved yet is moved below with the rest of the queue.
  std::unique_ptr<QueueMover> mover;
  std::unique_ptr<WindowIndexer> indexer;
  {
    base::MutexLock l(db_.mu);
    mover = std::move(db_.mover);
    indexer = std::move(db_.indexer);
  }
  if (mover) mover->Stop();
  // Windows not indexed yet stay pending: the next open continues them.
  if (indexer) indexer->Stop();
  {
    base::MutexLock l(db_.mu);
    if (db_.main && !db_.main->closed() && !db_.defer_index) {
      // Best effort: documents left queued are still found by searches and
      // are moved into the index by a later write.
      (void)flushSearchIndexLocked(db_);
    }
    if (db_.main) b = db_.main->Close();
  }
  if (!a && !b) return Fail(Error::New(a.error().Text() + "\n" + b.error().Text()).WithCause(a.error()));
  if (!a) return a;
  return b;
}

Result<std::optional<Bytes>> Store::Meta(std::string_view key) {
  base::MutexLock l(db_.mu);
  auto st = db_.main->Prepare("SELECT v FROM meta WHERE k = ?");
  if (!st) return Fail(st.error());
  st->BindAll(key);
  return st->Optional([](const Row& r) { return r.Bytes(0); });
}

namespace {

// Frees the unused pages of `c`'s cache. Called with the lock that guards
// `c` held.
void releaseCache(const std::unique_ptr<Conn>& c) {
  if (c && !c->closed()) (void)sqlite3_db_release_memory(c->raw());
}

}  // namespace

int Store::ReleaseMemory() {
  const int closed = db_.reads ? db_.reads->Shrink(1) : 0;
  // Each single connection only when its lock is free now: a release never
  // waits behind the work it tidies up after.
  if (db_.search_mu.TryLock()) {
    releaseCache(db_.search);
    db_.search_mu.Unlock();
  }
  if (db_.rev_mu.TryLock()) {
    releaseCache(db_.rev);
    db_.rev_mu.Unlock();
  }
  if (db_.mu.TryLock()) {
    releaseCache(db_.main);
    db_.mu.Unlock();
  }
  return closed;
}

int Store::ReadConnectionsOpen() { return db_.reads ? db_.reads->Opened() : 0; }

void Store::SetCheckpointPages(int pages) {
  base::MutexLock l(db_.mu);
  db_.checkpoints.SetOrdinaryPages(pages);
}

int64_t Store::CheckpointsRun() {
  base::MutexLock l(db_.mu);
  return db_.checkpoints.checkpoints();
}

int64_t Store::LogRestartCheckpointsRun() {
  base::MutexLock l(db_.mu);
  return db_.checkpoints.restarts();
}

namespace {
constexpr char kSetMetaSQL[] = "INSERT INTO meta (k, v) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v";
}

Status Store::SetMeta(std::string_view key, const Bytes& value) {
  base::MutexLock l(db_.mu);
  auto r = db_.main->Exec(kSetMetaSQL, {std::string(key), Blob{value}});
  if (!r) return Fail(r.error());
  return Ok();
}

namespace {

}  // namespace

Status Store::SetMetaDurable(const runtime::Context& ctx, std::string_view key, const Bytes& value) {
  if (auto e = ctx.Err()) return Fail(*e);
  base::MutexLock l(db_.mu);
  return setMetaDurableLocked(ctx, key, value);
}

Status Store::setMetaDurableLocked(const runtime::Context& ctx, std::string_view key, const Bytes& value) {
  if (auto e = ctx.Err()) return Fail(*e);
  return db_.Durably([&]() -> Status {
    db_.mu.AssertHeld();
    CancelScope guard(*db_.main, ctx);
    auto r = db_.main->Exec(kSetMetaSQL, {key, Blob{value}});
    if (!r) return Fail(guard.Err(r.error()));
    return Ok();
  });
}


Result<uint64_t> Store::NextSendSequence(const runtime::Context& ctx) {
  base::MutexLock seq_lock(db_.send_seq_mu);
  auto cur = Meta("sync.send_sequence");
  if (!cur) return Fail(cur.error());
  uint64_t next = 1;
  if (cur->has_value()) {
    const Bytes& b = **cur;
    if (b.size() != 8) return Fail(Error::New("invalid stored send sequence"));
    uint64_t n = 0;
    for (uint8_t byte : b) n = (n << 8) | byte;
    if (n == 0 || n == UINT64_MAX) return Fail(Error::New("invalid or exhausted send sequence"));
    next = n + 1;
  }
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(next >> (56 - 8 * i));
  if (auto r = SetMetaDurable(ctx, "sync.send_sequence", out); !r) return Fail(r.error());
  return next;
}



}  // namespace kivo::store
