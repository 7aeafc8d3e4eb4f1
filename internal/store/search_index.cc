// The writing side of the search index: repair, unready items, flushing.
#include <fmt/format.h>

#include "internal/store/query.h"
#include "internal/store/search_index.h"
#include "internal/store/search_queue.h"
#include "internal/store/sql.h"
#include "internal/store/term_counts.h"
#include "internal/store/term_set_writer.h"
#include "internal/store/window_index.h"

namespace kivo::store {

SearchIndex::SearchIndex(Db& db)
    : db_(db),
      terms_(std::make_unique<TermCounts>()),
      // Kept term sets are encoded under search_mu and written on the main
      // connection under mu, one lock at a time, on the writer's thread: a
      // count never waits for the encoding nor for a write.
      term_sets_(std::make_unique<TermSetWriter>(
          [this] {
            base::MutexLock l(db_.search_mu);
            return terms_->TakeDue();
          },
          [this](const std::string& term, const std::string& body) -> Status {
            base::MutexLock l(db_.mu);
            if (!db_.main || db_.main->closed()) return Fail(Error::New("store: closed"));
            return SaveTermSet(*db_.main, term, body);
          })) {
  base::MutexLock l(db_.search_mu);
  terms_->set_deferred_saves([w = term_sets_.get()] { w->Wake(); });
  // The saved blocks of every item's fields are written on the main
  // connection from inside a count (search_mu is taken before mu, never the
  // other way round). A count never waits for a write under way: the
  // blocks are saved at a later count.
  terms_->set_fields_saver([this](const FieldBlocks& blocks) -> Result<bool> {
    if (!db_.mu.TryLock()) return false;
    Status s = Ok();
    if (!db_.main || db_.main->closed()) {
      s = Fail(Error::New("store: closed"));
    } else {
      s = SaveFieldBlocks(*db_.main, blocks);
    }
    db_.mu.Unlock();
    if (!s) return Fail(s.error());
    return true;
  });
}
SearchIndex::~SearchIndex() = default;

void SearchIndex::StopTermSetWriter() { term_sets_->Stop(); }

int64_t SearchIndex::TermSetsWritten() const { return term_sets_->written(); }

Status SearchIndex::RepairSearch(int64_t seq, const std::vector<SearchDocument>& docs, bool ready, int64_t budget) {
  base::MutexLock l(db_.mu);
  Conn& c = *db_.main;
  LargeWriteCache cache(c, docs);
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  if (auto r = c.Exec("DELETE FROM history_search_docs WHERE item_seq = ? AND source = 'base'", {seq}); !r) {
    return Fail(r.error());
  }
  if (auto r = c.Exec("DELETE FROM history_search_state WHERE item_seq = ?", {seq}); !r) return Fail(r.error());
  if (auto r = noteDeletedWindows(db_, c); !r) return r;
  if (auto r = insertSearch(db_, c, seq, docs, ready, budget); !r) return r;
  return txn->Commit();
}

Status SearchIndex::FlushSearchIndex() {
  base::MutexLock l(db_.mu);
  return flushSearchIndexLocked(db_);
}

Result<int64_t> SearchIndex::PendingWindowBytes() {
  base::MutexLock l(db_.mu);
  if (!db_.main || db_.main->closed()) return Fail(sqlite::kClosed);
  return pendingWindowBytes(*db_.main);
}

void SearchIndex::SetWindowPolicy(const WindowPolicy& p) {
  base::MutexLock l(db_.mu);
  db_.windows = p;
}


Result<std::vector<HistoryItem>> SearchIndex::SearchUnready(int64_t after_seq, int64_t budget) {
  base::MutexLock l(db_.mu);
  // Every item has a state row (written at insertion, back-filled at open),
  // so the unready ones are exactly the rows of the partial "ready = 0"
  // index and no scan of all items is needed.
  return queryItems(*db_.main,
                    fmt::format("SELECT {} FROM history_search_state s JOIN clip_items i ON i.seq = s.item_seq "
                                "JOIN clip_item_order o ON o.item_seq = i.seq "
                                "WHERE s.ready = 0 AND s.item_seq > ? AND (s.refused = 0 OR s.refused <= ? - "
                                "(SELECT reserved FROM history_search_totals WHERE id = 1)) "
                                "ORDER BY s.item_seq LIMIT 32",
                                kItemCols),
                    {after_seq, baseSearchBudget(budget)}, true);
}

}  // namespace kivo::store
