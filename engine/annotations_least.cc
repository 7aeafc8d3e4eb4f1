// Least forms of the annotation calls, and the annotation record's JSON.
#include <algorithm>
#include <numeric>
#include <nlohmann/json.hpp>

#include "engine/slots.h"

namespace kivo::engine {

// Fails without looking at its argument, so an empty history ID gets the same kUnavailable as a
// valid one.
Result<std::vector<HistoryAnnotation>> ContentSlot::ListAnnotations(std::string_view) {
  return Fail(NewErr(kUnavailable, "the content store is not installed"));
}
Result<OpenedAnnotationAsset> ContentSlot::OpenAnnotationAsset(std::string_view, std::string_view, std::string_view,
                                                               std::string_view) {
  return Fail(NewErr(kUnavailable, "the content store is not installed"));
}

// The history ID is checked first, so a call with both arguments bad reports the history ID. An
// empty plug-in id succeeds with nothing done.
Status PluginSlot::EnrichHistory(const std::string& history_id, const std::string& plugin_id, bool) {
  if (history_id.empty()) return Fail(NewErr(kInvalidArgument, "history ID is required"));
  if (!plugin_id.empty()) return Fail(NewErr(kNotFound, "no such enricher plugin"));
  return Ok();
}

std::vector<procmetrics::PerfProcessDesc> PluginSlot::PerfProcesses() { return {}; }

// Sorts indices, not keys, by the pair's first string and then its second. Keys (b,x), (a,y),
// (a,x) give 2, 1, 0; equal keys keep their input order because the sort is stable.
std::vector<size_t> PluginSlot::AnnotationOrder(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  return order;
}

nlohmann::ordered_json HistoryAnnotationToJson(const HistoryAnnotation& a) {
  nlohmann::ordered_json j;
  j["plugin_id"] = a.plugin_id;
  j["type"] = a.type;
  j["plugin_version"] = a.plugin_version;
  // With exceptions turned off, text that is not valid JSON parses to a discarded value; it
  // becomes null so the rest of the record is still written.
  j["payload"] = nlohmann::ordered_json::parse(a.payload, nullptr, false);
  if (j["payload"].is_discarded()) j["payload"] = nullptr;
  if (!a.assets.empty()) {
    auto assets = nlohmann::ordered_json::array();
    for (const auto& s : a.assets) assets.push_back({{"key", s.key}, {"mime", s.mime}, {"size", s.size}});
    j["assets"] = std::move(assets);
  }
  j["updated_at_ms"] = a.updated_at_ms;
  return j;
}

}  // namespace kivo::engine
