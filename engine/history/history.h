// History: the engine's stored clips and everything that changes them.
//
// One History per engine, opened once over {data dir}/history and the
// database. It owns the blob directory (blobs.h), the cursor key, the
// running count of stored history bytes and the shared storage budget, and
// carries out every change of history rows and blobs under its history
// mutex: commits, updates, deletions, the expiry sweep, count and age
// clean-up and eviction for the budget.
//
// Content imports reserve with TryReserveForCommit, which never evicts but
// counts the history a commit may evict as room; only ReserveStored and
// commits (start-up, settings changes) evict history.
//
// Storage budget: limit = min(resource MaxStoredBytes, settings'
// storage.max_bytes); usage = stored history bytes + bytes reserved by
// content + the file cache's bytes. An import of earlier history raises the
// resource cap (so the import itself fits) but never overrides a smaller
// storage.max_bytes that the user set. Reservations evict only when asked
// to (ReserveStored with `evict`); content imports reserve without.
//
// Lock order: the engine's history lock -> mu_ (history mutex) ->
// commit_mu_ / cleanup_mu_ / reserve_mu_ -> the blob tracker's -> the file
// cache's; commit_mu_ is also taken alone, and never held while another
// is taken. The
// history mutex is never taken under the engine's main mutex, and changes
// are published (HistoryHost) after it is released.
//
// It is the engine's HistoryOps: the content slot hands it to the engine,
// which calls it directly.
//
// Thread-safety: every public method may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/history/blobs.h"
#include "engine/history/cursor.h"
#include "engine/history/ports.h"
#include "engine/history_records.h"
#include "engine/settings.h"
#include "engine/slots.h"
#include "internal/base/mutex.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/runtime/clock.h"
#include "internal/store/store.h"

namespace kivo::engine::history {

inline constexpr int kCleanupBatch = 256;
// A clean-up run works in chunks of at most this many items, each under the
// history mutex on its own, so a commit waits for one chunk at most. A
// commit's own clean-up removes only what its new item puts over the count
// limit: aged items (a retention lowered, a profile opened after months)
// are left to the clean-up's own runs (the periodic sweep takes
// kCleanupBatch a run, start-up and settings changes one chunk), so a
// commit's write costs what it costs on a fresh profile however large the
// backlog.
inline constexpr int kCommitCleanupBatch = 8;
// ... and stops once the items it removed held this many bytes: removing a
// long text costs in proportion to its length (its search entries go with
// it), so eight long ones would cost as much as the backlog did.
inline constexpr int64_t kCommitCleanupBytes = 64 * 1024;
inline constexpr int kDefaultPageLimit = 50;
inline constexpr int kMaxPageLimit = 200;
inline constexpr int64_t kSearchBudgetCap = 2147483648;
inline constexpr std::string_view kCursorKeyMeta = "history_cursor_key";

struct Deps {
  runtime::Clock* clock = nullptr;        // null: the system clock
  fsutil::Fs* fs = nullptr;               // null: the real file system
  FileCachePort* cache = nullptr;         // null: no file cache
  ReceivedPort* received = nullptr;       // null: nothing received
  ContentStorePort* content = nullptr;    // null: leases refused
  SearchPort* search = nullptr;           // null: PlainSearch
};

class History final : public HistoryOps {
 public:
  // Creates {data dir}/history (0700), makes or reads the cursor key,
  // removes unreferenced entries of the blob directory and reads the totals.
  static Result<std::unique_ptr<History>> Open(const std::string& data_dir, store::Store& db, int64_t cap,
                                               const HistoryCleanupSettings& cleanup, Deps deps);
  History(const History&) = delete;
  History& operator=(const History&) = delete;
  ~History() override;

  void BindHost(HistoryHost& host);

  // ---- state ----
  int64_t Bytes() const { return bytes_.load(); }
  int64_t Cap() const { return cap_; }
  const std::string& cursor_key() const { return key_; }
  BlobStore& blobs() { return *blobs_; }
  void SetCleanup(const HistoryCleanupSettings& c) EXCLUDES(cleanup_mu_);
  HistoryCleanupSettings Cleanup() const EXCLUDES(cleanup_mu_);

