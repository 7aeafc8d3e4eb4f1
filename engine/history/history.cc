// Opening the history, the storage budget with its eviction, the expiry
// sweep and the count and age clean-up.
#include "engine/history/history.h"

#include <algorithm>
#include <iterator>

#include "engine/history/item.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/atomic_file.h"

namespace kivo::engine::history {

// The order of the steps matters: the directory and the cursor key come first, orphaned blobs go
// only once the references are known, and the search index is bound and repaired before a History
// exists. Any failure of these reads or writes ends the opening with its error, and no half-open
// object is returned.
Result<std::unique_ptr<History>> History::Open(const std::string& data_dir, store::Store& db, int64_t cap,
                                               const HistoryCleanupSettings& cleanup, Deps deps) {
  const std::string dir = data_dir + "/history";
  if (auto s = fsutil::EnsurePrivateDir(dir); !s) return Fail(s.error());
  // The cursor key: 64 hex characters, made once per data directory and
  // kept as it stands whatever its length.
  auto stored = db.Meta(kCursorKeyMeta);
  if (!stored) return Fail(stored.error());
  std::string key;
  // An empty stored value counts as no key, so a new one is made.
  if (*stored && !(*stored)->empty()) {
    key.assign((*stored)->begin(), (*stored)->end());
  } else {
    key = cryptoutil::RandHex(32);
    // The key is stored before it is used. If that fails the opening fails, as cursors signed with
    // an unsaved key would stop verifying after the next start.
    if (auto s = db.SetMeta(kCursorKeyMeta, store::Bytes(key.begin(), key.end())); !s) return Fail(s.error());
  }
  // A failed read must stop here: with an incomplete list, RemoveOrphans would take blobs still in
  // use for orphans.
  auto referenced = db.history().ReferencedBlobs();
  if (!referenced) return Fail(referenced.error());
  fsutil::Fs& fs = deps.fs != nullptr ? *deps.fs : fsutil::DefaultFs();
  auto blobs = BlobStore::Open(dir, fs);
  if (!blobs) return Fail(blobs.error());
  // Staging directories of interrupted writes and blobs whose row never
  // committed (or was deleted before the blob went) are not referenced.
  (*blobs)->RemoveOrphans(*referenced);
  // A port missing from deps gets a default one that the History owns. Ports passed in are used
  // through plain pointers and must outlive it.
  std::unique_ptr<FileCachePort> own_cache = deps.cache ? nullptr : NoFileCache();
  std::unique_ptr<ReceivedPort> own_received = deps.received ? nullptr : NothingReceived();
  std::unique_ptr<ContentStorePort> own_content = deps.content ? nullptr : NoContentStore();
  std::unique_ptr<SearchPort> own_search = deps.search ? nullptr : PlainSearch();
  // This pointer stays valid when own_search is moved into the History below, since moving a
  // unique_ptr does not move the object it owns.
  SearchPort* search = deps.search ? deps.search : own_search.get();
  search->Bind(db, dir);
  // The search index repairs itself before anything reads or writes history.
  if (auto s = search->RepairSearch(std::min(cap, kSearchBudgetCap)); !s) return Fail(s.error());
  std::unique_ptr<History> h(new History(db, cap, std::move(key), std::move(*blobs), deps, std::move(own_cache),
                                         std::move(own_received), std::move(own_content), std::move(own_search),
                                         cleanup));
  h->refreshBytes();
  return h;
}

// The port pointers are set from the own_ members, as the parameters have been moved from by then.
// Members initialise in the order of their declaration, so the own_ members must be declared
// before the pointers that read them.
History::History(store::Store& db, int64_t cap, std::string key, std::unique_ptr<BlobStore> blobs, Deps deps,
                 std::unique_ptr<FileCachePort> own_cache, std::unique_ptr<ReceivedPort> own_received,
                 std::unique_ptr<ContentStorePort> own_content, std::unique_ptr<SearchPort> own_search,
                 const HistoryCleanupSettings& cleanup)
    : db_(db),
      cap_(cap),
      key_(std::move(key)),
      blobs_(std::move(blobs)),
      clock_(deps.clock != nullptr ? deps.clock : &runtime::SystemClock()),
      own_cache_(std::move(own_cache)),
      own_received_(std::move(own_received)),
      own_content_(std::move(own_content)),
      own_search_(std::move(own_search)),
      cache_(deps.cache != nullptr ? deps.cache : own_cache_.get()),
      received_(deps.received != nullptr ? deps.received : own_received_.get()),
      content_(deps.content != nullptr ? deps.content : own_content_.get()),
      search_(deps.search != nullptr ? deps.search : own_search_.get()) {
  base::MutexLock l(cleanup_mu_);
  cleanup_ = cleanup;
}

// The host is not owned. Until one is bound there are no audits or change notices, no migration,
// and the budget limit is cap_.
void History::BindHost(HistoryHost& host) { host_.store(&host); }

void History::SetCleanup(const HistoryCleanupSettings& c) {
  base::MutexLock l(cleanup_mu_);
  cleanup_ = c;
}

// Returns a copy, so a caller works with one consistent set of settings even if SetCleanup runs
// meanwhile.
HistoryCleanupSettings History::Cleanup() const {
  base::MutexLock l(cleanup_mu_);
  return cleanup_;
}

bool History::migration() {
  HistoryHost* h = host_.load();
  return h != nullptr && h->MigrationMode();
}

void History::publish(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  if (HistoryHost* h = host_.load()) h->HistoryChanged(ids);
}

void History::observers(std::string_view event, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  if (HistoryHost* h = host_.load()) h->NotifyObservers(event, ids);
}

void History::refreshBytes() {
  // Counted by the database, never up or down by the code that changes
  // history; a failed read keeps the last count.
  if (auto t = db_.history().HistoryTotals()) bytes_.store(t->Bytes);
}

// Call it after the rows are deleted. A blob shared by two items is still in use when the first
// one goes, and is dropped with the second.
void History::dropUnreferenced(const std::vector<std::string>& blobs) {
  std::vector<std::string> gone;
  for (const auto& b : blobs) {
    if (b.empty()) continue;
    auto used = db_.history().BlobInUse(b);
    if (used && !*used) gone.push_back(b);  // a failed check keeps the blob
  }
  blobs_->Drop(gone);
}

// ---- budget ----

int64_t History::BudgetLimit() {
  HistoryHost* h = host_.load();
  if (h == nullptr) return cap_;
  return std::min(h->MaxStoredBytes(), h->StorageLimit());
}

int64_t History::Reserved() {
  base::MutexLock l(reserve_mu_);
  return reserved_;
}

// The check and the addition share one lock, so two callers cannot both claim the same last bytes.
// With a limit of 1000, 500 stored, 300 reserved and 100 in the cache, a request for 100 fits and
// one for 101 does not. The limit and the cache size are fetched before the lock, so reserve_mu_
// is never held during those calls.
bool History::TryReserveStored(int64_t n) {
  const int64_t limit = BudgetLimit();
  const int64_t cache = cache_->Bytes();
  base::MutexLock l(reserve_mu_);
  if (bytes_.load() + reserved_ + cache + n > limit) return false;
  reserved_ += n;
  return true;
}

// Treats the stored history as room that can be freed when eviction is allowed, but evicts nothing
// itself. With 900 stored and a limit of 1000, 200 bytes are granted if eviction is allowed and
// refused if not. After a grant the total may therefore stand above the limit until history is
// evicted.
bool History::TryReserveForCommit(int64_t n) {
  const int64_t limit = BudgetLimit();
  const int64_t cache = cache_->Bytes();
  // Evicting for the budget happens only under these settings (as in
  // EvictStoredHistory); otherwise the history stays and takes its room.
  const bool may_evict = Cleanup().auto_cleanup && !migration();
  base::MutexLock l(reserve_mu_);
  const int64_t kept = may_evict ? 0 : bytes_.load();
  if (kept + reserved_ + cache + n > limit) return false;
  reserved_ += n;
  return true;
}

void History::GiveBackStored(int64_t n) {
  base::MutexLock l(reserve_mu_);
  // Giving back more than is reserved stops at zero, as a negative value would add room to the
  // budget.
  reserved_ = std::max<int64_t>(0, reserved_ - n);
}

bool History::ReserveStored(int64_t n, bool evict_received) {
  // A request above the whole limit is refused before the loop, which would otherwise empty the
  // history and still fail.
  if (n > BudgetLimit()) return false;
  // Each failed attempt removes one thing and tries again: received content first if the caller
  // allows it, then one history item. The loop ends when the bytes fit or nothing more can be
  // removed.
  for (;;) {
    if (TryReserveStored(n)) return true;
    if (evict_received && received_->EvictOldest()) continue;
    if (!EvictStoredHistory(/*cache_victims=*/true)) return false;
  }
}

// Picks the older of two victims: the oldest "owned" candidate passed in, or an older item whose
// cached file can be reclaimed. Any failed lookup falls back to the owned one, and the result is
// empty if there is neither.
std::string History::oldestReclaimableCache(const std::optional<store::HistoryItem>& owned,
                                             const HistoryCleanupSettings& cleanup) {
  const std::string owned_id = owned ? owned->ID : std::string();
  if (cache_->Bytes() == 0) return owned_id;
  auto cands = db_.history().HistoryCleanupCandidates(cleanup.excluded_tags, 0, kCleanupBatch, "cache");
  if (!cands) return owned_id;
  for (const auto& c : *cands) {
    // Candidates come oldest first, so the first one not older than the owned item ends the
    // search. Seq breaks ties: with both created at 100 and the owned item at Seq 7, a cache item
    // with Seq 5 wins and one with Seq 8 stops the loop.
    if (owned && (c.CreatedMs > owned->CreatedMs || (c.CreatedMs == owned->CreatedMs && c.Seq >= owned->Seq))) {
      break;
    }
    auto item = db_.history().GetHistory(c.ID, now(), false);
    if (!item) continue;
    for (const auto& p : item->Parts) {
      // The six characters cut off below are this prefix; the rest names the cache entry.
      if (!p.Ref.starts_with("cache:")) continue;
      if (cache_->Reclaimable(std::string_view(p.Ref).substr(6), cleanup.excluded_tags)) return c.ID;
    }
  }
  return owned_id;
}

// Removes a single item and returns true, or returns false if nothing was removed, which is what
// ends the loop in ReserveStored.
bool History::EvictStoredHistory(bool cache_victims) {
  HistoryHost* host = host_.load();
  // Read before the deletion, so the audit entries carry the generation in which the eviction
  // began.
  const int64_t gen = host ? host->AuditGeneration() : 0;
  std::string victim;
  {
    base::MutexLock l(mu_);
    const HistoryCleanupSettings cleanup = Cleanup();
    // The budget never deletes history while the user keeps it by hand or
    // while an offline migration runs.
    if (!cleanup.auto_cleanup || migration()) return false;
    auto owned = db_.history().HistoryCleanupCandidates(cleanup.excluded_tags, 0, 1, "owned");
    if (!owned) return false;
    std::optional<store::HistoryItem> first;
    if (!owned->empty()) first = owned->front();
    victim = cache_victims ? oldestReclaimableCache(first, cleanup) : (first ? first->ID : std::string());
    if (victim.empty()) return false;
    auto del = db_.history().DeleteHistory(victim, 0);
    if (!del) return false;
    // The row is gone by now, so the blob check no longer counts it, and the recount that follows
    // gives the next reservation attempt the lower total.
    dropUnreferenced(del->Blobs);
    refreshBytes();
    cache_->Reap();
  }
  // From here mu_ is released, so a listener may call back into methods that take it.
  if (host) {
    host->AuditRemoved(gen, victim, "history_storage_limit");
    host->AuditCleanup(gen, "history_storage_limit", 1);
  }
  publish({victim});
  observers("clipboard.deleted", {victim});
  return true;
}

// ---- expiry and clean-up ----

std::vector<std::string> History::SweepExpired(int64_t now_ms) {
  std::vector<std::string> removed;
  for (;;) {
    // One chunk per lock, as clean-up does: a commit waits for one chunk
    // at most, however large the backlog.
    base::MutexLock l(mu_);
    auto swept = db_.history().ExpiredHistory(now_ms, store::kExpiryChunk);
    if (!swept || swept->IDs.empty()) break;  // a failed chunk: the next sweep goes on
    dropUnreferenced(swept->Blobs);
    refreshBytes();
    // A short chunk is the end of the backlog. A full one may be too; then the next round finds
    // nothing and stops.
    const bool more = swept->IDs.size() >= static_cast<size_t>(store::kExpiryChunk);
    removed.insert(removed.end(), std::make_move_iterator(swept->IDs.begin()),
                   std::make_move_iterator(swept->IDs.end()));
    if (!more) break;
  }
  return removed;
}

// Removes at most `limit` items in chunks, letting go of mu_ between them so that a waiting commit
// can get in. The tally runs across the chunks, and audit summaries and notices go out once at the
// end.
void History::CleanupHistory(int limit) {
  if (migration()) return;
  HistoryHost* host = host_.load();
  const int64_t gen = host ? host->AuditGeneration() : 0;
  std::vector<std::string> removed;
  CleanupTally tally;
  while (static_cast<int>(removed.size()) < limit) {
    // The last chunk shrinks to what the limit leaves.
    const int want = std::min(kCommitCleanupBatch, limit - static_cast<int>(removed.size()));
    std::vector<std::string> chunk;
    {
      base::MutexLock l(mu_);
      chunk = cleanupLocked(0, gen, want, kCommitCleanupBytes, tally);
    }
    // An empty chunk means that nothing is due or that the database failed; either way the run
    // ends with what it has.
    if (chunk.empty()) break;
    removed.insert(removed.end(), chunk.begin(), chunk.end());
  }
  if (tally.looked) {
    base::MutexLock l(mu_);
    cache_->Reap();
  }
  auditCleanup(gen, tally);
  publish(removed);
  observers("clipboard.deleted", removed);
}

void History::auditCleanup(int64_t audit_gen, const CleanupTally& tally) {
  HistoryHost* host = host_.load();
  if (host && tally.by_age > 0) host->AuditCleanup(audit_gen, "history_retention", tally.by_age);
  if (host && tally.by_count > 0) host->AuditCleanup(audit_gen, "history_count_limit", tally.by_count);
}

// The caller holds mu_. A database error is not reported: the chunk ends early and returns the ids
// already removed, so the caller can still publish them.
std::vector<std::string> History::cleanupLocked(int64_t spare_seq, int64_t audit_gen, int limit,
                                                int64_t byte_limit, CleanupTally& tally, bool by_age) {
  const HistoryCleanupSettings cleanup = Cleanup();
  std::vector<std::string> removed;
  if (!cleanup.auto_cleanup || migration()) return removed;
  const bool retention = by_age && cleanup.retention_days > 0;
  // Without a retention or a count limit nothing can be due.
  if (!retention && cleanup.max_items <= 0) return removed;
  auto count = db_.history().CleanupHistoryCount(cleanup.excluded_tags);
  if (!count) return removed;
  // Only retention can remove anything while the count is within its limit.
  if (!retention && *count <= cleanup.max_items) return removed;
  auto cands = db_.history().HistoryCleanupCandidates(cleanup.excluded_tags, spare_seq, limit, "");
  if (!cands) return removed;
  tally.looked = true;
  // The cutoff is worked out even when by_age is off. It then removes nothing, but an item over
  // the count limit that is also past the cutoff is still recorded under retention.
  const bool has_cutoff = cleanup.retention_days > 0;
  const int64_t cutoff = has_cutoff ? now() - cleanup.retention_days * 86400000 : 0;
  int64_t remaining = *count;
  int64_t removed_bytes = 0;
  HistoryHost* host = host_.load();
  for (const auto& c : *cands) {
    const bool due = has_cutoff && c.CreatedMs <= cutoff;
    const bool over = cleanup.max_items > 0 && remaining > cleanup.max_items;
    // With the oldest first, nothing after this candidate can be due if it is not, and the count
    // falls only through removals, so the loop can stop at the first one that stays.
    if (!(retention && due) && !over) break;
    auto del = db_.history().DeleteHistory(c.ID, 0);
    if (!del) break;
    dropUnreferenced(del->Blobs);
    removed.push_back(c.ID);
    if (host) host->AuditRemoved(audit_gen, c.ID, due ? "history_retention" : "history_count_limit");
    ++(due ? tally.by_age : tally.by_count);
    // Counted down here without asking the database again, so the limit check follows each
    // removal.
    --remaining;
    removed_bytes += c.TotalBytes;
    // Checked after the deletion, so even an item larger than the byte limit is removed and the
    // run moves on.
    if (byte_limit > 0 && removed_bytes >= byte_limit) break;
  }
  // Reached after an early break as well, so the byte total reflects the rows already removed.
  refreshBytes();
  return removed;
}

}  // namespace kivo::engine::history
