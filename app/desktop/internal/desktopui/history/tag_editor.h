// The tag editor of a history item's detail: the suggestions for the text
// typed into its add-tag field, and the pick that adds a tag to the item
// (creating a custom tag with its colour when the suggestion says so).
// Built-in tags are never offered, added or removed here, and the
// favourite tag is kept on the item by every change.
//
// A created tag is saved in two steps of the mirror: the colour into the
// configuration first, then, once the service applied it, the item's tags.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/suggestions.h"
#include "app/desktop/internal/desktopui/history/history_view.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::desktopui {

// The editor's colour cycle, in order.
inline constexpr const char* kTagEditorColors[] = {"orange", "blue", "green", "purple", "gray"};
// The colour after (or, with `back`, before) `color` in the cycle; a colour
// not in it stands before the first.
std::string nextTagEditorColor(const std::string& color, bool back);
// The suggestions for historyView::tagEditor.query: a create suggestion
// first when the text names no tag, then the matching custom tags the
// entry lacks (6 at most; 3 unmatched ones for a text that matches none).
std::vector<desktopkit::SearchSuggestion> tagSuggestions(const historyView& v, const entry& e);
// Adds the suggestion's tag to the selected entry `e` (see the file
// comment); nothing for "favorite", another entry, a tag it has, or while
// a mutation runs. Closes the editor once a save has started.
void pickTag(const historyView& v, const entry& e, const std::string& color, const desktopkit::SearchSuggestion& s);
// The key handler of the editor's field; whether it took the key.
bool tagEditorKey(const historyView& v, const entry& e, const std::string& key, bool shift);
// The detail pane's tag row of `e`, each frame: a chip per tag (a remove
// control on custom ones), then the add button or the editor's field.
void detailTags(const historyView& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors, const entry& e);

}  // namespace kivo::desktopui
