// Search queries brought to one normal form, and the keys that bind a
// cursor to the query (or catalogue request) it was made for.
//
// A normal query has its terms lower-cased by simple case mapping (one code
// point to one, so positions in a folded text are positions in the text),
// empty terms dropped, and every list sorted in byte order without repeats;
// two queries that search the same thing normalise equal and so share a key.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "engine/errors.h"
#include "engine/search_records.h"
#include "internal/store/records.h"

namespace kivo::engine::search {

inline constexpr size_t kMaxTerms = 16;
inline constexpr size_t kMaxListValues = 64;
inline constexpr size_t kMaxTermBytes = 4096;
inline constexpr size_t kMaxTermsBytes = 8192;

// `s` lower-cased code point by code point (Unicode simple case mapping,
// root locale). `s` must be valid UTF-8.
std::string FoldText(std::string_view s);

// The normal form of `q`, or "invalid_argument" "invalid history search
// query" for any broken rule (the message never says which).
Result<HistorySearchQuery> NormalizeSearch(const HistorySearchQuery& q);

// "search:" and the hex SHA-256 of the normal query's JSON form.
std::string QueryKey(const HistorySearchQuery& normal);
// "catalogue:" and the hex SHA-256 of the JSON array [field, folded prefix].
std::string CatalogueKey(std::string_view field, std::string_view folded_prefix);

// The database filter of a normal query.
store::SearchFilter ToStoreFilter(const HistorySearchQuery& normal);

}  // namespace kivo::engine::search