  // Re-reads the stored byte total from the database, after a change made
  // beside this component (enrichment results count as history bytes).
  void RefreshBytes() { refreshBytes(); }

  // ---- budget ----
  int64_t BudgetLimit();
  int64_t Reserved() EXCLUDES(reserve_mu_);
  bool TryReserveStored(int64_t n) EXCLUDES(reserve_mu_);
  // Reserves for content that a commit may store: as TryReserveStored, but
  // while the budget may evict history (auto clean-up on, no migration)
  // the stored history bytes count as room, because the commit evicts
  // them first. So the reservations and the cache alone never pass the
  // limit, and a clip larger than the whole limit is still refused. Evicts
  // nothing; history that eviction cannot take (excluded tags) makes the
  // commit fail with "not enough storage for this history item".
  bool TryReserveForCommit(int64_t n) EXCLUDES(reserve_mu_, cleanup_mu_);
  // Reserves, evicting received content (when `evict_received`) and then
  // history until it fits; never call with the history mutex held.
  bool ReserveStored(int64_t n, bool evict_received) EXCLUDES(mu_);
  void GiveBackStored(int64_t n) EXCLUDES(reserve_mu_);
  bool EvictStoredHistory(bool cache_victims) EXCLUDES(mu_);

  // ---- expiry and clean-up ----
  std::vector<std::string> SweepExpired(int64_t now_ms) EXCLUDES(mu_);
  // Removes up to `limit` items due for retention or the count limit, then
  // publishes them. The work goes in commit-sized chunks, each under the
  // history mutex on its own, so a commit waits for one chunk at most and
  // never for a whole run over a backlog.
  void CleanupHistory(int limit = kCleanupBatch) EXCLUDES(mu_);

  // ---- reads and item operations ----
  Result<HistoryItem> GetItem(std::string_view id) override;
  Result<HistoryPage> List(const ListHistoryRequest& req) override;
  Result<HistoryItem> Update(const UpdateItemRequest& req) EXCLUDES(mu_) override;
  Status Delete(const DeleteItemRequest& req) EXCLUDES(mu_) override;
  Result<ContentHandle> Retain(std::string_view id, bool for_send) EXCLUDES(mu_) override {
    return retain(id, for_send, nullptr);
  }
  Result<ContentHandle> RetainWithItem(std::string_view id, HistoryItem& item) EXCLUDES(mu_) override {
    return retain(id, false, &item);
  }

  // ---- commits ----
  Result<CommitResult> Commit(const runtime::Context& ctx, const HistoryCommit& c) EXCLUDES(mu_) override;
  // The commits waiting for the committer at work to take them (tests wait
  // on it to line commits up behind one).
  size_t QueuedCommits() EXCLUDES(commit_mu_);
  void RollbackReceived(std::string_view id, const DedupRecord& key) EXCLUDES(mu_) override;
  void ReleaseAdopted(const std::vector<std::string>& blobs) override { blobs_->Release(blobs); }

  // ---- import of earlier-version history ----
  Result<HistoryImportResult> Import(const runtime::Context& ctx, const HistoryImportRequest& req)
      EXCLUDES(mu_) override;
  Result<HistoryImportResult> StageImport(const runtime::Context& ctx, const HistoryImportRequest& req)
      EXCLUDES(mu_) override;
  std::vector<Status> StoreStagedImports() EXCLUDES(store_mu_, mu_) override;
  void SetImportIndexing(ImportIndexing mode) override {
    db_.history().DeferSearchIndex(mode == ImportIndexing::kLater);
    if (mode == ImportIndexing::kBackground) db_.history().IndexSearchQueueInBackground();
  }
  Result<std::optional<std::string>> LookupImport(std::string_view source, std::string_view record) override;
  Status ImportTags(const std::vector<std::string>& tags) EXCLUDES(mu_) override;
  Result<std::vector<std::string>> ListTags() override;

