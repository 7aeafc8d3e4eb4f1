#include "internal/localapi/search_query.h"

#include <nlohmann/json.hpp>

#include "internal/localapi/strict_members.h"

namespace kivo::api {

namespace {

void putList(nlohmann::ordered_json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

nlohmann::ordered_json SearchSourceToJson(const HistorySearchSource& s) {
  nlohmann::ordered_json j;
  j["kind"] = s.kind;
  if (!s.device_id.empty()) j["device_id"] = s.device_id;
  return j;
}

nlohmann::ordered_json SearchQueryToJson(const HistorySearchQuery& q) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  putList(j, "text_terms", q.text_terms);
  putList(j, "types", q.types);
  putList(j, "tags", q.tags);
  if (!q.tag_match.empty()) j["tag_match"] = q.tag_match;
  if (!q.sources.empty()) {
    auto& a = j["sources"] = nlohmann::ordered_json::array();
    for (const auto& s : q.sources) a.push_back(SearchSourceToJson(s));
  }
  putList(j, "extensions", q.extensions);
  if (q.created_from_ms != 0) j["created_from_ms"] = q.created_from_ms;
  if (q.created_before_ms != 0) j["created_before_ms"] = q.created_before_ms;
  return j;
}

Result<HistorySearchSource> SearchSourceFromJson(const nlohmann::json& j) {
  HistorySearchSource s;
  MemberReader r(j);
  r.Str("kind", s.kind).Str("device_id", s.device_id);
  if (!r.ok()) return Fail(r.status().error());
  return s;
}

Result<HistorySearchQuery> SearchQueryFromJson(const nlohmann::json& j) {
  HistorySearchQuery q;
  MemberReader r(j);
  r.Strings("text_terms", q.text_terms)
      .Strings("types", q.types)
      .Strings("tags", q.tags)
      .Str("tag_match", q.tag_match)
      .Strings("extensions", q.extensions)
      .I64("created_from_ms", q.created_from_ms)
      .I64("created_before_ms", q.created_before_ms);
  if (const nlohmann::json* sources = r.Array("sources")) {
    for (const auto& e : *sources) {
      auto s = SearchSourceFromJson(e);
      if (!s) return Fail(s.error());
      q.sources.push_back(std::move(*s));
    }
  }
  if (!r.ok()) return Fail(r.status().error());
  return q;
}

}  // namespace kivo::api
