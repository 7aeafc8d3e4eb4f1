// The clipboard road's content ports over the content store.
//
// The road sees content as immutable road::ContentObj values behind shared
// pointers; the content store keeps its own objects with reference counts,
// leases and files. ContentBridge pairs the two: each live store object has
// at most one road value at a time (its parts described, in-memory bytes
// copied once), and each road value made here maps back to its store object.
// A road value that did not come from the bridge maps to nothing, and every
// port call on it is refused or ignored rather than guessed at.
//
// The bridge also carries what the pipeline decided about a clip that the
// road's records have no field for (its origin kind and expiry), from the
// pipeline port to the history port.
//
//   RoadContent        road::ContentPort over the content store
//   RoadReceiveStore   road::ReceiveStorePort: the store's de-duplication
//                      rows, the shared budget (never evicting; the
//                      history a commit may evict counts as room), the
//                      registration of assembled received content and the
//                      format check of received original images
//
// Ownership: adapters share the bridge; road values hold it weakly, so a
// value outliving the bridge simply forgets it. The store is reached
// through a StoreSource that answers null until the store exists.
// Thread-safety: every method may be called from any thread; the bridge's
// lock is taken after the content store's and never held while calling it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/content/content_store.h"
#include "engine/content/ports.h"
#include "engine/road/content.h"
#include "engine/road/ports.h"
#include "internal/base/mutex.h"

namespace kivo::store {
class Store;
}

namespace kivo::engine::components {

// What the pipeline decided about a clip beyond the road's own records.
struct ClipMeta {
  std::string origin_kind;  // "local_system", "explicit", "action", "remote_device", "external"
  int64_t expire_after_ms = 0;
  std::string plugin_id;  // the plug-in whose action made the clip ("action" only)
};

class ContentBridge : public std::enable_shared_from_this<ContentBridge> {
 public:
  // The road value for a store object (the same value while one is alive).
  road::ContentPtr Wrap(const std::shared_ptr<content::ContentObj>& real);
  // The store object behind a road value made here; null for any other.
  std::shared_ptr<content::ContentObj> Real(const road::ContentPtr& c);
  void SetMeta(const road::ContentPtr& c, ClipMeta m);
  ClipMeta Meta(const road::ContentPtr& c);

 private:
  void forget(const road::ContentObj* value, const content::ContentObj* real);

  struct Entry {
    std::shared_ptr<content::ContentObj> real;
    ClipMeta meta;
  };
  base::Mutex mu_;
  std::map<const content::ContentObj*, std::weak_ptr<const road::ContentObj>> by_real_ GUARDED_BY(mu_);
  std::map<const road::ContentObj*, Entry> by_value_ GUARDED_BY(mu_);
};

// The content store once it exists (null before).
using StoreSource = std::function<content::ContentStore*()>;

class RoadContent final : public road::ContentPort {
 public:
  RoadContent(std::shared_ptr<ContentBridge> bridge, StoreSource store)
      : bridge_(std::move(bridge)), store_(std::move(store)) {}
  road::ContentPtr FindLease(std::string_view lease_id, bool retain) override;
  bool Gone(std::string_view id) override;
  void AddLease(const std::string& lease_id, const road::ContentPtr& c) override;
  void Ref(const road::ContentPtr& c) override;
  void Unref(const road::ContentPtr& c) override;
  Result<std::string> ImportText(std::string_view instance_id, std::string text) override;
  void ReleaseContent(std::string_view lease_id) override;

 private:
  std::shared_ptr<ContentBridge> bridge_;
  StoreSource store_;
};

class RoadReceiveStore final : public road::ReceiveStorePort {
 public:
  // `dedup_ttl_ms` and `dedup_max`: the engine's resource policy for
  // de-duplication rows (rows older than the ttl go, the newest max stay).
  RoadReceiveStore(std::shared_ptr<ContentBridge> bridge, StoreSource store, std::function<store::Store*()> db,
                   content::StorageBudget& budget, int64_t dedup_ttl_ms, int dedup_max)
      : bridge_(std::move(bridge)),
        store_(std::move(store)),
        db_(std::move(db)),
        budget_(budget),
        ttl_ms_(dedup_ttl_ms),
        max_(dedup_max) {}
  Result<DedupFlags> LookupOrdinaryReceiveDedup(const road::DedupKey& key, int64_t now_ms, int64_t ttl_ms) override;
  Result<std::optional<bool>> LookupDedup(const road::DedupKey& key, int64_t now_ms, int64_t ttl_ms) override;
  Status PutDedup(const road::DedupKey& key, std::string_view relay_signature, int64_t now_ms) override;
  Status DeleteDedup(const road::DedupKey& key) override;
  // This device's next send sequence number, kept durably by the store.
  Result<uint64_t> NextSendSequence(const runtime::Context& ctx) override;
  bool ReserveStored(int64_t bytes) override { return budget_.TryReserveStored(bytes); }
  // Received content is committed on delivery: like an import, it may take
  // the room of history that its commit evicts (and never evicts itself).
  bool ReserveForCommit(int64_t bytes) override { return budget_.TryReserveForCommit(bytes); }
  void ReleaseStored(int64_t bytes) override { budget_.ReleaseStored(bytes); }
  // The object owns the bytes the road reserved for it (its total); its
  // staged files stay where the road put them.
  road::ContentPtr Register(road::ContentObj obj) override;
  Status CheckOriginalImage(const runtime::Context& ctx, int fd, std::string_view mime, int64_t size) override;

 private:
  std::shared_ptr<ContentBridge> bridge_;
  StoreSource store_;
  std::function<store::Store*()> db_;
  content::StorageBudget& budget_;
  const int64_t ttl_ms_;
  const int max_;
};

}  // namespace kivo::engine::components
