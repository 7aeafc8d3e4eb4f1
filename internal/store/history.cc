// History items: insertion, reading, listing, sync state, update, deletion,
// expiry, totals, clean-up candidates, imports and the file cache table.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "internal/store/query.h"
#include "internal/store/sql.h"
#include "internal/store/store.h"

namespace kivo::store {

const char kItemCols[] =
    "i.seq, i.id, i.revision, i.kind, i.origin_kind, i.device_id, i.plugin_id, i.source_application, "
    "i.created_ms, i.updated_ms, i.expires_ms, i.sync_state, i.total_bytes, o.order_ms, NOT i.sync_allowed";
// Every item has an order row (written at insertion, back-filled at open),
// so lists walk the order index instead of sorting.
const char kItemFrom[] = "clip_items i JOIN clip_item_order o ON o.item_seq = i.seq";

std::string Pred::Joined() const {
  if (conds.empty()) return "1";
  std::string out;
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i > 0) out += " AND ";
    out += conds[i];
  }
  return out;
}

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

Status checkLimit(int64_t limit) {
  if (limit < 0 || limit > kMaxPageItems) {
    return Fail(Error::Coded("invalid_argument", fmt::format("store: limit must be between 0 and {}", kMaxPageItems)));
  }
  return Ok();
}

namespace {
Status checkLists(std::initializer_list<size_t> sizes) {
  for (size_t n : sizes) {
    if (n > kMaxFilterValues) {
      return Fail(
          Error::Coded("invalid_argument", fmt::format("store: at most {} values per filter list", kMaxFilterValues)));
    }
  }
  return Ok();
}
}  // namespace

Status checkFilter(const HistoryFilter& f) { return checkLists({f.Kinds.size(), f.OriginKinds.size(), f.Tags.size()}); }

Status checkFilter(const SearchFilter& f) {
  if (auto r = checkFilter(static_cast<const HistoryFilter&>(f)); !r) return r;
  return checkLists({f.Terms.size(), f.Types.size(), f.Extensions.size(), f.Sources.size()});
}

Pred historyPredicate(const HistoryQuery& q) {
  Pred p;
  const HistoryFilter& f = q.Filter;
  if (q.Upper > 0) {
    p.conds.push_back("o.item_seq<=?");
    p.args.push_back(q.Upper);
  }
  if (q.After > 0) {
    // Row-value form of "order time below AfterTime, or equal with a lower
    // seq", which SQLite turns into one range of the order index.
    p.conds.push_back("(o.order_ms, o.item_seq) < (?, ?)");
    p.args.push_back(q.AfterTime);
    p.args.push_back(q.After);
  }
  if (q.NowMs > 0) {
    p.conds.push_back("(i.expires_ms=0 OR i.expires_ms>?)");
    p.args.push_back(q.NowMs);
  }
  if (!f.Kinds.empty()) {
    p.conds.push_back("i.kind IN (" + placeholders(f.Kinds.size()) + ")");
    for (const auto& k : f.Kinds) p.args.push_back(std::string(k));
  }
  if (!f.OriginKinds.empty()) {
    p.conds.push_back("i.origin_kind IN (" + placeholders(f.OriginKinds.size()) + ")");
    for (const auto& k : f.OriginKinds) p.args.push_back(std::string(k));
  }
  if (!f.DeviceID.empty()) {
    p.conds.push_back("(i.origin_kind='remote_device' AND i.device_id=?)");
    p.args.push_back(std::string(f.DeviceID));
  }
  if (f.FromMs > 0) {
    p.conds.push_back("i.created_ms>=?");
    p.args.push_back(f.FromMs);
  }
  if (f.BeforeMs > 0) {
    p.conds.push_back("i.created_ms<?");
    p.args.push_back(f.BeforeMs);
  }
  for (const auto& t : f.Tags) {
    p.conds.push_back("EXISTS(SELECT 1 FROM clip_tags t WHERE t.item_seq=i.seq AND t.tag=?)");
    p.args.push_back(std::string(t));
  }
  return p;
}

