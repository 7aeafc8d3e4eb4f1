// What narrows the history view, as the no-results view shows it: one
// removable chip per condition (activeConstraintChips), and for each
// condition the search that drops just it, with the number of items that
// search finds (buildRelaxationCandidates, activeRelaxations).
//
// A candidate's count is read only from the mirror's search count table,
// which the service's count route fills (the search field asks for
// searchRelaxationQueries while the list is empty); nothing here counts
// loaded entries, which are at most one window of the history. A count not
// yet answered is 0 and hides the candidate.
//
// The builders read the view and change nothing; the actions they hand out
// (apply, remove) hold a copy of the record, whose fields are the
// window's: run them in the frame that built them.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopkit/search_field.h"
#include "app/desktop/internal/desktopui/history/history_view.h"
#include "app/desktop/internal/desktopui/history/search_model.h"
#include "app/desktop/internal/desktopui/mirror/live_search.h"

namespace kivo::desktopui {


struct historyRelaxation {
  std::string id;  // scope, time, type, source, tag, extension, favorite, query
  std::string label;
  HistorySearchQuery query;
  uint64_t count = 0;
  std::function<void()> apply;
};

struct emptyConstraintChip {
  std::string id;  // scope, kind, tag, source, time, ext, favorite
  std::string field, value;
  desktopkit::SearchTokenKind kind = 0;
  std::function<void()> remove;
};

// The translated label of a time-range value; an unknown value unchanged.
std::string timeRangeLabel(const frameContext& f, std::string_view value);
// Every candidate whose condition holds, in the fixed order.
std::vector<historyRelaxation> buildRelaxationCandidates(const historyView& v);
// The count of the conditions `c` under the mirror's count table (0 while
// not answered).
uint64_t candidateMatchCount(const historyView& v, const searchConditions& c);
// The candidates' queries, for the count batch; none while nothing is
// active or the type is one the service cannot search.
std::vector<HistorySearchQuery> searchRelaxationQueries(const historyView& v);
// The first four candidates with a positive count, in order.
std::vector<historyRelaxation> activeRelaxations(const historyView& v);
std::vector<emptyConstraintChip> activeConstraintChips(const historyView& v);

}  // namespace kivo::desktopui
