// The search queue's writes (package-internal); the design and its
// invariants are at the top of search_index.h. Every function runs inside
// the caller's write transaction on the main connection, except
// flushSearchIndexLocked, which runs its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/sqlite/conn.h"
#include "internal/store/db.h"
#include "internal/store/records.h"

namespace kivo::store {

// The condition, on history_search_docs, of a document still queued: its id
// is above the last mark's.
extern const char kQueuedDoc[];
// The condition of a document that is not large: large ones are indexed in
// windows (window_index.h), never through the queue.
extern const char kNotLargeDoc[];

// What a document costs the budget of its index: kSearchCostPerByte for
// each byte of its text and of its folded text, and kSearchCostPerDoc. That
// is what the index takes on disk, measured on a history of a million items
// of mixed texts: about 2.2 bytes per byte of text and folded text together
// (the document rows about 1.11, the trigram index 0.97, the short-term
// index 0.06, the b-tree indexes 0.03), of which about 360 bytes a document
// are fixed. Charging more refuses items the space would hold; charging
// less lets the index outgrow what its budget promises. (Measured while a
// document row still held its folded copy: a row now holds the body alone,
// so the charge errs high by about half the rows' share; it is kept, as
// lowering it changes which items a full budget takes.)
inline constexpr int64_t kSearchCostPerByte = 2;
inline constexpr int64_t kSearchCostPerDoc = 384;
// The rate of the first versions, which charged several times what the
// index takes; kept charges are recounted from it when a file is upgraded.
inline constexpr int64_t kOldSearchCostPerByte = 8;
inline constexpr int64_t kOldSearchCostPerDoc = 256;
int64_t searchCost(const std::vector<SearchDocument>& docs);
// The base budget a caller's value means: 0 or less is the default.
int64_t baseSearchBudget(int64_t budget);

// A document just written in the caller's transaction: its id, and its
// folded text as the caller still holds it.
struct FreshDoc {
  int64_t id = 0;
  const std::string* folded = nullptr;
};

// Moves every queued document into the index and records a mark. `fresh`
// are the newest queued documents, in id order, whose folded texts are
// indexed from memory rather than read back from their rows.
Status flushSearchQueue(sqlite::Conn& c, std::span<const FreshDoc> fresh = {});
// How many documents, and bytes of folded text, are queued.
Result<SearchQueue> readSearchQueue(sqlite::Conn& c);

// Writes an item's search-state row and, when it is ready and within the
// budget, queues its documents. An item the budget refuses records the cost
// it needed (history_search_state.refused), so that a repair passes it over
// until the budget has room for it. `ids`, when given, gets the id of each
// document written, in the order of `docs` (0 for a large one), and stays
// empty when none is.
Status insertSearch(Db& db, sqlite::Conn& c, int64_t seq, const std::vector<SearchDocument>& docs, bool ready,
                    int64_t budget, std::vector<int64_t>* ids = nullptr) REQUIRES(db.mu);
// Replaces one plug-in's documents of an item; true when any changed.
Result<bool> replaceEnrichmentSearch(Db& db, sqlite::Conn& c, int64_t seq, std::string_view plugin_id,
                                     const std::vector<SearchDocument>& docs, int64_t budget) REQUIRES(db.mu);
// Queues documents and moves the queue into the index once it is full;
// `ids` as insertSearch's.
Status queueDocs(Db& db, sqlite::Conn& c, int64_t seq, const std::string& source, const char* default_kind,
                 const std::vector<SearchDocument>& docs, std::vector<int64_t>* ids = nullptr) REQUIRES(db.mu);
// Kept around a write of `docs` (made before its transaction begins, so it
// ends after the transaction does). When the documents are large, the
// connection's page cache is held small while they are written: their pages
// spill to the log as they are written instead of filling the cache to its
// cap first. At the end the cache is given back (those pages are of no use
// to later reads, and a full cache would otherwise stay at its cap for the
// life of the connection) and its usual size restored. Errors are ignored:
// it only changes what is kept in memory.
class LargeWriteCache {
 public:
  LargeWriteCache(sqlite::Conn& c, const std::vector<SearchDocument>& docs);
  ~LargeWriteCache();
  LargeWriteCache(const LargeWriteCache&) = delete;
  LargeWriteCache& operator=(const LargeWriteCache&) = delete;

 private:
  sqlite::Conn& c_;
  std::optional<int64_t> restore_;  // the cache size to restore, when changed
};
// Moves the queue into the index in a transaction of its own.
Status flushSearchIndexLocked(Db& db) REQUIRES(db.mu);

// The mover lets a larger queue build up before it moves it: FTS5 writes a
// segment per move and merges them again later, so a document moved among
// thousands costs a fraction of one moved among dozens (an import's index
// takes about a third of the time this way). The writer waits for a move
// either way; the bound only sets how much a search scans outside the index
// meanwhile and how much a crash leaves for the next write to move.
inline constexpr int64_t kMoverDocs = 4096;
inline constexpr int64_t kMoverBytes = 4 * 1024 * 1024;
// Whether the queue has reached that bound.
inline bool atMoverBound(const SearchQueue& q) { return q.docs >= kMoverDocs || q.bytes >= kMoverBytes; }

// Moves the queue into the index on a thread of its own, for bulk writers
// (an import): full-text indexing costs several times what the rest of a
// row's insert does, and done on the writer's thread it doubles the
// writer's time. With a mover, writes only queue their documents, and wake
// it once the queue holds kMoverDocs documents or kMoverBytes of folded
// text; it takes the write lock between their transactions and moves the
// whole queue, while the writer reads and prepares its next batch. Searches are unaffected: queued documents are
// found as indexed ones. A crash leaves at most the queue unmoved, which
// the next write or Close moves (the queue is exactly the documents above
// the last mark, so index and rows never disagree).
// Ownership: held by Db::mover, started by the first bulk write that asks
// for it, ended by Stop (Store::Close) or its destructor. Thread-safety:
// Wake with db.mu held; Stop without it.
class QueueMover {
 public:
  explicit QueueMover(Db& db);
  ~QueueMover();
  QueueMover(const QueueMover&) = delete;
  QueueMover& operator=(const QueueMover&) = delete;

  // Asks for a move of the queue (Db::queue counts it, and the move waits
  // until it is large enough) once the caller, holding db.mu, has ended its
  // transaction.
  void Wake() { cv_.Signal(); }
  // Ends the thread; documents still queued stay queued for the caller.
  void Stop() EXCLUDES(db_.mu);

 private:
  void run() EXCLUDES(db_.mu);

  Db& db_;
  base::CondVar cv_;
  bool stop_ GUARDED_BY(db_.mu) = false;
  std::thread thread_;
};

}  // namespace kivo::store
