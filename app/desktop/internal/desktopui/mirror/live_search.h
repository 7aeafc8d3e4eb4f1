// The history search of a window: the query record, its canonical key and
// the facet candidates of the service's catalogue. The search field's word
// grammar is search_model.h.
//
// Two searches are the same exactly when their records are equal: that is
// how loads, counts and detail reads recognise results that belong to an
// older search.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/desktop/internal/desktopui/history/search_model.h"
#include "internal/localapi/search_query.h"

namespace kivo::desktopui {

// The service's own query record (its JSON form and order included).
using HistorySearchSource = api::HistorySearchSource;
using HistorySearchQuery = api::HistorySearchQuery;

// The JSON text of api::SearchQueryToJson.
std::string searchQueryKey(const HistorySearchQuery& q);
// A hash of every field: equal queries hash alike.
uint64_t hashSearchQuery(const HistorySearchQuery& q);
// A copy that shares nothing with `q` (value semantics make every copy
// deep; kept as the one name callers use for it).
HistorySearchQuery copySearchQuery(const HistorySearchQuery& q);
// The text without surrounding white space as the one term; none when empty.
std::vector<std::string> queryLiteral(std::string_view text);

// Counts of searches, by search.
using searchCounts = std::map<HistorySearchQuery, uint64_t>;

// One facet value of the service's catalogue.
struct HistorySearchCandidate {
  std::string value;
  std::string label;
  std::optional<HistorySearchSource> source;
  bool operator==(const HistorySearchCandidate&) const = default;
};
// The candidates of a catalogue reply; entries that are not objects with a
// string value are skipped.
std::vector<HistorySearchCandidate> decodeCandidates(const nlohmann::json& candidates);
// The base, then each extra candidate whose value the base lacks.
std::vector<HistorySearchCandidate> mergeSearchCandidates(const std::vector<HistorySearchCandidate>& base,
                                                          const std::vector<HistorySearchCandidate>& extra);

}  // namespace kivo::desktopui
