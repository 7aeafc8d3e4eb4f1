// The adapters that connect the history component and the content
// component through their ports.
//
//   HistoryBudget   content's StorageBudget over the history's budget:
//                   neither reservation evicts (no history is deleted for
//                   an import); an import may count the history that its
//                   commit could evict as room.
//   CacheAdapter    history's FileCachePort over content's FileCache.
//   StoreAdapter    history's ContentStorePort over content's ContentStore:
//                   content rebuilt from a stored item becomes a content
//                   object whose last reference releases the item's blob
//                   and cache holds (through content's BlobHolds); a part
//                   stored by the host's reference reads through the
//                   source the resolver gives for it, a manifest part keeps
//                   its tree's host references.
//   PartStream      a content part's stream as the engine's PartByteReader.
//
// Each adapter is built before its target exists (the history opens before
// the file cache, the content store needs the engine's instance id) and is
// pointed at it once it does; until then it answers like the port's least
// form (no bytes, nothing available, leases "unavailable").
//
// Thread-safety: every method may be called from any thread; targets are
// set once, before concurrent use, and read atomically.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <map>
#include <string>

#include "engine/content/content.h"
#include "engine/history/history.h"
#include "engine/history/ports.h"
#include "internal/base/mutex.h"
#include "internal/wire/stream.h"

namespace kivo::engine::components {

class HistoryBudget final : public content::StorageBudget {
 public:
  void Bind(history::History* h) { hist_.store(h); }
  bool TryReserveStored(int64_t n) override;
  bool TryReserveForCommit(int64_t n) override;
  void ReleaseStored(int64_t n) override;

 private:
  std::atomic<history::History*> hist_{nullptr};
};

class CacheAdapter final : public history::FileCachePort {
 public:
  void Bind(content::FileCache* c) { cache_.store(c); }
  content::FileCache* cache() const { return cache_.load(); }

  int64_t Bytes() override;
  bool Available(std::string_view id) override;
  void Reap() override;
  bool Reclaimable(std::string_view id, const std::vector<std::string>& excluded_tags) override;
  bool Hold(std::string_view id) override;
  void Release(std::string_view id) override;
  std::string Path(std::string_view id) override;

 private:
  std::atomic<content::FileCache*> cache_{nullptr};
  base::Mutex mu_;
  // The file of each entry held so far (an entry's path never changes).
  std::map<std::string, std::string, std::less<>> paths_ GUARDED_BY(mu_);
};

class StoreAdapter final : public history::ContentStorePort {
 public:
  void Bind(content::ContentStore* s) { store_.store(s); }
  // Set once before use: reopens the host's file references of stored parts.
  using Resolver = std::function<std::shared_ptr<content::PersistentFileSource>(std::string_view ref)>;
  void SetResolver(Resolver r) { resolve_ = std::move(r); }
  Result<ContentHandle> LeaseStored(history::StoredContent obj) override;

 private:
  std::atomic<content::ContentStore*> store_{nullptr};
  Resolver resolve_;
};

// The engine's view of a content handle (part ids are "p1", "p2", ... in order).
ContentHandle ToEngineHandle(const content::ContentHandle& h);

// A content part's stream as the engine's readers take it: 0 at the end,
// and the stream closed when the reader goes (a content reader then lets
// go of its object).
class PartStream final : public PartByteReader {
 public:
  explicit PartStream(std::unique_ptr<wire::ReadCloser> r) : r_(std::move(r)) {}
  ~PartStream() override { (void)r_->Close(); }
  PartStream(const PartStream&) = delete;
  PartStream& operator=(const PartStream&) = delete;
  Result<size_t> Read(std::span<uint8_t> out) override;

 private:
  std::unique_ptr<wire::ReadCloser> r_;
};

}  // namespace kivo::engine::components