HistoryItem scanItem(const Row& st) {
  HistoryItem it;
  it.Seq = st.Int(0);
  it.ID = st.Text(1);
  it.Revision = static_cast<uint64_t>(st.Int(2));
  it.Kind = st.Text(3);
  it.OriginKind = st.Text(4);
  it.DeviceID = st.Text(5);
  it.PluginID = st.Text(6);
  it.SourceApplication = st.OptBytes(7);
  it.CreatedMs = st.Int(8);
  it.UpdatedMs = st.Int(9);
  it.ExpiresMs = st.Int(10);
  it.SyncState = st.Text(11);
  it.TotalBytes = st.Int(12);
  it.OrderMs = st.Int(13);
  it.SyncBlocked = st.Int(14) != 0;
  return it;
}

std::string jsonIds(std::span<const int64_t> ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

// Reads the tags, parts and sync rows of every item in `items` with one
// query per table (the items' seqs bound as one JSON array), so a page of
// fifty costs four statements rather than two hundred.
Status fillAll(Conn& c, std::span<HistoryItem> items, bool with_inline) {
  if (items.empty()) return Ok();
  std::map<int64_t, HistoryItem*> by_seq;
  std::vector<int64_t> seq_list;
  for (auto& it : items) {
    seq_list.push_back(it.Seq);
    by_seq[it.Seq] = &it;
  }
  const std::string seqs = jsonIds(seq_list);
  auto each = [&](std::string_view sql, auto&& row_fn) -> Status {
    auto st = c.Prepare(sql);
    if (!st) return Fail(st.error());
    st->Bind(1, seqs);
    if (auto r = st->ForEach([&](const Row& row) {
      auto found = by_seq.find(row.Int(0));
      if (found != by_seq.end()) row_fn(row, *found->second);
    });
        !r) {
      return Fail(r.error());
    }
    return Ok();
  };
  if (auto r = each("SELECT item_seq, tag FROM clip_tags WHERE item_seq IN (SELECT value FROM json_each(?)) "
                    "ORDER BY item_seq, CAST(tag AS BLOB)",
                    [](const Row& st, HistoryItem& it) { it.Tags.push_back(st.Text(1)); });
      !r) {
    return Fail(r.error());
  }
  if (auto r = each(with_inline ? "SELECT item_seq, kind, mime, name, size, inline, blob, ref, version FROM "
                                  "clip_item_parts WHERE item_seq IN (SELECT value FROM json_each(?)) "
                                  "ORDER BY item_seq, ord"
                                : "SELECT item_seq, kind, mime, name, size, NULL, blob, ref, version FROM "
                                  "clip_item_parts WHERE item_seq IN (SELECT value FROM json_each(?)) "
                                  "ORDER BY item_seq, ord",
                    [with_inline](const Row& st, HistoryItem& it) {
                      HistoryPart p;
                      p.Kind = st.Text(1);
                      p.MIME = st.Text(2);
                      p.Name = st.Text(3);
                      p.Size = st.Int(4);
                      if (with_inline) p.Inline = st.OptBytes(5);
                      p.Blob = st.Text(6);
                      p.Ref = st.Text(7);
                      p.Version = st.Text(8);
                      it.Parts.push_back(std::move(p));
                    });
      !r) {
    return Fail(r.error());
  }
  if (auto r = each("SELECT item_seq, backend_id, state, disposition, error_code FROM clip_item_sync "
                    "WHERE item_seq IN (SELECT value FROM json_each(?))",
                    [](const Row& st, HistoryItem& it) {
                      it.BackendStates[st.Text(1)] = BackendSync{st.Text(2), st.Text(3), st.Text(4)};
                    });
      !r) {
    return Fail(r.error());
  }
  return each(
      "SELECT item_seq, backend_id, target_kind, target_id, state, receipt_stage, transport_route, error_code, "
      "updated_ms FROM clip_item_sync_targets WHERE item_seq IN (SELECT value FROM json_each(?)) "
      "ORDER BY item_seq, backend_id, target_kind, target_id",
      [](const Row& st, HistoryItem& it) {
        it.SyncTargets.push_back(TargetSync{st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5), st.Text(6),
                                            st.Text(7), st.Int(8)});
      });
}

Status fill(Conn& c, HistoryItem& item, bool with_inline) { return fillAll(c, std::span(&item, 1), with_inline); }

Result<std::vector<HistoryItem>> queryItems(Conn& c, const std::string& sql, const Args& args, bool with_inline) {
  std::vector<HistoryItem> items;
  {
    auto st = c.Prepare(sql);
    if (!st) return Fail(st.error());
    st->BindArgs(args);
    if (auto r = st->ForEach([&](const Row& row) {
      items.push_back(scanItem(row));
    });
        !r) {
      return Fail(r.error());
    }
  }
  if (auto r = fillAll(c, items, with_inline); !r) return Fail(r.error());
  return items;
}