  // Availability filled in (a cache part only while the cache has it).
  // Retain; `item`, when given, gets the public item of the same row.
  Result<ContentHandle> retain(std::string_view id, bool for_send, HistoryItem* item) EXCLUDES(mu_);
  HistoryItem ToPublic(const store::HistoryItem& row);

 private:
  // An import request checked, its content written to blobs and its row
  // made, not yet stored; or the id it was imported under before.
  struct StagedImport {
    store::HistoryItem row;
    std::vector<std::string> blobs;  // written for the row, removed if it is not stored
    std::string existing;            // set when the record was imported before
  };
  Result<StagedImport> stageImport(const runtime::Context& ctx, const HistoryImportRequest& req) REQUIRES(mu_);
  void dropStaged(const StagedImport& s);
  // Flushes the directories of staged blobs (see BlobStore::Sync::kLater).
  Status syncStaged(const std::vector<std::string>& blobs);
  Result<CommitResult> commit(const runtime::Context& ctx, const HistoryCommit& c) EXCLUDES(mu_);
  // Fills `obj` with the parts of `row` for a lease (holding its cached
  // files in `cached`, naming its blobs in `blobs` for the caller to hold),
  // and `item`, when given, with its public record; on failure it lets go
  // of what it held.
  Status leaseParts(const store::HistoryItem& row, bool for_send, HistoryItem* item, const std::string& inst,
                    StoredContent& obj, std::vector<std::string>& blobs, std::vector<std::string>& cached);
  History(store::Store& db, int64_t cap, std::string key, std::unique_ptr<BlobStore> blobs, Deps deps,
          std::unique_ptr<FileCachePort> own_cache, std::unique_ptr<ReceivedPort> own_received,
          std::unique_ptr<ContentStorePort> own_content, std::unique_ptr<SearchPort> own_search,
          const HistoryCleanupSettings& cleanup);

  int64_t now() const { return clock_->NowMs(); }
  void refreshBytes();
  void dropUnreferenced(const std::vector<std::string>& blobs);
  // How many items a clean-up removed for age and for the count limit; the
  // audit trail gets one summary per reason and run.
  struct CleanupTally {
    int64_t by_age = 0;
    int64_t by_count = 0;
    bool looked = false;  // the clean-up was on and looked for candidates
  };
  // Removes at most `limit` items due for the count limit and, when
  // `by_age`, for retention, stopping after the one that brings their bytes
  // to `byte_limit` (0: no byte limit); adds what it removed to `tally`. The
  // caller reaps the file cache once it is done (a run of several chunks
  // reaps once).
  std::vector<std::string> cleanupLocked(int64_t spare_seq, int64_t audit_gen, int limit, int64_t byte_limit,
                                         CleanupTally& tally, bool by_age = true) REQUIRES(mu_);
  void auditCleanup(int64_t audit_gen, const CleanupTally& tally);
  bool fitsBudget(int64_t needed, int64_t owned, bool& cap_short);
  std::string oldestReclaimableCache(const std::optional<store::HistoryItem>& owned,
                                     const HistoryCleanupSettings& cleanup) REQUIRES(mu_);
  bool migration();
  // A deletion waiting in deletes_; its thread reads outcome once done
  // (both written under delete_mu_ by the deleter that removed it).
  struct PendingDelete {
    const DeleteItemRequest* req;
    Status outcome;
    bool done = false;
  };
  // Removes the deletions queued so far (up to kDeleteBatch) in one store
  // transaction and marks each done with its own outcome, waking their
  // threads.
  void deleteQueuedLocked() REQUIRES(mu_) EXCLUDES(delete_mu_);
  // A commit's row waiting in commits_, prepared outside the history mutex;
  // its thread reads the outcome once done (written under commit_mu_ by the
  // committer that stored it). The clean-up that a group's commits owe is
  // the last stored one's: its thread audits and publishes what it removed.
  struct PendingCommit {
    const store::HistoryItem* row;
    const std::optional<store::Dedup>* dedup;
    int64_t needed;
    int64_t owned;
    int64_t audit_gen;
    bool adopt;
    std::vector<std::string>* adopted_blobs;  // filled when `adopt`
    bool done = false;
    bool over_budget = false;  // refused before its write
    std::optional<Result<store::InsertResult>> stored;
    std::vector<std::string> removed;
    CleanupTally tally;
  };
  // Stores the commits queued so far, in their order, in one store
  // transaction (up to kCommitGroup, fewer when the budget allows only
  // those), marks each done with its own outcome and wakes their threads.
  void commitQueuedLocked() REQUIRES(mu_) EXCLUDES(commit_mu_);
  // Writes the commit's parts into `row` (blobs added to `written`).
  Status storeParts(const runtime::Context& ctx, const HistoryCommit& c, store::HistoryItem& row, CommitResult& res,
                    std::vector<std::string>& written);
  void publish(const std::vector<std::string>& ids);
  void observers(std::string_view event, const std::vector<std::string>& ids);

