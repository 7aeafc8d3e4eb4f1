/*
 * Joins the plug-in registry's enrichment and action port to the content store, the history and
 * the history database, all reached through the content slot. Stored items and imported texts
 * leave as self-deleting objects that the caller ends with Unref, while parts are read under a
 * lease that ends separately. Enrichment results go the other way: asset files are written first,
 * then the database rows that name them, and the replaced files are dropped last. The slot's
 * pointers are fetched and tested on each call, since a component may not be open yet.
 */
#include "engine/components/registry_ports.h"

#include <algorithm>
#include <limits>
#include <unistd.h>

#include "engine/components/real_slots.h"
#include "engine/tags.h"
#include "internal/cryptoutil/cryptoutil.h"
#include "internal/fsutil/atomic_file.h"
#include "internal/store/fold.h"
#include "internal/wire/stream.h"

namespace kivo::engine::components {

namespace {

Error NoStore() { return NewErr(kUnavailable, "the content store is not open"); }

// Parts keep the order of the stored object, so an index into this list is also an index into
// obj.parts.
std::vector<registry::ContentPart> PartsOf(const content::ContentObj& obj) {
  std::vector<registry::ContentPart> out;
  out.reserve(obj.parts.size());
  for (const auto& p : obj.parts) {
    out.push_back(registry::ContentPart{p.desc.ID, p.desc.Kind, p.desc.MIME, p.desc.Name, p.desc.Size, p.data,
                                        p.path});
  }
  return out;
}

// A content-store object with one reference, which Unref gives back.
class StoredObject : public registry::ContentObject {
 public:
  StoredObject(content::ContentStore& store, std::shared_ptr<content::ContentObj> obj)
      : store_(store), obj_(std::move(obj)), parts_(PartsOf(*obj_)) {}
  const std::optional<sourceapp::Application>& SourceApplication() const override { return obj_->source; }
  const std::vector<registry::ContentPart>& Parts() const override { return parts_; }
  void Unref() override {
    // The reference goes back first, because store_ and obj_ end with the object in the next
    // statement. Nothing may touch the object after Unref.
    store_.Unref(obj_);
    delete this;
  }
  const std::string& id() const { return obj_->id; }

 protected:
  // Protected, so code outside the class can neither delete the object nor place it on the stack;
  // Unref is the way to end it.
  ~StoredObject() override = default;
  content::ContentStore& store_;

 private:
  // Must stay declared before parts_: members are initialised in declaration order, and parts_ is
  // built from *obj_.
  std::shared_ptr<content::ContentObj> obj_;
  std::vector<registry::ContentPart> parts_;
};

// The object of an action's text result: a reference and the import's lease.
class ImportedText final : public StoredObject {
 public:
  ImportedText(content::ContentStore& store, std::shared_ptr<content::ContentObj> obj, std::string lease)
      : StoredObject(store, std::move(obj)), lease_(std::move(lease)) {}
  // Moves the lease to the caller and leaves lease_ empty, so a later Unref gives back only the
  // reference and a second Take returns an empty string.
  std::string Take() { return std::exchange(lease_, std::string()); }
  void Unref() override {
    // The lease must end before the base call, which deletes this object along with lease_.
    if (!lease_.empty()) (void)store_.ReleaseContent(runtime::Context::Background(), lease_);
    StoredObject::Unref();
  }

 private:
  ~ImportedText() override = default;
  std::string lease_;
};

// A content reader as a plug-in part reader (the end is kEndOfPart).
class PartReaderOf final : public plugin::PartReader {
 public:
  explicit PartReaderOf(std::unique_ptr<content::ContentReader> r) : r_(std::move(r)) {}
  ~PartReaderOf() override { (void)r_->Close(); }
  Result<size_t> Read(std::span<uint8_t> p) override {
    auto n = r_->Read(p);
    if (!n) {
      // The store's end of stream becomes the plug-in's own end marker; other errors pass through
      // unchanged.
      if (n.error().Is(wire::kEOF)) return Fail(plugin::kEndOfPart);
      return Fail(n.error());
    }
    // Zero bytes into a non-empty buffer also count as the end, so a read loop cannot spin. An
    // empty buffer simply yields 0 and says nothing about the end.
    if (*n == 0 && !p.empty()) return Fail(plugin::kEndOfPart);
    return *n;
  }
  Status Close() override { return r_->Close(); }

