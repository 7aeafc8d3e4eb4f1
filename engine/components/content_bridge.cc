#include "engine/components/content_bridge.h"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "internal/store/store.h"
#include "internal/wire/stream.h"

namespace kivo::engine::components {

namespace {

// The road's description of a store object. In-memory bytes are copied
// once per live value; a lent local file is named by its path, so the
// road's content key can look at it like any other file, and carries the
// version and reference the host gave it, so the key also tells apart
// lent files that the file system alone cannot.
road::ContentObj Describe(const content::ContentObj& o) {
  road::ContentObj v;
  v.id = o.id;
  if (o.source) v.source = sourceapp::Encode(o.source);
  v.copy_id = o.copy_id;
  v.total = o.total;
  v.file_image_png = o.file_image_png;
  v.parts.reserve(o.parts.size());
  for (const auto& p : o.parts) {
    road::PartRec r;
    r.desc = PartDescriptor{p.desc.Kind, p.desc.MIME, p.desc.Name, p.desc.Size};
    r.data = p.data;
    r.path = p.path;
    if (p.src) {
      r.lent = true;
      r.version = p.meta.Version;
      if (auto* lent = dynamic_cast<content::PersistentFileSource*>(p.src.get())) r.ref = lent->PersistentRef();
      if (auto* dir = dynamic_cast<content::DirectorySource*>(p.src.get()); dir && r.path.empty()) {
        r.path = dir->LocalPath();
      }
      if (r.path.empty()) r.path = r.ref;
    }
    r.sha256 = p.sha256;
    v.parts.push_back(std::move(r));
  }
  return v;
}

store::DedupKey StoreKey(const road::DedupKey& k) { return store::DedupKey{k.source, k.transfer, k.view}; }

}  // namespace

road::ContentPtr ContentBridge::Wrap(const std::shared_ptr<content::ContentObj>& real) {
  if (!real) return nullptr;
  {
    base::MutexLock l(mu_);
    auto it = by_real_.find(real.get());
    if (it != by_real_.end()) {
      if (auto v = it->second.lock()) return v;
    }
  }
  // Built outside the lock (it may copy large bytes); a value made
  // meanwhile by another caller wins.
  auto* raw = new road::ContentObj(Describe(*real));
  std::weak_ptr<ContentBridge> self = weak_from_this();
  const content::ContentObj* key = real.get();
  road::ContentPtr made(raw, [self, key](const road::ContentObj* v) {
    if (auto b = self.lock()) b->forget(v, key);
    delete v;
  });
  road::ContentPtr existing;
  {
    base::MutexLock l(mu_);
    auto& slot = by_real_[key];
    existing = slot.lock();
    if (!existing) {
      slot = made;
      by_value_[raw] = Entry{real, {}};
    }
  }
  // A losing `made` goes here, after the lock: its deleter takes it again.
  return existing ? existing : made;
}

void ContentBridge::forget(const road::ContentObj* value, const content::ContentObj* real) {
  base::MutexLock l(mu_);
  by_value_.erase(value);
  auto it = by_real_.find(real);
  // A newer value for the same object keeps its entry.
  if (it != by_real_.end() && it->second.expired()) by_real_.erase(it);
}

std::shared_ptr<content::ContentObj> ContentBridge::Real(const road::ContentPtr& c) {
  if (!c) return nullptr;
  base::MutexLock l(mu_);
  auto it = by_value_.find(c.get());
  return it != by_value_.end() ? it->second.real : nullptr;
}

void ContentBridge::SetMeta(const road::ContentPtr& c, ClipMeta m) {
  if (!c) return;
  base::MutexLock l(mu_);
  if (auto it = by_value_.find(c.get()); it != by_value_.end()) it->second.meta = std::move(m);
}

ClipMeta ContentBridge::Meta(const road::ContentPtr& c) {
  if (!c) return {};
  base::MutexLock l(mu_);
  auto it = by_value_.find(c.get());
  return it != by_value_.end() ? it->second.meta : ClipMeta{};
}

road::ContentPtr RoadContent::FindLease(std::string_view lease_id, bool retain) {
  content::ContentStore* s = store_();
  if (s == nullptr) return nullptr;
  return bridge_->Wrap(s->FindLease(lease_id, retain));
}

bool RoadContent::Gone(std::string_view id) {
  content::ContentStore* s = store_();
  return s == nullptr || s->Gone(id);
}

void RoadContent::AddLease(const std::string& lease_id, const road::ContentPtr& c) {
  content::ContentStore* s = store_();
  auto real = bridge_->Real(c);
  // A refused lease is simply not there: looking it up fails as unknown.
  if (s != nullptr && real) (void)s->AddLease(lease_id, real);
}

void RoadContent::Ref(const road::ContentPtr& c) {
  content::ContentStore* s = store_();
  if (auto real = bridge_->Real(c); s != nullptr && real) s->Ref(*real);
}

void RoadContent::Unref(const road::ContentPtr& c) {
  content::ContentStore* s = store_();
  if (auto real = bridge_->Real(c); s != nullptr && real) s->Unref(real);
}

Result<std::string> RoadContent::ImportText(std::string_view, std::string text) {
  content::ContentStore* s = store_();
  if (s == nullptr) return Fail(NewErr(kUnavailable, "the content store is not open"));
  auto h = s->ImportText(runtime::Context::Background(), text);
  if (!h) return Fail(h.error());
  return h->LeaseID;
}

void RoadContent::ReleaseContent(std::string_view lease_id) {
  if (content::ContentStore* s = store_()) (void)s->ReleaseContent(runtime::Context::Background(), lease_id);
}

Result<road::ReceiveStorePort::DedupFlags> RoadReceiveStore::LookupOrdinaryReceiveDedup(const road::DedupKey& key,
                                                                                       int64_t now_ms,
                                                                                       int64_t ttl_ms) {
  store::Store* db = db_();
  if (db == nullptr) return Fail(NewErr(kUnavailable, "the history store is not open"));
  auto r = db->history().LookupOrdinaryReceiveDedup(StoreKey(key), now_ms, ttl_ms);
  if (!r) return Fail(r.error());
  return DedupFlags{r->Seen, r->Committed, r->HedgeOnly};
}

Result<std::optional<bool>> RoadReceiveStore::LookupDedup(const road::DedupKey& key, int64_t now_ms,
                                                          int64_t ttl_ms) {
  store::Store* db = db_();
  if (db == nullptr) return Fail(NewErr(kUnavailable, "the history store is not open"));
  auto r = db->history().LookupDedup(StoreKey(key), now_ms, ttl_ms);
  if (!r) return Fail(r.error());
  if (!r->Found) return std::optional<bool>();
  return std::optional<bool>(r->Committed);
}

Status RoadReceiveStore::PutDedup(const road::DedupKey& key, std::string_view relay_signature, int64_t now_ms) {
  store::Store* db = db_();
  if (db == nullptr) return Fail(NewErr(kUnavailable, "the history store is not open"));
  return db->history().PutDedup(store::Dedup{StoreKey(key), std::string(relay_signature), now_ms, ttl_ms_, max_});
}

Status RoadReceiveStore::DeleteDedup(const road::DedupKey& key) {
  store::Store* db = db_();
  if (db == nullptr) return Fail(NewErr(kUnavailable, "the history store is not open"));
  return db->history().DeleteDedup(StoreKey(key));
}

Result<uint64_t> RoadReceiveStore::NextSendSequence(const runtime::Context& ctx) {
  store::Store* db = db_();
  if (db == nullptr) return Fail(NewErr(kUnavailable, "the history store is not open"));
  auto n = db->NextSendSequence(ctx);
  if (!n) return Fail(NewErr(kUnavailable, "the history database failed").WithRetry(true).WithCause(n.error()));
  return *n;
}

road::ContentPtr RoadReceiveStore::Register(road::ContentObj obj) {
  content::ContentStore* s = store_();
  if (s == nullptr) {
    // Nothing can own the reservation: give it back; the value is unknown
    // to the bridge, so committing it fails instead of writing.
    budget_.ReleaseStored(obj.total);
    return std::make_shared<const road::ContentObj>(std::move(obj));
  }
  auto real = std::make_shared<content::ContentObj>();
  real->copy_id = obj.copy_id;
  real->total = obj.total;
  real->owned = obj.total;
  real->file_image_png = std::move(obj.file_image_png);
  if (!obj.source.empty()) real->source = sourceapp::Decode(obj.source);
  if (!obj.staging_dir.empty()) {
    // The staged files go with the content: its directory is removed at
    // its last reference, as an imported object's own directory is.
    if (auto root = fsutil::ConfinedRoot::Open(obj.staging_dir)) {
      real->dir = obj.staging_dir;
      real->dir_root = std::make_shared<const fsutil::ConfinedRoot>(std::move(*root));
    }
  }
  real->parts.reserve(obj.parts.size());
  for (size_t i = 0; i < obj.parts.size(); ++i) {
    auto& in = obj.parts[i];
    content::PartRec p;
    p.desc.ID = fmt::format("p{}", i + 1);
    p.desc.Kind = in.desc.kind;
    p.desc.MIME = in.desc.mime;
    p.desc.Name = in.desc.name;
    p.desc.Size = in.desc.size;
    p.sha256 = in.sha256;
    if (in.data) {
      p.data = in.data;
    } else if (!in.path.empty()) {
      // A staged file is read beneath its own directory only.
      const std::filesystem::path path(in.path);
      if (auto root = fsutil::ConfinedRoot::Open(path.parent_path().string())) {
        p.root = std::make_shared<const fsutil::ConfinedRoot>(std::move(*root));
        p.rel = path.filename().string();
      }
      p.path = in.path;
    }
    real->parts.push_back(std::move(p));
  }
  // Register leaves one reference with its first lease; the road's value
  // takes a reference of its own and the lease goes.
  auto handle = s->Register(real);
  s->Ref(*real);
  (void)s->ReleaseContent(runtime::Context::Background(), handle.LeaseID);
  return bridge_->Wrap(real);
}

Status RoadReceiveStore::CheckOriginalImage(const runtime::Context& ctx, int fd, std::string_view mime,
                                            int64_t size) {
  content::ContentStore* s = store_();
  if (s == nullptr) return Fail(NewErr(kUnavailable, "the content store is not open"));
  if (::lseek(fd, 0, SEEK_SET) != 0) return Fail(NewErr(kUnavailable, "cannot read the received image"));
  wire::FdReader r(fd);
  return s->CheckOriginalImage(ctx, r, mime, size);
}

}  // namespace kivo::engine::components
