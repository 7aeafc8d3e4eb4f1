// The search queue: documents written for the full-text index and moved
// into it in batches (see search_index.h for the design and invariants).
#include "internal/store/search_queue.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "internal/base/gcc_warnings.h"
#include "internal/store/doc_window.h"
#include "internal/store/fold.h"
#include "internal/store/sql.h"
#include "internal/store/window_index.h"
#include "internal/base/thread_name.h"

namespace kivo::store {

namespace {

constexpr int64_t kDefaultBaseBudget = 2147483648;       // 2 GiB
constexpr int64_t kDefaultEnricherBudget = 1073741824;   // 1 GiB

// The queue moves into the index once it holds this many documents or
// bytes of folded text. Searches test the queued documents by containment,
// so the byte bound also bounds what every search scans outside the index.
constexpr int64_t kQueueDocs = 64;
constexpr int64_t kQueueBytes = 256 * 1024;

// Documents of this many bytes (text and folded text) or more fill a good
// part of the page cache on their own.
constexpr int64_t kLargeWriteBytes = 1 << 20;
// The page cache while such documents are written (negative: KiB).
constexpr int64_t kLargeWriteCacheKiB = -2048;

// Each full-text index gathers the terms of the documents it takes in a
// buffer of pending terms, and writes the buffer out as a new segment of
// the index each time it fills; segments are merged again and again as
// they pile up. FTS5's buffer holds 1 MiB by default ("hashsize"), so a
// move of tens of megabytes writes hundreds of segments and merges them
// several times over. A move of a whole bulk queue gets a larger buffer
// (a 100,000-clip import's index in about 17 s instead of 21) and gives it
// back in the same transaction: the setting is stored with the index, and
// every later write would keep the larger buffer.
constexpr int64_t kPendingTermBytes = 1 << 20;
constexpr int64_t kBulkPendingTermBytes = 8 << 20;

Status setPendingTermBytes(Conn& c, int64_t bytes) {
  for (const char* table : {"history_search_fts", "history_search_words", "history_search_short"}) {
    if (auto r = c.Exec(fmt::format("INSERT INTO {0} ({0}, rank) VALUES ('hashsize', ?)", table), {bytes}); !r) {
      return Fail(r.error());
    }
  }
  return Ok();
}

// The id of a new document: one above the highest document id, the
// highest marked id and the highest id a large text's row of progress
// holds. The queue and the marks rely on every new document having a
// higher id than any document already moved into the index. A deleted
// large text's row stays until the window indexer next runs
// (window_index.h): a new document given its id would fail to commit when
// it is large (the row's key is taken) and, when it is not, be taken for
// the deleted text by every search and by the ordinary indexes' delete
// triggers. Only the id of a deleted queued document with no such row may
// be given again (term_counts.h allows for it).
constexpr char kNextDocId[] =
    "max(coalesce((SELECT max(id) FROM history_search_docs), 0), "
    "coalesce((SELECT max(doc_id) FROM history_search_marks), 0), "
    "coalesce((SELECT max(doc_id) FROM history_search_large), 0)) + 1";

// How many bytes of a large body one write puts into its row.
constexpr int64_t kBodyWriteBytes = 1 << 20;

// Writes the row of a large document without its folded copy: the body
// goes in a piece at a time into a value of its size made first, so the
// commit never builds a record as large as the text (SQLite would, for a
// value bound whole), and the folded text is read by folding the body
// (doc_window.h). The document's folded text must be its body's folding,
// as every caller makes it. Its id, or 0 when the row cannot take this
// form (an extension after the body), which is written whole instead.
Result<int64_t> insertLargeDoc(Conn& c, int64_t seq, const std::string& source, std::string_view kind,
                               const SearchDocument& d) {
  const int64_t size = d.BodySize();
  // Only a value that ends the record is made without its bytes in memory.
  if (!d.Extension.empty() || size == 0 || size > INT32_MAX) return 0;
  auto st = c.Prepare(fmt::format(
      "INSERT INTO history_search_docs (id, item_seq, source, doc_kind, body, stored_folded, extension) "
      "VALUES ({}, ?, ?, ?, zeroblob(?), '', '')",
      kNextDocId));
  if (!st) return Fail(st.error());
  st->Bind(1, seq).BindInPlace(2, source).BindInPlace(3, kind).Bind(4, size);
  if (auto r = st->Run(); !r) return Fail(r.error());
  const int64_t id = c.LastInsertRowid();
  sqlite3_blob* b = nullptr;
  if (int rc = sqlite3_blob_open(c.raw(), "main", "history_search_docs", "body", id, 1, &b); rc != SQLITE_OK) {
    if (b != nullptr) sqlite3_blob_close(b);
    return Fail(c.ErrorOf(rc));
  }
  int64_t off = 0;
  auto put = [&](std::string_view piece) -> Status {
    if (static_cast<int64_t>(piece.size()) > size - off) {
      return Fail(Error::New("store: a body is longer than its size"));
    }
    for (size_t at = 0; at < piece.size(); at += kBodyWriteBytes) {
      const size_t n = std::min(piece.size() - at, static_cast<size_t>(kBodyWriteBytes));
      if (int rc = sqlite3_blob_write(b, piece.data() + at, static_cast<int>(n), static_cast<int>(off));
          rc != SQLITE_OK) {
        return Fail(c.ErrorOf(rc));
      }
      off += static_cast<int64_t>(n);
    }
    return Ok();
  };
  Status wrote = d.ReadBody ? d.ReadBody(put) : put(d.Body());
  if (wrote && off != size) wrote = Fail(Error::New("store: a body is shorter than its size"));
  if (!wrote) {
    sqlite3_blob_close(b);
    return Fail(wrote.error());
  }
  if (int rc = sqlite3_blob_close(b); rc != SQLITE_OK) return Fail(c.ErrorOf(rc));
  return id;
}

// The size of a document's body folded: a streamed body is folded a piece
// at a time and only counted.
Result<int64_t> foldedBodySize(const SearchDocument& d) {
  if (!d.ReadBody) return static_cast<int64_t>(FoldedSize(d.Body()));
  std::string raw, out;
  int64_t n = 0;
  auto count = [&](bool last) {
    foldPiece(raw, last, out);
    n += static_cast<int64_t>(out.size());
    out.clear();
  };
  if (auto r = d.ReadBody([&](std::string_view piece) {
        raw.append(piece);
        count(false);
        return Ok();
      });
      !r) {
    return Fail(r.error());
  }
  count(true);
  return n;
}

// A streamed body read whole, for a document that is indexed as one row.
Result<std::string> wholeBody(const SearchDocument& d) {
  std::string out;
  out.reserve(static_cast<size_t>(d.StreamedSize));
  if (auto r = d.ReadBody([&](std::string_view piece) {
        out.append(piece);
        return Ok();
      });
      !r) {
    return Fail(r.error());
  }
  if (static_cast<int64_t>(out.size()) != d.StreamedSize) return Fail(Error::New("store: a body is not its size"));
  return out;
}

// Writes the documents' rows; `fresh` gets each one's id and folded text
// (borrowed from `docs`, or from `folded_here`), in id order, except for
// the large ones, which wait for the window indexer (window_index.h)
// instead of the queue; it says how many those are. A document whose
// folded text its caller left empty (a large text: folding it beforehand
// would hold a second copy of it) is folded here: a large one is never
// folded whole, the others into `folded_here`.
Result<int> insertDocs(Conn& c, const WindowPolicy& policy, int64_t seq, const std::string& source,
                       const char* default_kind, const std::vector<SearchDocument>& docs,
                       std::vector<FreshDoc>& fresh, std::deque<std::string>& folded_here,
                       std::vector<int64_t>* ids) {
  int large = 0;
  for (const auto& d : docs) {
    // A large document's id is not given: its row is read in windows only.
    if (ids != nullptr) ids->push_back(0);
    const std::string_view kind = d.Kind.empty() ? std::string_view(default_kind) : std::string_view(d.Kind);
    const bool fold = d.Folded.empty() && d.BodySize() > 0;
    int64_t folded_bytes = static_cast<int64_t>(d.Folded.size());
    if (fold) {
      auto n = foldedBodySize(d);
      if (!n) return Fail(n.error());
      folded_bytes = *n;
    }
    if (folded_bytes >= policy.large_bytes) {
      auto id = insertLargeDoc(c, seq, source, kind, d);
      if (!id) return Fail(id.error());
      if (*id != 0) {
        if (auto r = enqueueLarge(c, policy, *id, folded_bytes); !r) return Fail(r.error());
        ++large;
        continue;
      }
    }
    // A streamed body that is not indexed in windows is read whole (it is
    // short, or has an extension after it).
    std::string read_whole;
    std::string_view body = d.Body();
    if (d.ReadBody) {
      auto whole = wholeBody(d);
      if (!whole) return Fail(whole.error());
      read_whole = std::move(*whole);
      body = read_whole;
    }
    const std::string* folded = &d.Folded;
    if (fold) folded = &folded_here.emplace_back(FoldText(body));
    // The folded copy is stored only where it cannot be had from the body
    // (doc_window.h): a large text's is read by folding its body in pieces
    // (an empty text), one that is the body's folding is computed (an empty
    // blob, kStoredFolded), and only a caller's folding that differs from
    // the body's is kept.
    const bool is_large = folded_bytes >= policy.large_bytes;
    const bool derived = !is_large && !folded->empty() && (fold || isFoldingOf(*folded, body));
    const std::string_view stored = is_large || derived ? std::string_view() : std::string_view(*folded);
    auto st = c.Prepare(fmt::format(
        "INSERT INTO history_search_docs (id, item_seq, source, doc_kind, body, stored_folded, extension) "
        "VALUES ({}, ?, ?, ?, ?, iif(?, x'', ?), ?)",
        kNextDocId));
    if (!st) return Fail(st.error());
    // The documents outlive the statement: their texts (up to the whole
    // text of an item) are read in place, not copied.
    st->Bind(1, seq).BindInPlace(2, source);
    st->BindInPlace(3, kind);
    st->BindInPlace(4, body).Bind(5, int64_t{derived ? 1 : 0}).BindInPlace(6, stored).BindInPlace(7, d.Extension);
    if (auto r = st->Run(); !r) return Fail(r.error());
    const int64_t id = c.LastInsertRowid();
    if (is_large) {
      if (auto r = enqueueLarge(c, policy, id, folded_bytes); !r) return Fail(r.error());
      ++large;
      continue;
    }
    if (ids != nullptr) ids->back() = id;
    fresh.push_back(FreshDoc{id, folded});
  }
  return large;
}

// Moves the queued documents with ids in (after, before) into one index
// table, reading their folded texts from their rows, then indexes `fresh`
// from the texts in memory. A large document's folded text read back from
// its row costs a copy as large as the text, and one more for the insert's
// argument, on top of what the index itself builds.
Status moveInto(Conn& c, const char* table, int64_t after, std::optional<int64_t> before,
                std::span<const FreshDoc> fresh) {
  if (before) {
    if (auto r = c.Exec(fmt::format("INSERT INTO {0} (rowid, folded) SELECT id, folded FROM history_search_docs "
                                    "WHERE id > ? AND id < ? AND {1} ORDER BY id",
                                    table, kNotLargeDoc),
                        {after, *before});
        !r) {
      return Fail(r.error());
    }
  } else if (auto r = c.Exec(fmt::format("INSERT INTO {0} (rowid, folded) SELECT id, folded FROM "
                                         "history_search_docs WHERE id > ? AND {1} ORDER BY id",
                                         table, kNotLargeDoc),
                             {after});
             !r) {
    return Fail(r.error());
  }
  for (const FreshDoc& d : fresh) {
    auto st = c.Prepare(fmt::format("INSERT INTO {0} (rowid, folded) VALUES (?, ?)", table));
    if (!st) return Fail(st.error());
    st->Bind(1, d.id).BindTerminatedInPlace(2, *d.folded);
    if (auto r = st->Run(); !r) return r;
  }
  return Ok();
}

}  // namespace

int64_t searchCost(const std::vector<SearchDocument>& docs) {
  int64_t c = 0;
  for (const auto& d : docs) {
    // A text whose folding is left to the store is charged as though its
    // folded text were as long as it (so it is, for most texts).
    const int64_t folded = d.Folded.empty() ? d.BodySize() : static_cast<int64_t>(d.Folded.size());
    c += kSearchCostPerByte * (d.BodySize() + folded) + kSearchCostPerDoc;
  }
  return c;
}

int64_t baseSearchBudget(int64_t budget) { return budget <= 0 ? kDefaultBaseBudget : budget; }

const char kQueuedDoc[] = "id > (SELECT coalesce(max(doc_id), 0) FROM history_search_marks)";
const char kNotLargeDoc[] = "id NOT IN (SELECT doc_id FROM history_search_large)";

Status flushSearchQueue(Conn& c, std::span<const FreshDoc> fresh) {
  auto last = c.QueryOptionalInt("SELECT coalesce(max(doc_id), 0) FROM history_search_marks");
  if (!last) return Fail(last.error());
  const int64_t after = last->value_or(0);
  // Nothing queued: nothing to move. Asked first because the marks insert
  // below would otherwise walk the whole order index looking for a row its
  // false condition never lets through (~85 ms at a million items, paid at
  // every close).
  if (fresh.empty()) {
    auto queued = c.QueryOptionalInt("SELECT 1 FROM history_search_docs WHERE id > ? LIMIT 1", {after});
    if (!queued) return Fail(queued.error());
    if (!queued->has_value()) return Ok();
  }
  // The fresh documents are the newest rows: every other queued one is
  // below the first of them, and the index takes them all in id order.
  const std::optional<int64_t> before = fresh.empty() ? std::nullopt : std::optional<int64_t>(fresh.front().id);
  // GCC 12 takes the copy of an empty std::optional for a read of its value.
  KIVO_GCC_IGNORE("-Wmaybe-uninitialized")
  for (const char* table : {"history_search_fts", "history_search_words", "history_search_short"}) {
    if (auto r = moveInto(c, table, after, before, fresh); !r) return r;
  }
  KIVO_GCC_RESTORE
  if (auto r = c.Exec(
          "INSERT INTO history_search_marks (doc_id, top_ms, top_seq) "
          "SELECT (SELECT max(id) FROM history_search_docs), o.order_ms, o.item_seq FROM clip_item_order o "
          "WHERE EXISTS (SELECT 1 FROM history_search_docs WHERE id > ?) "
          "ORDER BY o.order_ms DESC, o.item_seq DESC LIMIT 1",
          {after});
      !r) {
    return Fail(r.error());
  }
  return Ok();
}

Result<SearchQueue> readSearchQueue(Conn& c) {
  // A folded text that is not stored is counted at its body's size, near
  // enough for a bound (folding keeps most texts' sizes) and without folding
  // every queued text at open.
  auto st = c.Prepare(fmt::format(
      "SELECT count(*), coalesce(sum(length(CAST(iif(typeof(stored_folded) = 'blob', body, stored_folded) AS BLOB))), "
      "0) FROM history_search_docs WHERE {} AND {}",
      kQueuedDoc, kNotLargeDoc));
  if (!st) return Fail(st.error());
  return st->One([](const Row& r) { return SearchQueue{r.Int(0), r.Int(1)}; });
}

Status queueDocs(Db& db, Conn& c, int64_t seq, const std::string& source, const char* default_kind,
                 const std::vector<SearchDocument>& docs, std::vector<int64_t>* ids) {
  std::vector<FreshDoc> fresh;
  fresh.reserve(docs.size());
  std::deque<std::string> folded_here;
  auto large = insertDocs(c, db.windows, seq, source, default_kind, docs, fresh, folded_here, ids);
  if (!large) return Fail(large.error());
  if (*large > 0) startWindowIndexer(db);
  // The counts are a trigger for moving the queue, not a record: a rolled
  // back write leaves them a little high (the queue moves early) or, after
  // a rolled back move, low (it moves a batch late); neither changes an
  // answer.
  db.queue.docs += static_cast<int64_t>(fresh.size());
  for (const FreshDoc& d : fresh) db.queue.bytes += static_cast<int64_t>(d.folded->size());
  if (db.defer_index) return Ok();
  // With a mover, the writer never moves the queue itself, not even for a
  // write without documents: that would index inside the bulk writer's
  // transaction what the mover is there to take off it.
  if (db.mover) {
    if (atMoverBound(db.queue)) db.mover->Wake();
    return Ok();
  }
  if (db.queue.docs < kQueueDocs && db.queue.bytes < kQueueBytes) return Ok();
  if (auto r = flushSearchQueue(c, fresh); !r) return r;
  db.queue = SearchQueue{};
  return Ok();
}

Status insertSearch(Db& db, Conn& c, int64_t seq, const std::vector<SearchDocument>& docs, bool ready,
                    int64_t budget, std::vector<int64_t>* ids) {
  budget = baseSearchBudget(budget);
  const int64_t need = searchCost(docs);
  auto total = c.QueryOptionalInt("SELECT reserved FROM history_search_totals WHERE id = 1");
  if (!total) return Fail(total.error());
  const bool refused = ready && need > budget - total->value_or(0);
  if (refused) ready = false;
  if (auto r = c.Exec("INSERT INTO history_search_state (item_seq, ready, reserved, refused) VALUES (?, ?, ?, ?)",
                      {seq, int64_t{ready ? 1 : 0}, ready ? need : int64_t{0},
                       // An item without documents is refused only while the index
                       // is over its budget; it still records a refusal.
                       refused ? std::max<int64_t>(need, 1) : int64_t{0}});
      !r) {
    return Fail(r.error());
  }
  if (!ready) return Ok();
  return queueDocs(db, c, seq, "base", "text", docs, ids);
}

Result<bool> replaceEnrichmentSearch(Db& db, Conn& c, int64_t seq, std::string_view plugin_id,
                                            const std::vector<SearchDocument>& docs, int64_t budget) {
  const std::string source = "enricher:" + std::string(plugin_id);
  auto del = c.Exec("DELETE FROM history_search_docs WHERE item_seq = ? AND source = ?", {seq, source});
  if (!del) return Fail(del.error());
  const bool deleted = *del > 0;
  if (auto r = noteDeletedWindows(db, c); !r) return Fail(r.error());
  if (auto r = c.Exec("DELETE FROM history_enrichment_search_state WHERE item_seq = ? AND plugin_id = ?",
                      {seq, std::string(plugin_id)});
      !r) {
    return Fail(r.error());
  }
  if (docs.empty()) return deleted;
  if (budget <= 0) budget = kDefaultEnricherBudget;
  int64_t need = searchCost(docs);
  auto total = c.QueryOptionalInt("SELECT reserved FROM history_enrichment_search_totals WHERE id = 1");
  if (!total) return Fail(total.error());
  if (need > budget - total->value_or(0)) return deleted;
  if (auto r = c.Exec("INSERT INTO history_enrichment_search_state (item_seq, plugin_id, reserved) VALUES (?, ?, ?)",
                      {seq, std::string(plugin_id), need});
      !r) {
    return Fail(r.error());
  }
  if (auto r = queueDocs(db, c, seq, source, "derived", docs); !r) return Fail(r.error());
  return true;
}

LargeWriteCache::LargeWriteCache(Conn& c, const std::vector<SearchDocument>& docs) : c_(c) {
  int64_t bytes = 0;
  for (const auto& d : docs) bytes += d.BodySize() + static_cast<int64_t>(d.Folded.size());
  if (bytes < kLargeWriteBytes) return;
  auto size = c_.QueryOptionalInt("PRAGMA cache_size");
  if (!size || !size->has_value()) return;
  if (!c_.ExecScript(fmt::format("PRAGMA cache_size={}", kLargeWriteCacheKiB))) return;
  restore_ = **size;
}

LargeWriteCache::~LargeWriteCache() {
  if (!restore_) return;
  (void)c_.ExecScript(fmt::format("PRAGMA shrink_memory; PRAGMA cache_size={};", *restore_));
}

Status flushSearchIndexLocked(Db& db) {
  auto txn = Txn::Begin(*db.main, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  const bool bulk = atMoverBound(db.queue);
  // A failure to raise the buffer only costs time. Once it is raised, a
  // failure to put it back undoes the move, so that no later write inherits
  // the larger buffer; a raise refused part way is put back as far as it
  // went.
  const bool raised = bulk && setPendingTermBytes(*db.main, kBulkPendingTermBytes).has_value();
  if (auto r = flushSearchQueue(*db.main); !r) return r;
  if (bulk) {
    if (auto r = setPendingTermBytes(*db.main, kPendingTermBytes); !r && raised) return r;
  }
  if (auto r = txn->Commit(); !r) return r;
  db.queue = SearchQueue{};
  return Ok();
}

QueueMover::QueueMover(Db& db) : db_(db), thread_([this] {
      base::NameThread("search-queue");
      run();
    }) {}

QueueMover::~QueueMover() { Stop(); }

void QueueMover::Stop() {
  {
    base::MutexLock l(db_.mu);
    stop_ = true;
    cv_.Signal();
  }
  if (thread_.joinable()) thread_.join();
}

void QueueMover::run() {
  base::MutexLock l(db_.mu);
  for (;;) {
    while ((!atMoverBound(db_.queue) || db_.defer_index) && !stop_) {
      cv_.Wait(db_.mu);
    }
    if (stop_) return;
    // Woken inside the writer's transaction, this runs once the writer has
    // released the lock, so the move is a transaction of its own (and it
    // empties Db::queue). A failed move leaves the documents queued (still
    // found by searches) for the next wake or Close.
    const bool moved = db_.main && !db_.main->closed() && flushSearchIndexLocked(db_);
    if (!moved) cv_.Wait(db_.mu);
  }
}

}  // namespace kivo::store