namespace {

Status insertBackendSync(Conn& c, int64_t seq, const std::string& backend, const BackendSync& b) {
  auto r = c.Exec(
      "INSERT INTO clip_item_sync (item_seq, backend_id, state, disposition, error_code) VALUES (?, ?, ?, ?, ?)",
      {seq, backend, b.State, b.Disposition, b.ErrorCode});
  if (!r) return Fail(r.error());
  return Ok();
}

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

Result<std::optional<int64_t>> seqOf(Conn& c, std::string_view id) {
  return c.QueryOptionalInt("SELECT seq FROM clip_items WHERE id = ?", {std::string(id)});
}

}  // namespace

Result<InsertResult> Store::InsertHistory(const HistoryItem& item) { return InsertHistoryDedup(item, std::nullopt); }

Result<InsertResult> Store::InsertHistoryDedup(const HistoryItem& item, const std::optional<Dedup>& dedup) {
  base::MutexLock l(mu_);
  Conn& c = *db_;
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  {
    auto st = c.Prepare(
        "INSERT INTO clip_items (id, revision, kind, origin_kind, device_id, plugin_id, source_application, "
        "created_ms, updated_ms, expires_ms, sync_state, total_bytes, sync_allowed) "
        "VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return Fail(st.error());
    st->Bind(1, item.ID).Bind(2, item.Kind).Bind(3, item.OriginKind).Bind(4, item.DeviceID).Bind(5, item.PluginID);
    st->Bind(6, item.SourceApplication);
    st->Bind(7, item.CreatedMs).Bind(8, std::max(item.CreatedMs, item.UpdatedMs)).Bind(9, item.ExpiresMs);
    st->Bind(10, item.SyncState.empty() ? std::string_view("not_requested") : std::string_view(item.SyncState));
    st->Bind(11, item.TotalBytes).Bind(12, int64_t{item.SyncBlocked ? 0 : 1});
    if (auto r = st->Run(); !r) return Fail(r.error());
  }
  const int64_t seq = c.LastInsertRowid();
  int64_t order_ms = item.CreatedMs;
  if (item.ImportSource.empty()) {
    auto top = c.QueryOptionalInt("SELECT max(order_ms) FROM clip_item_order");
    if (!top) return Fail(top.error());
    order_ms = std::max(order_ms, top->value_or(0));
  }
  if (auto r = c.Exec("INSERT INTO clip_item_order (item_seq, order_ms) VALUES (?, ?)", {seq, order_ms}); !r) {
    return Fail(r.error());
  }
  for (size_t i = 0; i < item.Parts.size(); ++i) {
    const HistoryPart& p = item.Parts[i];
    auto st = c.Prepare(
        "INSERT INTO clip_item_parts (item_seq, ord, kind, mime, name, size, inline, blob, ref, version) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return Fail(st.error());
    st->Bind(1, seq).Bind(2, static_cast<int64_t>(i)).Bind(3, p.Kind).Bind(4, p.MIME).Bind(5, p.Name);
    st->Bind(6, p.Size).Bind(7, p.Inline).Bind(8, p.Blob).Bind(9, p.Ref).Bind(10, p.Version);
    if (auto r = st->Run(); !r) return Fail(r.error());
  }
  for (const auto& tag : item.Tags) {
    if (auto r = c.Exec("INSERT INTO clip_tags (item_seq, tag) VALUES (?, ?)", {seq, tag}); !r) {
      return Fail(r.error());
    }
    if (auto r = c.Exec("INSERT OR IGNORE INTO history_labels (name) VALUES (?)", {tag}); !r) {
      return Fail(r.error());
    }
  }
  if (auto r = insertSearch(c, seq, item.SearchDocs, item.SearchReady, item.SearchBudget); !r) {
    return Fail(r.error());
  }
  for (const auto& [backend, b] : item.BackendStates) {
    if (auto r = insertBackendSync(c, seq, backend, b); !r) return Fail(r.error());
  }
  for (const auto& t : item.SyncTargets) {
    if (auto r = upsertTargetSync(c, seq, t); !r) return Fail(r.error());
  }
  if (dedup) {
    if (auto r = putDedup(c, true, *dedup); !r) return Fail(r.error());
  }
  if (!item.ImportSource.empty()) {
    if (auto r = c.Exec("INSERT INTO history_imports (source, record_id, history_id) VALUES (?, ?, ?)",
                        {item.ImportSource, item.ImportRecord, item.ID});
        !r) {
      return Fail(r.error());
    }
    if (auto r = c.Exec(
            "INSERT INTO history_import_limits (id, max_items, max_bytes, max_stored_bytes) "
            "SELECT 1, count(*) + 1000, coalesce(sum(total_bytes), 0) + 1073741824, "
            "coalesce(sum(total_bytes), 0) + 8589934592 FROM clip_items WHERE 1 "
            "ON CONFLICT(id) DO UPDATE SET max_items = max(max_items, excluded.max_items), "
            "max_bytes = max(max_bytes, excluded.max_bytes), "
            "max_stored_bytes = max(max_stored_bytes, excluded.max_stored_bytes)");
        !r) {
      return Fail(r.error());
    }
  }
  auto rev = bump(c);
  if (!rev) return Fail(rev.error());
  if (auto r = txn->Commit(); !r) return Fail(r.error());
  return InsertResult{seq, *rev};
}

Result<HistoryItem> Store::GetHistory(std::string_view id, int64_t now_ms, bool with_inline) {
  base::MutexLock l(mu_);
  Conn& c = *db_;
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
  if (now_ms > 0 && item->ExpiresMs > 0 && now_ms >= item->ExpiresMs) return Fail(kNoSuchHistoryItem);
  if (auto r = fill(c, *item, with_inline); !r) return Fail(r.error());
  return std::move(*item);
}

Result<HistoryPage> Store::ListHistory(const HistoryQuery& q) {
  if (auto r = checkLimit(q.Limit); !r) return Fail(r.error());
  if (auto r = checkFilter(q.Filter); !r) return Fail(r.error());
  base::MutexLock l(mu_);
  Conn& c = *db_;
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
  if (query.After > 0 && query.AfterTime == 0) {
    auto t = c.QueryOptionalInt("SELECT order_ms FROM clip_item_order WHERE item_seq = ?", {query.After});
    if (!t) return Fail(t.error());
    query.AfterTime = t->value_or(0);
  }
  Pred p = historyPredicate(query);
  p.args.push_back(static_cast<int64_t>(query.Limit));
  auto items = queryItems(c,
                          fmt::format("SELECT {} FROM {} WHERE {} ORDER BY o.order_ms DESC, o.item_seq DESC LIMIT ?",
                                      kItemCols, kItemFrom, p.Joined()),
                          p.args, false);
  if (!items) return Fail(items.error());
  page.Items = std::move(*items);
  return page;
}

// ---- sync state ----

Result<uint64_t> Store::SetSyncState(std::string_view id, std::string_view state,
                                     const std::map<std::string, BackendSync>& backends,
                                     const std::vector<TargetSync>& targets, int64_t now_ms) {
  base::MutexLock l(mu_);
  Conn& c = *db_;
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
  if (auto r = c.Exec("UPDATE clip_items SET sync_state = ?, revision = revision + 1, updated_ms = ? WHERE seq = ?",
                      {std::string(state), now_ms, s});
      !r) {
    return Fail(r.error());
  }
  auto rev = bump(c);
  if (!rev) return Fail(rev.error());
  if (auto r = txn->Commit(); !r) return Fail(r.error());
  return *rev;
}

Result<std::vector<std::string>> Store::InterruptPending(int64_t now_ms) {
  base::MutexLock l(mu_);
  Conn& c = *db_;
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  std::vector<std::string> ids;
  {
    auto st = c.Prepare("SELECT id FROM clip_items WHERE sync_state = 'pending'");
    if (!st) return Fail(st.error());
    if (auto r = st->ForEach([&](const Row& row) {
      ids.push_back(row.Text(0));
    });
        !r) {
      return Fail(r.error());
    }
  }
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
  if (auto r = bump(c); !r) return Fail(r.error());
  if (auto r = txn->Commit(); !r) return Fail(r.error());
  return ids;
}

// ---- update, deletion, expiry ----

Result<HistoryUpdate> Store::UpdateHistory(std::string_view id, uint64_t expected_revision,
                                           const std::optional<std::vector<std::string>>& tags,
                                           std::optional<int64_t> expires_ms, int64_t now_ms) {
  base::MutexLock l(mu_);
  Conn& c = *db_;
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
  if (item.Revision != expected_revision) return Fail(kHistoryRevisionMismatch);
  if (auto r = fill(c, item, false); !r) return Fail(r.error());
  bool changed = false;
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
    item.Revision += 1;
    item.UpdatedMs = now_ms;
    if (auto r = c.Exec("UPDATE clip_items SET revision = ?, updated_ms = ?, expires_ms = ? WHERE seq = ?",
                        {static_cast<int64_t>(item.Revision), now_ms, item.ExpiresMs, item.Seq});
        !r) {
      return Fail(r.error());
    }
    auto rev = bump(c);
    if (!rev) return Fail(rev.error());
    if (auto r = txn->Commit(); !r) return Fail(r.error());
    out.Revision = *rev;
  } else {
    auto rev = c.QueryOptionalInt("SELECT revision FROM history_state WHERE id = 1");
    if (!rev) return Fail(rev.error());
    out.Revision = static_cast<uint64_t>(rev->value_or(0));
  }
  out.Item = std::move(item);
  out.Changed = changed;
  return out;
}

Result<std::vector<std::string>> Store::deleteSeqs(Conn& c, const std::vector<int64_t>& seqs) {
  std::vector<std::string> blobs;
  for (int64_t seq : seqs) {
    {
      auto st = c.Prepare(
          "SELECT blob FROM (SELECT blob, 0 AS g, ord AS o1, '' AS o2 FROM clip_item_parts "
          "WHERE item_seq = ?1 AND blob <> '' "
          "UNION ALL SELECT s.blob, 1, a.id, s.asset_key FROM history_annotation_assets s "
          "JOIN history_annotations a ON a.id = s.annotation_id WHERE a.item_seq = ?1 AND s.blob <> '') "
          "ORDER BY g, o1, o2");
      if (!st) return Fail(st.error());
      st->Bind(1, seq);
      if (auto r = st->ForEach([&](const Row& row) {
        blobs.push_back(row.Text(0));
      });
          !r) {
        return Fail(r.error());
      }
    }
    if (auto r = c.Exec("DELETE FROM clip_items WHERE seq = ?", {seq}); !r) return Fail(r.error());
  }
  return blobs;
}

namespace {
Status deleteDedupKey(Conn& c, const DedupKey& k) {
  auto r = c.Exec("DELETE FROM sync_dedup WHERE source = ? AND transfer_id = ? AND view_hash = ?",
                  {k.Source, k.Transfer, k.View});
  if (!r) return Fail(r.error());
  return Ok();
}
}  // namespace

Result<DeleteResult> Store::deleteHistory(std::string_view id, uint64_t expected_revision, const DedupKey* key) {
  base::MutexLock l(mu_);
  Conn& c = *db_;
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
  auto rev = bump(c);
  if (!rev) return Fail(rev.error());
  if (auto r = txn->Commit(); !r) return Fail(r.error());
  return DeleteResult{std::move(*blobs), *rev};
}

Result<DeleteResult> Store::DeleteHistory(std::string_view id, uint64_t expected_revision) {
  return deleteHistory(id, expected_revision, nullptr);
}

Result<DeleteResult> Store::RollbackHistoryDedup(std::string_view id, const DedupKey& key) {
  return deleteHistory(id, 0, &key);
}

Result<ExpiryResult> Store::ExpiredHistory(int64_t now_ms) {
  base::MutexLock l(mu_);
  Conn& c = *db_;
  auto txn = Txn::Begin(c, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  ExpiryResult out;
  std::vector<int64_t> seqs;
  {
    auto st = c.Prepare("SELECT seq, id FROM clip_items WHERE expires_ms > 0 AND expires_ms <= ?");
    if (!st) return Fail(st.error());
    st->Bind(1, now_ms);
    if (auto r = st->ForEach([&](const Row& row) {
      seqs.push_back(row.Int(0));
      out.IDs.push_back(row.Text(1));
    });
        !r) {
      return Fail(r.error());
    }
  }
  if (seqs.empty()) {
    auto rev = c.QueryOptionalInt("SELECT revision FROM history_state WHERE id = 1");
    if (!rev) return Fail(rev.error());
    out.Revision = static_cast<uint64_t>(rev->value_or(0));
    return out;
  }
  auto blobs = deleteSeqs(c, seqs);
  if (!blobs) return Fail(blobs.error());
  out.Blobs = std::move(*blobs);
  auto rev = bump(c);
  if (!rev) return Fail(rev.error());
  if (auto r = txn->Commit(); !r) return Fail(r.error());
  out.Revision = *rev;
  return out;
}

Result<HistoryTotalsResult> Store::HistoryTotals() {
  base::MutexLock l(mu_);
  Conn& c = *db_;
  auto n = c.QueryOptionalInt("SELECT count(*) FROM clip_items");
  if (!n) return Fail(n.error());
  auto b = c.QueryOptionalInt(
      "SELECT (SELECT coalesce(sum(size), 0) FROM clip_item_parts WHERE kind <> 'file' OR ref = '') + "
      "(SELECT coalesce(sum(length(source_application)), 0) FROM clip_items) + "
      "(SELECT coalesce(sum(byte_size), 0) FROM history_annotations) + "
      "(SELECT coalesce(sum(byte_size), 0) FROM history_annotation_assets)");
  if (!b) return Fail(b.error());
  return HistoryTotalsResult{n->value_or(0), b->value_or(0)};
}

Result<bool> Store::BlobInUse(std::string_view blob) {
  base::MutexLock l(mu_);
  auto r = db_->QueryOptionalInt(
      "SELECT (SELECT count(*) FROM clip_item_parts WHERE blob = ?1) + "
      "(SELECT count(*) FROM history_annotation_assets WHERE blob = ?1)",
      {std::string(blob)});
  if (!r) return Fail(r.error());
  return r->value_or(0) > 0;
}

Result<std::set<std::string>> Store::ReferencedBlobs() {
  base::MutexLock l(mu_);
  auto st = db_->Prepare(
      "SELECT blob FROM clip_item_parts WHERE blob <> '' UNION SELECT blob FROM history_annotation_assets "
      "WHERE blob <> ''");
  if (!st) return Fail(st.error());
  auto texts = st->Collect(FirstText);
  if (!texts) return Fail(texts.error());
  return std::set<std::string>(texts->begin(), texts->end());
}

// ---- clean-up candidates, imports, file cache ----

namespace {
Pred cleanupWhere(const std::vector<std::string>& excluded) {
  Pred p;
  if (excluded.empty()) {
    p.conds.push_back("1=1");
    return p;
  }
  p.conds.push_back("NOT EXISTS (SELECT 1 FROM clip_tags t WHERE t.item_seq=clip_items.seq AND t.tag IN (" +
                    placeholders(excluded.size()) + "))");
  for (const auto& t : excluded) p.args.push_back(std::string(t));
  return p;
}
}  // namespace

Result<std::vector<HistoryItem>> Store::HistoryCleanupCandidates(const std::vector<std::string>& excluded,
                                                                 int64_t skip_seq, int limit, std::string_view mode) {
  base::MutexLock l(mu_);
  Pred p = cleanupWhere(excluded);
  p.conds.push_back("seq <> ?");
  p.args.push_back(skip_seq);
  if (mode == "cache") {
    p.conds.push_back("EXISTS (SELECT 1 FROM clip_item_parts pp WHERE pp.item_seq = clip_items.seq AND "
                      "substr(pp.ref, 1, 6) = 'cache:')");
  } else if (mode == "owned") {
    p.conds.push_back(
        "(length(coalesce(source_application, x'')) > 0 OR EXISTS (SELECT 1 FROM clip_item_parts pp WHERE "
        "pp.item_seq = clip_items.seq AND (pp.kind <> 'file' OR pp.ref = '')) OR EXISTS (SELECT 1 FROM "
        "history_annotations a WHERE a.item_seq = clip_items.seq))");
  }
  p.args.push_back(static_cast<int64_t>(limit));
  // Candidates go in creation order; the order table only gives each row's
  // list time.
  std::string sql = fmt::format(
      "SELECT {} FROM clip_items i JOIN clip_item_order o ON o.item_seq = i.seq WHERE i.seq IN "
      "(SELECT seq FROM clip_items WHERE {} ORDER BY created_ms, seq LIMIT ?) ORDER BY i.created_ms, i.seq",
      kItemCols, p.Joined());
  std::vector<HistoryItem> items;
  auto st = db_->Prepare(sql);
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

Result<int64_t> Store::CleanupHistoryCount(const std::vector<std::string>& excluded) {
  base::MutexLock l(mu_);
  Pred p = cleanupWhere(excluded);
  auto r = db_->QueryOptionalInt("SELECT count(*) FROM clip_items WHERE " + p.Joined(), p.args);
  if (!r) return Fail(r.error());
  return r->value_or(0);
}

Result<bool> Store::CachedFileReferenced(std::string_view id) {
  base::MutexLock l(mu_);
  auto r = db_->QueryOptionalInt("SELECT 1 FROM clip_item_parts WHERE ref = ? LIMIT 1", {"cache:" + std::string(id)});
  if (!r) return Fail(r.error());
  return r->has_value();
}

Result<bool> Store::CachedFileProtected(std::string_view id, const std::vector<std::string>& tags) {
  if (tags.empty()) return false;
  base::MutexLock l(mu_);
  Args args{"cache:" + std::string(id)};
  for (const auto& t : tags) args.push_back(std::string(t));
  auto r = db_->QueryOptionalInt("SELECT 1 FROM clip_item_parts p JOIN clip_tags t ON t.item_seq = p.item_seq "
                         "WHERE p.ref = ? AND t.tag IN (" + placeholders(tags.size()) + ") LIMIT 1",
                         args);
  if (!r) return Fail(r.error());
  return r->has_value();
}

Result<std::optional<std::string>> Store::LookupHistoryImport(std::string_view source, std::string_view record) {
  base::MutexLock l(mu_);
  auto st = db_->Prepare("SELECT history_id FROM history_imports WHERE source = ? AND record_id = ?");
  if (!st) return Fail(st.error());
  st->BindAll(source, record);
  return st->Optional(FirstText);
}

Result<ImportLimits> Store::HistoryImportLimits() {
  base::MutexLock l(mu_);
  auto st = db_->Prepare("SELECT max_items, max_bytes, max_stored_bytes FROM history_import_limits WHERE id = 1");
  if (!st) return Fail(st.error());
  auto row = st->Optional([](const Row& r) { return ImportLimits{r.Int(0), r.Int(1), r.Int(2)}; });
  if (!row) return Fail(row.error());
  return row->value_or(ImportLimits{});
}

Status Store::ImportHistoryTags(const std::vector<std::string>& tags) {
  base::MutexLock l(mu_);
  auto txn = Txn::Begin(*db_, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  for (const auto& t : tags) {
    if (auto r = db_->Exec("INSERT OR IGNORE INTO history_labels (name) VALUES (?)", {t}); !r) return Fail(r.error());
  }
  return txn->Commit();
}

Result<std::vector<std::string>> Store::ListHistoryTags() {
  base::MutexLock l(mu_);
  auto st = db_->Prepare(
      "SELECT name FROM history_labels UNION SELECT tag FROM clip_tags");
  if (!st) return Fail(st.error());
  auto out = st->Collect(FirstText);
  if (!out) return Fail(out.error());
  std::sort(out->begin(), out->end());
  return out;
}

Result<std::vector<CachedFile>> Store::CachedFiles() {
  base::MutexLock l(mu_);
  auto st = db_->Prepare("SELECT id, name, size, completed_ms, available FROM file_cache ORDER BY completed_ms, id");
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

Status Store::PutCachedFile(const CachedFile& f) {
  base::MutexLock l(mu_);
  auto r = db_->Exec("INSERT INTO file_cache (id, name, size, completed_ms, available) VALUES (?, ?, ?, ?, ?)",
                     {f.ID, f.Name, f.Size, f.CompletedMs, int64_t{f.Available ? 1 : 0}});
  if (!r) return Fail(r.error());
  return Ok();
}

Status Store::PublishCachedFile(std::string_view id, int64_t completed_ms) {
  base::MutexLock l(mu_);
  auto r = db_->Exec("UPDATE file_cache SET available = 1, completed_ms = ? WHERE id = ?",
                     {completed_ms, std::string(id)});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<bool> Store::RetireUnreferencedCachedFile(std::string_view id) {
  base::MutexLock l(mu_);
  auto r = db_->Exec(
      "UPDATE file_cache SET available = 0 WHERE id = ?1 AND NOT EXISTS "
      "(SELECT 1 FROM clip_item_parts WHERE ref = 'cache:' || ?1)",
      {std::string(id)});
  if (!r) return Fail(r.error());
  return *r > 0;
}

Status Store::ForgetCachedFile(std::string_view id) {
  base::MutexLock l(mu_);
  auto r = db_->Exec("DELETE FROM file_cache WHERE id = ?", {std::string(id)});
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace kivo::store
