/*
 * Answers the history views' questions about names and searches from the window fields the record
 * borrows. Names go through the frame's language or a hook; a search comes from the override, else
 * from the current conditions.
 */
#include "app/desktop/internal/desktopui/history/history_view.h"

#include "app/desktop/internal/desktopui/history/tag_manager.h"
#include "app/desktop/internal/desktopui/i18n.h"

namespace kivo::desktopui {

std::string historyView::tagLabel(const std::string& id) const { return historyTagLabel(tags, id, frame.language); }

std::string historyView::tagLabel(const historyTag& t) const { return historyTagLabel(t, frame.language); }

std::string historyView::historyOriginLabel(std::string_view source, std::string_view fallback) const {
  return desktopui::historyOriginLabel(frame, source, fallback);
}

std::string historyView::historySourceName(const entry& e) const {
  if (!e.sourceBackendID.empty() && state.syncPluginName) {
    // An empty plug-in name counts as unknown and falls through to the source's name.
    if (std::string name = state.syncPluginName(e.sourceBackendID); !name.empty()) return name;
  }
  return sourceName(e.source);
}

HistorySearchQuery historyView::searchQuery(runtime::TimePoint now) const {
  if (queryOverride) return *queryOverride;
  return historySearchQuery(searchConditionsNow(), now);
}

searchConditions historyView::searchConditionsNow() const {
  // The order must match the members of searchConditions; six are strings, so a swap still
  // compiles.
  return {query, kind, source, tag, timeRange, nav, search.extension, search.favorite};
}

// Const holds only for the record: the assignments go through its references into the window.
void historyView::storeSearchConditions(const searchConditions& c) const {
  query = c.query;
  kind = c.kind;
  source = c.source;
  tag = c.tag;
  timeRange = c.timeRange;
  nav = c.nav;
  search.extension = c.extension;
  search.favorite = c.favorite;
}

}  // namespace kivo::desktopui
