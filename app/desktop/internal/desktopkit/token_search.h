// TokenSearchField: the search box of the main window's toolbar. A text
// input preceded by removable filter chips, a suggestions popover under it,
// an optional filter button (with a count badge) that shows a caller-drawn
// filter panel in the same popover, a clear button and a shortcut hint.
//
// Four looks, chosen by the props:
// - collapsed trigger (Unified and Collapsed): one 28-unit toolbar button
//   that asks its owner to expand the search (OnExpand);
// - unified (Unified): a 32-unit pill growing up to 456 with chips, input,
//   hint or clear button, and filter button; chips that do not fit are
//   shown compact (no field labels, "@" before device values) or not at all,
//   and then the filter panel receives them;
// - disclosure (Toolbar without Unified): a 32-unit search button that
//   slides open into a 460-unit field;
// - plain (neither): a field in the kit's shared field look.
//
// The caller owns the query: text, tokens, suggestions, both open flags and
// the highlighted suggestion are its values, handed in every frame; the
// field writes only the text and the open flags, and reports picks,
// removals and clear requests in its result. Token commits from the
// keyboard (Enter or Tab on the highlight, Up and Down, Backspace on an
// empty input) are the caller's, in OnKey, which sees every key before the
// input applies it; the field itself consumes only Escape: it closes the
// filter panel, else dismisses the showing suggestions (Cleared), else asks
// the owner to leave (OnExit) or, in the disclosure look, collapses.
//
// Element-local values: "unified-focus" and "disclosure" (a
// searchDisclosureState) and "token-viewport" on the outer row,
// "desktopkit.focus" on the input.
//
// Thread-safety: the window's UI thread; every callback runs synchronously
// inside the call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/search_field.h"
#include "app/desktop/internal/desktopkit/suggestions.h"

namespace kivo::desktopkit {

struct TokenSearchFieldProps {
  bool Toolbar = false;  // the "input/small" geometry; without Unified the disclosure look
  bool Unified = false;
  bool Compact = false;         // unified, tighter: gap 5, start padding 8, input at least 28, no hint
  bool Collapsed = false;       // with Unified: only the trigger
  bool NarrowTakeover = false;  // closing the filter panel focuses the input
  std::string ActiveTooltip;
  bool ReturnFocus = false;  // collapsed trigger: focus it in this frame
  std::function<void()> OnExpand;
  std::function<void()> OnExit;  // unified: an Escape nothing else took
  std::string Label;
  std::string Placeholder;        // only while there are no tokens
  bool ExternalShortcut = false;  // the caller owns the focus shortcut: no Ctrl+F here
  std::string ShortcutHint;
  std::string* Value = nullptr;
  std::string Feedback;  // status line; keeps the popover up without suggestions
  std::vector<SearchFieldToken> Tokens;
  std::vector<SearchSuggestion> Suggestions;
  bool* Open = nullptr;                              // the suggestions popover
  int* Highlighted = nullptr;                        // -1 for none; null: hover highlights last one frame
  std::function<bool(const SearchFieldKey&)> OnKey;  // true consumes the key
  // Selections, reported and placed, count characters (code points).
  std::function<void(int, int)> OnSelectionChange;
  int Caret = -1;          // >= 0: put the input's caret before that character in this frame
  std::string ClearLabel;  // empty: no clear button
  std::string SuggestionsFooter;
  bool* FilterOpen = nullptr;
  int FilterCount = 0;
  std::string FilterLabel;                                                // empty: "Filters"
  std::function<void(const std::vector<SearchFieldToken>&)> FilterPanel;  // null: no filter button, no fitting
  bool Loading = false;
  bool Disabled = false;
};

struct searchDisclosureState {
  bool Open = false;
  bool Request = false;  // focus the input as soon as it can take focus
  bool WasFocused = false;
  bool ReturnFocus = false;
};

struct TokenSearchFieldResult {
  ui::Interaction Element;
  ui::Interaction Input;  // zero in the collapsed look
  bool Active = false;
  bool Changed = false;
  bool Submitted = false;
  int Picked = -1;
  std::string RemovedID;
  bool Cleared = false;
};

TokenSearchFieldResult TokenSearchField(const Kit& kit, ui::Ui& ui, const TokenSearchFieldProps& p);

// The tokens to show as chips in `available` width: all of them as they
// are, or all in compact form, or none.
std::vector<SearchFieldToken> fitSearchTokens(const Kit& kit, ui::Ui& ui, const std::vector<SearchFieldToken>& tokens,
                                              float available, float gap);

}  // namespace kivo::desktopkit
