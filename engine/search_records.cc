// JSON forms of the history search records.
#include "engine/search_records.h"

#include <string>
#include <nlohmann/json.hpp>

namespace kivo::engine {

namespace {

Error badQuery() { return NewErr(kInvalidArgument, "invalid history search query"); }

}  // namespace

Result<HistorySearchQuery> QueryFromJson(const nlohmann::json& j) {
  // The parser's own error is dropped, so callers see the same message whichever member was at
  // fault.
  auto q = api::SearchQueryFromJson(j);
  if (!q) return Fail(badQuery());
  return q;
}

nlohmann::ordered_json PreviewToJson(const HistorySearchPreview& p) {
  nlohmann::ordered_json j;
  j["text"] = p.Text;
  // Created before the loop so that no highlights gives [] and not null. The reference is used
  // only until the next key is added, since an ordered object may move its members when it grows.
  auto& h = j["highlights"] = nlohmann::ordered_json::array();
  for (const auto& r : p.Highlights) h.push_back({{"start", r.Start}, {"end", r.End}});
  if (!p.MatchKind.empty()) j["match_kind"] = p.MatchKind;
  return j;
}

nlohmann::ordered_json CountsToJson(const HistorySearchCounts& c) {
  nlohmann::ordered_json j;
  j["counts"] = nlohmann::ordered_json::array();
  for (uint64_t n : c.Counts) j["counts"].push_back(n);
  // A string keeps all 64 bits for readers that hold JSON numbers as doubles, which are exact only
  // up to 2^53.
  j["history_revision"] = std::to_string(c.HistoryRevision);
  j["evaluated_at_ms"] = c.EvaluatedAtMs;
  if (c.IndexIncomplete) j["index_incomplete"] = true;
  return j;
}

nlohmann::ordered_json CandidatesToJson(const HistorySearchCandidatesPage& p) {
  nlohmann::ordered_json j;
  // Fill the array through this reference before adding further keys to j, which could leave it
  // dangling.
  auto& a = j["candidates"] = nlohmann::ordered_json::array();
  for (const auto& c : p.Candidates) {
    nlohmann::ordered_json e;
    e["value"] = c.Value;
    e["label"] = c.Label;
    if (c.Source) e["source"] = api::SearchSourceToJson(*c.Source);
    a.push_back(std::move(e));
  }
  if (!p.NextCursor.empty()) j["next_cursor"] = p.NextCursor;
  j["history_revision"] = std::to_string(p.HistoryRevision);
  j["evaluated_at_ms"] = p.EvaluatedAtMs;
  if (p.IndexIncomplete) j["index_incomplete"] = true;
  return j;
}

}  // namespace kivo::engine
