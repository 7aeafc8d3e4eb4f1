// The history search component: the engine's search slot.
//
// SearchHistory normalises the query, opens the cursor (which binds a search
// to its query, its engine instance and the highest sequence number its
// first page saw), reads one page plus one row from the database's
// read-only snapshot and adds previews with highlights. Counts and facet
// candidates are single reads of the same snapshot kind. Every read has a
// deadline (2 s, counts 4 s); a read that fails or ends reports through
// SearchError, which never lets database details reach clients.
//
// Ownership: the slot owns its cursor port. Thread-safety: the calls hold
// no state of their own and may run concurrently.
#pragma once

#include <functional>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "engine/search/cursors.h"
#include "engine/slots.h"

namespace kivo::engine::search {

inline constexpr int64_t kDefaultLimit = 50;
inline constexpr int64_t kMaxLimit = 200;
inline constexpr size_t kMaxCountQueries = 32;
inline constexpr size_t kMaxPrefixBytes = 4096;
inline constexpr std::string_view kExcludedTag = "favorite";

// The engine error for a failed search read: the context's end when it
// ended, else "unavailable" (index incomplete, or any other failure).
Error SearchError(const runtime::Context& ctx, const Error& db_error);

// The client form of a hit's stored row.
using ClientItemFn = std::function<HistoryItem(const store::HistoryItem&)>;

// Hits take the plain client conversion (parts not marked available).
std::unique_ptr<SearchSlot> NewSearchSlot(std::shared_ptr<Cursors> cursors);
std::unique_ptr<SearchSlot> NewSearchSlot(std::shared_ptr<Cursors> cursors, ClientItemFn client);

// The JSON of a page: "hits" [{"item", "preview"}], "next_cursor"?,
// "history_revision" (decimal string), "evaluated_at_ms",
// "index_incomplete"? (only when true).
nlohmann::ordered_json SearchPageToJson(const HistorySearchPage& page);

}  // namespace kivo::engine::search
