// History: the items of the history and what hangs off them: insertion,
// reading and listing, sync state, update, deletion and expiry, the
// de-duplication rows of received transfers, clean-up candidates, imports,
// tags and the file-cache table.
//
// Implemented in history.cc (items), housekeeping.cc (clean-up, imports,
// tags, file cache, totals) and dedup.cc (de-duplication rows). Every call
// runs on the shared main connection under Db::mu.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/db.h"
#include "internal/store/records.h"

namespace kivo::store {

class History {
 public:
  explicit History(Db& db) : db_(db) {}
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // ---- history items ----
  Result<InsertResult> InsertHistory(const HistoryItem& item);
  Result<InsertResult> InsertHistoryDedup(const HistoryItem& item, const std::optional<Dedup>& dedup);
  // Several commits in one transaction, each with its own outcome, in the
  // order given: an item whose insert fails has its writes undone and is
  // left out, and the others commit. Each item gets the revision and order
  // it would get on its own, one after the other. Fails as a whole (nothing
  // committed) only when the transaction itself does. Commits that arrive
  // together share one transaction's cost this way (engine history's
  // grouped commits).
  struct OneInsert {
    const HistoryItem* item = nullptr;
    const std::optional<Dedup>* dedup = nullptr;  // null: none
  };
  Result<std::vector<Result<InsertResult>>> InsertHistoryEach(std::span<const OneInsert> items);
  // The items in one transaction, all or none: an import writes its rows
  // in bounded batches rather than paying a commit (and a search-index
  // segment) per item. kInBackground leaves their documents' full-text
  // indexing to the store's queue mover (search_queue.h), started by the
  // first such batch and kept until Close; searches find the documents
  // either way.
  enum class Indexing { kWithWrite, kInBackground };
  Result<std::vector<InsertResult>> InsertHistoryBatch(std::span<const HistoryItem> items,
                                                       Indexing indexing = Indexing::kWithWrite);
  // For an offline import whose next session reads everything back anyway:
  // while deferred, written documents are only queued (searches still find
  // them), nothing moves them into the index, and Close leaves them queued
  // for a later session (a later write, Close or mover moves them). The
  // import's own writes then never wait for the index. false undoes it.
  void DeferSearchIndex(bool defer);
  // Starts the queue mover now, so that a queue left by a deferred session
  // is moved into the index on the mover's thread while this session reads
  // (the readers never wait for it); Close waits for the move to end.
  void IndexSearchQueueInBackground();
  Result<HistoryItem> GetHistory(std::string_view id, int64_t now_ms, bool with_inline);
  Result<HistoryPage> ListHistory(const HistoryQuery& q);
  Result<uint64_t> HistoryRevision();

  // ---- sync state ----
  Result<uint64_t> SetSyncState(std::string_view id, std::string_view state,
                                const std::map<std::string, BackendSync>& backends,
                                const std::vector<TargetSync>& targets, int64_t now_ms);
  Result<std::vector<std::string>> InterruptPending(int64_t now_ms);

  // ---- de-duplication ----
  Status PutDedup(const Dedup& d);
  Result<DedupLookup> LookupDedup(const DedupKey& k, int64_t now_ms, int64_t ttl_ms);
  Result<bool> HasDedup(const DedupKey& k, int64_t now_ms, int64_t ttl_ms);
  Status DeleteDedup(const DedupKey& k);
  Result<RelayReceipt> LookupRelayReceipt(std::string_view source, std::string_view transfer,
                                          std::string_view signature, int64_t now_ms, int64_t ttl_ms);
  Result<bool> HasOtherDedupView(const DedupKey& k, std::string_view other_view, int64_t now_ms,
                                 int64_t ttl_ms);
  Result<OrdinaryDedup> LookupOrdinaryReceiveDedup(const DedupKey& k, int64_t now_ms, int64_t ttl_ms);

