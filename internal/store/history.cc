// History items: insertion, reading, listing, sync state, update, deletion
// and expiry.
#include "internal/store/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "internal/store/query.h"
#include "internal/store/search_queue.h"
#include "internal/store/window_index.h"
#include "internal/store/sql.h"

namespace kivo::store {

namespace {

// A plain insert that never replaces a row: the callers take the backends from a map, which holds
// each name once, and SetSyncState removes the item's old rows first.
Status insertBackendSync(Conn& c, int64_t seq, const std::string& backend, const BackendSync& b) {
  auto r = c.Exec(
      "INSERT INTO clip_item_sync (item_seq, backend_id, state, disposition, error_code) VALUES (?, ?, ?, ?, ?)",
      {seq, backend, b.State, b.Disposition, b.ErrorCode});
  if (!r) return Fail(r.error());
  return Ok();
}

// Unlike the backend rows, a target's row is written over when its item, backend, kind and id
// match, so a target listed twice ends with its last state.
Status upsertTargetSync(Conn& c, int64_t seq, const TargetSync& t) {
  auto r = c.Exec(
      "INSERT INTO clip_item_sync_targets (item_seq, backend_id, target_kind, target_id, state, receipt_stage, "
      "transport_route, error_code, updated_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(item_seq, backend_id, target_kind, target_id) DO UPDATE SET state = excluded.state, "
      "receipt_stage = excluded.receipt_stage, transport_route = excluded.transport_route, "
      "error_code = excluded.error_code, updated_ms = excluded.updated_ms",
      {seq, t.BackendID, t.TargetKind, t.TargetID, t.State, t.ReceiptStage, t.TransportRoute, t.ErrorCode,
       t.UpdatedMs});
  if (!r) return Fail(r.error());
  return Ok();
}

// Two layers of result: the outer one fails when the query does, and an empty optional inside a
// good result means that no item has this id. Callers test both before they use the number.
Result<std::optional<int64_t>> seqOf(Conn& c, std::string_view id) {
  return c.QueryOptionalInt("SELECT seq FROM clip_items WHERE id = ?", {std::string(id)});
}

}  // namespace

Result<InsertResult> History::InsertHistory(const HistoryItem& item) { return InsertHistoryDedup(item, std::nullopt); }

// Inserts one item in a transaction of its own, with the write lock held from start to end. An
// early return leaves the transaction uncommitted, so no part of a failed insert stays.
Result<InsertResult> History::InsertHistoryDedup(const HistoryItem& item, const std::optional<Dedup>& dedup) {
  base::MutexLock l(db_.mu);
  Conn& c = *db_.main;
  LargeWriteCache cache(c, item.SearchDocs);
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  auto ins = insertLocked(item, dedup);
  if (!ins) return Fail(ins.error());
  if (auto r = txn->Commit(); !r) return Fail(r.error());
  // Only after the commit: readers must not be told a revision whose items they cannot read yet.
  db_.KeepRevision(ins->Revision);
  return *ins;
}

// Inserts a group in one transaction while letting single items fail. The outer result fails only
// when the transaction or a savepoint does; the inner ones stand in the order of `items`. If the
// second of three items cannot be inserted, the result is good, error, good, and the first and
// third are committed.
Result<std::vector<Result<InsertResult>>> History::InsertHistoryEach(std::span<const OneInsert> items) {
  base::MutexLock l(db_.mu);
  Conn& c = *db_.main;
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  std::vector<Result<InsertResult>> out;
  out.reserve(items.size());
  static const std::optional<Dedup> kNoDedup;
  // Revision of the last item that went in; 0 while none has.
  uint64_t kept = 0;
  for (const OneInsert& one : items) {
    LargeWriteCache cache(c, one.item->SearchDocs);
    // The savepoint bounds what a failed item undoes: insertLocked writes to many tables and may
    // stop half-way, and the items before it must stay.
    if (auto r = c.ExecScript("SAVEPOINT one_insert"); !r) return Fail(r.error());
    auto ins = insertLocked(*one.item, one.dedup != nullptr ? *one.dedup : kNoDedup);
    if (!ins) {
      // Undone as if it had been its own transaction; a connection that
      // cannot even undo it fails the whole group.
      if (auto r = c.ExecScript("ROLLBACK TO one_insert; RELEASE one_insert"); !r) return Fail(r.error());
      out.push_back(Fail(ins.error()));
      continue;
    }
    // Releasing folds the item into the surrounding transaction; nothing is durable until the
    // commit below.
    if (auto r = c.ExecScript("RELEASE one_insert"); !r) return Fail(r.error());
    kept = ins->Revision;
    out.push_back(*ins);
  }
  if (auto r = txn->Commit(); !r) return Fail(r.error());
  // When no item went in there is no new revision to publish, though the empty transaction was
  // still committed.
  if (kept != 0) db_.KeepRevision(kept);
  return out;
}

Result<std::vector<InsertResult>> History::InsertHistoryBatch(std::span<const HistoryItem> items,
                                                              Indexing indexing) {
  // All or nothing, unlike InsertHistoryEach: the first item that fails returns its error and the
  // items already inserted go with the transaction. An empty span gives an empty result and
  // publishes no revision.
  base::MutexLock l(db_.mu);
  Conn& c = *db_.main;
  // The mover is created at most once, under the write lock, and not while indexing is deferred or
  // the connection is closed.
  if (indexing == Indexing::kInBackground && !db_.defer_index && !db_.mover && !c.closed()) {
    db_.mover = std::make_unique<QueueMover>(db_);
  }
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  std::vector<InsertResult> out;
  out.reserve(items.size());
  for (const HistoryItem& item : items) {
    LargeWriteCache cache(c, item.SearchDocs);
    auto ins = insertLocked(item, std::nullopt);
    if (!ins) return Fail(ins.error());
    out.push_back(*ins);
  }
  if (auto r = txn->Commit(); !r) return Fail(r.error());
  // Each insert bumps the revision in turn, so the last item's is the one the commit leaves in
  // place.
  if (!out.empty()) db_.KeepRevision(out.back().Revision);
  return out;
}

// Switches deferral on or off. Setting the value it already has does nothing, so the checkpoint
// mode and the wake-ups below follow real changes only.
void History::DeferSearchIndex(bool defer) {
  base::MutexLock l(db_.mu);
  if (db_.defer_index == defer) return;
  db_.defer_index = defer;
  // A bulk import without its index is mostly appends: checkpoints far
  // apart (256 MB) copy each page that changes again and again (the edges
  // of the tables and indexes) into the file once instead of every 32 MB.
  // The log grows to that bound meanwhile and is cut back after a
  // checkpoint.
  db_.checkpoints.SetBulk(defer);
  // The queue that built up meanwhile is the mover's (or Close's) again.
  if (!defer && db_.mover) db_.mover->Wake();
  if (!defer && db_.indexer) db_.indexer->Wake(db_);
}

// Starts the mover for a queue that is already there, without inserting anything. Calling it again
// is harmless: an existing mover is kept.
void History::IndexSearchQueueInBackground() {
  base::MutexLock l(db_.mu);
  if (db_.defer_index || db_.mover || !db_.main || db_.main->closed()) return;
  db_.mover = std::make_unique<QueueMover>(db_);
}

namespace {

// Writes an item's parts after its search documents (`doc_ids` as
// insertSearch gives them). An inline part whose bytes are exactly the body
// of one of the item's documents is not stored twice: the document keeps
// them (clip_item_parts.text_doc names it, schema.cc), and the part is read
// from it.
Status insertParts(Conn& c, int64_t seq, const HistoryItem& item, const std::vector<int64_t>& doc_ids) {
  // A document can stand in for one part only. With one document "abc" and two inline parts "abc",
  // the first part names the document and stores no bytes, while the second finds it taken and
  // stores its own.
  std::vector<bool> taken(doc_ids.size(), false);
  auto holder = [&](const HistoryPart& p) -> int64_t {
    // Files, parts without inline bytes and empty parts never refer to a document; 0 means that
    // the part keeps what it has in its own row.
    if (p.Kind == "file" || !p.Inline || p.Inline->empty()) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(p.Inline->data()), p.Inline->size());
    for (size_t k = 0; k < doc_ids.size() && k < item.SearchDocs.size(); ++k) {
      // The order of the tests matters: a document with ReadBody set is passed over before Body()
      // is called on it, and the bytes are compared last, as the costliest test. An id of 0 marks
      // a document that cannot be named.
      if (taken[k] || doc_ids[k] == 0 || item.SearchDocs[k].ReadBody || item.SearchDocs[k].Body() != bytes) continue;
      taken[k] = true;
      return doc_ids[k];
    }
    return 0;
  };
  for (size_t i = 0; i < item.Parts.size(); ++i) {
    const HistoryPart& p = item.Parts[i];
    const int64_t in_doc = holder(p);
    auto st = c.Prepare(
        "INSERT INTO clip_item_parts (item_seq, ord, kind, mime, name, size, inline, blob, ref, version, text_doc) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return Fail(st.error());
    // The part's index in the item becomes `ord`, counted from 0, so the rows keep the order of
    // item.Parts.
    st->Bind(1, seq).Bind(2, static_cast<int64_t>(i)).BindInPlace(3, p.Kind).BindInPlace(4, p.MIME);
    st->BindInPlace(5, p.Name).Bind(6, p.Size);
    // Null here and a document id in column 11 go together: whoever reads the part must take its
    // bytes from that document. Otherwise the bytes are bound and column 11 is 0.
    if (in_doc != 0) {
      st->Bind(7, sqlite::Null{});
    } else {
      st->BindInPlace(7, p.Inline);
    }
    st->BindInPlace(8, p.Blob).BindInPlace(9, p.Ref).BindInPlace(10, p.Version).Bind(11, in_doc);
    if (auto r = st->Run(); !r) return Fail(r.error());
  }
  return Ok();
}

}  // namespace

// Writes the whole item but neither locks nor commits: the caller holds db_.mu and has a write
// transaction open. On failure rows may already be written, and the caller must undo them by
// rolling back the transaction or its savepoint. The item row comes first, because all the others
// refer to its seq.
Result<InsertResult> History::insertLocked(const HistoryItem& item, const std::optional<Dedup>& dedup) {
  Conn& c = *db_.main;
  {
    auto st = c.Prepare(
        "INSERT INTO clip_items (id, revision, kind, origin_kind, device_id, plugin_id, source_application, "
        "created_ms, updated_ms, expires_ms, sync_state, total_bytes, sync_allowed) "
        "VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return Fail(st.error());
    // `item` outlives every statement of the insert: its texts are read in
    // place, not copied.
    st->BindInPlace(1, item.ID).BindInPlace(2, item.Kind).BindInPlace(3, item.OriginKind);
    st->BindInPlace(4, item.DeviceID).BindInPlace(5, item.PluginID).BindInPlace(6, item.SourceApplication);
    // An item is never updated before it was created: with CreatedMs 1000 and UpdatedMs left at 0,
    // both columns get 1000.
    st->Bind(7, item.CreatedMs).Bind(8, std::max(item.CreatedMs, item.UpdatedMs)).Bind(9, item.ExpiresMs);
    st->BindInPlace(10, item.SyncState.empty() ? std::string_view("not_requested") : std::string_view(item.SyncState));
    st->Bind(11, item.TotalBytes).Bind(12, int64_t{item.SyncBlocked ? 0 : 1});
    if (auto r = st->Run(); !r) return Fail(r.error());
  }
  // Taken at once, since the inserts that follow would change the connection's last rowid.
  const int64_t seq = c.LastInsertRowid();
  int64_t order_ms = item.CreatedMs;
  // A new item must not sort below those already there, even if the clock went back: with a
  // highest order_ms of 5000 and CreatedMs 4000 it gets 5000. An imported item keeps its own
  // creation time instead and so falls among the older ones.
  if (item.ImportSource.empty()) {
    auto top = c.QueryOptionalInt("SELECT max(order_ms) FROM clip_item_order");
    if (!top) return Fail(top.error());
    order_ms = std::max(order_ms, top->value_or(0));
  }
  if (auto r = c.Exec("INSERT INTO clip_item_order (item_seq, order_ms) VALUES (?, ?)", {seq, order_ms}); !r) {
    return Fail(r.error());
  }
  for (const auto& tag : item.Tags) {
    if (auto r = c.Exec("INSERT INTO clip_tags (item_seq, tag) VALUES (?, ?)", {seq, tag}); !r) {
      return Fail(r.error());
    }
    // A label is shared between items, so one that exists already is left as it is.
    if (auto r = c.Exec("INSERT OR IGNORE INTO history_labels (name) VALUES (?)", {tag}); !r) {
      return Fail(r.error());
    }
  }
  // The documents go in before the parts, because a part's row may name the id of a document that
  // holds its bytes.
  std::vector<int64_t> doc_ids;
  if (auto r = insertSearch(db_, c, seq, item.SearchDocs, item.SearchReady, item.SearchBudget, &doc_ids); !r) {
    return Fail(r.error());
  }
  if (auto r = insertParts(c, seq, item, doc_ids); !r) return Fail(r.error());
  for (const auto& [backend, b] : item.BackendStates) {
    if (auto r = insertBackendSync(c, seq, backend, b); !r) return Fail(r.error());
  }
  for (const auto& t : item.SyncTargets) {
    if (auto r = upsertTargetSync(c, seq, t); !r) return Fail(r.error());
  }
  // In the same transaction as the item, so that the item and its dedup record are kept or lost
  // together.
  if (dedup) {
    if (auto r = putDedup(c, true, *dedup); !r) return Fail(r.error());
  }
  if (!item.ImportSource.empty()) {
    if (auto r = c.Exec("INSERT INTO history_imports (source, record_id, history_id) VALUES (?, ?, ?)",
                        {item.ImportSource, item.ImportRecord, item.ID});
        !r) {
      return Fail(r.error());
    }
    // Importing raises the limits to the current totals plus headroom: 1000 items, 1 GiB of
    // declared bytes and 8 GiB of stored bytes. They only ever go up: totals of 500 items propose
    // 1500, which replaces a limit of 1200 but leaves one of 2000 alone.
    if (auto r = c.Exec(
            "INSERT INTO history_import_limits (id, max_items, max_bytes, max_stored_bytes) "
            "SELECT 1, items + 1000, total_bytes + 1073741824, total_bytes + 8589934592 "
            "FROM history_declared_totals WHERE id = 1 "
            "ON CONFLICT(id) DO UPDATE SET max_items = max(max_items, excluded.max_items), "
            "max_bytes = max(max_bytes, excluded.max_bytes), "
            "max_stored_bytes = max(max_stored_bytes, excluded.max_stored_bytes)");
        !r) {
      return Fail(r.error());
    }
  }
  // Last, once all the rows are in. The new number is only returned here; the caller publishes it
  // with KeepRevision after its commit.
  auto rev = db_.BumpRevision();
  if (!rev) return Fail(rev.error());
  return InsertResult{seq, *rev};
}

// Reads on a leased read connection, without the write lock. An expired item that has not been
// deleted yet is reported as missing.
Result<HistoryItem> History::GetHistory(std::string_view id, int64_t now_ms, bool with_inline) {
  auto lease = db_.reads->Acquire();
  if (!lease) return Fail(lease.error());
  Conn& c = **lease;
  // The item row and its parts from one snapshot.
  auto txn = Txn::Begin(c, Txn::kRead);
  if (!txn) return Fail(txn.error());
  std::optional<HistoryItem> item;
  {
    auto st = c.Prepare(fmt::format("SELECT {} FROM {} WHERE i.id = ?", kItemCols, kItemFrom));
    if (!st) return Fail(st.error());
    st->BindAll(id);
    auto row = st->Optional(scanItem);
    if (!row) return Fail(row.error());
    item = std::move(*row);
  }
  if (!item) return Fail(kNoSuchHistoryItem);
  // An item is gone from the very millisecond it expires: with ExpiresMs 5000 it is found at 4999
  // and not at 5000. A now_ms of 0 turns the check off, and an ExpiresMs of 0 means that the item
  // does not expire.
  if (now_ms > 0 && item->ExpiresMs > 0 && now_ms >= item->ExpiresMs) return Fail(kNoSuchHistoryItem);
  if (auto r = fill(c, *item, with_inline); !r) return Fail(r.error());
  return std::move(*item);
}

Result<HistoryPage> History::ListHistory(const HistoryQuery& q) {
  if (auto r = checkLimit(q.Limit); !r) return Fail(r.error());
  if (auto r = checkFilter(q.Filter); !r) return Fail(r.error());
  // A page reads beside the writer: it needs no write lock.
  auto lease = db_.reads->Acquire();
  if (!lease) return Fail(lease.error());
  Conn& c = **lease;
  // One read transaction for everything below, so that the revision, MaxSeq and the rows describe
  // the same state even if a write commits meanwhile.
  auto txn = Txn::Begin(c, Txn::kRead);
  if (!txn) return Fail(txn.error());
  HistoryPage page;
  auto rev = c.QueryOptionalInt("SELECT revision FROM history_state WHERE id = 1");
  if (!rev) return Fail(rev.error());
  page.Revision = static_cast<uint64_t>(rev->value_or(0));
  auto max = c.QueryOptionalInt("SELECT coalesce(max(seq), 0) FROM clip_items");
  if (!max) return Fail(max.error());
  page.MaxSeq = max->value_or(0);
  HistoryQuery query = q;
  // A cursor may give only the item's number. Its order time is looked up here, since pages are
  // placed by order_ms; if that item has been deleted, the time stays 0.
  if (query.After > 0 && query.AfterTime == 0) {
    auto t = c.QueryOptionalInt("SELECT order_ms FROM clip_item_order WHERE item_seq = ?", {query.After});
    if (!t) return Fail(t.error());
    query.AfterTime = t->value_or(0);
  }
  auto items = pageRows(c, query);
  if (!items) return Fail(items.error());
  if (auto r = fillAll(c, *items, false); !r) return Fail(r.error());
  page.Items = std::move(*items);
  return page;
}

// ---- sync state ----

Result<uint64_t> History::SetSyncState(std::string_view id, std::string_view state,
                                     const std::map<std::string, BackendSync>& backends,
                                     const std::vector<TargetSync>& targets, int64_t now_ms) {
  // Replaces the item's backend states as a whole but only merges the targets: a backend absent
  // from `backends` loses its row, while a target absent from `targets` keeps its last state. No
  // expected revision is asked for.
  base::MutexLock l(db_.mu);
  Conn& c = *db_.main;
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  auto seq = seqOf(c, id);
  if (!seq) return Fail(seq.error());
  if (!seq->has_value()) return Fail(kNoSuchHistoryItem);
  const int64_t s = **seq;
  if (auto r = c.Exec("DELETE FROM clip_item_sync WHERE item_seq = ?", {s}); !r) return Fail(r.error());
  for (const auto& [backend, b] : backends) {
    if (auto r = insertBackendSync(c, s, backend, b); !r) return Fail(r.error());
  }
  for (const auto& t : targets) {
    if (auto r = upsertTargetSync(c, s, t); !r) return Fail(r.error());
  }
  // The item's own revision moves too, so an update or deletion that still expects the old one is
  // refused.
  if (auto r = c.Exec("UPDATE clip_items SET sync_state = ?, revision = revision + 1, updated_ms = ? WHERE seq = ?",
                      {std::string(state), now_ms, s});
      !r) {
    return Fail(r.error());
  }
  auto rev = db_.BumpRevision();
  if (!rev) return Fail(rev.error());
  if (auto r = txn->Commit(); !r) return Fail(r.error());
  db_.KeepRevision(*rev);
  return *rev;
}

// Turns everything still pending into interrupted and returns the ids of the items concerned, with
// one new history revision for them all.
Result<std::vector<std::string>> History::InterruptPending(int64_t now_ms) {
  base::MutexLock l(db_.mu);
  Conn& c = *db_.main;
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  std::vector<std::string> ids;
  {
    // The ids are collected before the updates, which change the very state they are selected by.
    auto st = c.Prepare("SELECT id FROM clip_items WHERE sync_state = 'pending'");
    if (!st) return Fail(st.error());
    if (auto r = st->ForEach([&](const Row& row) {
      ids.push_back(row.Text(0));
    });
        !r) {
      return Fail(r.error());
    }
  }
  // With no pending item nothing is written and the revision stays; backend and target rows are
  // then not looked at either.
  if (ids.empty()) return ids;
  if (auto r = c.Exec("UPDATE clip_item_sync SET state = 'interrupted' WHERE state = 'pending'"); !r) {
    return Fail(r.error());
  }
  if (auto r = c.Exec(
          "UPDATE clip_item_sync_targets SET state = 'interrupted', updated_ms = ? WHERE state IN ('queued', 'sending')",
          {now_ms});
      !r) {
    return Fail(r.error());
  }
  if (auto r = c.Exec(
          "UPDATE clip_items SET sync_state = 'interrupted', revision = revision + 1, updated_ms = ? "
          "WHERE sync_state = 'pending'",
          {now_ms});
      !r) {
    return Fail(r.error());
  }
  auto rev = db_.BumpRevision();
  if (!rev) return Fail(rev.error());
  if (auto r = txn->Commit(); !r) return Fail(r.error());
  db_.KeepRevision(*rev);
  return ids;
}

// ---- update, deletion, expiry ----

Result<HistoryUpdate> History::UpdateHistory(std::string_view id, uint64_t expected_revision,
                                           const std::optional<std::vector<std::string>>& tags,
                                           std::optional<int64_t> expires_ms, int64_t now_ms) {
  // An empty optional for the tags or the expiry leaves that value as it is; an empty tag list
  // removes all tags, and an expiry of 0 means none.
  base::MutexLock l(db_.mu);
  Conn& c = *db_.main;
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  std::optional<HistoryItem> found;
  {
    auto st = c.Prepare(fmt::format("SELECT {} FROM {} WHERE i.id = ?", kItemCols, kItemFrom));
    if (!st) return Fail(st.error());
    st->BindAll(id);
    auto row = st->Optional(scanItem);
    if (!row) return Fail(row.error());
    found = std::move(*row);
  }
  if (!found || (found->ExpiresMs > 0 && now_ms >= found->ExpiresMs)) return Fail(kNoSuchHistoryItem);
  HistoryItem item = std::move(*found);
  // The match is exact: 0 is not a wildcard here, as it is for deletions.
  if (item.Revision != expected_revision) return Fail(kHistoryRevisionMismatch);
  if (auto r = fill(c, item, false); !r) return Fail(r.error());
  bool changed = false;
  // Lists are compared in order, so {"a", "b"} given for {"b", "a"} counts as a change and
  // rewrites the rows.
  if (tags && *tags != item.Tags) {
    if (auto r = c.Exec("DELETE FROM clip_tags WHERE item_seq = ?", {item.Seq}); !r) return Fail(r.error());
    for (const auto& t : *tags) {
      if (auto r = c.Exec("INSERT INTO clip_tags (item_seq, tag) VALUES (?, ?)", {item.Seq, t}); !r) {
        return Fail(r.error());
      }
    }
    item.Tags = *tags;
    changed = true;
  }
  if (expires_ms && *expires_ms != item.ExpiresMs) {
    item.ExpiresMs = *expires_ms;
    changed = true;
  }
  HistoryUpdate out;
  if (changed) {
    // Tags and expiry changed together still make one step: revision 4 becomes 5, in the row and
    // in the returned item alike.
    item.Revision += 1;
    item.UpdatedMs = now_ms;
    if (auto r = c.Exec("UPDATE clip_items SET revision = ?, updated_ms = ?, expires_ms = ? WHERE seq = ?",
                        {static_cast<int64_t>(item.Revision), now_ms, item.ExpiresMs, item.Seq});
        !r) {
      return Fail(r.error());
    }
    auto rev = db_.BumpRevision();
    if (!rev) return Fail(rev.error());
    if (auto r = txn->Commit(); !r) return Fail(r.error());
    db_.KeepRevision(*rev);
    out.Revision = *rev;
  } else {
    // Nothing changed: the item keeps its revision and time, the answer carries the current
    // history revision, and the transaction ends without a commit.
    auto rev = c.QueryOptionalInt("SELECT revision FROM history_state WHERE id = 1");
    if (!rev) return Fail(rev.error());
    out.Revision = static_cast<uint64_t>(rev->value_or(0));
  }
  out.Item = std::move(item);
  out.Changed = changed;
  return out;
}

// Deletes the items within the caller's write transaction and returns the names of the blobs they
// used. Those must be read first, as the rows that name them belong to the items. The caller bumps
// the revision and commits.
Result<std::vector<std::string>> History::deleteSeqs(Conn& c, const std::vector<int64_t>& seqs) {
  std::vector<std::string> blobs;
  for (int64_t seq : seqs) {
    // For each item, the blobs of its parts in part order, then those of its annotations' assets
    // by annotation and key. A blob used twice is listed twice.
    auto st = c.Prepare(
        "SELECT blob FROM (SELECT blob, 0 AS g, ord AS o1, '' AS o2 FROM clip_item_parts "
        "WHERE item_seq = ?1 AND blob <> '' "
        "UNION ALL SELECT s.blob, 1, a.id, s.asset_key FROM history_annotation_assets s "
        "JOIN history_annotations a ON a.id = s.annotation_id WHERE a.item_seq = ?1 AND s.blob <> '') "
        "ORDER BY g, o1, o2");
    if (!st) return Fail(st.error());
    st->Bind(1, seq);
    if (auto r = st->ForEach([&](const Row& row) { blobs.push_back(row.Text(0)); }); !r) return Fail(r.error());
  }
  // One statement for them all: the search tables' triggers flush what they
  // removed to the index at the end of each statement, and a statement per
  // item wrote a new index segment per item (most of a deletion's cost).
  if (seqs.size() == 1) {
    if (auto r = c.Exec("DELETE FROM clip_items WHERE seq = ?", {seqs[0]}); !r) return Fail(r.error());
  } else if (!seqs.empty()) {
    // The numbers travel as one JSON array, such as [3,7,9], in a single parameter, so the
    // statement has the same text for any number of items.
    std::string list = "[";
    for (size_t i = 0; i < seqs.size(); ++i) {
      if (i > 0) list += ',';
      list += std::to_string(seqs[i]);
    }
    list += ']';
    if (auto r = c.Exec("DELETE FROM clip_items WHERE seq IN (SELECT value FROM json_each(?))", {list}); !r) {
      return Fail(r.error());
    }
  }
  if (auto r = noteDeletedWindows(db_, c); !r) return Fail(r.error());
  return blobs;
}

namespace {
// A key that is not there is no error: the statement just removes no row.
Status deleteDedupKey(Conn& c, const DedupKey& k) {
  auto r = c.Exec("DELETE FROM sync_dedup WHERE source = ? AND transfer_id = ? AND view_hash = ?",
                  {k.Source, k.Transfer, k.View});
  if (!r) return Fail(r.error());
  return Ok();
}
}  // namespace

// Shared by DeleteHistory, which passes no key, and RollbackHistoryDedup, which also removes the
// dedup record in the same transaction. An expected revision of 0 accepts whatever the item has.
Result<DeleteResult> History::deleteHistory(std::string_view id, uint64_t expected_revision, const DedupKey* key) {
  base::MutexLock l(db_.mu);
  Conn& c = *db_.main;
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  int64_t seq = 0;
  uint64_t revision = 0;
  bool found = false;
  {
    auto st = c.Prepare("SELECT seq, revision FROM clip_items WHERE id = ?");
    if (!st) return Fail(st.error());
    st->BindAll(id);
    auto row = st->Optional([](const Row& r) { return std::pair(r.Int(0), r.Int(1)); });
    if (!row) return Fail(row.error());
    if (*row) {
      found = true;
      seq = (*row)->first;
      revision = static_cast<uint64_t>((*row)->second);
    }
  }
  // Without a key a missing item is an error. With one, the record is still removed and committed,
  // and the result is empty: no item changed, so the history revision is not bumped.
  if (!found) {
    if (key == nullptr) return Fail(kNoSuchHistoryItem);
    if (auto r = deleteDedupKey(c, *key); !r) return Fail(r.error());
    if (auto r = txn->Commit(); !r) return Fail(r.error());
    return DeleteResult{};
  }
  if (expected_revision != 0 && expected_revision != revision) return Fail(kHistoryRevisionMismatch);
  auto blobs = deleteSeqs(c, {seq});
  if (!blobs) return Fail(blobs.error());
  if (key != nullptr) {
    if (auto r = deleteDedupKey(c, *key); !r) return Fail(r.error());
  }
  auto rev = db_.BumpRevision();
  if (!rev) return Fail(rev.error());
  if (auto r = txn->Commit(); !r) return Fail(r.error());
  db_.KeepRevision(*rev);
  return DeleteResult{std::move(*blobs), *rev};
}

Result<DeleteResult> History::DeleteHistory(std::string_view id, uint64_t expected_revision) {
  return deleteHistory(id, expected_revision, nullptr);
}

// One outcome per request, in the same order. A missing item or a wrong revision fails only its
// own request, while a failing statement fails the whole call and deletes nothing.
Result<History::BatchDeleteResult> History::DeleteHistories(std::span<const DeleteRequest> requests) {
  base::MutexLock l(db_.mu);
  Conn& c = *db_.main;
  BatchDeleteResult out;
  if (requests.empty()) return out;
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  out.Outcomes.reserve(requests.size());
  std::vector<int64_t> seqs;
  for (const DeleteRequest& r : requests) {
    auto st = c.Prepare("SELECT seq, revision FROM clip_items WHERE id = ?");
    if (!st) return Fail(st.error());
    st->BindAll(r.ID);
    auto row = st->Optional([](const Row& x) { return std::pair(x.Int(0), x.Int(1)); });
    if (!row) return Fail(row.error());
    // The rows are still there while the requests are checked, so a repeat is caught by hand:
    // asked to delete the same item twice, the first request succeeds and the second finds no such
    // item, as if they had run in turn. A request refused for its revision is not remembered, so a
    // later one for that item is judged afresh.
    if (!*row || std::find(seqs.begin(), seqs.end(), (*row)->first) != seqs.end()) {
      out.Outcomes.emplace_back(Fail(kNoSuchHistoryItem));
    } else if (r.ExpectedRevision != 0 && r.ExpectedRevision != static_cast<uint64_t>((*row)->second)) {
      out.Outcomes.emplace_back(Fail(kHistoryRevisionMismatch));
    } else {
      seqs.push_back((*row)->first);
      out.Outcomes.emplace_back(Ok());
    }
  }
  if (seqs.empty()) return out;  // nothing to remove: the transaction rolls back
  auto blobs = deleteSeqs(c, seqs);
  if (!blobs) return Fail(blobs.error());
  auto rev = db_.BumpRevision();
  if (!rev) return Fail(rev.error());
  if (auto r = txn->Commit(); !r) return Fail(r.error());
  db_.KeepRevision(*rev);
  out.Blobs = std::move(*blobs);
  out.Revision = *rev;
  return out;
}

// Removes the item whatever its revision, and the dedup record even if the item is already gone.
Result<DeleteResult> History::RollbackHistoryDedup(std::string_view id, const DedupKey& key) {
  return deleteHistory(id, 0, &key);
}

// Deletes one batch of expired items, earliest expiry first, and returns their ids and blobs. It
// does not loop, so more may remain when `limit` items were removed.
Result<ExpiryResult> History::ExpiredHistory(int64_t now_ms, int limit) {
  base::MutexLock l(db_.mu);
  Conn& c = *db_.main;
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  ExpiryResult out;
  std::vector<int64_t> seqs;
  {
    auto st = c.Prepare(
        "SELECT seq, id FROM clip_items WHERE expires_ms > 0 AND expires_ms <= ? ORDER BY expires_ms, seq LIMIT ?");
    if (!st) return Fail(st.error());
    st->Bind(1, now_ms);
    // A limit of 0 or less counts as 1; SQLite would take a negative one as no limit at all.
    st->Bind(2, static_cast<int64_t>(std::max(limit, 1)));
    if (auto r = st->ForEach([&](const Row& row) {
      seqs.push_back(row.Int(0));
      out.IDs.push_back(row.Text(1));
    });
        !r) {
      return Fail(r.error());
    }
  }
  // Nothing expired: the current revision is reported without a bump.
  if (seqs.empty()) {
    auto rev = c.QueryOptionalInt("SELECT revision FROM history_state WHERE id = 1");
    if (!rev) return Fail(rev.error());
    out.Revision = static_cast<uint64_t>(rev->value_or(0));
    return out;
  }
  auto blobs = deleteSeqs(c, seqs);
  if (!blobs) return Fail(blobs.error());
  out.Blobs = std::move(*blobs);
  auto rev = db_.BumpRevision();
  if (!rev) return Fail(rev.error());
  if (auto r = txn->Commit(); !r) return Fail(r.error());
  db_.KeepRevision(*rev);
  out.Revision = *rev;
  return out;
}

Result<uint64_t> History::HistoryRevision() {
  // Every state snapshot asks for it (each status, search and list): from
  // the kept value while no write changed it, and while one runs from the
  // value it leaves committed until its commit is kept (a reader then sees
  // the revision from before a write still under way, never one ahead of
  // the items), so the answer never waits behind a write or a long read,
  // nor do the readers queue on one connection. Only before the revision
  // is first known is the row read on its own connection.
  if (const uint64_t known = db_.rev_known.load(std::memory_order_seq_cst); known & Db::kRevKnown) {
    return known & ~Db::kRevKnown;
  }
  if (const uint64_t before = db_.rev_before_write.load(std::memory_order_seq_cst); before & Db::kRevKnown) {
    return before & ~Db::kRevKnown;
  }
  base::MutexLock l(db_.rev_mu);
  if (!db_.rev || db_.rev->closed()) return Fail(sqlite::kClosed);
  // Holding the write lock, no write is under way: the row read now is the
  // committed revision until the next BumpRevision, which clears the kept
  // value under the same lock. Without it, the row is read as before.
  constexpr std::string_view kRead = "SELECT revision FROM history_state WHERE id = 1";
  // Only tried, never waited for, as a long write may hold the lock.
  if (db_.mu.TryLock()) {
    auto r = db_.rev->QueryOptionalInt(kRead);
    // Stored before the unlock: afterwards a writer could bump the revision and clear the kept
    // value, and a late store would bring the old number back. A failed read stores nothing.
    if (r) db_.rev_known.store(static_cast<uint64_t>(r->value_or(0)) | Db::kRevKnown, std::memory_order_seq_cst);
    db_.mu.Unlock();
    if (!r) return Fail(r.error());
    return static_cast<uint64_t>(r->value_or(0));
  }
  // This value is returned but not kept, since the write under way may commit a newer one at any
  // moment.
  auto r = db_.rev->QueryOptionalInt(kRead);
  if (!r) return Fail(r.error());
  return static_cast<uint64_t>(r->value_or(0));
}

}  // namespace kivo::store
