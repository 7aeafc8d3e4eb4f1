// The search component joined to the history:
//
//   HistoryCursors  search's Cursors over the history's signed cursors:
//                   one format and one key (the data directory's cursor
//                   key) for listings and searches. Until the history is
//                   open nothing is sealed and no token opens.
//   SearchDocs      the history's SearchPort over the search component:
//                   documents of new content (plain text, HTML's visible
//                   text, file names and image kinds, case-folded as the
//                   index expects) and the repair pass when the history
//                   opens.
//
// Thread-safety: every method may be called from any thread; Bind happens
// before the history opens, on the engine's construction thread.
#pragma once

#include <atomic>
#include <string>

#include "engine/history/history.h"
#include "engine/history/ports.h"
#include "engine/search/cursors.h"

namespace kivo::store {
class Store;
}

namespace kivo::engine::components {

class HistoryCursors final : public search::Cursors {
 public:
  void Bind(history::History* h) { hist_.store(h); }
  std::string Seal(const search::CursorPayload& p) override;
  std::optional<search::CursorPayload> Open(std::string_view token) override;

 private:
  std::atomic<history::History*> hist_{nullptr};
};

class SearchDocs final : public history::SearchPort {
 public:
  // The database and the history directory ({data dir}/history).
  void Bind(store::Store& db, const std::string& history_dir) override {
    db_ = &db;
    dir_ = history_dir;
  }
  history::PreparedSearch PrepareSearch(const std::vector<CommitPart>& parts, int64_t budget) override;
  Status RepairSearch(int64_t budget) override;

 private:
  store::Store* db_ = nullptr;
  std::string dir_;
};

}  // namespace kivo::engine::components
