// What narrows the history view, asked every frame by the workspace shell,
// its empty states and the main window's search field: whether a search or
// filter is active, whether the service cannot run it, the scope's title,
// and the size of the whole history.
//
// Pure functions of the workspace's record and its mirror; they change
// nothing.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <cstdint>
#include <string>

#include "app/desktop/internal/desktopui/history/history_view.h"

namespace kivo::desktopui {


// A tag filter beyond the sidebar's tag scope.
bool hasExtraTagFilter(const historyView& v);
// A source filter beyond the sidebar's device scope.
bool hasExtraSourceFilter(const historyView& v);
// Text, type, time, extension, favourite (outside the favourites view), or
// a tag or source beyond the scope; the scope alone is none.
bool hasActiveSearchOrFilter(const historyView& v);
// The type "代码" or "链接" (the service searches neither), or a failed
// search while one is active.
bool isSearchUnavailableState(const historyView& v);
// "已收藏", a tag's label, a device's name, else "全部" (translated).
std::string historyHeadingTitle(const historyView& v);

struct historyTotal {
  uint64_t count = 0;
  bool known = false;
  // The count is a lower bound: the loaded window of an unfiltered view
  // while more pages exist (shown "%d+").
  bool atLeast = false;
};
// The number of items in the whole history: the service's count when the
// mirror has it; else, for an unfiltered "all" view once loaded, the loaded
// window, marked as a lower bound while more pages exist.
historyTotal totalHistoryCount(const historyView& v);
// The count as text: digits, digits and "+", or "" when unknown.
std::string historyTotalText(const historyTotal& t);

}  // namespace kivo::desktopui
