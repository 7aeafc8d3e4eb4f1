// The records of history search: queries, pages of hits with previews,
// counts and facet candidates, as the engine's search calls take and return
// them and as the local API encodes them (JSON keys in the comments).
//
// A hit carries its item twice: `Client`, the form shown to clients (the
// history component's conversion, parts' availability included), and
// `Item`, the row as the history database stored it, for the engine's own
// use.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/errors.h"
#include "engine/history_records.h"
#include "internal/localapi/search_query.h"
#include "internal/store/records.h"

namespace kivo::engine {

// One record for the engine, the service's routes and the desktop; its
// JSON form is the local API's (internal/localapi/search_query.h).
using HistorySearchSource = api::HistorySearchSource;
using HistorySearchQuery = api::HistorySearchQuery;

struct HistorySearchRequest {
  HistorySearchQuery Query;  // "query"
  std::string Cursor;        // "cursor"
  int64_t Limit = 0;         // "limit"; 0 means 50
};

// A half-open range of code point positions in a preview's text.
struct HistorySearchRange {
  int64_t Start = 0;  // "start"
  int64_t End = 0;    // "end"
  bool operator==(const HistorySearchRange&) const = default;
};

struct HistorySearchPreview {
  std::string Text;                             // "text"
  std::vector<HistorySearchRange> Highlights;  // "highlights", always an array
  std::string MatchKind;                        // "match_kind": "base" or an enrichment kind
  bool operator==(const HistorySearchPreview&) const = default;
};

struct HistorySearchHit {
  store::HistoryItem Item;       // the stored row (not sent to clients)
  HistorySearchPreview Preview;  // "preview"
  HistoryItem Client;            // "item"
};

struct HistorySearchPage {
  std::vector<HistorySearchHit> Hits;  // "hits"
  std::string NextCursor;              // "next_cursor"
  uint64_t HistoryRevision = 0;        // "history_revision" (decimal string)
  int64_t EvaluatedAtMs = 0;           // "evaluated_at_ms"
  bool IndexIncomplete = false;        // "index_incomplete", omitted when false
};

struct HistorySearchCounts {
  std::vector<uint64_t> Counts;  // "counts", one per query in request order
  uint64_t HistoryRevision = 0;
  int64_t EvaluatedAtMs = 0;
  // "index_incomplete", omitted when false: as on a search page, an item a
  // query selects is not in the index yet, so its text is not counted.
  bool IndexIncomplete = false;
};

struct HistorySearchCandidatesRequest {
  std::string Field;   // "field": "tag", "source" or "extension"
  std::string Prefix;  // "prefix"
  std::string Cursor;  // "cursor"
  int64_t Limit = 0;   // "limit"; 0 means 50
};

struct HistorySearchCandidate {
  std::string Value;                          // "value"
  std::string Label;                          // "label"
  std::optional<HistorySearchSource> Source;  // "source", only for source candidates
};

struct HistorySearchCandidatesPage {
  std::vector<HistorySearchCandidate> Candidates;  // "candidates"
  std::string NextCursor;                          // "next_cursor"
  uint64_t HistoryRevision = 0;
  int64_t EvaluatedAtMs = 0;
  // "index_incomplete", omitted when false: extensions of items not yet in
  // the index are not listed.
  bool IndexIncomplete = false;
};

// JSON forms with the keys above; absent and empty values are omitted on
// the way out. QueryFromJson is api::SearchQueryFromJson with its refusal
// (a value of the wrong type; unknown keys are ignored) turned into
// "invalid_argument" "invalid history search query".
Result<HistorySearchQuery> QueryFromJson(const nlohmann::json& j);
nlohmann::ordered_json PreviewToJson(const HistorySearchPreview& p);
nlohmann::ordered_json CountsToJson(const HistorySearchCounts& c);
nlohmann::ordered_json CandidatesToJson(const HistorySearchCandidatesPage& p);

}  // namespace kivo::engine
