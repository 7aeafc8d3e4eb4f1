// The history component as the engine's ContentSlot.
//
// History, blobs, the storage budget, expiry and clean-up are this
// component's; the file-cache calls of the slot keep the least behaviour
// (the cache directory is created, nothing is cached or reaped) until the
// file cache is wired through Deps::cache.
//
// Thread-safety: as ContentSlot.
#pragma once

#include <memory>

#include "engine/history/history.h"
#include "engine/slots.h"

namespace kivo::engine::history {

class HistorySlot final : public ContentSlot {
 public:
  HistorySlot(runtime::Clock& clock, Deps deps);

  // The history once OpenHistory succeeded (null before).
  History* history() { return hist_.get(); }

  void BindHost(HistoryHost& host) override;
  Result<std::vector<std::string>> OpenHistory(const std::string& data_dir, store::Store& db, int64_t budget,
                                               const HistoryCleanupSettings& cleanup, int64_t now_ms) override;
  std::vector<std::string> SweepExpired(int64_t now_ms) override;
  Status OpenFileCache(const std::string& dir, store::Store& db) override;
  bool HasFileCache() const override;
  void DeferStartupCleanup() override;
  void StartupCleanup() override;
  void SetCleanupSettingsLocked(const HistoryCleanupSettings& cleanup) override;
  void CleanupHistory() override;
  void EnforceStorageBudget() override;
  void ReapFileCache() override;
  void DropAll() override;

  Result<HistoryItem> GetItem(std::string_view id) override;
  Result<HistoryPage> ListHistory(const ListHistoryRequest& req) override;
  Result<HistoryItem> UpdateItem(const UpdateItemRequest& req) override;
  Status DeleteItem(const DeleteItemRequest& req) override;
  Result<ContentHandle> RetainHistoryContent(std::string_view id, bool for_send) override;
  Result<CommitResult> CommitHistory(const runtime::Context& ctx, const HistoryCommit& commit) override;
  void RollbackReceivedHistory(std::string_view id, const DedupRecord& key) override;
  void ReleaseAdopted(const std::vector<std::string>& blobs) override;
  Result<HistoryImportResult> ImportHistory(const runtime::Context& ctx, const HistoryImportRequest& req) override;
  Result<std::optional<std::string>> LookupHistoryImport(std::string_view source, std::string_view record) override;
  Status ImportHistoryTags(const std::vector<std::string>& tags) override;
  Result<std::vector<std::string>> ListHistoryTags() override;

 private:
  runtime::Clock& clock_;
  Deps deps_;
  std::unique_ptr<ContentSlot> least_;  // the file cache's least form
  HistoryHost* host_ = nullptr;         // set before OpenHistory returns to the engine's use
  std::unique_ptr<History> hist_;
};

// The content slot with this history component.
std::unique_ptr<ContentSlot> NewHistorySlot(runtime::Clock& clock, Deps deps = {});

}  // namespace kivo::engine::history
