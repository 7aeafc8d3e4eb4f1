/*
 * Adapts the document builder and the search slot to the interfaces the history component works
 * with. The port turns parts or stored rows into documents under the directory given to Bind,
 * which has to run before a repair. The cursors and the hit conversion instead look the history up
 * through a HistoryRef at each call, so they can be built before the history exists.
 */
#include "engine/search/history_join.h"

#include <string>

#include "engine/history/cursor.h"
#include "engine/history/item.h"
#include "engine/search/documents.h"

namespace kivo::engine::search {
namespace {

class IndexPort final : public history::SearchPort {
 public:
  void Bind(store::Store& db, const std::string& history_dir) override {
    // Only the address is kept; the port does not own the store, which must outlive its use here.
    db_ = &db;
    dir_ = history_dir;
  }

  history::PreparedSearch PrepareSearch(const std::vector<CommitPart>& parts, int64_t budget) override {
    // Only reached by a caller that has no stored row yet: the documents of
    // the parts as committed, with their bytes where they are in memory.
    store::HistoryItem row;
    for (const auto& p : parts) {
      store::HistoryPart sp;
      // Any kind other than "file" is stored as "rep".
      sp.Kind = p.kind == "file" ? "file" : "rep";
      sp.MIME = p.mime;
      sp.Name = p.name;
      sp.Size = p.size;
      // A part without bytes in memory gets neither inline data nor a blob name.
      if (p.bytes) sp.Inline = store::Bytes(p.bytes->begin(), p.bytes->end());
      row.Parts.push_back(std::move(sp));
    }
    // The qualifier is needed: an unqualified call would find the member of the same name and not
    // the free function.
    search::PrepareSearch(row, dir_, budget);
    return history::PreparedSearch{std::move(row.SearchDocs), row.SearchReady};
  }

  void PrepareRow(store::HistoryItem& row, const std::vector<CommitPart>&, int64_t budget) override {
    // The builder appends, so documents already on the row would otherwise be there twice.
    row.SearchDocs.clear();
    search::PrepareSearch(row, dir_, budget);
  }

  Status RepairSearch(int64_t budget) override {
    if (db_ == nullptr) return Fail(NewErr(kInternal, "the search index was not bound to a history"));
    return search::RepairSearch(*db_, dir_, budget);
  }

 private:
  store::Store* db_ = nullptr;
  std::string dir_;
};

class Sealed final : public Cursors {
 public:
  explicit Sealed(HistoryRef h) : history_(std::move(h)) {}

  std::string Seal(const CursorPayload& p) override {
    // Both an empty function and a null history count as not open; Seal then gives an empty token
    // and Open gives nothing.
    history::History* h = history_ ? history_() : nullptr;
    if (h == nullptr) return {};
    // The fields are matched by position, and Key travels as the history payload's filter. Open
    // must unpack them in the same order.
    return history::SealCursor(h->cursor_key(),
                               history::CursorPayload{p.SearchAfter, p.Inst, p.Key, p.Upper, p.After, p.AfterTime});
  }

  std::optional<CursorPayload> Open(std::string_view token) override {
    history::History* h = history_ ? history_() : nullptr;
    if (h == nullptr) return std::nullopt;
    auto p = history::OpenCursor(h->cursor_key(), token);
    if (!p) return std::nullopt;
    return CursorPayload{p->search_after, p->inst, p->filter, p->upper, p->after, p->after_time};
  }

 private:
  HistoryRef history_;
};

}  // namespace

std::unique_ptr<history::SearchPort> NewIndexSearchPort() { return std::make_unique<IndexPort>(); }

std::shared_ptr<Cursors> HistoryCursors(HistoryRef history) { return std::make_shared<Sealed>(std::move(history)); }

std::unique_ptr<SearchSlot> NewHistorySearchSlot(HistoryRef history) {
  // The lambda holds its own copy of the function, as the cursors do, so neither depends on the
  // argument's lifetime.
  auto client = [history](const store::HistoryItem& row) {
    history::History* h = history ? history() : nullptr;
    return h != nullptr ? h->ToPublic(row) : history::ToHistoryItem(row);
  };
  return NewSearchSlot(HistoryCursors(history), std::move(client));
}

}  // namespace kivo::engine::search
