/*
 * Translates key presses, text edits and input-method state into calls on one shared
 * quickPanelState, with a true result meaning the key was consumed. qpRawKey claims Space for
 * multi-select and leaves a one-shot flag that qpTextChanged or qpRawKeyUp clears, so the same
 * press does not also edit the query. qpTextKey first copies the field into the state, then tries
 * the open menu, the keys for an empty query, paste and copy, the configurable commands and
 * finally the fixed chords. Picks end in qpConfirm or selectAndPaste, which act on the current
 * rows or park a pendingRestore until newer rows exist.
 */
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_keys.h"

#include <algorithm>
#include <map>

#include "app/desktop/internal/desktopui/mirror/live.h"
#include "app/desktop/internal/desktopui/quickpanel/quick_panel_model.h"

namespace kivo::desktopui {

namespace {

namespace dk = desktopkeys;

constexpr uint32_t kCtrl = dk::kStrokeCtrl, kShift = dk::kStrokeShift, kAlt = dk::kStrokeAlt,
                   kSuper = dk::kStrokeSuper;

// The key's name in the shortcut tables ("arrowup", "enter", "a"), or "".
std::string keyName(std::string_view key) { return std::string(dk::shortcutKeyName(dk::shortcutEventKey(key))); }

// An unknown key has the name "", which has size 0 and matches nothing, so it is not a character;
// neither are named keys such as "enter".
bool isCharacterKey(std::string_view name) {
  if (name == "space") return true;
  if (name.size() == 1) return true;  // letters and digits
  static constexpr std::string_view kPunct[] = {"minus",       "equal",        "comma",     "period",
                                                "slash",       "semicolon",    "quote",     "bracketleft",
                                                "bracketright", "backslash",   "backquote"};
  return std::find(std::begin(kPunct), std::end(kPunct), name) != std::end(kPunct);
}

bool hasRows(const quickPanelState& p) { return !p.rows.empty(); }
bool imageGrid(const quickPanelState& p) { return p.kind == kQuickImages; }

// An outcome recorded earlier is kept; the escape outcome only fills an empty one. The engine
// callback may be unset, hence the test.
void dismissNow(quickPanelState& p) {
  p.invalidateMerge();
  if (p.outcome.empty()) p.outcome = "dismissed_escape";
  if (p.dismissEngine) p.dismissEngine(true);
  p.visible = false;
  p.update();
}

// Moves within one grid row and never wraps: at the first or last column the target stays the
// current tile. With four columns, tile 7 is in column 3, so moving right keeps 7.
void gridColumnMove(quickPanelState& p, bool right) {
  if (!imageGrid(p) || !p.menu.empty() || p.rows.empty()) return;
  int col = p.selected % kQuickGridColumns;
  int target = p.selected;
  if (right && col < kQuickGridColumns - 1) ++target;
  if (!right && col > 0) --target;
  p.listBrowsing = true;
  p.selectRow(target);
}

void selectEdge(quickPanelState& p, bool last) {
  // Without this return, an empty list would ask for row -1.
  if (p.rows.empty()) return;
  p.listBrowsing = true;
  p.selectRow(last ? static_cast<int>(p.rows.size()) - 1 : 0);
}

// The handlers hold p by reference, so the map must not outlive it; qpTextKey builds a fresh one
// per key press. With menuOnly set, only the actions command is bound, so no chord can change the
// filter, zoom or history behind an open menu.
std::map<std::string, std::function<void()>, std::less<>> commandHandlers(quickPanelState& p, bool menuOnly) {
  std::map<std::string, std::function<void()>, std::less<>> h;
  h["quickPanel.actions"] = [&p] { p.openActions(); };
  if (menuOnly) return h;
  h["quickPanel.favorite"] = [&p] {
    // A set queryDue means a search is still pending and the rows belong to the older query, so
    // the active row is not the one to mark.
    if (p.activeRow() && p.queryDue == runtime::TimePoint{}) p.runAction("favorite");
  };
  h["quickPanel.favoritesFilter"] = [&p] { p.toggleFavoriteFilter(); };
  h["quickPanel.clear"] = [&p] { p.clear(); };
  h["quickPanel.windowIncrease"] = [&p] { p.windowZoom = std::min(5, p.windowZoom + 1); };
  h["quickPanel.windowDecrease"] = [&p] { p.windowZoom = std::max(-2, p.windowZoom - 1); };
  h["quickPanel.textIncrease"] = [&p] { p.textZoom = std::min(4, p.textZoom + 1); };
  h["quickPanel.textDecrease"] = [&p] { p.textZoom = std::max(-2, p.textZoom - 1); };
  return h;
}

// The fixed chords; true when one matched.
bool fixedKey(quickPanelState& p, uint32_t mods, const std::string& name) {
  // Modifiers must match exactly, so "enter" with Ctrl+Shift needs its own entry and a chord that
  // includes Super matches nothing here.
  auto is = [&](uint32_t m, std::string_view n) { return mods == m && name == n; };
  const int gridStep = imageGrid(p) ? kQuickGridColumns : 1;
  if (is(0, "escape")) p.escape();
  else if (is(0, "tab")) p.tab(false);
  else if (is(kShift, "tab")) p.tab(true);
  else if (is(0, "arrowup") || is(kCtrl, "p")) p.navigate(false);
  else if (is(0, "arrowdown") || is(kCtrl, "n")) p.navigate(true);
  else if (is(kShift, "arrowup")) p.extendMultiSelect(-gridStep);
  else if (is(kShift, "arrowdown")) p.extendMultiSelect(gridStep);
  else if (is(0, "pageup")) p.pageNavigate(false);
  else if (is(0, "pagedown")) p.pageNavigate(true);
  else if (is(kAlt, "home") || is(kCtrl, "home")) selectEdge(p, false);
  else if (is(kAlt, "end") || is(kCtrl, "end")) selectEdge(p, true);
  else if (is(kAlt, "arrowleft")) gridColumnMove(p, false);
  else if (is(kAlt, "arrowright")) gridColumnMove(p, true);
  else if (is(kAlt, "arrowup")) p.scrollPreview(-120);
  else if (is(kAlt, "arrowdown")) p.scrollPreview(120);
  else if (is(kShift, "pageup")) p.scrollPreview(-220);
  else if (is(kShift, "pagedown")) p.scrollPreview(220);
  else if (is(kCtrl, "space")) p.togglePreviewNow();
  else if (is(0, "enter")) qpConfirm(p, false, false);
  else if (is(kShift, "enter") || is(kAlt, "enter")) qpConfirm(p, true, false);
  else if (is(kCtrl, "enter") || is(kCtrl | kShift, "enter")) qpConfirm(p, false, true);
  else if (is(kCtrl | kShift, "backspace") || is(kAlt, "backspace")) {
    // While the system is busy the delete is dropped, yet the chord still counts as handled.
    if (!(p.live && p.live->system && p.live->system->Busy())) p.runAction("delete");
  } else if (is(kCtrl | kShift, "o")) p.host("main");
  else if (is(kCtrl, "comma")) p.host("settings");
  else if (is(kCtrl, "o")) {
    // A link (or a text that is one link) opens in the browser, a file or
    // folder shows in the file manager; the panel's own actions are not for that.
    if (const qpEntry* row = p.activeRow();
        row && (!qpWebLink(*row).empty() || row->kind == kQuickFiles || row->kind == kQuickFolders)) {
      // On other kinds of row the chord does nothing but is still consumed.
      p.runAction("open");
    }
  } else if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') {
    const int digit = name[0] - '0';
    // Digits count from one, rows from zero: Ctrl+1 picks index 0. Ctrl+0 never matches here
    // because qpTextKey handles it earlier.
    if (mods == kCtrl && digit >= 1) {
      if (p.rows.empty() && p.suggestions().empty()) {
        auto relax = p.liveRelaxations();
        // With no rows to number, the digits choose among the offered relaxations. Given two of
        // them, Ctrl+2 applies relax[1], while Ctrl+3 falls through to selectAndPaste with index
        // 2.
        if (static_cast<size_t>(digit) <= relax.size()) {
          p.relax(relax[static_cast<size_t>(digit - 1)].dimension);
          return true;
        }
      }
      selectAndPaste(p, digit - 1, false);
    } else if (mods == (kCtrl | kShift) && digit >= 1) {
      selectAndPaste(p, digit - 1, true);
    } else if (mods == (kCtrl | kAlt)) {
      // This set has ten digits, with 0 standing for the tenth row: Ctrl+Alt+3 gives index 2 and
      // Ctrl+Alt+0 gives index 9.
      selectAndPaste(p, digit == 0 ? 9 : digit - 1, true);
    } else {
      return false;
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool qpIsTextEntry(const qpKeyPress& k) {
  // Shift and Alt are let through, so a character typed with either still counts as text.
  if (k.mods & (kCtrl | kSuper)) return false;
  return isCharacterKey(keyName(k.key));
}

bool qpWindowShortcut(quickPanelState& p, const qpKeyPress& k) {
  if (k.mods != kCtrl || keyName(k.key) != "q") return false;
  dismissNow(p);
  return true;
}

bool qpRawKey(quickPanelState& p, const qpKeyPress& k, bool fieldHasSelection) {
  if (!p.visible) return false;
  p.suppressSpaceText = false;
  // Repeats are ignored, otherwise holding Space would toggle the same row on and off. During
  // composition the key belongs to the input method.
  if (!p.menu.empty() || p.composing || k.repeat) return false;
  const std::string name = keyName(k.key);
  const bool suggesting = !p.suggestions().empty();
  if (k.mods == kAlt && name == "s" && p.inMultiSelect() && !suggesting) {
    p.cycleMergeSeparator();
    return true;
  }
  if (name == "space" && !suggesting) {
    const bool shift = k.mods == kShift;
    // Unmodified Space is a toggle only when it is unlikely to be typing: no selected field text,
    // and either an empty query or a user who is moving through the list. Shift+Space skips these
    // conditions and is consumed even with no active row.
    const bool plain = k.mods == 0 && !fieldHasSelection && p.menu.empty() && (p.query.empty() || p.listBrowsing);
    if (!shift && !plain) return false;
    const qpEntry* row = p.activeRow();
    if (!row && !shift) return false;
    // The press can still arrive as a text change, so the query as it stands is saved for
    // qpTextChanged to compare against and put back.
    p.suppressSpaceText = true;
    p.suppressSpaceQuery = p.query;
    // A copy is passed because the pointer leads into panel state that the call may change.
    if (row) p.toggleMultiSelect(qpEntry(*row));
    return true;
  }
  return false;
}

void qpRawKeyUp(quickPanelState& p, std::string_view key) {
  if (keyName(key) == "space") p.suppressSpaceText = false;
}

void qpTextChanged(quickPanelState& p, std::string text) {
  if (!p.menu.empty()) return;
  if (p.suppressSpaceText) {
    p.suppressSpaceText = false;
    // If Space toggled a row while the query was "", the field may now report " ". That differs
    // from the saved text, so the query returns to "" and no search runs.
    if (text != p.suppressSpaceQuery) {
      p.query = p.suppressSpaceQuery;
      p.update();
      return;
    }
  }
  // A key handler of this frame took the text already and marked the
  // edit; marking it again would run its search a second time.
  if (text == p.query) return;
  p.query = std::move(text);
  // The caret goes to the end with nothing selected, measured by qpCodePoints rather than in
  // bytes, and is set before queryChanged runs.
  p.queryStart = p.queryEnd = static_cast<int>(qpCodePoints(p.query));
  p.queryChanged();
}

void qpPreedit(quickPanelState& p, std::string_view preedit) {
  if (!p.visible) return;
  // An empty preedit ends composition; until then qpRawKey leaves every key alone.
  p.composing = !preedit.empty();
}

bool qpTextKey(quickPanelState& p, const qpKeyPress& k, const qpFieldState& field,
               const desktopkeys::Overrides& overrides, const runtime::Clock& clock) {
  if (!p.visible) return false;
  // Text typed in the same frame reaches the field before a key that
  // follows it reaches us: the key sees an edit the text-change handler has
  // not marked yet. Marked here, a pick (Enter, Ctrl+C, Ctrl+1...) runs the
  // new search first instead of acting on the rows of the previous query.
  const bool edited = p.menu.empty() && field.text != p.query;
  // The comparison above must come before this assignment, which would otherwise hide the edit.
  p.query = field.text;
  p.queryStart = field.selStart;
  p.queryEnd = field.selEnd;
  if (edited) p.queryChanged();
  const std::string name = keyName(k.key);
  if (name == "escape") p.composing = false;
  const uint32_t code = dk::shortcutEventKey(k.key);
  if (!p.menu.empty()) {
    // Configured commands are tried before the menu's own keys, so an override can replace one of
    // them.
    auto commands = dk::shortcutCommands(overrides, commandHandlers(p, true));
    if (p.keySequence.take(k.mods, code, commands, clock)) {
      p.update();
      return true;
    }
    if (k.mods == 0 && name == "escape") p.escape();
    else if ((k.mods == 0 && name == "arrowup") || (k.mods == kCtrl && name == "p")) p.navigate(false);
    else if ((k.mods == 0 && name == "arrowdown") || (k.mods == kCtrl && name == "n")) p.navigate(true);
    else if (k.mods == 0 && name == "enter") qpConfirm(p, false, false);
    else if (k.mods == kCtrl && name == "q") dismissNow(p);
    return true;  // the field is read-only while the menu is open
  }
  const bool selection = field.selStart != field.selEnd;
  if (p.query.empty()) {
    if (k.mods == 0 && name == "backspace") {
      // Each Backspace on an empty query removes one filter: the last chip first, then the kind,
      // then the favorites filter. Two chips, a kind and favorites take four presses.
      if (!p.chips.empty() || !p.kind.empty()) {
        if (!p.chips.empty()) p.chips.pop_back();
        else p.kind.clear();
        p.queryChanged();
        // Set after queryChanged so that the suggestions end up closed whatever that call did to
        // them.
        p.suggestOpen = p.suggestFocused = false;
        p.update();
        return true;
      }
      if (p.favoriteOnly) {
        p.favoriteOnly = false;
        // The search runs right away, so the pending deadline is cleared to keep a second one from
        // following.
        p.queryDue = {};
        p.applySearch();
        p.update();
        return true;
      }
    }
    if ((k.mods == kCtrl || k.mods == (kCtrl | kShift)) && name == "v") {
      // Shift asks for a plain paste of a single row, but makes no difference to a merge.
      if (p.inMultiSelect()) p.mergeAndApply(true, false);
      else p.restore(true, k.mods != kCtrl, false);
      p.update();
      return true;
    }
    // With no text the caret has nowhere to go, so Home and End move through the list; with text
    // they are left to the field.
    if (k.mods == 0 && (name == "home" || name == "end") && hasRows(p)) {
      selectEdge(p, name == "end");
      return true;
    }
    if (k.mods == 0 && (name == "arrowleft" || name == "arrowright") && imageGrid(p)) {
      gridColumnMove(p, name == "arrowright");
      return true;
    }
  }
  // Ctrl+V on an empty query was taken above. With text present it pastes the merge only while the
  // user is browsing the list; otherwise the field may have it.
  if ((k.mods == kCtrl || k.mods == (kCtrl | kShift)) && name == "v" && p.inMultiSelect() && !selection &&
      (p.query.empty() || p.listBrowsing) && p.suggestions().empty()) {
    p.mergeAndApply(true, false);
    return true;
  }
  if (k.mods == kCtrl && name == "c") {
    // Selected query text takes precedence over the row, so the field gets the chord.
    if (selection) return false;
    if (p.inMultiSelect()) p.mergeAndApply(false, false);
    else p.restore(false, false, false);
    p.update();
    return true;
  }
  if (k.mods == kCtrl && name == "0") {
    // If there is no image size to toggle, Ctrl+0 picks the tenth row, index 9.
    if (!p.toggleImageActualSize()) selectAndPaste(p, 9, false);
    p.update();
    return true;
  }
  const std::string before = p.query;
  auto commands = dk::shortcutCommands(overrides, commandHandlers(p, false));
  // Configured commands run before the fixed chords and can override them, but not the keys
  // already handled above.
  bool ran = p.keySequence.take(k.mods, code, commands, clock);
  if (!ran) ran = fixedKey(p, k.mods, name);
  if (!ran) {
    // A key left to the field ends list browsing, so the next plain Space in a non-empty query is
    // typed instead of toggling a row.
    p.listBrowsing = false;
    return false;
  }
  (void)before;  // the view writes a changed query back into the field
  p.update();
  return true;
}

// Tries the open menu, the suggestions, the rows and last the relaxations. Either flag skips the
// first two, so Shift+Enter acts on the entries even while suggestions show.
void qpConfirm(quickPanelState& p, bool plain, bool keepOpen) {
  const bool flags = plain || keepOpen;
  if (!p.menu.empty() && !flags) {
    const auto rows = p.actions();
    // A cursor out of range or on a disabled action does nothing, and the menu stays open.
    if (p.cursor >= 0 && static_cast<size_t>(p.cursor) < rows.size() && rows[static_cast<size_t>(p.cursor)].enabled) {
      p.runAction(rows[static_cast<size_t>(p.cursor)].id);
    }
    return;
  }
  if (const auto& list = p.suggestions(); !list.empty() && !flags) {
    const int n = static_cast<int>(list.size());
    // Without focus in the suggestions the stored cursor is ignored and the first one is accepted.
    const int i = p.suggestFocused && p.suggestCursor >= 0 && p.suggestCursor < n ? p.suggestCursor : 0;
    p.accept(qpFilter(list[static_cast<size_t>(i)]));
    return;
  }
  // Enter before the first rows of the open arrived acts on them when they
  // do, like a pick inside the debounce (restore waits for the rows).
  const liveState* s = p.live ? p.live->mirror() : nullptr;
  if (!hasRows(p) && !p.inMultiSelect() && p.queryDue == runtime::TimePoint{} && s && !s->history.loaded &&
      p.live->seen == 0) {
    // The last member is the row index, so the parked action takes the first row.
    p.pendingRestore = quickPanelState::pendingAction{true, plain, keepOpen, 0};
    return;
  }
  if (hasRows(p) || flags || p.inMultiSelect() || p.queryDue != runtime::TimePoint{}) {
    p.menu.clear();
    if (p.inMultiSelect()) {
      // For a multi-selection, plain means starting the floating stack, not merging without
      // formatting.
      if (plain && !keepOpen) p.startFloatingStack();
      else p.mergeAndApply(true, keepOpen);
    } else {
      p.restore(true, plain, keepOpen);
    }
    p.update();
    return;
  }
  auto relax = p.liveRelaxations();
  if (!relax.empty()) {
    // The list is computed afresh and may be shorter than the cursor expects: cursor 3 with two
    // entries gives 1.
    const int i = std::clamp(p.relaxCursor, 0, static_cast<int>(relax.size()) - 1);
    p.relax(relax[static_cast<size_t>(i)].dimension);
  }
}

void selectAndPaste(quickPanelState& p, int index, bool plain) {
  if (imageGrid(p)) {
    const int visibleRows = p.inMultiSelect() ? 2 : 3;
    // In the grid, index counts visible tiles, and fewer rows of them can be picked during
    // multi-select.
    if (index >= kQuickGridColumns * visibleRows) return;
    // Turns the visible position into a list index. With four columns and gridTop 2, index 1
    // becomes 9; the cast drops any fraction.
    index += static_cast<int>(p.gridTop) * kQuickGridColumns;
  }
  if (p.queryDue != runtime::TimePoint{} && !p.inMultiSelect() && !imageGrid(p) && index >= 0) {
    // The rows on screen belong to the previous query: search now and pick
    // from the new rows.
    p.pendingRestore = quickPanelState::pendingAction{true, plain, false, index};
    p.applySearch();
    return;
  }
  // Checked after the grid offset is added, since the last visible row may be only partly filled.
  if (index < 0 || static_cast<size_t>(index) >= p.rows.size()) return;
  p.selectRow(index);
  if (p.inMultiSelect()) {
    // During multi-select a digit toggles the row instead of pasting it, and plain is ignored.
    p.toggleMultiSelect(qpEntry(p.rows[static_cast<size_t>(index)]));
  } else {
    p.restore(true, plain, false);
    p.update();
  }
}

}  // namespace kivo::desktopui