  store::Store& db_;
  const int64_t cap_;
  const std::string key_;
  std::unique_ptr<BlobStore> blobs_;
  runtime::Clock* clock_;
  std::unique_ptr<FileCachePort> own_cache_;
  std::unique_ptr<ReceivedPort> own_received_;
  std::unique_ptr<ContentStorePort> own_content_;
  std::unique_ptr<SearchPort> own_search_;
  FileCachePort* cache_;
  ReceivedPort* received_;
  ContentStorePort* content_;
  SearchPort* search_;
  std::atomic<HistoryHost*> host_{nullptr};
  std::atomic<int64_t> bytes_{0};

  // One StoreStagedImports at a time. It holds mu_ only to take the waiting
  // rows and to let them go, so staging goes on while a batch is stored.
  base::Mutex store_mu_ ACQUIRED_BEFORE(mu_);
  base::Mutex mu_;
  std::vector<StagedImport> staged_ GUARDED_BY(mu_);  // imports waiting for StoreStagedImports
  // The records of the batch being stored: named again before their rows
  // are committed, they still answer as imported.
  struct StoringImport {
    std::string source, record, id;
  };
  std::vector<StoringImport> storing_ GUARDED_BY(mu_);
  mutable base::Mutex cleanup_mu_ ACQUIRED_AFTER(mu_);
  HistoryCleanupSettings cleanup_ GUARDED_BY(cleanup_mu_);
  base::Mutex reserve_mu_ ACQUIRED_AFTER(mu_);
  int64_t reserved_ GUARDED_BY(reserve_mu_) = 0;
  // Deletions that arrived while another was being removed: the deleter
  // (one thread at a time, the one whose own deletion is still queued)
  // removes all of them at once, so a run of deletions (a history cleared
  // from the settings page, several at a time) costs one write transaction
  // per group instead of one per item. The others wait on delete_cv_, not
  // on mu_: a thread whose deletion is done returns at once instead of
  // queueing for the writer's lock behind the next group.
  base::Mutex delete_mu_ ACQUIRED_AFTER(mu_);
  base::CondVar delete_cv_;
  std::vector<PendingDelete*> deletes_ GUARDED_BY(delete_mu_);
  bool deleting_ GUARDED_BY(delete_mu_) = false;  // a deleter is at work
  // Commits, likewise: those that arrive while one is being written (eight
  // clients copying at once, received items beside them) are stored by the
  // committer at work in one transaction, so each group pays one commit and
  // one hand-over of the history mutex instead of one per item, and a
  // thread whose commit is stored returns without queueing for the mutex.
  // The others wait on commit_cv_.
  base::Mutex commit_mu_ ACQUIRED_AFTER(mu_);
  base::CondVar commit_cv_;
  std::deque<PendingCommit*> commits_ GUARDED_BY(commit_mu_);
  bool committing_ GUARDED_BY(commit_mu_) = false;  // a committer is at work
};

}  // namespace kivo::engine::history
