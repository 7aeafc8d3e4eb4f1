// De-duplication rows of received transfers.
#include <algorithm>

#include "internal/store/sql.h"
#include "internal/store/history.h"

namespace kivo::store {

// Opens no transaction itself: the upsert, the sweep and the trim stand or fall together only
// inside the caller's. Success does not mean that the row is stored, since a fresh entry may have
// stood or the cap may have removed the new row at once.
Status History::putDedup(Conn& c, bool committed, const Dedup& d) {
  const int64_t cutoff = d.NowMs - d.TTLMs;
  // An existing row is overwritten only if it is stale, or if it is uncommitted and this write is
  // committed. Otherwise nothing changes, so repeated receipts do not prolong an entry and a fresh
  // committed mark is not lost.
  if (auto r = c.Exec(
          "INSERT INTO sync_dedup (source, transfer_id, view_hash, created_ms, history_committed, relay_signature) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(source, transfer_id, view_hash) DO UPDATE SET "
          "created_ms = excluded.created_ms, history_committed = excluded.history_committed, "
          "relay_signature = excluded.relay_signature "
          "WHERE sync_dedup.created_ms <= ?7 OR (sync_dedup.history_committed = 0 AND excluded.history_committed = 1)",
          {d.Key.Source, d.Key.Transfer, d.Key.View, d.NowMs, int64_t{committed ? 1 : 0}, d.RelaySignature, cutoff});
      !r) {
    return Fail(r.error());
  }
  // Stale rows form a prefix of the created_ms index: one range delete.
  if (auto r = c.Exec("DELETE FROM sync_dedup WHERE created_ms <= ?", {cutoff}); !r) return Fail(r.error());
  // Keep the newest Max rows in the order (created_ms DESC, source,
  // transfer_id, view_hash). The trigger-kept row count tells how many fall
  // off the end; they are removed from the tail of the created_ms index
  // (whose entries carry the key columns), a few at a time, instead of
  // sorting the whole table on every write.
  auto count = c.QueryOptionalInt("SELECT n FROM sync_dedup_count WHERE id = 1");
  if (!count) return Fail(count.error());
  int64_t excess = count->value_or(0) - std::max<int64_t>(d.Max, 0);
  // Each pass takes rows of the oldest created_ms only, largest keys first. With one row at 100,
  // two at 150 and Max 0, excess is 3: the first pass removes one row, the second the other two.
  while (excess > 0) {
    auto r = c.Exec(
        "DELETE FROM sync_dedup WHERE (source, transfer_id, view_hash) IN ("
        "SELECT source, transfer_id, view_hash FROM sync_dedup "
        "WHERE created_ms = (SELECT min(created_ms) FROM sync_dedup) "
        "ORDER BY source DESC, transfer_id DESC, view_hash DESC LIMIT ?)",
        {excess});
    if (!r) return Fail(r.error());
    // Nothing was left to delete although the count said otherwise; without this the loop would
    // never end.
    if (*r == 0) break;
    excess -= *r;
  }
  return Ok();
}

Status History::PutDedup(const Dedup& d) {
  base::MutexLock l(db_.mu);
  auto txn = Txn::Begin(*db_.main, Txn::kWrite);
  if (!txn) return Fail(txn.error());
  if (auto r = putDedup(*db_.main, false, d); !r) return r;
  return txn->Commit();
}

// The age test mirrors the sweep in putDedup: a row created exactly at now_ms - ttl_ms is already
// stale. It is needed here because stale rows stay in the table until the next write.
Result<DedupLookup> History::LookupDedup(const DedupKey& k, int64_t now_ms, int64_t ttl_ms) {
  base::MutexLock l(db_.mu);
  auto r = db_.main->QueryOptionalInt(
      "SELECT history_committed FROM sync_dedup WHERE source = ? AND transfer_id = ? AND view_hash = ? "
      "AND created_ms > ?",
      {k.Source, k.Transfer, k.View, now_ms - ttl_ms});
  if (!r) return Fail(r.error());
  if (!r->has_value()) return DedupLookup{};
  return DedupLookup{true, **r != 0};
}

Result<bool> History::HasDedup(const DedupKey& k, int64_t now_ms, int64_t ttl_ms) {
  auto r = LookupDedup(k, now_ms, ttl_ms);
  if (!r) return Fail(r.error());
  return r->Found;
}

// Succeeds as well when the key has no row.
Status History::DeleteDedup(const DedupKey& k) {
  base::MutexLock l(db_.mu);
  auto r = db_.main->Exec("DELETE FROM sync_dedup WHERE source = ? AND transfer_id = ? AND view_hash = ?",
                     {k.Source, k.Transfer, k.View});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<RelayReceipt> History::LookupRelayReceipt(std::string_view source, std::string_view transfer,
                                               std::string_view signature, int64_t now_ms, int64_t ttl_ms) {
  base::MutexLock l(db_.mu);
  // Every fresh signed row of the transfer gets a rank and the highest wins, so one row with this
  // signature outweighs any with others. The discard test precedes history_committed, so a discard
  // row rates 2 whatever its flag.
  auto r = db_.main->QueryOptionalInt(
      "SELECT coalesce(max(CASE WHEN relay_signature <> ?3 THEN 1 "
      "WHEN view_hash = 'relay-discard:' || ?3 THEN 2 WHEN history_committed = 1 THEN 4 ELSE 3 END), 0) "
      "FROM sync_dedup WHERE source = ?1 AND transfer_id = ?2 AND relay_signature <> '' AND created_ms > ?4",
      {std::string(source), std::string(transfer), std::string(signature), now_ms - ttl_ms});
  if (!r) return Fail(r.error());
  // The rank is cast unchanged, so the numbers in the query and the RelayReceipt enumerators must
  // change together.
  return static_cast<RelayReceipt>(r->value_or(0));
}

Result<bool> History::HasOtherDedupView(const DedupKey& k, std::string_view other_view, int64_t now_ms,
                                      int64_t ttl_ms) {
  base::MutexLock l(db_.mu);
  auto r = db_.main->QueryOptionalInt(
      "SELECT EXISTS(SELECT 1 FROM sync_dedup WHERE source = ? AND transfer_id = ? AND view_hash NOT IN (?, ?) "
      "AND created_ms > ?)",
      {k.Source, k.Transfer, k.View, std::string(other_view), now_ms - ttl_ms});
  if (!r) return Fail(r.error());
  return r->value_or(0) != 0;
}

Result<OrdinaryDedup> History::LookupOrdinaryReceiveDedup(const DedupKey& k, int64_t now_ms, int64_t ttl_ms) {
  base::MutexLock l(db_.mu);
  // Prefix tests with substr, not LIKE: views are outside text and may hold
  // "%" or "_".
  auto r = db_.main->QueryOptionalInt(
      "SELECT coalesce(max(CASE WHEN view_hash = ?3 THEN history_committed + 1 ELSE 0 END), -1) FROM sync_dedup "
      "WHERE source = ?1 AND transfer_id = ?2 AND created_ms > ?4 AND (view_hash = ?3 OR "
      "substr(view_hash, 1, 6) = 'hedge:' OR substr(view_hash, 1, 14) = 'hedge-discard:')",
      {k.Source, k.Transfer, k.View, now_ms - ttl_ms});
  if (!r) return Fail(r.error());
  int64_t rating = r->value_or(-1);
  // -1 means no matching row and leaves all three flags false; 0 means hedge rows alone; 1 and 2
  // mean that k.View itself was seen, uncommitted or committed, and outrank any hedge row.
  return OrdinaryDedup{rating > 0, rating == 2, rating == 0};
}

}  // namespace kivo::store
