#include "engine/content/content.h"

#include "internal/store/history.h"

namespace kivo::engine::content {

std::unique_ptr<ContentStore> NewContentStore(ContentStoreOptions opts) {
  return std::make_unique<ContentStore>(std::move(opts));
}

Result<OpenedFileCache> OpenFileCache(const std::string& dir, store::History& history, runtime::Clock& clock) {
  OpenedFileCache out;
  out.db = NewStoreFileCacheDb(history);
  auto c = FileCache::Open(dir, *out.db, clock);
  if (!c) return Fail(c.error());
  out.cache = std::move(*c);
  return out;
}

}  // namespace kivo::engine::content