  // ---- clean-up candidates, imports, file cache ----
  Result<std::vector<HistoryItem>> HistoryCleanupCandidates(const std::vector<std::string>& excluded,
                                                            int64_t skip_seq, int limit,
                                                            std::string_view mode);
  Result<int64_t> CleanupHistoryCount(const std::vector<std::string>& excluded);
  Result<bool> CachedFileReferenced(std::string_view id);
  Result<bool> CachedFileProtected(std::string_view id, const std::vector<std::string>& tags);
  Result<std::optional<std::string>> LookupHistoryImport(std::string_view source, std::string_view record);
  Result<ImportLimits> HistoryImportLimits();
  Status ImportHistoryTags(const std::vector<std::string>& tags);
  Result<std::vector<std::string>> ListHistoryTags();
  Result<std::vector<CachedFile>> CachedFiles();
  Status PutCachedFile(const CachedFile& f);
  Status PublishCachedFile(std::string_view id, int64_t completed_ms);
  Result<bool> RetireUnreferencedCachedFile(std::string_view id);
  Status ForgetCachedFile(std::string_view id);

  // ---- update, deletion, expiry, totals ----
  Result<HistoryUpdate> UpdateHistory(std::string_view id, uint64_t expected_revision,
                                      const std::optional<std::vector<std::string>>& tags,
                                      std::optional<int64_t> expires_ms, int64_t now_ms);
  Result<DeleteResult> DeleteHistory(std::string_view id, uint64_t expected_revision);
  Result<DeleteResult> RollbackHistoryDedup(std::string_view id, const DedupKey& key);
  // Several deletions in one transaction and one revision, each checked as
  // DeleteHistory checks it: Outcomes[i] is requests[i]'s (kNoSuchHistoryItem,
  // kHistoryRevisionMismatch, or done). A request for an item an earlier one
  // of the same call removed finds no such item. The revision moves once when
  // anything was removed, and Revision is 0 when nothing was. An error of the
  // file fails the whole call and removes nothing.
  struct DeleteRequest {
    std::string ID;
    uint64_t ExpectedRevision = 0;  // 0: any
  };
  struct BatchDeleteResult {
    std::vector<Status> Outcomes;
    std::vector<std::string> Blobs;  // of every removed item, as DeleteHistory lists them
    uint64_t Revision = 0;
  };
  Result<BatchDeleteResult> DeleteHistories(std::span<const DeleteRequest> requests);
  // Removes up to `limit` items whose expiry has passed at `now_ms`, the
  // earliest expiry first, in one transaction. A backlog is removed by
  // calling again until fewer than `limit` come back, so no transaction
  // grows with the backlog.
  Result<ExpiryResult> ExpiredHistory(int64_t now_ms, int limit = kExpiryChunk);
  // Read from the trigger-kept totals row (one row, however large the history).
  Result<HistoryTotalsResult> HistoryTotals();
  // The same totals counted from every row (what the kept row must equal).
  Result<HistoryTotalsResult> RecountHistoryTotals();
  Result<bool> BlobInUse(std::string_view blob);
  Result<std::set<std::string>> ReferencedBlobs();

 private:
  // One item's rows inside the caller's write transaction.
  Result<InsertResult> insertLocked(const HistoryItem& item, const std::optional<Dedup>& dedup) REQUIRES(db_.mu);
  Status putDedup(sqlite::Conn& c, bool committed, const Dedup& d) REQUIRES(db_.mu);
  Result<DeleteResult> deleteHistory(std::string_view id, uint64_t expected_revision, const DedupKey* key);
  Result<std::vector<std::string>> deleteSeqs(sqlite::Conn& c, const std::vector<int64_t>& seqs) REQUIRES(db_.mu);

  Db& db_;
  // The tag list as last read, beside what the main connection had changed
  // and what other connections had committed by then. The list scans every
  // tag row (tens of milliseconds at a million items, under the writer's
  // lock) and the desktop asks for it with every search it starts, so it
  // is read again only once something may have changed it.
  struct TagList {
    int64_t changes = -1;
    int64_t data_version = -1;
    std::vector<std::string> names;
  };
  TagList tags_ GUARDED_BY(db_.mu);
};

}  // namespace kivo::store
