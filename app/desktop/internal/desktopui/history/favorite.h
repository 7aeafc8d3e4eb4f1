// Favourites: a history item is a favourite when its tags hold the
// reserved tag "favorite" (compared byte for byte). The window never shows
// it as a tag; every change of an item's other tags keeps it.
//
// toggleFavorites makes every given item a favourite, or none of them when
// all already are, as one mutation of the window's mirror (15 s): one
// history update per item whose state changes, in order, each with the
// revision the mirror holds, stopping at the first failure. An id the
// mirror does not hold stops the toggle before anything is sent.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/internal/desktopui/history/history_view.h"

namespace kivo::desktopui {

inline constexpr std::string_view kFavoriteTag = "favorite";

// `tags` without any "favorite", followed by one "favorite" when `on`.
std::vector<std::string> withFavoriteTag(const std::vector<std::string>& tags, bool on);
bool hasFavoriteTag(const std::vector<std::string>& tags);
// See the file comment. Nothing for no ids or while a mutation runs.
void toggleFavorites(const historyView& v, const std::vector<std::string>& ids);
// The same toggle of the items `s` holds, for a room that is not the
// history workspace: its warning toast in `frame`, its one mutation
// through `mutate` (historyHooks::mutate).
void toggleFavorites(liveState* s, const frameContext& frame, const decltype(historyHooks::mutate)& mutate,
                     const std::vector<std::string>& ids);
// toggleFavorites over the history list's selection.
void togglePin(const historyView& v);

}  // namespace kivo::desktopui
