#include "engine/components/real_slots.h"

#include <filesystem>

#include "internal/store/store.h"

namespace kivo::engine::components {

RealContentSlot::RealContentSlot(runtime::Clock& clock, RealSlotOptions opts)
    : clock_(clock), opts_(std::move(opts)) {
  history::Deps d;
  d.clock = &clock_;
  d.cache = &cache_port_;
  d.content = &store_port_;
  inner_ = std::make_unique<history::HistorySlot>(clock_, d);
}

RealContentSlot::~RealContentSlot() {
  // Content objects still alive release their history holds as they go,
  // while the history and the cache still exist.
  store_port_.Bind(nullptr);
  store_.reset();
  cache_port_.Bind(nullptr);
  cache_ = content::OpenedFileCache{};
  budget_.Bind(nullptr);
}

void RealContentSlot::BindHost(HistoryHost& host) {
  host_ = &host;
  inner_->BindHost(host);
  maybeMakeStore();
}

Result<std::vector<std::string>> RealContentSlot::OpenHistory(const std::string& data_dir, store::Store& db,
                                                              int64_t budget, const HistoryCleanupSettings& cleanup,
                                                              int64_t now_ms) {
  auto swept = inner_->OpenHistory(data_dir, db, budget, cleanup, now_ms);
  if (!swept) return swept;
  budget_.Bind(inner_->history());
  inbox_ = opts_.inbox_dir.empty() ? data_dir + "/inbox" : opts_.inbox_dir;
  std::error_code ec;
  auto abs = std::filesystem::absolute(inbox_, ec);
  if (!ec) inbox_ = abs.string();
  maybeMakeStore();
  return swept;
}

void RealContentSlot::maybeMakeStore() {
  if (store_ || host_ == nullptr || inbox_.empty()) return;
  content::ContentStoreOptions o;
  o.instance = host_->InstanceID();
  o.inbox_dir = inbox_;
  o.budget = &budget_;
  o.max_total_bytes = opts_.max_total_bytes;
  o.wants_file_image = opts_.wants_file_image;
  store_ = content::NewContentStore(std::move(o));
  if (cache_.cache) store_->SetCache(cache_.cache.get());
  store_port_.Bind(store_.get());
}

Status RealContentSlot::OpenFileCache(const std::string& dir, store::Store& db) {
  auto opened = content::OpenFileCache(dir, db.history(), clock_);
  if (!opened) return Fail(opened.error());
  cache_ = std::move(*opened);
  cache_port_.Bind(cache_.cache.get());
  if (store_) store_->SetCache(cache_.cache.get());
  return Ok();
}

void RealContentSlot::DeferStartupCleanup() {
  if (cache_.cache) cache_.cache->DeferStartup();
}

void RealContentSlot::ReapFileCache() {
  if (cache_.cache) cache_.cache->Reap();
}

void RealContentSlot::DropAll() {
  if (store_) store_->DropContent();
  if (cache_.cache) cache_.cache->Close();
}

std::unique_ptr<RealContentSlot> NewRealContentSlot(runtime::Clock& clock, RealSlotOptions opts) {
  return std::make_unique<RealContentSlot>(clock, std::move(opts));
}

void FillRealSlots(NewSeams& seams, runtime::Clock& clock, RealSlotOptions opts) {
  if (!seams.slots.content) seams.slots.content = NewRealContentSlot(clock, std::move(opts));
}

}  // namespace kivo::engine::components
