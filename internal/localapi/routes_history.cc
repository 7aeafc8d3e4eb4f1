// History, search, action, annotation and content routes.
#include "internal/localapi/client.h"

#include <nlohmann/json.hpp>
#include "internal/localapi/media_type.h"
#include "internal/textutil/utf8.h"

namespace kivo::api {
namespace {

Result<std::string> ItemPath(std::string_view id) {
  auto seg = SegmentOf(id, "history id");
  if (!seg) return seg;
  return "/v1/history/" + *seg;
}

std::string ContentPath(const std::string& item_path, int part) {
  return item_path + "/content?part=" + std::to_string(part);
}

// A refused content request: the body's message (the status line when it
// has none), its reason, and the status when `keep_status`.
Error ContentRefusal(Response& r, bool keep_status) {
  auto text = r.ReadPrefix(64 << 10);
  r.Close();
  ErrorBody eb = text ? ParseErrorBody(*text) : ErrorBody{};
  std::string message = eb.error.empty() ? r.StatusLine() : eb.error;
  return MakeRefusal(std::move(message), std::move(eb.reason), keep_status ? r.status() : 0);
}

}  // namespace

Result<HistoryPage> Client::ListHistory(const Ctx& ctx, std::string_view cursor,
                                        std::string_view tag) {
  Query q;
  q.Add("limit", "50");
  if (!cursor.empty()) q.Add("cursor", std::string(cursor));
  if (!tag.empty()) q.Add("tag", std::string(tag));
  return CallJson<HistoryPage>(ctx, "GET", q.AppendTo("/v1/history"), std::nullopt);
}

Result<HistoryPage> Client::QueryHistory(const Ctx& ctx, const HistoryQuery& hq) {
  Query q;
  if (hq.limit > 0) q.Add("limit", std::to_string(hq.limit));
  if (!hq.cursor.empty()) q.Add("cursor", hq.cursor);
  for (const auto& k : hq.kinds) q.Add("kind", k);
  for (const auto& o : hq.origins) q.Add("origin", o);
  for (const auto& t : hq.tags) q.Add("tag", t);
  if (!hq.device_id.empty()) q.Add("device", hq.device_id);
  if (hq.from_ms != 0) q.Add("from", std::to_string(hq.from_ms));
  if (hq.before_ms != 0) q.Add("before", std::to_string(hq.before_ms));
  return CallJson<HistoryPage>(ctx, "GET", "/v1/history?" + q.Encode(), std::nullopt);
}

Result<HistoryItem> Client::GetHistory(const Ctx& ctx, std::string_view id) {
  auto p = ItemPath(id);
  if (!p) return Fail(p.error());
  return CallJson<HistoryItem>(ctx, "GET", *p, std::nullopt);
}

Result<HistoryItem> Client::UpdateHistory(const Ctx& ctx, std::string_view id,
                                          const HistoryUpdate& u) {
  auto p = ItemPath(id);
  if (!p) return Fail(p.error());
  return CallJson<HistoryItem>(ctx, "PATCH", *p, Encode(u));
}

kivo::Status Client::DeleteHistory(const Ctx& ctx, std::string_view id, uint64_t revision) {
  auto p = ItemPath(id);
  if (!p) return kivo::Fail(p.error());
  return Send(ctx, "DELETE", *p + "?revision=" + std::to_string(revision), std::nullopt);
}

kivo::Status Client::UseHistory(const Ctx& ctx, std::string_view id) {
  auto p = ItemPath(id);
  if (!p) return kivo::Fail(p.error());
  return Send(ctx, "POST", *p + "/use", std::nullopt);
}

Result<Json> Client::RestoreHistory(const Ctx& ctx, std::string_view id,
                                    std::string_view request_id) {
  auto p = ItemPath(id);
  if (!p) return Fail(p.error());
  return CallJson<Json>(ctx, "POST", *p + "/use",
                        JsonWriter().Str("request_id", request_id).Finish());
}

Result<std::vector<std::string>> Client::HistoryTags(const Ctx& ctx) {
  return CallJson<std::vector<std::string>>(ctx, "GET", "/v1/history/tags", std::nullopt);
}

Result<FolderListing> Client::HistoryFolder(const Ctx& ctx, std::string_view id) {
  auto p = ItemPath(id);
  if (!p) return Fail(p.error());
  return CallJson<FolderListing>(ctx, "GET", *p + "/folder", std::nullopt);
}

Result<std::vector<Action>> Client::Actions(const Ctx& ctx) {
  auto j = CallJson<Json>(ctx, "GET", "/v1/actions", std::nullopt);
  if (!j) return Fail(j.error());
  std::vector<Action> out;
  JsonReader r(*j);
  r.List("actions", out);
  if (!r.ok()) return Fail(r.status().error());
  return out;
}

Result<HistoryItem> Client::RunAction(const Ctx& ctx, std::string_view id, std::string_view key) {
  auto p = ItemPath(id);
  if (!p) return Fail(p.error());
  auto k = SlashedSegmentsOf(key, "action key");
  if (!k) return Fail(k.error());
  auto j = CallJson<Json>(ctx, "POST", *p + "/actions/" + *k, std::nullopt);
  if (!j) return Fail(j.error());
  HistoryItem item;
  JsonReader r(*j);
  r.Obj("item", item);
  if (!r.ok()) return Fail(r.status().error());
  return item;
}

Result<ActionOutput> Client::ExecuteAction(const Ctx& ctx, std::string_view id,
                                           std::string_view key, const ActionInput& in) {
  auto p = ItemPath(id);
  if (!p) return Fail(p.error());
  auto k = SlashedSegmentsOf(key, "action key");
  if (!k) return Fail(k.error());
  return CallJson<ActionOutput>(ctx, "POST", *p + "/actions/" + *k, Encode(in));
}

kivo::Status Client::EnrichHistory(const Ctx& ctx, std::string_view id,
                                   const HistoryEnrichInput& in) {
  auto p = ItemPath(id);
  if (!p) return kivo::Fail(p.error());
  return Send(ctx, "POST", *p + "/enrich", Encode(in));
}

Result<std::vector<Json>> Client::HistoryAnnotations(const Ctx& ctx, std::string_view id) {
  auto p = ItemPath(id);
  if (!p) return Fail(p.error());
  return CallJson<std::vector<Json>>(ctx, "GET", *p + "/annotations", std::nullopt);
}

Result<ContentStream> Client::HistoryAnnotationAsset(const Ctx& ctx, std::string_view id,
                                                     std::string_view plugin_id,
                                                     std::string_view type,
                                                     std::string_view key) {
  auto p = ItemPath(id);
  if (!p) return Fail(p.error());
  auto a = SegmentOf(plugin_id, "plug-in id");
  if (!a) return Fail(a.error());
  auto b = SegmentOf(type, "annotation type");
  if (!b) return Fail(b.error());
  auto c = SegmentOf(key, "asset key");
  if (!c) return Fail(c.error());
  auto resp = Open(ctx, Request{"GET", *p + "/annotations/" + *a + "/" + *b + "/assets/" + *c});
  if (!resp) {
    if (resp.error().Is(kDialFailed)) return Fail(Error::Of(kServiceNotRunning));
    return Fail(resp.error());
  }
  if ((*resp)->status() != 200) return Fail(ContentRefusal(**resp, true));
  ContentStream cs;
  cs.mime = (*resp)->Header("Content-Type").value_or("");
  cs.size = (*resp)->content_length();
  cs.body = std::move(*resp);
  return cs;
}

Result<ContentStream> Client::HistoryContent(const Ctx& ctx, std::string_view id, int part) {
  auto p = ItemPath(id);
  if (!p) return Fail(p.error());
  auto resp = Open(ctx, Request{"GET", ContentPath(*p, part)});
  if (!resp) {
    if (resp.error().Is(kDialFailed)) return Fail(Error::Of(kServiceNotRunning));
    return Fail(resp.error());
  }
  if ((*resp)->status() != 200) return Fail(ContentRefusal(**resp, true));
  ContentStream cs;
  cs.mime = (*resp)->Header("Content-Type").value_or("");
  cs.name = DispositionFilename((*resp)->Header("Content-Disposition").value_or(""));
  cs.size = (*resp)->content_length();
  cs.body = std::move(*resp);
  return cs;
}

Result<int64_t> Client::CopyHistoryContent(const Ctx& ctx, std::string_view id, int part,
                                           ByteSink& out) {
  auto p = ItemPath(id);
  if (!p) return Fail(p.error());
  auto resp = Open(ctx, Request{"GET", ContentPath(*p, part)});
  if (!resp) {
    if (resp.error().Is(kDialFailed)) return Fail(Error::Of(kServiceNotRunning));
    return Fail(resp.error());
  }
  if ((*resp)->status() != 200) return Fail(ContentRefusal(**resp, false));
  auto n = (*resp)->CopyTo(out);
  (*resp)->Close();
  return n;
}

Result<std::string> Client::HistoryPreview(const Ctx& ctx, const HistoryItem& item) {
  int chosen = -1;
  for (size_t i = 0; i < item.parts.size(); ++i) {
    if (item.parts[i].mime == "text/plain") {
      chosen = static_cast<int>(i);
      break;
    }
  }
  if (item.kind == "directory") return std::string("目录快照");
  if (item.kind == "directory_reference") return std::string("源目录引用；发送时读取当前内容");
  if (chosen < 0) {
    if (item.kind == "files") {
      for (size_t i = 0; i < item.parts.size(); ++i) {
        if (item.parts[i].kind == "file") {
          chosen = static_cast<int>(i);
          break;
        }
      }
    } else if (item.kind == "image") {
      return std::string("图片");
    } else {
      return std::string("富文本");
    }
  }
  if (chosen < 0) return std::string();
  auto p = ItemPath(item.id);
  if (!p) return Fail(p.error());
  auto resp = Open(ctx, Request{"GET", ContentPath(*p, chosen)});
  if (!resp) return Fail(Error::New("cannot read history preview"));
  Response& r = **resp;
  if (r.status() != 200) {
    r.Close();
    return Fail(Error::New("history content unavailable"));
  }
  if (item.parts[static_cast<size_t>(chosen)].kind == "file") {
    std::string name = DispositionFilename(r.Header("Content-Disposition").value_or(""));
    r.Close();
    return name;
  }
  auto head = r.ReadPrefix(1024);
  r.Close();
  if (!head) return Fail(Error::New("cannot read history preview"));
  return std::string(textutil::TrimSpace(ToValidUtf8(*head)));
}

Result<HistorySearchPage> Client::SearchHistory(const Ctx& ctx, const Json& request) {
  return CallJson<HistorySearchPage>(ctx, "POST", "/v1/history/search",
                                     request.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Result<HistorySearchCandidatesPage> Client::ListHistorySearchCandidates(
    const Ctx& ctx, std::string_view field, std::string_view prefix, std::string_view cursor,
    int limit) {
  std::string body = JsonWriter()
                         .Str("field", field)
                         .StrOmit("prefix", prefix)
                         .StrOmit("cursor", cursor)
                         .I64Omit("limit", limit)
                         .Finish();
  return CallJson<HistorySearchCandidatesPage>(ctx, "POST", "/v1/history/search/candidates", body);
}

Result<HistorySearchCounts> Client::CountHistorySearches(const Ctx& ctx,
                                                         const std::vector<Json>& queries) {
  std::string body = JsonWriter().Value("queries", Json(queries)).Finish();
  return CallJson<HistorySearchCounts>(ctx, "POST", "/v1/history/search/counts", body);
}

}  // namespace kivo::api
