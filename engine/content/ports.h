// What content objects need of their neighbours, as narrow interfaces.
//
// StorageBudget: the one storage budget shared by history, content objects
// and the file cache (kept by the history component). Content objects reserve
// the bytes they own and give them back when they go.
//
// CachePins: the file cache as content objects use it (the FileCache of this
// package implements it): pin a clipboard file that is a cache entry, let go
// of pinned entries.
//
// BlobHolds: history blob files that a content object loaded from history
// keeps alive until its last reference goes.
//
// Thread-safety: implementations accept calls from any thread. Lock order:
// TryReserveStored, TryReserveForCommit and ReleaseStored may be called with the content store's
// lock held and must not call back into the content store; CachePins::Release
// may be called with it held too (the cache never takes the content lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo::engine::content {

class StorageBudget {
 public:
  virtual ~StorageBudget() = default;
  // Reserves `n` bytes without evicting anything (no history item and no
  // received content is deleted to make room); false when they do not fit.
  virtual bool TryReserveStored(int64_t n) = 0;
  // Reserves `n` bytes of content that a commit may yet store, without
  // evicting anything either: they may take the place of history that the
  // commit's eviction would delete, so a full history still takes a new
  // clip (its commit makes the room), while content that is never committed
  // costs no history. False when they do not fit even so. The default, for
  // a budget without history: TryReserveStored.
  virtual bool TryReserveForCommit(int64_t n) { return TryReserveStored(n); }
  // Gives back bytes reserved earlier.
  virtual void ReleaseStored(int64_t n) = 0;
};

class CachePins {
 public:
  virtual ~CachePins() = default;
  // The id of the available cache entry whose file is exactly `path`, with
  // one hold taken on it; none when there is no such entry.
  virtual std::optional<std::string> PinPath(const std::string& path) = 0;
  // Drops one hold of each id.
  virtual void Release(const std::vector<std::string>& ids) = 0;
};

class BlobHolds {
 public:
  virtual ~BlobHolds() = default;
  virtual void Release(const std::vector<std::string>& names) = 0;
};

}  // namespace kivo::engine::content
