// What the grouped list and the grouped grid of history items share: the
// state record a screen keeps for its collection view (ListState), the
// group record, the two theme overrides installed while rows are built,
// the Delete shortcut and the in-window context menu acting on the
// selection.
//
// ListState is handed by reference to the view every frame and holds all
// that outlives a frame: the selection (a set of ids), the cursor, the row
// keys of the last frame, pending commands, and the per-frame edges (what
// the user did while the frame was built). The edges are cleared when the
// view starts its next frame (`begin`); the screen reads them right after
// the view call, once. The zero value is ready; a screen embeds one record
// and never resets it, so the selection carries over between list and
// grid.
//
// Edges name only items that have rows in the frame that raised them: an
// id that left the rows (deleted elsewhere, trimmed by paging) stays
// selected but is not handed to Delete or to a menu pick, which would
// otherwise be refused whole for the one stale id.
//
// The cursor follows its item: the toolkit list remembers the cursor row's
// key and finds it again when rows above it come or go; only when that id
// left the rows does the index stay.
//
// Thread-safety: UI thread only. The selection stamp counter is the one
// datum shared by the process (atomic, in the element layer).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/menus.h"
#include "app/desktop/internal/ui/list_view.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopkit {

// The grid's part of ListState, carried between frames.
struct gridSel {
  int cols = 1;       // column count of the current frame (at least 1)
  float width = 0;    // usable width measured in the previous frame; 0 until laid out
  int anchor = 0;     // item index where range selection starts
  std::vector<int> rowOf;  // item index → row holding its card
  std::string hover;  // id of the card under the pointer this frame
  std::vector<std::string> ids;  // item ids in Items order
};

struct ListState {
  ui::ListViewState list;
  gridSel grid;
  ui::SelectionSet sel;
  int cur = -1;
  std::vector<std::string> ids;  // row keys of this frame; "" for rows without an item
  std::unordered_map<std::string, int> rowOf;
  std::vector<std::string> pendingSelection;
  bool changed = false;
  std::string prevSel;
  std::string clicked;
  bool clickedB = false;
  std::string activated;
  bool activatedB = false;
  std::vector<std::string> deleted;
  bool deletedB = false;
  std::string menuPick;
  std::vector<std::string> menuIDs;
  bool menuB = false;
  std::string hoverID;
  bool menuOpen = false;
  std::vector<std::string> menuTarget;
  int first = 0;
  int last = -1;
  bool started = false;
  bool pendingScrollTop = false;
  std::string pendingScrollID;

  // The selected ids: those with rows in row order, then the others sorted.
  std::vector<std::string> Selection() const;
  // The selected ids that have rows in this frame, in row order: what an
  // edge may carry.
  std::vector<std::string> selectionInRows() const;
  // Replaces the selection; the cursor goes to the row of the last id that
  // has one (against the last frame's rows, and again at the next bind).
  // Raises no change edge.
  void Select(const std::vector<std::string>& ids);
  int selectionRow(const std::vector<std::string>& ids) const;
  bool applyPendingSelection();
  // Turns the pending scroll commands into a request of the toolkit list;
  // `lookup` gives the row of an id or -1.
  void applyPendingScroll(const std::function<int(std::string_view)>& lookup);
  std::string selKey() const;

  void begin();
  // Publishes this frame's rows (n keys from keyAt) and binds the list.
  void bind(size_t n, const std::function<std::string_view(size_t)>& keyAt, std::function<bool(int)> header);
  void bind(const std::vector<std::string>& keys, std::function<bool(int)> header);
  // End-of-frame edges for the list element: activation (the list was
  // submitted), deletion (Delete while it had focus), selection change.
  void settle(ui::Ui& ui, const ui::Interaction& element, bool submitted);
  // The visible range, mapped through `position` when given.
  void visible(int n, const std::function<int(int)>& position = {});

  // Replaces the selection with the items from anchor to target of
  // grid.ids (an anchor outside them counts as the target).
  void gridRange(int anchor, int target);

  // The toolkit's key of row i: the id, or NUL "row" and the index.
  std::string rowKey(int i) const;
  // The row of a row key, or -1.
  int rowOfKey(std::string_view key) const;

 private:
  std::function<bool(int)> header_;
};

// One titled group of a list or grid: it takes the next Count items.
struct ListGroup {
  std::string ID;
  std::string Title;
  std::string Detail;
  std::string Trailing;
  int Count = 0;
};

// The texts of a group's header row, in the row the caller opened: the
// title (keyed "title") in `title`, the detail ("detail") and, after a
// spacer, the trailing text ("trailing") in `rest`, each only when set.
void groupHeaderTexts(ui::Ui& ui, const ListGroup& g, const ui::TextStyle& title, const ui::TextStyle& rest);

// All keys of a selection set, sorted, joined by NUL bytes.
std::string selectionKey(const ui::SelectionSet& sel);

// Theme overrides while rows are built; each returns the action that
// reinstalls the previous theme.
std::function<void()> withListTheme(const Kit& kit, ui::Ui& ui);
std::function<void()> withCardListTheme(const Kit& kit, ui::Ui& ui);
ui::Color selectionFill(const Kit& kit);
ui::Color listHoverFill(const Kit& kit);

// Delete with no modifier, pressed this frame while `element` had focus.
bool deleteKey(ui::Ui& ui, const ui::Interaction& element);

// The in-window context menu of a list or grid: opened by a secondary
// click on `element`, acting on the selection (a click on an unselected
// row first makes it the only selected one; with no target there is no
// menu). A pick raises the menu edge of `st`.
void listContextMenu(const Kit& kit, ui::Ui& ui, const ui::Interaction& element, ListState& st,
                     const std::function<std::vector<MenuEntry>(const std::vector<std::string>&)>& menu,
                     const std::string& hovered);

// A context menu on any element, opened by a secondary click on it; the
// entries are asked for while it is open, and a pick is handed to `pick`.
// Missing either callback: no menu. The element layer draws it in the
// window (it has no platform context menus); its open flag lives in an
// element keyed by the key given just before the call.
void AttachContextMenu(const Kit& kit, ui::Ui& ui, const ui::Interaction& element,
                       const std::function<std::vector<MenuEntry>()>& entries,
                       const std::function<void(const std::string&)>& pick);

}  // namespace kivo::desktopkit
