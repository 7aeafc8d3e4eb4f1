// The history search query: the one record the engine evaluates, the
// service's search and count routes read and the desktop asks with.
//
// Two queries are the same search exactly when they compare equal; the
// order of <=> is field by field, for maps keyed by query. The JSON form
// has its keys in field order and leaves empty lists and strings and zero
// times out, so equal queries write the same bytes:
//   {"text_terms":[..],"types":[..],"tags":[..],"tag_match":"all",
//    "sources":[{"kind":"device","device_id":".."}],"extensions":[..],
//    "created_from_ms":N,"created_before_ms":N}
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace kivo::api {

// "local", "device" (with device_id), "external" or "migration".
struct HistorySearchSource {
  std::string kind;       // "kind"
  std::string device_id;  // "device_id", omitted when empty
  bool operator==(const HistorySearchSource&) const = default;
  auto operator<=>(const HistorySearchSource&) const = default;
};

struct HistorySearchQuery {
  std::vector<std::string> text_terms;        // "text_terms"
  std::vector<std::string> types;             // "types"
  std::vector<std::string> tags;              // "tags"
  std::string tag_match;                      // "tag_match": "all", "any" or empty
  std::vector<HistorySearchSource> sources;   // "sources"
  std::vector<std::string> extensions;        // "extensions"
  int64_t created_from_ms = 0;                // "created_from_ms", inclusive; 0: none
  int64_t created_before_ms = 0;              // "created_before_ms", exclusive; 0: none
  bool operator==(const HistorySearchQuery&) const = default;
  auto operator<=>(const HistorySearchQuery&) const = default;
};

nlohmann::ordered_json SearchSourceToJson(const HistorySearchSource& s);
nlohmann::ordered_json SearchQueryToJson(const HistorySearchQuery& q);

// Reads the form above: unknown keys are ignored and an absent or null
// member leaves its field empty; anything else of the wrong type (a list
// element that is not a string, a source that is not an object, a time
// written as a float or above INT64_MAX, a query that is not an object)
// fails with the jsonutil error naming it.
Result<HistorySearchSource> SearchSourceFromJson(const nlohmann::json& j);
Result<HistorySearchQuery> SearchQueryFromJson(const nlohmann::json& j);

}  // namespace kivo::api
