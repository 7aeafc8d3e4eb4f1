// Committing processed content as a history item, and taking a received
// commit back.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/history/history.h"
#include "engine/history/item.h"
#include "engine/tags.h"
#include "internal/cryptoutil/cryptoutil.h"

namespace kivo::engine::history {
namespace {

bool IsOriginalImage(std::string_view mime) {
  return mime == "image/tiff" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/heic" ||
         mime == "image/heif" || mime == "image/webp";
}

std::string StoredKind(std::string_view type) {
  if (type == "files" || type == "image" || type == "directory" || type == "directory_reference") {
    return std::string(type);
  }
  return "text";
}

// "cache:" + id for a file held in the file cache, else the host's
// reference, else nothing (the file is then copied into a blob).
std::string PersistentRef(const CommitPart& p) {
  if (!p.cache_id.empty()) return "cache:" + p.cache_id;
  return p.persistent_ref;
}

}  // namespace

bool History::fitsBudget(int64_t needed, int64_t owned, bool& cap_short) {
  const int64_t limit = BudgetLimit();
  const int64_t cache = cache_->Bytes();
  int64_t reserved;
  {
    base::MutexLock l(reserve_mu_);
    reserved = reserved_;
  }
  const int64_t bytes = bytes_.load();
  cap_short = cap_ < bytes + needed;
  return limit >= bytes + reserved + cache + needed - owned && !cap_short;
}

Result<CommitResult> History::Commit(const runtime::Context& ctx, const HistoryCommit& c) {
  auto r = commit(ctx, c);
  // The host hears when commits start failing for a full disk and when one
  // succeeds again, so it can say so once rather than for every clip.
  if (HistoryHost* host = host_.load()) {
    if (r) {
      host->StorageFull(false);
    } else if (IsDiskFull(r.error())) {
      host->StorageFull(true);
    }
  }
  return r;
}

namespace {
// The most commits one transaction takes: each small one holds the history
// mutex for a few tenths of a millisecond, so a read or a deletion waiting
// for it waits a few milliseconds at most.
constexpr size_t kCommitGroup = 16;
}  // namespace

size_t History::QueuedCommits() {
  base::MutexLock q(commit_mu_);
  return commits_.size();
}

void History::commitQueuedLocked() {
  // Only the committer takes commits off the queue (others only add to its
  // end), so the head read here is still there when it is taken below.
  std::vector<PendingCommit*> head;
  {
    base::MutexLock q(commit_mu_);
    const size_t n = std::min(commits_.size(), kCommitGroup);
    head.assign(commits_.begin(), commits_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // Each commit must fit the budget with those before it in the group,
  // whose bytes the count does not hold yet. The first that does not ends
  // the group and goes in the next, which sees the bytes (and the clean-up)
  // of this one, as a commit after them would; it is refused only at the
  // head of a group.
  std::vector<PendingCommit*> group;
  PendingCommit* refused = nullptr;
  int64_t needed = 0, owned = 0;
  for (PendingCommit* p : head) {
    bool cap_short = false;
    if (!fitsBudget(needed + p->needed, owned + p->owned, cap_short)) {
      if (group.empty()) refused = p;
      break;
    }
    needed += p->needed;
    owned += p->owned;
    group.push_back(p);
  }
  {
    base::MutexLock q(commit_mu_);
    const size_t taken = group.size() + (refused != nullptr ? 1 : 0);
    commits_.erase(commits_.begin(), commits_.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  std::vector<std::optional<Result<store::InsertResult>>> stored(group.size());
  if (!group.empty()) {
    auto run = [&](size_t from, size_t n) -> Status {
      std::vector<store::History::OneInsert> rows;
      rows.reserve(n);
      for (size_t i = from; i < from + n; ++i) rows.push_back({group[i]->row, group[i]->dedup});
      auto ins = db_.history().InsertHistoryEach(rows);
      if (!ins) return Fail(ins.error());
      for (size_t i = 0; i < n; ++i) stored[from + i] = std::move((*ins)[i]);
      return Ok();
    };
    if (auto st = run(0, group.size()); !st) {
      if (group.size() == 1) {
        stored[0] = Fail(st.error());
      } else {
        // A failed group: each on its own, so one commit's failure is its own.
        for (size_t i = 0; i < group.size(); ++i) {
          if (auto one = run(i, 1); !one) stored[i] = Fail(one.error());
        }
      }
    }
  }
  PendingCommit* last = nullptr;
  int64_t last_seq = 0;
  for (size_t i = 0; i < group.size(); ++i) {
    if (!*stored[i]) continue;
    last = group[i];
    last_seq = (*stored[i])->Seq;
    if (!group[i]->adopt) continue;
    const auto& parts = group[i]->row->Parts;
    for (const auto& part : parts) {
      if (part.Kind == "rep" && !part.Blob.empty()) group[i]->adopted_blobs->push_back(part.Blob);
    }
    blobs_->Hold(*group[i]->adopted_blobs);
  }
  std::vector<std::string> removed;
  CleanupTally tally;
  if (last != nullptr) {
    refreshBytes();
    // What the new items put over the count limit goes with them, as much
    // as each would have taken with it on its own; aged items are the
    // clean-up runs' (see kCommitCleanupBatch). The clean-up refreshes the
    // byte count when it removes anything.
    const int n = static_cast<int>(group.size());
    removed = cleanupLocked(last_seq, last->audit_gen, kCommitCleanupBatch * n, kCommitCleanupBytes * n, tally,
                            /*by_age=*/false);
    cache_->Reap();
  }
  {
    base::MutexLock q(commit_mu_);
    if (refused != nullptr) {
      refused->over_budget = true;
      refused->done = true;
    }
    for (size_t i = 0; i < group.size(); ++i) {
      group[i]->stored = std::move(stored[i]);
      group[i]->done = true;
    }
    if (last != nullptr) {
      last->removed = std::move(removed);
      last->tally = tally;
    }
  }
  commit_cv_.SignalAll();
}

// The item's parts as its row holds them: a file named by a persistent
// reference, a small text inline, the rest written to the blob store
// (each blob written is added to `written`, for the caller to remove if
// the commit does not go through).
Status History::storeParts(const runtime::Context& ctx, const HistoryCommit& c, store::HistoryItem& row,
                           CommitResult& res, std::vector<std::string>& written) {
  res.adopted_paths.resize(c.parts.size());
  for (size_t i = 0; i < c.parts.size(); ++i) {
    const CommitPart& p = c.parts[i];
    store::HistoryPart sp;
    sp.MIME = p.mime;
    sp.Size = p.size;
    if (p.kind == "file") {
      sp.Kind = "file";
      sp.Name = p.name;
      if (std::string ref = PersistentRef(p); !ref.empty()) {
        sp.Ref = std::move(ref);
        sp.Version = p.version;
      } else {
        auto blob = blobs_->Write(ctx, p, p.name);
        if (!blob) return Fail(blob.error());
        written.push_back(*blob);
        sp.Blob = *blob;
      }
    } else {
      sp.Kind = "rep";
      if (p.bytes && p.size <= kMaxInlineBytes && static_cast<int64_t>(p.bytes->size()) == p.size) {
        sp.Inline = store::Bytes(p.bytes->begin(), p.bytes->end());
      } else {
        auto blob = blobs_->Write(ctx, p, "data");
        if (!blob) return Fail(blob.error());
        written.push_back(*blob);
        sp.Blob = *blob;
        if (c.adopt) res.adopted_paths[i] = blobs_->DataPath(*blob, "data");
      }
      if (IsOriginalImage(p.mime)) sp.Version = p.sha256;
    }
    if (!p.roots.empty()) sp.Ref = nlohmann::json(p.roots).dump();
    row.Parts.push_back(std::move(sp));
  }
  return Ok();
}

Result<CommitResult> History::commit(const runtime::Context& ctx, const HistoryCommit& c) {
  const std::string app = sourceapp::Encode(c.source_application);
  int64_t needed = static_cast<int64_t>(app.size());
  for (const auto& p : c.parts) {
    if (p.kind == "file" && !PersistentRef(p).empty()) continue;
    needed += p.size;
  }
  if (needed > cap_) return Fail(NewErr(kResourceExhausted, "the item is larger than the history allows"));

  // Make room first; each eviction takes the history mutex itself.
  for (;;) {
    bool cap_short = false;
    if (fitsBudget(needed, c.owned_bytes, cap_short)) break;
    if (!EvictStoredHistory(/*cache_victims=*/!cap_short)) {
      return Fail(NewErr(kResourceExhausted, "not enough storage for this history item").WithRetry(true));
    }
  }

  const int64_t t = now();
  store::HistoryItem row;
  row.ID = cryptoutil::RandHex(16);
  row.Kind = StoredKind(c.item_type);
  row.OriginKind = c.origin.kind;
  row.DeviceID = c.origin.device_id;
  row.PluginID = c.origin.plugin_id;
  if (!app.empty()) row.SourceApplication = store::Bytes(app.begin(), app.end());
  row.SyncBlocked = !c.sync;
  row.SyncState = c.sync_state;
  row.CreatedMs = t;
  row.UpdatedMs = t;
  row.ExpiresMs = c.expire_after_ms > 0 ? t + c.expire_after_ms : 0;
  row.TotalBytes = c.total_bytes;
  auto tags = NormalizeTags(c.tags);
  if (!tags) return Fail(tags.error());
  row.Tags = *tags;

  std::vector<std::string> written;
  auto remove_written = [&] {
    for (const auto& b : written) blobs_->Remove(b);
  };
  CommitResult res;
  if (Status st = storeParts(ctx, c, row, res, written); !st) {
    remove_written();
    return Fail(st.error());
  }
  search_->PrepareRow(row, c.parts, std::min({BudgetLimit(), cap_, kSearchBudgetCap}));

  if (auto err = ctx.Err()) {
    remove_written();
    return Fail(CtxErr(*err));
  }

  std::optional<store::Dedup> dedup;
  if (c.dedup) {
    dedup = store::Dedup{store::DedupKey{c.dedup->source, c.dedup->transfer, c.dedup->view},
                         c.dedup->relay_signature, t, c.dedup->ttl_ms, c.dedup->max};
  }
  HistoryHost* host = host_.load();
  const int64_t gen = host ? host->AuditGeneration() : 0;
  PendingCommit mine{&row, &dedup, needed, c.owned_bytes, gen, c.adopt, &res.adopted_blobs};
  bool committer = false;
  {
    base::MutexLock q(commit_mu_);
    commits_.push_back(&mine);
    // Done meanwhile when the committer at work took this one along.
    while (!mine.done && committing_) commit_cv_.Wait(commit_mu_);
    if (!mine.done) committing_ = committer = true;
  }
  if (committer) {
    base::MutexLock l(mu_);
    for (;;) {
      {
        base::MutexLock q(commit_mu_);
        if (mine.done) break;
      }
      commitQueuedLocked();
    }
    {
      base::MutexLock q(commit_mu_);
      committing_ = false;
    }
    // A thread whose commit is still queued becomes the next committer. It
    // is told while the history mutex is still held, so that it waits for
    // the mutex behind the writers already waiting, in their turn.
    commit_cv_.SignalAll();
  }
  // The outcome is taken under commit_mu_ and acted on after it: removing
  // the written blobs is file work, and commit_mu_ is held for nothing but
  // the queue.
  bool over_budget = false;
  std::optional<Error> failed;
  std::vector<std::string> removed;
  {
    base::MutexLock q(commit_mu_);
    over_budget = mine.over_budget;
    if (!over_budget && !*mine.stored) failed = mine.stored->error();
    removed = std::move(mine.removed);
  }
  if (over_budget) {
    remove_written();
    return Fail(NewErr(kResourceExhausted, "history storage budget exhausted"));
  }
  if (failed) {
    remove_written();
    return Fail(HistoryStoreErr(*failed));
  }
  auditCleanup(gen, mine.tally);
  std::vector<std::string> changed{row.ID};
  changed.insert(changed.end(), removed.begin(), removed.end());
  publish(changed);
  observers("clipboard.deleted", removed);
  res.history_id = row.ID;
  res.tags = std::move(*tags);
  return res;
}

void History::RollbackReceived(std::string_view id, const DedupRecord& key) {
  bool deleted = false;
  {
    base::MutexLock l(mu_);
    auto del = db_.history().RollbackHistoryDedup(id, store::DedupKey{key.source, key.transfer, key.view});
    if (!del) return;
    deleted = del->Revision != 0;
    if (deleted) {
      dropUnreferenced(del->Blobs);
      refreshBytes();
      cache_->Reap();
    }
  }
  if (deleted) publish({std::string(id)});
}

}  // namespace kivo::engine::history
