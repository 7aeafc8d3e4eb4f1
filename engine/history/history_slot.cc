/*
 * Routes the engine's content calls to one of two objects: hist_, which is null until OpenHistory
 * succeeds, and least_, which exists from construction and serves the file-cache calls. While
 * hist_ is null, the item, commit, import and tag calls fail with NotOpen, whereas sweeps,
 * clean-up, rollback and release quietly do nothing. The slot takes no lock of its own around
 * hist_ or host_.
 */
#include "engine/history/history_slot.h"

namespace kivo::engine::history {
namespace {

Error NotOpen() { return NewErr(kUnavailable, "the history is not open"); }

}  // namespace

HistorySlot::HistorySlot(runtime::Clock& clock, Deps deps)
    : clock_(clock), deps_(deps), least_(NewLeastContent(clock)) {
  // OpenHistory hands deps_ to History::Open, so a missing clock is filled in here; the history
  // and least_ then share one time source.
  if (deps_.clock == nullptr) deps_.clock = &clock_;
}

// Works before or after OpenHistory: the pointer is kept for a history opened later, and one
// already open is bound at once. The host is not owned and must outlive its use here.
void HistorySlot::BindHost(HistoryHost& host) {
  host_ = &host;
  if (hist_) hist_->BindHost(host);
}

Result<std::vector<std::string>> HistorySlot::OpenHistory(const std::string& data_dir, store::Store& db,
                                                          int64_t budget, const HistoryCleanupSettings& cleanup,
                                                          int64_t now_ms) {
  auto h = History::Open(data_dir, db, budget, cleanup, deps_);
  if (!h) return Fail(h.error());
  hist_ = std::move(*h);
  // Bound before the sweep, so that the history already has its host when the first expired items
  // are handled.
  if (host_ != nullptr) hist_->BindHost(*host_);
  return hist_->SweepExpired(now_ms);
}

std::vector<std::string> HistorySlot::SweepExpired(int64_t now_ms) {
  return hist_ ? hist_->SweepExpired(now_ms) : std::vector<std::string>{};
}

Status HistorySlot::OpenFileCache(const std::string& dir, store::Store& db) { return least_->OpenFileCache(dir, db); }
bool HistorySlot::HasFileCache() const { return least_->HasFileCache(); }
void HistorySlot::DeferStartupCleanup() { least_->DeferStartupCleanup(); }

void HistorySlot::StartupCleanup() {
  // Without an open history the file-cache reap below is skipped too.
  if (!hist_) return;
  // One commit-sized chunk: a backlog of aged items (a profile opened after
  // months) must not hold up the start; the periodic sweep takes the rest.
  hist_->CleanupHistory(kCommitCleanupBatch);
  (void)hist_->ReserveStored(0, /*evict_received=*/false);
  ReapFileCache();
}

void HistorySlot::SetCleanupSettingsLocked(const HistoryCleanupSettings& cleanup) {
  if (hist_) hist_->SetCleanup(cleanup);
}

void HistorySlot::CleanupHistory() {
  if (hist_) hist_->CleanupHistory();
}

void HistorySlot::EnforceStorageBudget() {
  if (hist_) (void)hist_->ReserveStored(0, /*evict_received=*/false);
}

// Reaps exactly one cache, the wired one if present, and needs no open history.
void HistorySlot::ReapFileCache() {
  if (deps_.cache != nullptr) {
    deps_.cache->Reap();
  } else {
    least_->ReapFileCache();
  }
}

void HistorySlot::DropAll() { least_->DropAll(); }

Result<HistoryItem> HistorySlot::GetItem(std::string_view id) {
  if (!hist_) return Fail(NotOpen());
  return hist_->GetItem(id);
}

Result<HistoryPage> HistorySlot::ListHistory(const ListHistoryRequest& req) {
  if (!hist_) return Fail(NotOpen());
  return hist_->List(req);
}

Result<HistoryItem> HistorySlot::UpdateItem(const UpdateItemRequest& req) {
  if (!hist_) return Fail(NotOpen());
  return hist_->Update(req);
}

Status HistorySlot::DeleteItem(const DeleteItemRequest& req) {
  if (!hist_) return Fail(NotOpen());
  return hist_->Delete(req);
}

Result<ContentHandle> HistorySlot::RetainHistoryContent(std::string_view id, bool for_send) {
  if (!hist_) return Fail(NotOpen());
  return hist_->Retain(id, for_send);
}

Result<CommitResult> HistorySlot::CommitHistory(const runtime::Context& ctx, const HistoryCommit& commit) {
  if (!hist_) return Fail(NotOpen());
  return hist_->Commit(ctx, commit);
}

void HistorySlot::RollbackReceivedHistory(std::string_view id, const DedupRecord& key) {
  // Has no way to report an error, so a closed history makes this a no-op rather than NotOpen.
  if (hist_) hist_->RollbackReceived(id, key);
}

void HistorySlot::ReleaseAdopted(const std::vector<std::string>& blobs) {
  if (hist_) hist_->ReleaseAdopted(blobs);
}

Result<HistoryImportResult> HistorySlot::ImportHistory(const runtime::Context& ctx, const HistoryImportRequest& req) {
  if (!hist_) return Fail(NotOpen());
  return hist_->Import(ctx, req);
}

Result<std::optional<std::string>> HistorySlot::LookupHistoryImport(std::string_view source, std::string_view record) {
  if (!hist_) return Fail(NotOpen());
  return hist_->LookupImport(source, record);
}

Status HistorySlot::ImportHistoryTags(const std::vector<std::string>& tags) {
  if (!hist_) return Fail(NotOpen());
  return hist_->ImportTags(tags);
}

Result<std::vector<std::string>> HistorySlot::ListHistoryTags() {
  if (!hist_) return Fail(NotOpen());
  return hist_->ListTags();
}

// The clock is kept by reference and must outlive the returned slot.
std::unique_ptr<ContentSlot> NewHistorySlot(runtime::Clock& clock, Deps deps) {
  return std::make_unique<HistorySlot>(clock, deps);
}

}  // namespace kivo::engine::history
