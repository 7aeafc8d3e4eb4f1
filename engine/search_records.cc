// JSON forms of the history search records.
#include "engine/search_records.h"

#include <string>
#include <nlohmann/json.hpp>

namespace kivo::engine {

namespace {

void putList(nlohmann::ordered_json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

nlohmann::ordered_json sourceToJson(const HistorySearchSource& s) {
  nlohmann::ordered_json j;
  j["kind"] = s.Kind;
  if (!s.DeviceID.empty()) j["device_id"] = s.DeviceID;
  return j;
}

Error badQuery() { return NewErr(kInvalidArgument, "invalid history search query"); }

bool readStrings(const nlohmann::json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

bool readString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readInt(const nlohmann::json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

}  // namespace

nlohmann::ordered_json QueryToJson(const HistorySearchQuery& q) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  putList(j, "text_terms", q.TextTerms);
  putList(j, "types", q.Types);
  putList(j, "tags", q.Tags);
  if (!q.TagMatch.empty()) j["tag_match"] = q.TagMatch;
  if (!q.Sources.empty()) {
    auto& a = j["sources"] = nlohmann::ordered_json::array();
    for (const auto& s : q.Sources) a.push_back(sourceToJson(s));
  }
  putList(j, "extensions", q.Extensions);
  if (q.CreatedFromMs != 0) j["created_from_ms"] = q.CreatedFromMs;
  if (q.CreatedBeforeMs != 0) j["created_before_ms"] = q.CreatedBeforeMs;
  return j;
}

Result<HistorySearchQuery> QueryFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(badQuery());
  HistorySearchQuery q;
  if (!readStrings(j, "text_terms", q.TextTerms) || !readStrings(j, "types", q.Types) ||
      !readStrings(j, "tags", q.Tags) || !readString(j, "tag_match", q.TagMatch) ||
      !readStrings(j, "extensions", q.Extensions) || !readInt(j, "created_from_ms", q.CreatedFromMs) ||
      !readInt(j, "created_before_ms", q.CreatedBeforeMs)) {
    return Fail(badQuery());
  }
  if (auto it = j.find("sources"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(badQuery());
    for (const auto& s : *it) {
      if (!s.is_object()) return Fail(badQuery());
      HistorySearchSource src;
      if (!readString(s, "kind", src.Kind) || !readString(s, "device_id", src.DeviceID)) return Fail(badQuery());
      q.Sources.push_back(std::move(src));
    }
  }
  return q;
}

nlohmann::ordered_json PreviewToJson(const HistorySearchPreview& p) {
  nlohmann::ordered_json j;
  j["text"] = p.Text;
  auto& h = j["highlights"] = nlohmann::ordered_json::array();
  for (const auto& r : p.Highlights) h.push_back({{"start", r.Start}, {"end", r.End}});
  if (!p.MatchKind.empty()) j["match_kind"] = p.MatchKind;
  return j;
}

nlohmann::ordered_json CountsToJson(const HistorySearchCounts& c) {
  nlohmann::ordered_json j;
  j["counts"] = nlohmann::ordered_json::array();
  for (uint64_t n : c.Counts) j["counts"].push_back(n);
  j["history_revision"] = std::to_string(c.HistoryRevision);
  j["evaluated_at_ms"] = c.EvaluatedAtMs;
  if (c.IndexIncomplete) j["index_incomplete"] = true;
  return j;
}

nlohmann::ordered_json CandidatesToJson(const HistorySearchCandidatesPage& p) {
  nlohmann::ordered_json j;
  auto& a = j["candidates"] = nlohmann::ordered_json::array();
  for (const auto& c : p.Candidates) {
    nlohmann::ordered_json e;
    e["value"] = c.Value;
    e["label"] = c.Label;
    if (c.Source) e["source"] = sourceToJson(*c.Source);
    a.push_back(std::move(e));
  }
  if (!p.NextCursor.empty()) j["next_cursor"] = p.NextCursor;
  j["history_revision"] = std::to_string(p.HistoryRevision);
  j["evaluated_at_ms"] = p.EvaluatedAtMs;
  if (p.IndexIncomplete) j["index_incomplete"] = true;
  return j;
}

}  // namespace kivo::engine
