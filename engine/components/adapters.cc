#include "engine/components/adapters.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "internal/fsutil/atomic_file.h"
#include "sourceapp/application.h"

namespace kivo::engine::components {

bool HistoryBudget::TryReserveStored(int64_t n) {
  history::History* h = hist_.load();
  return h != nullptr && h->TryReserveStored(n);
}

bool HistoryBudget::TryReserveForCommit(int64_t n) {
  history::History* h = hist_.load();
  return h != nullptr && h->TryReserveForCommit(n);
}

void HistoryBudget::ReleaseStored(int64_t n) {
  if (history::History* h = hist_.load()) h->GiveBackStored(n);
}

int64_t CacheAdapter::Bytes() {
  content::FileCache* c = cache_.load();
  return c != nullptr ? c->Bytes() : 0;
}

bool CacheAdapter::Available(std::string_view id) {
  content::FileCache* c = cache_.load();
  return c != nullptr && c->Available(id);
}

void CacheAdapter::Reap() {
  if (content::FileCache* c = cache_.load()) c->Reap();
}

bool CacheAdapter::Reclaimable(std::string_view id, const std::vector<std::string>& excluded_tags) {
  content::FileCache* c = cache_.load();
  return c != nullptr && c->Reclaimable(id, excluded_tags);
}

bool CacheAdapter::Hold(std::string_view id) {
  content::FileCache* c = cache_.load();
  if (c == nullptr) return false;
  auto path = c->Hold(id);
  if (!path) return false;
  base::MutexLock l(mu_);
  paths_.insert_or_assign(std::string(id), std::move(*path));
  return true;
}

void CacheAdapter::Release(std::string_view id) {
  if (content::FileCache* c = cache_.load()) c->Release({std::string(id)});
}

std::string CacheAdapter::Path(std::string_view id) {
  base::MutexLock l(mu_);
  auto it = paths_.find(id);
  return it != paths_.end() ? it->second : std::string();
}

namespace {

// The history's holds on a stored item's blobs and cache entries, released
// once when the content object built from it loses its last reference.
class StoredHolds final : public content::BlobHolds {
 public:
  explicit StoredHolds(std::function<void()> release) : release_(std::move(release)) {}
  ~StoredHolds() override { Run(); }
  void Release(const std::vector<std::string>&) override { Run(); }

 private:
  void Run() {
    std::call_once(once_, [this] {
      if (release_) release_();
    });
  }
  std::function<void()> release_;
  std::once_flag once_;
};

// The source of a referenced file the host can no longer name: it keeps
// the reference (a later commit of the content stores it again) and every
// open fails as a file that does not exist.
class MissingSource final : public content::PersistentFileSource {
 public:
  explicit MissingSource(std::string ref) : ref_(std::move(ref)) {}
  Result<content::OpenedFile> Open(const runtime::Context&) override {
    return Fail(fsutil::ErrnoError("open referenced file", ENOENT));
  }
  std::string PersistentRef() const override { return ref_; }

 private:
  std::string ref_;
};

}  // namespace

Result<ContentHandle> StoreAdapter::LeaseStored(history::StoredContent in) {
  // From here on the holds are released exactly once, whatever happens.
  auto holds = std::make_shared<StoredHolds>(std::move(in.on_last_release));
  content::ContentStore* store = store_.load();
  if (store == nullptr) return Fail(NewErr(kUnavailable, "the content store is not open"));

  auto obj = std::make_shared<content::ContentObj>();
  obj->id = std::move(in.id);
  obj->source = std::move(in.source_application);
  obj->total = in.total;
  obj->parts.reserve(in.parts.size());
  for (size_t i = 0; i < in.parts.size(); ++i) {
    auto& sp = in.parts[i];
    content::PartRec p;
    p.desc.ID = fmt::format("p{}", i + 1);
    p.desc.Kind = sp.descriptor.kind;
    p.desc.MIME = sp.descriptor.mime;
    p.desc.Name = sp.descriptor.name;
    p.desc.Size = sp.descriptor.size;
    p.desc.Referenced = !sp.ref.empty();
    p.sha256 = sp.sha256;
    if (sp.bytes) {
      p.data = std::make_shared<const std::string>(sp.bytes->begin(), sp.bytes->end());
    } else if (!sp.path.empty()) {
      // A blob or cache file is opened beneath its own directory only.
      const std::filesystem::path path(sp.path);
      auto root = fsutil::ConfinedRoot::Open(path.parent_path().string());
      if (!root) return Fail(NewErr(kResourceExpired, "the stored content is gone").WithCause(root.error()));
      p.root = std::make_shared<const fsutil::ConfinedRoot>(std::move(*root));
      p.rel = path.filename().string();
      p.path = sp.path;
    }
    if (!sp.ref.empty() && !sp.ref.starts_with("cache:")) {
      // The host reopens its own reference; a file it cannot find any more
      // reads as gone. Either way each open is checked against the size
      // and version stored with the item.
      std::shared_ptr<content::PersistentFileSource> src;
      if (resolve_) src = resolve_(sp.ref);
      if (!src) src = std::make_shared<MissingSource>(sp.ref);
      p.src = std::move(src);
      p.meta = content::FileMeta{sp.descriptor.size, sp.version};
    }
    // The host references of a stored directory tree, kept on its manifest.
    p.tree_roots = std::move(sp.roots);
    obj->parts.push_back(std::move(p));
  }
  // The content store releases `blobs` through `hist` when the last
  // reference goes; the one name stands for all of the item's holds.
  obj->blobs = {obj->id};
  obj->hist = std::move(holds);
  return ToEngineHandle(store->Register(obj));
}

ContentHandle ToEngineHandle(const content::ContentHandle& h) {
  ContentHandle out;
  out.lease_id = h.LeaseID;
  out.content.id = h.Content.ID;
  out.content.total_size = h.Content.TotalSize;
  if (h.Content.SourceApplication) out.content.source_application = sourceapp::Encode(h.Content.SourceApplication);
  out.content.parts.reserve(h.Content.Parts.size());
  for (const auto& p : h.Content.Parts) out.content.parts.push_back(PartDescriptor{p.Kind, p.MIME, p.Name, p.Size});
  return out;
}

Result<size_t> PartStream::Read(std::span<uint8_t> out) {
  auto n = r_->Read(out);
  if (!n) {
    if (n.error().Is(wire::kEOF)) return size_t{0};
    return Fail(n.error());
  }
  return *n;
}

}  // namespace kivo::engine::components
