// Reads and item operations: single items, pages under signed cursors,
// updates, deletions, and leases of content rebuilt from a stored item.
#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/history/history.h"
#include "engine/history/item.h"
#include "engine/tags.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/encoding/encoding.h"

namespace kivo::engine::history {
namespace {

constexpr std::string_view kDirectoryManifestMIME = "application/vnd.kivo.directory+json";

bool IsOriginalImage(std::string_view mime) {
  return mime == "image/tiff" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/heic" ||
         mime == "image/heif" || mime == "image/webp";
}

}  // namespace

HistoryItem History::ToPublic(const store::HistoryItem& row) {
  HistoryItem it = ToHistoryItem(row);
  for (size_t i = 0; i < it.parts.size() && i < row.Parts.size(); ++i) {
    const std::string& ref = row.Parts[i].Ref;
    it.parts[i].available = ref.starts_with("cache:") ? cache_->Available(std::string_view(ref).substr(6)) : true;
  }
  return it;
}

Result<HistoryItem> History::GetItem(std::string_view id) {
  auto row = db_.history().GetHistory(id, now(), false);
  if (!row) return Fail(HistoryStoreErr(row.error()));
  return ToPublic(*row);
}

Result<HistoryPage> History::List(const ListHistoryRequest& req) {
  const int limit = req.limit == 0 ? kDefaultPageLimit : req.limit;
  if (limit < 1 || limit > kMaxPageLimit) {
    return Fail(NewErr(kInvalidArgument, "Limit must be between 1 and 200"));
  }
  auto filter = NormalizeFilter(req.filter);
  if (!filter) return Fail(filter.error());
  const std::string fkey = FilterKey(*filter);
  HistoryHost* host = host_.load();
  const std::string inst = host ? host->InstanceID() : std::string();
  store::HistoryQuery q;
  if (!req.cursor.empty()) {
    auto p = OpenCursor(key_, req.cursor);
    if (!p) return Fail(NewErr(kInvalidArgument, "malformed cursor"));
    if (p->inst != inst) return Fail(NewErr(kResourceExpired, "the cursor belongs to an earlier instance"));
    if (p->filter != fkey) {
      return Fail(NewErr(kConflict, "the filter differs from the one the cursor was made with"));
    }
    q.Upper = p->upper;
    q.After = p->after;
    q.AfterTime = p->after_time;
  }
  q.Filter.Kinds = filter->kinds;
  q.Filter.OriginKinds = filter->origin_kinds;
  q.Filter.Tags = filter->tags;
  q.Filter.DeviceID = filter->device_id;
  q.Filter.FromMs = filter->created_from_ms;
  q.Filter.BeforeMs = filter->created_before_ms;
  q.Limit = limit + 1;
  q.NowMs = now();
  auto page = db_.history().ListHistory(q);
  if (!page) return Fail(HistoryStoreErr(page.error()));
  // The first page pins the upper bound: later pages never show items
  // committed after it was read.
  const int64_t upper = q.Upper > 0 ? q.Upper : page->MaxSeq;
  HistoryPage out;
  out.history_revision = page->Revision;
  if (static_cast<int>(page->Items.size()) > limit) {
    page->Items.resize(static_cast<size_t>(limit));
    const auto& last = page->Items.back();
    out.next_cursor = SealCursor(key_, CursorPayload{"", inst, fkey, upper, last.Seq, last.OrderMs});
  }
  out.items.reserve(page->Items.size());
  for (const auto& row : page->Items) out.items.push_back(ToPublic(row));
  return out;
}

Result<HistoryItem> History::Update(const UpdateItemRequest& req) {
  if (req.id.empty() || req.expected_revision == 0) {
    return Fail(NewErr(kInvalidArgument, "ID and a non-zero ExpectedRevision are required"));
  }
  if (!req.tags && !req.expires_at_ms) return Fail(NewErr(kInvalidArgument, "nothing to update"));
  std::optional<std::vector<std::string>> tags;
  if (req.tags) {
    auto n = NormalizeTags(*req.tags);
    if (!n) return Fail(n.error());
    tags = std::move(*n);
  }
  const int64_t t = now();
  if (req.expires_at_ms && (*req.expires_at_ms < 0 || (*req.expires_at_ms > 0 && *req.expires_at_ms <= t))) {
    return Fail(NewErr(kInvalidArgument, "ExpiresAtMs must be 0 or in the future"));
  }
  Result<store::HistoryUpdate> up = Fail(Error::New("unset"));
  {
    base::MutexLock l(mu_);
    up = db_.history().UpdateHistory(req.id, req.expected_revision, tags, req.expires_at_ms, t);
  }
  if (!up) return Fail(HistoryStoreErr(up.error()));
  if (up->Changed) {
    publish({req.id});
    observers("clipboard.updated", {req.id});
  }
  return ToPublic(up->Item);
}

namespace {
// The most deletions one transaction takes: enough to pay a commit over many
// items, few enough that a commit or read waiting for the history lock waits
// for one short transaction.
constexpr size_t kDeleteBatch = 64;
}  // namespace

void History::deleteQueuedLocked() {
  std::vector<PendingDelete*> batch;
  {
    base::MutexLock q(delete_mu_);
    const size_t n = std::min(deletes_.size(), kDeleteBatch);
    batch.assign(deletes_.begin(), deletes_.begin() + static_cast<std::ptrdiff_t>(n));
    deletes_.erase(deletes_.begin(), deletes_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (batch.empty()) return;
  // The outcomes are handed over only once the group's files and totals are
  // settled, as when each thread removed its own deletion.
  std::vector<Status> outcomes(batch.size(), Status(Ok()));
  auto run = [&](size_t from, size_t n) -> Status {
    std::vector<store::History::DeleteRequest> reqs;
    reqs.reserve(n);
    for (size_t i = from; i < from + n; ++i) reqs.push_back({batch[i]->req->id, batch[i]->req->expected_revision});
    auto del = db_.history().DeleteHistories(reqs);
    if (!del) return Fail(del.error());
    for (size_t i = 0; i < n; ++i) {
      outcomes[from + i] = del->Outcomes[i] ? Status(Ok()) : Status(Fail(HistoryStoreErr(del->Outcomes[i].error())));
    }
    if (del->Revision != 0) {
      dropUnreferenced(del->Blobs);
      refreshBytes();
      cache_->Reap();
    }
    return Ok();
  };
  if (auto st = run(0, batch.size()); !st) {
    if (batch.size() == 1) {
      outcomes[0] = Fail(HistoryStoreErr(st.error()));
    } else {
      // A failed group: each on its own, so one deletion's failure is its own.
      for (size_t i = 0; i < batch.size(); ++i) {
        if (auto one = run(i, 1); !one) outcomes[i] = Fail(HistoryStoreErr(one.error()));
      }
    }
  }
  {
    base::MutexLock q(delete_mu_);
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i]->outcome = std::move(outcomes[i]);
      batch[i]->done = true;
    }
  }
  delete_cv_.SignalAll();
}

Status History::Delete(const DeleteItemRequest& req) {
  if (req.id.empty() || req.expected_revision == 0) {
    return Fail(NewErr(kInvalidArgument, "ID and a non-zero ExpectedRevision are required"));
  }
  HistoryHost* host = host_.load();
  const int64_t gen = host ? host->AuditGeneration() : 0;
  PendingDelete mine{&req, Ok()};
  bool deleter = false;
  {
    base::MutexLock q(delete_mu_);
    deletes_.push_back(&mine);
    // Done meanwhile when the deleter at work took this one along.
    while (!mine.done && deleting_) delete_cv_.Wait(delete_mu_);
    if (!mine.done) deleting_ = deleter = true;
  }
  if (deleter) {
    {
      base::MutexLock l(mu_);
      for (;;) {
        {
          base::MutexLock q(delete_mu_);
          if (mine.done) break;
        }
        deleteQueuedLocked();
      }
    }
    {
      base::MutexLock q(delete_mu_);
      deleting_ = false;
    }
    // A thread whose deletion is still queued becomes the next deleter.
    delete_cv_.SignalAll();
  }
  {
    base::MutexLock q(delete_mu_);
    if (!mine.outcome) return mine.outcome;
  }
  publish({req.id});
  observers("clipboard.deleted", {req.id});
  if (host) host->AuditRemoved(gen, req.id, "");
  return Ok();
}

namespace {

// Whether a row names files that a deletion removes: blobs, or files held
// in the file cache.
bool NamesFiles(const store::HistoryItem& row) {
  for (const auto& p : row.Parts) {
    if (!p.Blob.empty() || p.Ref.starts_with("cache:")) return true;
  }
  return false;
}

}  // namespace

Status History::leaseParts(const store::HistoryItem& row, bool for_send, HistoryItem* item, const std::string& inst,
                           StoredContent& obj, std::vector<std::string>& blobs, std::vector<std::string>& cached) {
  if (for_send && row.SyncBlocked) {
    return Fail(NewErr(kSyncDisabled, "history synchronization is prohibited"));
  }
  if (item != nullptr) *item = ToPublic(row);
  obj.id = inst + "-" + cryptoutil::RandHex(8);
  if (row.SourceApplication && !row.SourceApplication->empty()) {
    const auto& b = *row.SourceApplication;
    obj.source_application = sourceapp::Decode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  obj.total = row.TotalBytes;
  auto fail = [&](Error e) -> Status {
    for (const auto& c : cached) cache_->Release(c);
    return Fail(std::move(e));
  };
  for (size_t i = 0; i < row.Parts.size(); ++i) {
    const auto& p = row.Parts[i];
    StoredPart sp;
    sp.descriptor.mime = p.MIME;
    sp.descriptor.size = p.Size;
    sp.version = p.Version;
    if (p.Kind == "file") {
      sp.descriptor.kind = "file";
      sp.descriptor.name = p.Name;
      if (p.Ref.starts_with("cache:")) {
        const std::string cid = p.Ref.substr(6);
        if (!cache_->Hold(cid)) return fail(NewErr(kResourceExpired, "cached file content is unavailable"));
        cached.push_back(cid);
        sp.path = cache_->Path(cid);
      } else if (!p.Ref.empty()) {
        sp.ref = p.Ref;
      } else {
        // A row names the blob and the file inside it; a damaged one must
        // not point the reader anywhere else.
        if (!IsBlobName(p.Blob) || p.Name.empty() || p.Name == "." || p.Name == ".." ||
            p.Name.find('/') != std::string::npos) {
          return fail(NewErr(kResourceExpired, "the stored content is damaged"));
        }
        sp.path = blobs_->DataPath(p.Blob, p.Name);
        blobs.push_back(p.Blob);
      }
    } else {
      sp.descriptor.kind = "representation";
      if (!p.Blob.empty()) {
        if (!IsBlobName(p.Blob)) return fail(NewErr(kResourceExpired, "the stored content is damaged"));
        sp.path = blobs_->DataPath(p.Blob, "data");
        struct stat st{};
        if (::stat(sp.path.c_str(), &st) != 0) return fail(NewErr(kResourceExpired, "the stored content is gone"));
        // An original image must match its size exactly (its digest is
        // its identity); any other part must not be shorter.
        if (IsOriginalImage(p.MIME) && (st.st_size != p.Size || !encoding::IsLowerHex(p.Version, 64))) {
          return fail(NewErr(kResourceExpired, "the stored image is damaged"));
        }
        if (st.st_size < p.Size) return fail(NewErr(kResourceExpired, "the stored content is damaged"));
        if (IsOriginalImage(p.MIME)) sp.sha256 = p.Version;
        blobs.push_back(p.Blob);
      } else {
        sp.bytes = std::make_shared<const std::vector<uint8_t>>(p.Inline ? *p.Inline : std::vector<uint8_t>{});
        // An inline row whose bytes do not match its size is damaged.
        if (static_cast<int64_t>(sp.bytes->size()) != p.Size) {
          return fail(NewErr(kResourceExpired, "the stored content is damaged"));
        }
      }
    }
    if (p.MIME == kDirectoryManifestMIME && !p.Ref.empty()) {
      auto j = nlohmann::json::parse(p.Ref, nullptr, false);
      bool ok = j.is_array();
      if (ok) {
        for (const auto& r : j) {
          if (!r.is_string()) {
            ok = false;
            break;
          }
          sp.roots.push_back(r.get<std::string>());
        }
      }
      if (!ok) return fail(NewErr(kInvalidArgument, "invalid stored directory roots"));
    }
    obj.parts.push_back(std::move(sp));
  }
  return Ok();
}

Result<ContentHandle> History::retain(std::string_view id, bool for_send, HistoryItem* item) {
  HistoryHost* host = host_.load();
  const std::string inst = host ? host->InstanceID() : std::string("0000000000000000");
  StoredContent obj;
  std::vector<std::string> blobs;
  std::vector<std::string> cached;
  // A row whose parts all live in the row itself (the texts of most clips)
  // names nothing that a deletion could remove before it is held, so it is
  // read and leased without the history mutex: the lease is the item as it
  // was when the read began, as if the retain had come just then. Commits
  // hold the mutex back to back under load, and a read beside them waited
  // for it (and, holding it, for a read connection the readers of the
  // history share). A row that names files is read again under the mutex,
  // which keeps a deletion from removing them before they are held.
  auto row = db_.history().GetHistory(id, now(), true);
  if (!row) return Fail(HistoryStoreErr(row.error()));
  if (!NamesFiles(*row)) {
    if (auto st = leaseParts(*row, for_send, item, inst, obj, blobs, cached); !st) return Fail(st.error());
  } else {
    base::MutexLock l(mu_);
    row = db_.history().GetHistory(id, now(), true);
    if (!row) return Fail(HistoryStoreErr(row.error()));
    if (auto st = leaseParts(*row, for_send, item, inst, obj, blobs, cached); !st) return Fail(st.error());
    blobs_->Hold(blobs);
  }
  obj.on_last_release = [this, blobs, cached] {
    blobs_->Release(blobs);
    for (const auto& c : cached) cache_->Release(c);
  };
  return content_->LeaseStored(std::move(obj));
}

}  // namespace kivo::engine::history
