// What narrows the history view, asked every frame by the workspace shell,
// its empty states and the main window's search field: whether a search or
// filter is active, whether the service cannot run it, the scope's title,
// and the size of the whole history.
//
// Pure functions of the view state and its mirror; they change nothing.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <cstdint>
#include <string>

namespace kivo::desktopui {

struct viewState;

// A tag filter beyond the sidebar's tag scope.
bool hasExtraTagFilter(const viewState& v);
// A source filter beyond the sidebar's device scope.
bool hasExtraSourceFilter(const viewState& v);
// Text, type, time, extension, favourite (outside the favourites view), or
// a tag or source beyond the scope; the scope alone is none.
bool hasActiveSearchOrFilter(const viewState& v);
// The type "代码" or "链接" (the service searches neither), or a failed
// search while one is active.
bool isSearchUnavailableState(const viewState& v);
// "已收藏", a tag's label, a device's name, else "全部" (translated).
std::string historyHeadingTitle(const viewState& v);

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
historyTotal totalHistoryCount(const viewState& v);
// The count as text: digits, digits and "+", or "" when unknown.
std::string historyTotalText(const historyTotal& t);

}  // namespace kivo::desktopui
