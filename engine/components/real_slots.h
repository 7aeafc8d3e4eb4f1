// The engine's real slots: the components that exist today, connected to
// each other through their ports.
//
// RealContentSlot is the ContentSlot of a data directory: it owns the
// history component (engine/history) for history, blobs and the storage
// budget, and the content component (engine/content) for content objects,
// leases and the file cache. The engine's history calls go to the history
// component directly (history_ops). It connects
//   - content's StorageBudget to the history's budget (reservations of
//     imported content never evict, but count the history their commit
//     may evict as room),
//   - content's FileCache to the history's FileCachePort and to the slot's
//     file-cache calls,
//   - content's ContentStore to the history's ContentStorePort, with the
//     history's blob and cache holds released through content's BlobHolds.
// The content store is made once both the data directory (OpenHistory) and
// the engine's instance id (BindHost) are known; until then leases of
// stored content, and the clients' leases (RetainContent, ReadContent,
// ReleaseContent), are "unavailable".
//
// It also makes the history's search documents with the search component
// (SearchDocs) and offers the history's cursor key to the search slot
// (HistoryCursors).
//
// FillRealSlots adds the search slot, the plug-in registry and the
// clipboard road, joined through the adapters of content_bridge.h,
// road_ports.h and search_ports.h, and the device roster
// (engine/devices), the peer sync backend (engine/peer) and the relay
// coordinator (engine/relay).
//
// Ownership: the engine owns the slot; `clock` must outlive it.
// Thread-safety: as ContentSlot.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/components/adapters.h"
#include "engine/components/search_ports.h"
#include "engine/content/content.h"
#include "engine/content/directory_view.h"
#include "engine/history/history.h"
#include "engine/new_seams.h"
#include "engine/resource_policy.h"
#include "engine/slots.h"

namespace kivo::engine::components {

struct RealSlotOptions {
  // The engine's inbox (Options::inbox_dir); empty: {data dir}/inbox.
  std::string inbox_dir;
  // Passed to the content store (ContentStoreOptions): the settings'
  // limits.max_total_bytes as it stands (absent: 4 GiB) and whether
  // pictures of copied files are wanted (absent: no).
  std::function<int64_t()> max_total_bytes;
  std::function<bool()> wants_file_image;
  // For the plug-in registry: the data directory (Options::data_dir; empty:
  // the registry is not filled in and the road's pipeline runs without
  // processors) and the engine's resource policy (Options::resources) for
  // the road's de-duplication rows.
  std::string data_dir;
  ResourcePolicy resources;
  // --- directory views --- Reopens the host's file reference of a stored
  // part (a folder reference that can list itself, a lent file); absent
  // or returning null: the part reads as a file that no longer exists.
  std::function<std::shared_ptr<content::PersistentFileSource>(std::string_view ref)> resolve_file_ref;
  // --- received files --- The host's own storage for files and directory
  // trees received from other devices (the engine options
  // store_received_file and store_received_directory). Without the file
  // storage received files and trees go to the file cache; a tree then
  // keeps no host references.
  content::StoreReceivedFileFn store_received_file;
  content::StoreReceivedDirectoryFn store_received_directory;
};

class RealContentSlot final : public ContentSlot {
 public:
  RealContentSlot(runtime::Clock& clock, RealSlotOptions opts);
  ~RealContentSlot() override;

  // For tests and the host: the parts once they exist (null before).
  history::History* history() { return hist_.get(); }
  content::ContentStore* content_store() { return store_.get(); }
  content::FileCache* file_cache() { return cache_.cache.get(); }
  store::Store* db() { return db_; }
  HistoryHost* host() { return host_; }
  runtime::Clock& clock() { return clock_; }
  // The shared storage budget as imports see it (never evicts).
  content::StorageBudget& budget() { return budget_; }
  // The history's cursors for the search slot (valid while the slot lives).
  std::shared_ptr<HistoryCursors> cursors() { return cursors_; }
  // Called with the engine's instance id once the engine binds the slot.
  void OnBound(std::function<void(const std::string& instance_id)> fn) { on_bound_ = std::move(fn); }

