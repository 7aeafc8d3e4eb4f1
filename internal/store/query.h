// SQL building blocks shared by history listing and search (package-internal).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "internal/store/sql.h"
#include "internal/store/store.h"

namespace kivo::store {

// Conditions and their arguments, in order; joined with " AND ". The
// arguments own their values (a predicate outlives the filter it was built
// from), so texts are pushed as std::string rvalues.
struct Pred {
  std::vector<std::string> conds;
  Args args;
  std::string Joined() const;  // "1" when there are no conditions
};

// The item columns read by scanItem, over "clip_items i JOIN clip_item_order o".
extern const char kItemCols[];
extern const char kItemFrom[];

std::string placeholders(size_t n);
// The store's bounds on a page limit and on a filter's lists
// (kMaxPageItems, kMaxFilterValues); an "invalid_argument" error otherwise.
Status checkLimit(int64_t limit);
Status checkFilter(const HistoryFilter& f);
Status checkFilter(const SearchFilter& f);
Pred historyPredicate(const HistoryQuery& q);
Pred searchPredicate(bool with_text, const SearchRead& r);

// The rows of one history page (item columns, not yet filled), newest
// first by order time then seq, at most q.Limit. A page bounded by creation
// time (FromMs, BeforeMs) seeks the order index to its bound, where list
// and creation time agree (an order time is never below its creation time
// but for edits this code never makes), and takes the items whose list
// time stands outside the bound from clip_item_displaced; so it costs what
// a cursor page costs, however many items lie above or below the bound.
Result<std::vector<HistoryItem>> pageRows(Conn& c, const HistoryQuery& q);

HistoryItem scanItem(const Row& st);
// Appends tags, parts, backend states and targets of `item` (Seq set).
Status fill(Conn& c, HistoryItem& item, bool with_inline);
Status fillAll(Conn& c, std::span<HistoryItem> items, bool with_inline);
// Integers as a JSON array, bound as one parameter and read with json_each.
std::string jsonIds(std::span<const int64_t> ids);
// Runs a query of kItemCols rows and fills each item.
Result<std::vector<HistoryItem>> queryItems(Conn& c, const std::string& sql, const Args& args, bool with_inline);

}  // namespace kivo::store