 private:
  std::unique_ptr<content::ContentReader> r_;
};

}  // namespace

Result<registry::ContentObject*> RegistryContent::LoadHistoryContent(const std::string& history_id) {
  content::ContentStore* store = slot_.content_store();
  if (store == nullptr) return Fail(NoStore());
  // Retain yields a lease, which is needed here just long enough to find the object and take a
  // reference through it.
  auto h = slot_.history_ops().Retain(history_id, /*for_send=*/false);
  if (!h) return Fail(h.error());
  // Keep a reference, not the lease.
  auto obj = store->FindLease(h->lease_id, /*retain=*/true);
  (void)store->ReleaseContent(runtime::Context::Background(), h->lease_id);
  // Tested after the lease was released, so a failed lookup leaves no lease behind.
  if (!obj) return Fail(NewErr(kResourceExpired, "the stored content is gone"));
  return static_cast<registry::ContentObject*>(new StoredObject(*store, std::move(obj)));
}

Result<registry::RetainedContent> RegistryContent::RetainContent(const runtime::Context& ctx,
                                                                 registry::ContentObject& c) {
  content::ContentStore* store = slot_.content_store();
  // Objects made by LoadHistoryContent and ImportText both pass, as ImportedText derives from
  // StoredObject. An object of another class gets the same error as a closed store.
  auto* obj = dynamic_cast<StoredObject*>(&c);
  if (store == nullptr || obj == nullptr) return Fail(NoStore());
  auto h = store->RetainContent(ctx, obj->id());
  if (!h) return Fail(h.error());
  // This lease is separate from the reference held by c: the caller ends it with ReleaseContent,
  // and c still needs its own Unref.
  return registry::RetainedContent{h->LeaseID, c.Parts()};
}

void RegistryContent::ReleaseContent(const std::string& lease_id) {
  if (content::ContentStore* store = slot_.content_store()) {
    (void)store->ReleaseContent(runtime::Context::Background(), lease_id);
  }
}

Result<std::unique_ptr<plugin::PartReader>> RegistryContent::ReadContent(const runtime::Context& ctx,
                                                                         const std::string& lease_id,
                                                                         const std::string& part_id) {
  content::ContentStore* store = slot_.content_store();
  if (store == nullptr) return Fail(NoStore());
  auto r = store->ReadContent(ctx, lease_id, part_id);
  if (!r) return Fail(r.error());
  return std::unique_ptr<plugin::PartReader>(std::make_unique<PartReaderOf>(std::move(*r)));
}

Result<registry::ContentObject*> RegistryContent::ImportText(const runtime::Context& ctx, const std::string& text) {
  content::ContentStore* store = slot_.content_store();
  if (store == nullptr) return Fail(NoStore());
  auto h = store->ImportText(ctx, text);
  if (!h) return Fail(h.error());
  auto obj = store->FindLease(h->LeaseID, /*retain=*/true);
  if (!obj) {
    (void)store->ReleaseContent(runtime::Context::Background(), h->LeaseID);
    // No object was made that could carry the lease, so it had to be released here.
    return Fail(NewErr(kResourceExpired, "the lease is no longer valid"));
  }
  return static_cast<registry::ContentObject*>(new ImportedText(*store, std::move(obj), h->LeaseID));
}

std::string RegistryContent::TakeImportLease(registry::ContentObject& c) {
  // An object that is not an import, or whose lease was already taken, gives an empty string.
  // After a successful take the caller must end the lease.
  auto* t = dynamic_cast<ImportedText*>(&c);
  return t != nullptr ? t->Take() : std::string();
}

Result<std::optional<registry::EnrichmentPort::Status_>> RegistryContent::EnrichmentStatus(
    const std::string& history_id, const std::string& plugin_id) {
  store::Store* db = slot_.db();
  if (db == nullptr) return Fail(NewErr(kUnavailable, "the history store is not open"));
  auto r = db->enrichment().EnrichmentStatus(history_id, plugin_id);
  if (!r) return Fail(r.error());
  // No record is a success with an empty optional, distinct from a failed query.
  if (!*r) return std::optional<Status_>();
  return std::optional<Status_>(Status_{(*r)->PluginVersion, (*r)->Status});
}

Result<registry::EnrichmentPort::HistoryFacts> RegistryContent::GetHistory(const std::string& history_id) {
  auto item = slot_.history_ops().GetItem(history_id);
  if (!item) return Fail(item.error());
  HistoryFacts f;
  f.kind = item->kind;
  f.tags = item->tags;
  f.origin = registry::PipelineOrigin{item->origin.kind, item->origin.device_id, item->origin.plugin_id};
  f.total_bytes = item->total_bytes;
  return f;
}

void RegistryContent::SaveStatus(const std::string& history_id, const std::string& plugin_id,
                                 const std::string& version, const std::string& status, int64_t now_ms) {
  store::Store* db = slot_.db();
  if (db == nullptr) return;
  store::SaveEnrichmentInput in;
  in.ItemID = history_id;
  in.PluginID = plugin_id;
  in.PluginVersion = version;
  in.Status = status;
  in.NowMs = now_ms;
  (void)db->enrichment().SaveEnrichment(in);
}

void RegistryContent::PersistResult(const std::string& history_id, const std::string& plugin_id,
                                    const std::string& version, const plugin::EnrichmentResult& result,
                                    int64_t now_ms) {
  store::Store* db = slot_.db();
  history::History* hist = slot_.history();
  if (db == nullptr || hist == nullptr) return;
  const std::string dir = hist->blobs().dir();
  std::vector<std::string> written;
  // Each early return after the first file is written must call this, or files would stay that no
  // row names.
  auto remove_written = [&] {
    for (const auto& name : written) (void)::unlink((dir + "/" + name).c_str());
  };

  int64_t total = 0;
  for (const auto& a : result.annotations) {
    // Payloads and assets count towards the budget; tags and search documents do not. A payload of
    // {"n":1} with one 100-byte asset gives 7 + 100 = 107.
    total += static_cast<int64_t>(a.payload_json.size());
    for (const auto& s : a.assets) total += static_cast<int64_t>(s.data.size());
  }
  std::vector<store::Annotation> anns;
  for (const auto& a : result.annotations) {
    store::Annotation out;
    out.PluginID = plugin_id;
    out.Type = a.type;
    out.PluginVersion = version;
    out.PayloadJSON.assign(a.payload_json.begin(), a.payload_json.end());
    out.UpdatedMs = now_ms;
    for (const auto& s : a.assets) {
      // Written, flushed and renamed into place before any row names it.
      const std::string name = "ann-" + cryptoutil::RandHex(16);
      if (!fsutil::WriteFileAtomic(dir + "/" + name, s.data)) {
        remove_written();
        return;
      }
      // Recorded only once the write succeeded, so if the second asset fails, the first is
      // unlinked.
      written.push_back(name);
      out.Assets.push_back(store::AnnotationAsset{s.key, s.mime, name, static_cast<int64_t>(s.data.size())});
    }
    anns.push_back(std::move(out));
  }
  std::vector<store::SearchDocument> docs;
  for (const auto& d : result.search_docs) docs.push_back(store::SearchDocument{d.text, store::FoldText(d.text), "", d.kind});
  auto tags = NormalizeTags(result.add_tags);
  if (!tags) {
    remove_written();
    return;
  }
  // The result must fit the storage budget without evicting anything.
  HistoryHost* host = slot_.host();
  content::FileCache* cache = slot_.file_cache();
  registry::EnrichmentBudget budget;
  budget.floor = floor_.load();
  // Without a host, the history's own cap stands in for both limits.
  budget.max_stored = host != nullptr ? host->MaxStoredBytes() : hist->Cap();
  budget.storage_limit = host != nullptr ? host->StorageLimit() : hist->Cap();
  budget.history_cap = hist->Cap();
  budget.history_bytes = hist->Bytes();
  budget.content_bytes = hist->Reserved();
  budget.cache_bytes = cache != nullptr ? cache->Bytes() : 0;
  const int64_t limit = budget.Limit();
  bool reserved = false;
  // A result with only tags or search documents has a total of 0 and skips the budget check.
  if (total > 0) {
    if (!budget.Fits(total)) {
      remove_written();
      return;
    }
    // The room is held while the rows are written, so that an import does
    // not take it meanwhile; above the history's own budget (only the floor
    // lets the result in) there is nothing to hold it against.
    reserved = hist->TryReserveStored(total);
  }
  store::SaveEnrichmentInput in;
  in.ItemID = history_id;
  in.PluginID = plugin_id;
  in.PluginVersion = version;
  in.Status = "ok";
  in.AddTags = std::move(*tags);
  in.Annotations = std::move(anns);
  in.SearchDocs = std::move(docs);
  // Half of the smallest of the three. With a cap of 1000 and a limit of 600 it is 300; it never
  // exceeds 1073741824.
  in.SearchBudget = std::min({hist->Cap(), limit, int64_t{2147483648}}) / 2;
  in.MaxTags = 1000;
  in.NowMs = now_ms;
  auto saved = db->enrichment().SaveEnrichment(in);
  // Given back whether or not the save worked, but only if it was taken. After a success,
  // RefreshBytes brings in the stored bytes.
  if (reserved) hist->GiveBackStored(total);
  if (!saved) {
    remove_written();
    return;
  }
  // The assets of the result this one replaced, once no row names them.
  std::vector<std::string> gone;
  for (const auto& b : saved->OldBlobs) {
    auto used = db->history().BlobInUse(b);
    // A failed query keeps the file; only a definite "not in use" lets it be dropped.
    if (used && !*used) gone.push_back(b);
  }
  hist->blobs().Drop(gone);
  // The annotations count as stored history bytes.
  hist->RefreshBytes();
  // The host is told last, once the rows are saved, the old files handed to Drop and the byte
  // count refreshed.
  if (saved->Changed) {
    if (HistoryHost* host = slot_.host()) host->HistoryChanged({history_id});
  }
}

}  // namespace kivo::engine::components
