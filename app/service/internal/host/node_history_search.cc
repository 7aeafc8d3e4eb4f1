// The history port's search and annotation operations: the requests in
// their JSON form are checked here (unknown keys refused at every level,
// every fault the same 400), the engine searches, and its records go out
// in their JSON form.
#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "app/service/internal/host/node.h"
#include "app/service/internal/server/encode.h"
#include "app/service/internal/server/reply.h"
#include "engine/components/real_slots.h"
#include "engine/history/item.h"
#include "engine/search_records.h"

namespace kivo::host {
namespace {

using Json = nlohmann::json;

// Every fault in a search request's values answers the same 400.
Error BadSearch() { return server::ApiErr(Error::Coded("invalid_argument", "invalid history search request")); }

// An annotation asset as the server streams it; dropping it closes the
// file and ends the history's hold on it.
class AssetStream final : public server::ByteStream {
 public:
  explicit AssetStream(std::unique_ptr<engine::PartByteReader> r) : r_(std::move(r)) {}
  Result<size_t> Read(std::span<char> out) override {
    return r_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  }

 private:
  std::unique_ptr<engine::PartByteReader> r_;
};

bool OnlyKeys(const Json& j, std::initializer_list<std::string_view> keys) {
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) return false;
  }
  return true;
}

// A HistorySearchQuery with unknown keys refused at every level.
std::optional<engine::HistorySearchQuery> Query(const Json& j) {
  if (!OnlyKeys(j, {"text_terms", "types", "tags", "tag_match", "sources", "extensions", "created_from_ms",
                    "created_before_ms"})) {
    return std::nullopt;
  }
  if (auto s = j.find("sources"); s != j.end() && s->is_array()) {
    for (const auto& src : *s) {
      if (!OnlyKeys(src, {"kind", "device_id"})) return std::nullopt;
    }
  }
  auto q = engine::QueryFromJson(j);
  if (!q) return std::nullopt;
  return *q;
}

bool OptString(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool OptInt(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

}  // namespace

Result<api::HistorySearchPage> Node::SearchHistory(const runtime::Context& ctx,
                                                   const engine::HistorySearchRequest& req) {
  auto page = e_->SearchHistory(ctx, req);
  if (!page) return Fail(page.error());
  engine::history::History* h = content_slot_ != nullptr ? content_slot_->history() : nullptr;
  return ApiSearchPage(*page, deviceNames(ctx), [h](const store::HistoryItem& row) {
    // Without the history component availability is unknown: false.
    return h != nullptr ? h->ToPublic(row) : engine::history::ToHistoryItem(row);
  });
}

Result<Json> Node::SearchHistory(const runtime::Context& ctx, const Json& req) {
  engine::HistorySearchRequest r;
  if (auto q = req.find("query"); q != req.end() && !q->is_null()) {
    auto parsed = Query(*q);
    if (!parsed) return Fail(BadSearch());
    r.Query = std::move(*parsed);
  }
  if (!OptString(req, "cursor", r.Cursor) || !OptInt(req, "limit", r.Limit)) return Fail(BadSearch());
  auto page = SearchHistory(ctx, r);
  if (!page) return Fail(server::ApiErr(page.error()));
  Json hits = Json::array();
  for (const auto& h : page->hits) hits.push_back(Json{{"item", server::ToJson(h.item)}, {"preview", h.preview}});
  Json out = Json::object();
  out["hits"] = std::move(hits);
  if (!page->next_cursor.empty()) out["next_cursor"] = page->next_cursor;
  out["history_revision"] = std::to_string(page->history_revision);
  out["evaluated_at_ms"] = page->evaluated_at_ms;
  if (page->index_incomplete) out["index_incomplete"] = true;
  return out;
}

Result<Json> Node::ListHistorySearchCandidates(const runtime::Context& ctx, const Json& req) {
  engine::HistorySearchCandidatesRequest r;
  if (!OptString(req, "field", r.Field) || !OptString(req, "prefix", r.Prefix) ||
      !OptString(req, "cursor", r.Cursor) || !OptInt(req, "limit", r.Limit)) {
    return Fail(BadSearch());
  }
  auto page = e_->ListHistorySearchCandidates(ctx, r.Field, r.Prefix, r.Cursor, r.Limit);
  if (!page) return Fail(server::ApiErr(page.error()));
  return Json(engine::CandidatesToJson(*page));
}

Result<Json> Node::CountHistorySearches(const runtime::Context& ctx, const Json& req) {
  std::vector<engine::HistorySearchQuery> qs;
  if (auto it = req.find("queries"); it != req.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(BadSearch());
    for (const auto& j : *it) {
      auto q = Query(j);
      if (!q) return Fail(BadSearch());
      qs.push_back(std::move(*q));
    }
  }
  auto counts = e_->CountHistorySearches(ctx, qs);
  if (!counts) return Fail(server::ApiErr(counts.error()));
  return Json(engine::CountsToJson(*counts));
}

Result<std::vector<server::AnnotationRecord>> Node::HistoryAnnotations(const runtime::Context& ctx,
                                                                      const std::string& id) {
  auto list = e_->GetHistoryAnnotations(ctx, id);
  if (!list) return Fail(server::ApiErr(list.error()));
  std::vector<server::AnnotationRecord> out;
  out.reserve(list->size());
  for (auto& a : *list) {
    server::AnnotationRecord r{std::move(a.plugin_id), std::move(a.type), std::move(a.plugin_version),
                               std::move(a.payload), {}, a.updated_at_ms};
    for (auto& s : a.assets) r.assets.push_back({std::move(s.key), std::move(s.mime), s.size});
    out.push_back(std::move(r));
  }
  return out;
}

Result<server::HistoryContent> Node::HistoryAnnotationAsset(const runtime::Context& ctx, const std::string& id,
                                                            const std::string& plugin, const std::string& type,
                                                            const std::string& key) {
  auto a = e_->OpenHistoryAnnotationAsset(ctx, id, plugin, type, key);
  if (!a) return Fail(server::ApiErr(a.error()));
  server::HistoryContent out;
  out.mime = a->asset.mime;
  out.size = a->asset.size;
  out.stream = std::make_unique<AssetStream>(std::move(a->reader));
  return out;
}

kivo::Status Node::EnrichHistory(const runtime::Context& ctx, const std::string& id,
                                 const api::HistoryEnrichInput& in) {
  return server::ApiResult(e_->EnrichHistory(ctx, id, in.plugin_id, in.force));
}

}  // namespace kivo::host