  void BindHost(HistoryHost& host) override;
  Result<std::vector<std::string>> OpenHistory(const std::string& data_dir, store::Store& db, int64_t budget,
                                               const HistoryCleanupSettings& cleanup, int64_t now_ms) override;
  std::vector<std::string> SweepExpired(int64_t now_ms) override;
  Status OpenFileCache(const std::string& dir, store::Store& db) override;
  bool HasFileCache() const override { return cache_.cache != nullptr; }
  void DeferStartupCleanup() override;
  void StartupCleanup() override;
  void SetCleanupSettingsLocked(const HistoryCleanupSettings& c) override;
  void CleanupHistory() override;
  void EnforceStorageBudget() override;
  void ReapFileCache() override;
  void ReconcileClipboardFiles(const std::vector<std::string>& paths) override;
  void DropAll() override;

  // The history component itself once the history is open; before,
  // every call is "unavailable" "the history is not open".
  HistoryOps& history_ops() override;

  // --- received content --- Leases for a client's read, over the content
  // store (content_leases.cc); "unavailable" until the store exists.
  Result<ContentHandle> RetainContent(const runtime::Context& ctx, std::string_view content_id) override;
  Result<std::unique_ptr<PartByteReader>> ReadContent(const runtime::Context& ctx, std::string_view lease_id,
                                                      size_t index) override;
  Status ReleaseContent(const runtime::Context& ctx, std::string_view lease_id) override;

  // --- directory views --- (content_directory.cc)
  Result<std::vector<std::string>> DirectoryPaths(const runtime::Context& ctx, std::string_view lease_id) override;
  Result<std::vector<std::string>> DirectoryReferences(const runtime::Context& ctx,
                                                       std::string_view lease_id) override;
  Result<FolderPage> ListHistoryFolder(const runtime::Context& ctx, std::string_view id, int limit) override;
  // --- annotations --- (content_annotations.cc)
  Result<std::vector<HistoryAnnotation>> ListAnnotations(std::string_view history_id) override;
  Result<OpenedAnnotationAsset> OpenAnnotationAsset(std::string_view history_id, std::string_view plugin_id,
                                                    std::string_view type, std::string_view key) override;

 private:
  void maybeMakeStore();

  runtime::Clock& clock_;
  RealSlotOptions opts_;
  // Declared before what uses them, so they are destroyed last.
  HistoryBudget budget_;
  CacheAdapter cache_port_;
  StoreAdapter store_port_;
  SearchDocs search_docs_;
  std::shared_ptr<HistoryCursors> cursors_ = std::make_shared<HistoryCursors>();
  std::unique_ptr<history::History> hist_;  // set once, while the engine opens the history
  content::OpenedFileCache cache_;
  HistoryHost* host_ = nullptr;
  store::Store* db_ = nullptr;
  std::function<void(const std::string&)> on_bound_;
  std::string inbox_;  // known once the history is open
  std::string data_dir_;  // absolute, known once the history is open
  std::unique_ptr<content::ContentStore> store_;
};

std::unique_ptr<RealContentSlot> NewRealContentSlot(runtime::Clock& clock, RealSlotOptions opts = {});

// Fills the empty slots of `seams` with the real components: content,
// search, plug-in registry (when `opts.data_dir` is set), the device
// roster and road (the road reaches devices through the device slot). The engine fills the rest with their least forms.
// A slot given in `seams` stays, and the road's ports then reach what
// they can of it (a plug-in slot that is not the registry: a pipeline
// without processors; a content slot that is not RealContentSlot: no
// road is filled in). `clock` must outlive the engine.
void FillRealSlots(NewSeams& seams, runtime::Clock& clock, RealSlotOptions opts = {});

}  // namespace kivo::engine::components
