// The node's history as the local API's history port: the items, parts,
// folders and edits as the node's records, and what travels in its JSON
// form here: search requests (checked here: unknown keys refused at every
// level, every fault the same 400) and replies, annotations, and action
// runs. Engine failures carry the status of their code.
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "app/service/internal/host/node.h"
#include "app/service/internal/host/part_streams.h"
#include "app/service/internal/server/encode.h"
#include "app/service/internal/server/reply.h"
#include "engine/search_records.h"
#include "engine/state.h"

namespace kivo::host {
namespace {

using Ctx = runtime::Context;
using Json = nlohmann::json;

// Every fault in a search request's values answers the same 400.
Error BadSearch() { return server::ApiErr(Error::Coded("invalid_argument", "invalid history search request")); }

// True when j is an object whose keys all appear in the list; the values are not looked at.
// Anything that is not an object is refused, so callers need no type check of their own. With
// {"kind", "device_id"} allowed, {} and {"kind": "x"} pass, while {"kind": "x", "id": 1} fails at
// "id" and a bare string fails at once.
bool OnlyKeys(const Json& j, std::initializer_list<std::string_view> keys) {
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) return false;
  }
  return true;
}

// A HistorySearchQuery with unknown keys refused at every level.
std::optional<engine::HistorySearchQuery> Query(const Json& j) {
  // A search key has to be named in this list as well as understood by QueryFromJson; one added
  // only there would still be refused here.
  if (!OnlyKeys(j, {"text_terms", "types", "tags", "tag_match", "sources", "extensions", "created_from_ms",
                    "created_before_ms"})) {
    return std::nullopt;
  }
  // The nested objects are checked on the raw JSON, before parsing, because the parsed query no
  // longer shows which keys were sent. A sources value that is not an array skips this loop and is
  // left to QueryFromJson to judge.
  if (auto s = j.find("sources"); s != j.end() && s->is_array()) {
    for (const auto& src : *s) {
      if (!OnlyKeys(src, {"kind", "device_id"})) return std::nullopt;
    }
  }
  // The parser's own error is dropped: both callers turn an empty result into BadSearch.
  auto q = engine::QueryFromJson(j);
  if (!q) return std::nullopt;
  return *q;
}

