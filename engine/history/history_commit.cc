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
        if (!blob) {
          remove_written();
          return Fail(blob.error());
        }
        written.push_back(*blob);
        sp.Blob = *blob;
      }
    } else {
      sp.Kind = "rep";
      if (p.bytes && p.size <= kMaxInlineBytes && static_cast<int64_t>(p.bytes->size()) == p.size) {
        sp.Inline = store::Bytes(p.bytes->begin(), p.bytes->end());
      } else {
        auto blob = blobs_->Write(ctx, p, "data");
        if (!blob) {
          remove_written();
          return Fail(blob.error());
        }
        written.push_back(*blob);
        sp.Blob = *blob;
        if (c.adopt) res.adopted_paths[i] = blobs_->DataPath(*blob, "data");
      }
      if (IsOriginalImage(p.mime)) sp.Version = p.sha256;
    }
    if (!p.roots.empty()) sp.Ref = nlohmann::json(p.roots).dump();
    row.Parts.push_back(std::move(sp));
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
  std::vector<std::string> removed;
  CleanupTally tally;
  {
    base::MutexLock l(mu_);
    bool cap_short = false;
    if (!fitsBudget(needed, c.owned_bytes, cap_short)) {
      remove_written();
      return Fail(NewErr(kResourceExhausted, "history storage budget exhausted"));
    }
    auto ins = db_.history().InsertHistoryDedup(row, dedup);
    if (!ins) {
      remove_written();
      return Fail(HistoryStoreErr(ins.error()));
    }
    if (c.adopt) {
      for (size_t i = 0; i < row.Parts.size(); ++i) {
        if (row.Parts[i].Kind == "rep" && !row.Parts[i].Blob.empty()) res.adopted_blobs.push_back(row.Parts[i].Blob);
      }
      blobs_->Hold(res.adopted_blobs);
    }
    refreshBytes();
    // What the new item puts over the count limit goes with it; aged items
    // are the clean-up runs' (see kCommitCleanupBatch). The clean-up
    // refreshes the byte count when it removes anything.
    removed = cleanupLocked(ins->Seq, gen, kCommitCleanupBatch, kCommitCleanupBytes, tally, /*by_age=*/false);
    cache_->Reap();
  }
  auditCleanup(gen, tally);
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
