// The neighbours the history reaches beyond the engine core: the file
// cache, the received-content list of the clipboard road and the content
// store that leases content objects. Each is a narrow port named after the
// calls the history makes; the "least" forms stand in until the neighbour
// is wired: no cache (0 bytes, no entry available or reclaimable), nothing
// received to evict, and leases refused as "unavailable".
//
// Thread-safety: implementations accept calls from any thread; the history
// calls them with its history mutex held (cache and content store come
// after it in the lock order).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/history_records.h"
#include "internal/store/records.h"
#include "internal/store/store.h"

namespace kivo::engine::history {

class FileCachePort {
 public:
  virtual ~FileCachePort() = default;
  // The bytes the cache holds (0 without a cache).
  virtual int64_t Bytes() = 0;
  // `available`: the cache still has the entry.
  virtual bool Available(std::string_view id) = 0;
  // Removes the entries that nothing references any more.
  virtual void Reap() = 0;
  // `reclaimable`: deleting the items that refer to it would free the entry.
  virtual bool Reclaimable(std::string_view id, const std::vector<std::string>& excluded_tags) = 0;
  // Holds an entry for a content object; false when the cache lacks it.
  virtual bool Hold(std::string_view id) = 0;
  virtual void Release(std::string_view id) = 0;
  // The path of an entry's file.
  virtual std::string Path(std::string_view id) = 0;
};

class ReceivedPort {
 public:
  virtual ~ReceivedPort() = default;
  // `evictOldest`: drops the oldest received entry not being applied.
  virtual bool EvictOldest() = 0;
};

// A content object rebuilt from a stored item, as handed to the content store.
struct StoredPart {
  PartDescriptor descriptor;
  std::string path;                                   // blob or cache file
  std::shared_ptr<const std::vector<uint8_t>> bytes;  // inline bytes
  std::string ref;                                    // a host file reference
  std::string version;
  std::string sha256;
  std::vector<std::string> roots;
};

struct StoredContent {
  std::string id;
  std::optional<sourceapp::Application> source_application;
  int64_t total = 0;
  std::vector<StoredPart> parts;
  // Called once when the object's last reference goes (releases its blob
  // and cache holds).
  std::function<void()> on_last_release;
};

class ContentStorePort {
 public:
  virtual ~ContentStorePort() = default;
  // Registers the object and leases it; on failure the object is dropped
  // and `on_last_release` has run.
  virtual Result<ContentHandle> LeaseStored(StoredContent obj) = 0;
};

// The search documents of new content, and the index's repair at open.
struct PreparedSearch {
  std::vector<store::SearchDocument> docs;
  bool ready = true;
};

class SearchPort {
 public:
  virtual ~SearchPort() = default;
  // `prepareSearch`: documents for the parts as committed (inline bytes
  // where the part had them in memory), within `budget` bytes.
  virtual PreparedSearch PrepareSearch(const std::vector<CommitPart>& parts, int64_t budget) = 0;
  // `repairSearch`: called once when the history opens.
  virtual Status RepairSearch(int64_t budget) = 0;
  // Called once when the history opens, before RepairSearch: the database
  // and the history directory that holds the blobs rows name.
  virtual void Bind(store::Store& db, const std::string& history_dir) {
    (void)db;
    (void)history_dir;
  }
  // Sets the search state of a row about to be stored (SearchBudget,
  // SearchReady, SearchDocs). `row.Parts` are as stored: inline bytes, or
  // blobs already written under the history directory; `parts` as
  // committed. The default builds the documents from `parts`.
  virtual void PrepareRow(store::HistoryItem& row, const std::vector<CommitPart>& parts, int64_t budget) {
    auto prepared = PrepareSearch(parts, budget);
    row.SearchBudget = budget;
    row.SearchDocs = std::move(prepared.docs);
    row.SearchReady = prepared.ready;
  }
};

std::unique_ptr<FileCachePort> NoFileCache();
// Until the search component is wired: the text of the first in-memory
// "text/plain" representation (lower-cased for matching) and each file's
// name with its extension; nothing to repair.
std::unique_ptr<SearchPort> PlainSearch();
std::unique_ptr<ReceivedPort> NothingReceived();
std::unique_ptr<ContentStorePort> NoContentStore();

}  // namespace kivo::engine::history