// Reads an optional string. A missing key or an explicit null counts as not given: out keeps the
// value it had and the result is true. False means the key holds another type, and out is
// untouched then too. So {"cursor": null} leaves the request's default cursor, while {"cursor": 5}
// makes the caller answer BadSearch.
bool OptString(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The integer counterpart of OptString, with the same handling of missing and null. The type must
// be a JSON integer: 20 is taken, but 20.0 and "20" are refused. The range is not checked here.
bool OptInt(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// Errors reach this port in two forms. The node's ListHistory, GetHistory, HistoryFolder,
// UpdateHistory, DeleteHistory, UseHistory, RestoreHistory and ListHistoryTags have already
// converted theirs, so those calls are plain forwards. HistoryContent answers raw engine errors,
// and calls made through Engine() bypass the node's conversion, so the methods using them apply
// ApiErr or ApiResult here. Check which kind a node method is before forwarding to it.
class NodeHistoryPort final : public server::HistoryPort {
 public:
  explicit NodeHistoryPort(Node& n) : n_(n) {}
  bool Offers(server::OptionalSet set) const override { return n_.Offers(set); }
  Result<api::HistoryPage> ListHistory(const Ctx& ctx, const api::HistoryQuery& q) override {
    return n_.ListHistory(ctx, q);
  }
  Result<api::HistoryItem> GetHistory(const Ctx& ctx, const std::string& id) override {
    return n_.GetHistory(ctx, id);
  }
  Result<server::HistoryContent> OpenHistoryContent(const Ctx& ctx, const std::string& id, int part) override;
  Result<api::FolderListing> HistoryFolder(const Ctx& ctx, const std::string& id) override {
    return n_.HistoryFolder(ctx, id);
  }
  Result<api::HistoryItem> UpdateHistory(const Ctx& ctx, const std::string& id,
                                         const api::HistoryUpdate& update) override {
    return n_.UpdateHistory(ctx, id, update);
  }
  kivo::Status DeleteHistory(const Ctx& ctx, const std::string& id, uint64_t revision) override {
    return n_.DeleteHistory(ctx, id, revision);
  }
  kivo::Status UseHistory(const Ctx& ctx, const std::string& id) override { return n_.UseHistory(ctx, id); }
  Result<std::vector<api::Action>> Actions(const Ctx& ctx) override { return n_.Actions(ctx); }
  Result<api::HistoryItem> RunAction(const Ctx& ctx, const std::string& id, const std::string& key) override;
  Result<std::vector<std::string>> ListHistoryTags(const Ctx& ctx) override { return n_.ListHistoryTags(ctx); }
  Result<Json> RestoreHistory(const Ctx& ctx, const std::string& id, const std::string& request_id) override {
    return n_.RestoreHistory(ctx, id, request_id);
  }
  Result<Json> ExecuteAction(const Ctx& ctx, const std::string& id, const std::string& key,
                             const api::ActionInput& in) override;
  Result<Json> CountHistorySearches(const Ctx& ctx, const Json& req) override;
  Result<Json> ListHistorySearchCandidates(const Ctx& ctx, const Json& req) override;
  Result<Json> SearchHistory(const Ctx& ctx, const Json& req) override;
  // What enrichers attached to an item, one asset's bytes (the stream
  // holds the file until it is destroyed), and a request to enrich again.
  kivo::Status EnrichHistory(const Ctx& ctx, const std::string& id, const api::HistoryEnrichInput& in) override {
    return server::ApiResult(n_.Engine().EnrichHistory(ctx, id, in.plugin_id, in.force));
  }
  Result<server::HistoryContent> HistoryAnnotationAsset(const Ctx& ctx, const std::string& id,
                                                        const std::string& plugin, const std::string& type,
                                                        const std::string& key) override;
  Result<std::vector<server::AnnotationRecord>> HistoryAnnotations(const Ctx& ctx, const std::string& id) override;

 private:
  Node& n_;
};

// The node returns the part with a content lease held by its reader. Once the call succeeds, the
// lease lasts as long as that reader stays open.
Result<server::HistoryContent> NodeHistoryPort::OpenHistoryContent(const Ctx& ctx, const std::string& id, int part) {
  auto c = n_.HistoryContent(ctx, id, part);
  if (!c) return Fail(server::ApiErr(c.error()));
  server::HistoryContent out;
  out.mime = c->mime;
  out.name = c->name;
  out.size = c->size;
  // Ownership of the reader must pass to the stream: left in c, it would be destroyed on return,
  // which closes it and releases the lease before a byte is read.
  out.stream = std::make_unique<ReadCloserStream>(std::move(c->reader));
  return out;
}

// Answers one of two shapes: the quick_open value alone, or an object that has item, submission
// and applied in every case, with effect and apply_error added when the run has them.
Result<Json> NodeHistoryPort::ExecuteAction(const Ctx& ctx, const std::string& id, const std::string& key,
                                            const api::ActionInput& in) {
  auto run = n_.ExecuteActionRun(ctx, id, key, in);
  if (!run) return Fail(server::ApiErr(run.error()));
  // Returns before the item and submission are looked at, so a quick_open reply carries neither.
  if (run->quick_open) return *run->quick_open;
  // Stays default-constructed when the run has no item, so the "item" key is still present in the
  // reply.
  api::HistoryItem item;
  // The item is fetched again by id instead of converting run->item, which also fills in the name
  // of its origin device.
  if (run->item) {
    // The item in the local API's form, as the history routes give it.
    auto got = n_.GetHistory(ctx, run->item->id);
    // GetHistory has converted its error already, so it is passed on unwrapped, unlike the run's
    // error above.
    if (!got) return Fail(got.error());
    item = std::move(*got);
  }
  Json out{{"item", server::ToJson(item)}, {"submission", SubmissionJson(run->submission)}};
  if (run->effect) out["effect"] = *run->effect;
  out["applied"] = run->applied;
  // An apply error travels inside a successful reply, so a caller has to look at this key as well
  // as at the call's status.
  if (run->apply_error) out["apply_error"] = engine::ErrorToJson(*run->apply_error);
  return out;
}

Result<api::HistoryItem> NodeHistoryPort::RunAction(const Ctx& ctx, const std::string& id, const std::string& key) {
  // Only reached when the headless set is not offered; it is, so the
  // route runs ExecuteAction. Kept for the port's contract.
  auto run = n_.ExecuteActionRun(ctx, id, key, {});
  if (!run) return Fail(server::ApiErr(run.error()));
  // A run without an item is still a success here and answers an empty item; the rest of the run's
  // outcome is not reported by this method.
  if (!run->item) return api::HistoryItem{};
  return n_.GetHistory(ctx, run->item->id);
}

// Every value is checked before the node is asked, so a malformed request never starts a search. A
// request without a query searches with the default HistorySearchQuery.
Result<Json> NodeHistoryPort::SearchHistory(const Ctx& ctx, const Json& req) {
  engine::HistorySearchRequest r;
  // Null is treated like a missing query, but any other value that is not an object, such as 5,
  // ends in BadSearch through OnlyKeys.
  if (auto q = req.find("query"); q != req.end() && !q->is_null()) {
    auto parsed = Query(*q);
    if (!parsed) return Fail(BadSearch());
    r.Query = std::move(*parsed);
  }
  if (!OptString(req, "cursor", r.Cursor) || !OptInt(req, "limit", r.Limit)) return Fail(BadSearch());
  auto page = n_.SearchHistory(ctx, r);
  if (!page) return Fail(server::ApiErr(page.error()));
  Json hits = Json::array();
  for (const auto& h : page->hits) hits.push_back(Json{{"item", server::ToJson(h.item)}, {"preview", h.preview}});
  Json out = Json::object();
  out["hits"] = std::move(hits);
  // The key is left out when there is no further cursor, so clients test for its presence rather
  // than for an empty string; index_incomplete below likewise appears only when true.
  if (!page->next_cursor.empty()) out["next_cursor"] = page->next_cursor;
  // The revision goes out as a string, unlike the time below. A client that reads JSON numbers as
  // doubles would lose digits above 2^53: 9007199254740993 would become 9007199254740992.
  out["history_revision"] = std::to_string(page->history_revision);
  out["evaluated_at_ms"] = page->evaluated_at_ms;
  if (page->index_incomplete) out["index_incomplete"] = true;
  return out;
}

// All four fields are optional; a wrong type in one of them refuses the request before the engine
// is called.
Result<Json> NodeHistoryPort::ListHistorySearchCandidates(const Ctx& ctx, const Json& req) {
  engine::HistorySearchCandidatesRequest r;
  if (!OptString(req, "field", r.Field) || !OptString(req, "prefix", r.Prefix) ||
      !OptString(req, "cursor", r.Cursor) || !OptInt(req, "limit", r.Limit)) {
    return Fail(BadSearch());
  }
  auto page = n_.Engine().ListHistorySearchCandidates(ctx, r.Field, r.Prefix, r.Cursor, r.Limit);
  if (!page) return Fail(server::ApiErr(page.error()));
  return Json(engine::CandidatesToJson(*page));
}

// Queries are parsed in request order, duplicates included, and one bad query refuses the whole
// batch before anything is counted. With queries missing or null the engine is still called, with
// an empty list.
Result<Json> NodeHistoryPort::CountHistorySearches(const Ctx& ctx, const Json& req) {
  std::vector<engine::HistorySearchQuery> qs;
  if (auto it = req.find("queries"); it != req.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(BadSearch());
    for (const auto& j : *it) {
      auto q = Query(j);
      if (!q) return Fail(BadSearch());
      qs.push_back(std::move(*q));
    }
  }
  auto counts = n_.Engine().CountHistorySearches(ctx, qs);
  if (!counts) return Fail(server::ApiErr(counts.error()));
  return Json(engine::CountsToJson(*counts));
}

Result<std::vector<server::AnnotationRecord>> NodeHistoryPort::HistoryAnnotations(const Ctx& ctx,
                                                                                 const std::string& id) {
  auto list = n_.Engine().GetHistoryAnnotations(ctx, id);
  if (!list) return Fail(server::ApiErr(list.error()));
  std::vector<server::AnnotationRecord> out;
  out.reserve(list->size());
  for (auto& a : *list) {
    // The initializer is positional and must follow the field order of AnnotationRecord; the {}
    // holds the place of the assets, which the loop below fills. Strings can be moved out because
    // the list belongs to this call.
    server::AnnotationRecord r{std::move(a.plugin_id), std::move(a.type), std::move(a.plugin_version),
                               std::move(a.payload), {}, a.updated_at_ms};
    for (auto& s : a.assets) r.assets.push_back({std::move(s.key), std::move(s.mime), s.size});
    out.push_back(std::move(r));
  }
  return out;
}

// An asset has no file name to report, so the name in the result stays empty; the type and size
// come from the asset's record.
Result<server::HistoryContent> NodeHistoryPort::HistoryAnnotationAsset(const Ctx& ctx, const std::string& id,
                                                                       const std::string& plugin,
                                                                       const std::string& type,
                                                                       const std::string& key) {
  auto a = n_.Engine().OpenHistoryAnnotationAsset(ctx, id, plugin, type, key);
  if (!a) return Fail(server::ApiErr(a.error()));
  server::HistoryContent out;
  out.mime = a->asset.mime;
  out.size = a->asset.size;
  out.stream = std::make_unique<ByteReaderStream>(std::move(a->reader));
  return out;
}

}  // namespace

// The node is borrowed, not owned, and must outlive the returned port.
std::unique_ptr<server::HistoryPort> NewNodeHistoryPort(Node& node) { return std::make_unique<NodeHistoryPort>(node); }

}  // namespace kivo::host
