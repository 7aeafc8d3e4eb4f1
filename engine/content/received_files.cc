#include "engine/content/received_files.h"

#include <exception>

#include "engine/errors.h"

namespace kivo::engine::content {
namespace {

constexpr size_t kMaxHostRefBytes = 65536;

Error HostFailed() { return NewErr(kUnavailable, "host file storage failed"); }

// A staged received file is not needed once its bytes are kept elsewhere;
// left in place it would lie on disk twice for as long as the content
// lives. A removal that fails is swept with the staging directory.
void RemoveStaged(const PartRec& staged) {
  if (!staged.root || staged.rel.empty() || staged.src || !staged.cache.empty()) return;
  (void)staged.root->Remove(staged.rel);
}

}  // namespace

Result<StoredReceivedFile> StoreReceivedFile(const runtime::Context& ctx, ContentStore& cs, const PartRec& part,
                                             const StoreReceivedFileFn& host) {
  auto rc = cs.OpenPart(ctx, part);
  if (!rc) return Fail(rc.error());
  struct Closer {
    wire::ReadCloser& r;
    ~Closer() { (void)r.Close(); }
  } closer{**rc};
  wire::LimitedReader limited(**rc, part.desc.Size);
  ReceivedFile rf{part.desc.Name, part.desc.MIME, part.desc.Size, &limited};
  // The host's function is outside code: whatever it throws stays here.
  std::shared_ptr<PersistentFileSource> src;
  try {
    auto r = host(ctx, rf);
    // A host that codes its failure says why (the placement's own reason
    // reaches the receive's operation); any other failure reads as ours.
    if (!r) return Fail(r.error().FindCoded() != nullptr ? r.error() : HostFailed().WithCause(r.error()));
    if (limited.Remaining() > 0)
      return Fail(NewErr(kInvalidArgument, "host file storage did not consume the received file"));
    src = std::move(*r);
    if (!src) return Fail(HostFailed());
    const std::string ref = src->PersistentRef();
    if (ref.empty() || ref.size() > kMaxHostRefBytes || ref.starts_with("cache:"))
      return Fail(NewErr(kInvalidArgument, "host file storage returned an invalid reference"));
  } catch (...) {
    return Fail(HostFailed());
  }
  auto opened = src->Open(ctx);
  if (!opened || !opened->Stream) return Fail(NewErr(kUnavailable, "host file storage returned unreadable content"));
  (void)opened->Stream->Close();
  if (opened->Meta.Size != part.desc.Size)
    return Fail(NewErr(kInvalidArgument, "host file storage returned the wrong size"));
  if (auto e = ctx.Err()) return Fail(CtxErr(*e));
  return StoredReceivedFile{std::move(src), opened->Meta};
}

Status FinalizeReceivedFiles(const runtime::Context& ctx, ContentStore& cs, const std::shared_ptr<ContentObj>& obj,
                             FileCache* cache, const StoreReceivedFileFn& host, const ReceivedDirectoryHooks& dirs) {
  bool manifest = false;
  if (dirs.has_manifest) {
    auto m = dirs.has_manifest(*obj);
    if (!m) return Fail(m.error());
    manifest = *m;
  } else {
    for (const auto& p : obj->parts) manifest = manifest || p.desc.MIME == kDirectoryManifestMIME;
  }
  if (manifest && host) {
    if (!dirs.store_directory) return Fail(NewErr(kUnavailable, "host directory storage is not available"));
    return dirs.store_directory(ctx, obj);
  }

  int64_t handed = 0;
  Status result = Ok();
  for (size_t i = 0; i < obj->parts.size(); ++i) {
    PartRec part;
    {
      base::MutexLock l(cs.mu());
      part = obj->parts[i];
    }
    if (part.desc.Kind != kKindFile) continue;
    if (host) {
      auto stored = StoreReceivedFile(ctx, cs, part, host);
      if (!stored) {
        result = Fail(stored.error());
        break;
      }
      {
        base::MutexLock l(cs.mu());
        PartRec& p = obj->parts[i];
        p.src = std::move(stored->source);
        p.meta = stored->meta;
        p.path.clear();
        p.root.reset();
        p.rel.clear();
        p.desc.Referenced = true;
      }
      RemoveStaged(part);  // never under the store's lock
    } else {
      if (cache == nullptr) {
        result = Fail(NewErr(kUnavailable, "cannot retain received file"));
        break;
      }
      // The staged file is opened beneath its own root: its name came
      // from a peer.
      auto staged = cs.OpenPart(ctx, part);
      if (!staged) {
        result = Fail(NewErr(kUnavailable, "cannot retain received file").WithCause(staged.error()));
        break;
      }
      auto promoted = cache->PromoteFrom(**staged, part.desc.Name, part.desc.Size);
      (void)(*staged)->Close();
      {
        base::MutexLock l(cs.mu());
        PartRec& p = obj->parts[i];
        p.cache = promoted.id;
        if (!promoted.path) {
          result = Fail(NewErr(kUnavailable, "cannot retain received file").WithCause(promoted.path.error()));
          break;
        }
        p.path = *promoted.path;
        p.root = cache->root();
        p.rel = promoted.id + "/" + SplitPath(*promoted.path).second;
        obj->cached.push_back(promoted.id);
      }
      RemoveStaged(part);
    }
    handed += part.desc.Size;
  }
  cs.GiveBackOwned(*obj, handed);
  return result;
}

}  // namespace kivo::engine::content
