// History housekeeping: totals and referenced blobs, clean-up candidates,
// imports and their limits, tags, and the file-cache table.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

#include "internal/store/history.h"
#include "internal/store/lookup_sql.h"
#include "internal/store/query.h"
#include "internal/store/sql.h"

namespace kivo::store {

// Read beside the writer (a kept row, committed state) on the connection
// of the single kept rows (db.h): a writer asks after each of its commits,
// holding the history's own lock, and must wait neither behind the queue
// mover (the write lock) nor for a connection of the readers' pool, which
// the history pages and searches keep busy under load.
Result<HistoryTotalsResult> History::HistoryTotals() {
  // This takes rev_mu and not mu, so a caller waits only for other users of this one connection.
  base::MutexLock l(db_.rev_mu);
  // A connection that was never opened or is already closed is reported as kClosed, before any
  // statement is prepared on it.
  if (!db_.rev || db_.rev->closed()) return Fail(sqlite::kClosed);
  auto st = db_.rev->Prepare("SELECT items, bytes FROM history_byte_totals WHERE id = 1");
  if (!st) return Fail(st.error());
  HistoryTotalsResult out;
  if (auto r = st->ForEach([&](const Row& row) {
        out.Items = row.Int(0);
        out.Bytes = row.Int(1);
        return false;
      });
      !r) {
    return Fail(r.error());
  }
  return out;
}

// Computes the totals from the item, part and annotation tables instead of reading the kept row,
// and only returns them: history_byte_totals is not updated here. Both queries run under one hold
// of mu.
Result<HistoryTotalsResult> History::RecountHistoryTotals() {
  base::MutexLock l(db_.mu);
  Conn& c = *db_.main;
  auto n = c.QueryOptionalInt("SELECT count(*) FROM clip_items");
  if (!n) return Fail(n.error());
  // A file part with a non-empty ref adds nothing, as its content is held elsewhere. For example,
  // a 100-byte text part, a 5000-byte file part with a ref and a source_application of length 12
  // give 112. Each sum needs its coalesce: sum over no rows is NULL, and one NULL term would make
  // the whole addition NULL.
  auto b = c.QueryOptionalInt(
      "SELECT (SELECT coalesce(sum(size), 0) FROM clip_item_parts WHERE kind <> 'file' OR ref = '') + "
      "(SELECT coalesce(sum(length(source_application)), 0) FROM clip_items) + "
      "(SELECT coalesce(sum(byte_size), 0) FROM history_annotations) + "
      "(SELECT coalesce(sum(byte_size), 0) FROM history_annotation_assets)");
  if (!b) return Fail(b.error());
  return HistoryTotalsResult{n->value_or(0), b->value_or(0)};
}

// The query adds the references from item parts and from annotation assets, so one left in either
// table keeps the blob in use. An empty name matches nothing and gives false.
Result<bool> History::BlobInUse(std::string_view blob) {
  base::MutexLock l(db_.mu);
  auto r = db_.main->QueryOptionalInt(kBlobInUseSql, {std::string(blob)});
  if (!r) return Fail(r.error());
  return r->value_or(0) > 0;
}

// UNION drops duplicates across both tables, so a blob shared by a part and an annotation asset
// comes back once.
Result<std::set<std::string>> History::ReferencedBlobs() {
  base::MutexLock l(db_.mu);
  auto st = db_.main->Prepare(
      "SELECT blob FROM clip_item_parts WHERE blob <> '' UNION SELECT blob FROM history_annotation_assets "
      "WHERE blob <> ''");
  if (!st) return Fail(st.error());
  auto texts = st->Collect(FirstText);
  if (!texts) return Fail(texts.error());
  return std::set<std::string>(texts->begin(), texts->end());
}

// ---- clean-up candidates, imports, file cache ----

namespace {
// The condition names clip_items.seq in full, so it works only in a query that reads clip_items
// without an alias. Placeholders and args must stay in step: a caller that adds a condition
// appends its value after these. With no excluded tags, 1=1 stands in, since every item qualifies.
Pred cleanupWhere(const std::vector<std::string>& excluded) {
  Pred p;
  if (excluded.empty()) {
    p.conds.push_back("1=1");
    return p;
  }
  p.conds.push_back("NOT EXISTS (SELECT 1 FROM clip_tags t WHERE t.item_seq=clip_items.seq AND t.tag IN (" +
                    placeholders(excluded.size()) + "))");
  for (const auto& t : excluded) p.args.emplace_back(std::string(t));
  return p;
}
}  // namespace

// Picks up to limit items, oldest first, that carry no excluded tag and are not skip_seq. A mode
// other than "cache" or "owned" adds no further condition.
Result<std::vector<HistoryItem>> History::HistoryCleanupCandidates(const std::vector<std::string>& excluded,
                                                                 int64_t skip_seq, int limit, std::string_view mode) {
  base::MutexLock l(db_.mu);
  Pred p = cleanupWhere(excluded);
  p.conds.push_back("seq <> ?");
  p.args.emplace_back(skip_seq);
  // Keeps items with at least one part pointing into the file cache: the first six characters of a
  // ref such as cache:42 are exactly the prefix.
  if (mode == "cache") {
    p.conds.push_back("EXISTS (SELECT 1 FROM clip_item_parts pp WHERE pp.item_seq = clip_items.seq AND "
                      "substr(pp.ref, 1, 6) = 'cache:')");
  } else if (mode == "owned") {
    // Keeps items that hold bytes counted by RecountHistoryTotals, or that have an annotation. An
    // item made only of file parts with refs, with no source_application and no annotation, is
    // left out.
    p.conds.push_back(
        "(length(coalesce(source_application, x'')) > 0 OR EXISTS (SELECT 1 FROM clip_item_parts pp WHERE "
        "pp.item_seq = clip_items.seq AND (pp.kind <> 'file' OR pp.ref = '')) OR EXISTS (SELECT 1 FROM "
        "history_annotations a WHERE a.item_seq = clip_items.seq))");
  }
  // The limit is bound last because its placeholder follows all the conditions. SQLite treats a
  // negative value as no limit.
  p.args.emplace_back(static_cast<int64_t>(limit));
  // Candidates go in creation order; the order table only gives each row's
  // list time.
  std::string sql = fmt::format(
      "SELECT {} FROM clip_items i JOIN clip_item_order o ON o.item_seq = i.seq WHERE i.seq IN "
      "(SELECT seq FROM clip_items WHERE {} ORDER BY created_ms, seq LIMIT ?) ORDER BY i.created_ms, i.seq",
      kItemCols, p.Joined());
  std::vector<HistoryItem> items;
  auto st = db_.main->Prepare(sql);
  if (!st) return Fail(st.error());
  st->BindArgs(p.args);
  if (auto r = st->ForEach([&](const Row& row) {
    items.push_back(scanItem(row));
  });
      !r) {
    return Fail(r.error());
  }
  return items;
}

// Counts what the excluded tags leave, without the skip_seq and mode conditions of
// HistoryCleanupCandidates.
Result<int64_t> History::CleanupHistoryCount(const std::vector<std::string>& excluded) {
  base::MutexLock l(db_.mu);
  // Every item less those carrying an excluded tag: the kept item count and
  // the tag index answer it without visiting every item.
  std::string sql = "SELECT (SELECT items FROM history_byte_totals WHERE id = 1)";
  Args args;
  if (!excluded.empty()) {
    // DISTINCT keeps an item with two excluded tags from being subtracted twice. With 10 items,
    // tag a on items 1 and 2 and tag b on item 2, the result is 10 - 2 = 8.
    sql += " - (SELECT count(DISTINCT item_seq) FROM clip_tags WHERE tag IN (" + placeholders(excluded.size()) + "))";
    for (const auto& t : excluded) args.emplace_back(std::string(t));
  }
  auto r = db_.main->QueryOptionalInt(sql, args);
  if (!r) return Fail(r.error());
  return r->value_or(0);
}

// Takes the bare id and adds the prefix that refs carry. The query selects a constant, so the
// presence of a row is the answer.
Result<bool> History::CachedFileReferenced(std::string_view id) {
  base::MutexLock l(db_.mu);
  auto r = db_.main->QueryOptionalInt(kCachedFileReferencedSql, {"cache:" + std::string(id)});
  if (!r) return Fail(r.error());
  return r->has_value();
}

Result<bool> History::CachedFileProtected(std::string_view id, const std::vector<std::string>& tags) {
  // With no protecting tags nothing can be protected, so neither the lock nor a query is needed.
  if (tags.empty()) return false;
  base::MutexLock l(db_.mu);
  // The ref comes first, then the tags, matching the placeholders in the SQL. Two tags complete it
  // as IN (?, ?) LIMIT 1.
  Args args{"cache:" + std::string(id)};
  for (const auto& t : tags) args.emplace_back(std::string(t));
  auto r = db_.main->QueryOptionalInt(std::string(kCachedFileProtectedSqlHead) + placeholders(tags.size()) + ") LIMIT 1",
                         args);
  if (!r) return Fail(r.error());
  return r->has_value();
}

// Read beside the writer: an import asks before each record and must not
// wait behind the full-text move of its earlier batches (search_queue.h).
Result<std::optional<std::string>> History::LookupHistoryImport(std::string_view source, std::string_view record) {
  // The lease is declared before the statement, so the statement is destroyed first, while its
  // connection is still held.
  auto lease = db_.reads->Acquire();
  if (!lease) return Fail(lease.error());
  auto st = (*lease)->Prepare("SELECT history_id FROM history_imports WHERE source = ? AND record_id = ?");
  if (!st) return Fail(st.error());
  st->BindAll(source, record);
  // An empty optional means the record has not been imported, which is distinct from a failed
  // read.
  return st->Optional(FirstText);
}

Result<ImportLimits> History::HistoryImportLimits() {
  base::MutexLock l(db_.mu);
  auto st = db_.main->Prepare("SELECT max_items, max_bytes, max_stored_bytes FROM history_import_limits WHERE id = 1");
  if (!st) return Fail(st.error());
  auto row = st->Optional([](const Row& r) { return ImportLimits{r.Int(0), r.Int(1), r.Int(2)}; });
  if (!row) return Fail(row.error());
  // Without a limits row the default ImportLimits is returned, not an error.
  return row->value_or(ImportLimits{});
}

// All names go in under one transaction, and a failed insert returns before Commit. A name already
// present is ignored, so repeating an import is harmless.
Status History::ImportHistoryTags(const std::vector<std::string>& tags) {
  base::MutexLock l(db_.mu);
  auto txn = Txn::Begin(*db_.main, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  for (const auto& t : tags) {
    if (auto r = db_.main->Exec("INSERT OR IGNORE INTO history_labels (name) VALUES (?)", {t}); !r) return Fail(r.error());
  }
  return txn->Commit();
}

Result<std::vector<std::string>> History::ListHistoryTags() {
  base::MutexLock l(db_.mu);
  // Every row this connection inserts, updates or deletes moves its change
  // count (a rolled-back one too, which only costs a read); data_version
  // moves when another connection commits.
  const int64_t changes = sqlite3_total_changes64(db_.main->raw());
  auto version = db_.main->QueryInt("PRAGMA data_version");
  if (!version) return Fail(version.error());
  // Both counters must match, since each sees changes the other misses.
  if (tags_.changes == changes && tags_.data_version == *version) return tags_.names;
  // Labels no item carries yet are listed beside the tags in use, each name once.
  auto st = db_.main->Prepare(
      "SELECT name FROM history_labels UNION SELECT tag FROM clip_tags");
  if (!st) return Fail(st.error());
  auto out = st->Collect(FirstText);
  if (!out) return Fail(out.error());
  std::sort(out->begin(), out->end());
  // Stored only after a successful read, with the counters taken before it. If another connection
  // commits in between, moving data_version from 7 to 8, the list is kept under 7 and the next
  // call reads again.
  tags_ = TagList{changes, *version, *out};
  return out;
}

// Unavailable entries are listed too, and id settles ties in completion time.
Result<std::vector<CachedFile>> History::CachedFiles() {
  base::MutexLock l(db_.mu);
  auto st = db_.main->Prepare("SELECT id, name, size, completed_ms, available FROM file_cache ORDER BY completed_ms, id");
  if (!st) return Fail(st.error());
  std::vector<CachedFile> out;
  if (auto r = st->ForEach([&](const Row& row) {
    out.push_back(CachedFile{row.Text(0), row.Text(1), row.Int(2), row.Int(3), row.Int(4) != 0});
  });
      !r) {
    return Fail(r.error());
  }
  return out;
}

Status History::PutCachedFile(const CachedFile& f) {
  base::MutexLock l(db_.mu);
  auto r = db_.main->Exec("INSERT INTO file_cache (id, name, size, completed_ms, available) VALUES (?, ?, ?, ?, ?)",
                     {f.ID, f.Name, f.Size, f.CompletedMs, int64_t{f.Available ? 1 : 0}});
  if (!r) return Fail(r.error());
  return Ok();
}

// An unknown id updates no row and still returns Ok.
Status History::PublishCachedFile(std::string_view id, int64_t completed_ms) {
  base::MutexLock l(db_.mu);
  auto r = db_.main->Exec("UPDATE file_cache SET available = 1, completed_ms = ? WHERE id = ?",
                     {completed_ms, std::string(id)});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<bool> History::RetireUnreferencedCachedFile(std::string_view id) {
  base::MutexLock l(db_.mu);
  // The reference check and the update are one statement, so no reference can appear between them.
  auto r = db_.main->Exec(
      "UPDATE file_cache SET available = 0 WHERE id = ?1 AND NOT EXISTS "
      "(SELECT 1 FROM clip_item_parts WHERE ref = 'cache:' || ?1)",
      {std::string(id)});
  if (!r) return Fail(r.error());
  // False means the id is unknown or a part still refers to it. An entry that was already
  // unavailable still matches and gives true.
  return *r > 0;
}

// Removes the table row without checking for references, unlike RetireUnreferencedCachedFile; an
// absent id is not an error.
Status History::ForgetCachedFile(std::string_view id) {
  base::MutexLock l(db_.mu);
  auto r = db_.main->Exec("DELETE FROM file_cache WHERE id = ?", {std::string(id)});
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace kivo::store
