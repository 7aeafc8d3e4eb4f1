/*
 * Keeps a list's state between frames (row ids, selection, cursor, pending requests) and reports
 * what happened in a frame through flags and ids. A frame starts with begin, which clears the last
 * reports; bind then takes the current rows, and settle works out activation, deletion and
 * selection changes. On the first frame begin must precede bind, since it resets the cursor that
 * bind may take from a pending selection. The rest themes lists and runs context menus, which act
 * on the same selection.
 */
#include "app/desktop/internal/desktopkit/list_common.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "app/desktop/internal/desktopkit/highlight.h"

namespace kivo::desktopkit {

// Joins the keys with a NUL so that the keys a and b do not read the same as the single key ab.
// The result serves to compare selections.
std::string selectionKey(const ui::SelectionSet& sel) {
  std::string out;
  bool first = true;
  for (const std::string& k : sel.keys()) {
    if (!first) out.push_back('\0');
    first = false;
    out += k;
  }
  return out;
}

// A row without an id still needs a key, so it gets one from its position: row 3 becomes a NUL
// followed by row3.
std::string ListState::rowKey(int i) const {
  if (i >= 0 && static_cast<size_t>(i) < ids.size() && !ids[static_cast<size_t>(i)].empty()) {
    return ids[static_cast<size_t>(i)];
  }
  // The length is given because the text starts with a NUL; read as a C string it would be empty.
  std::string k("\0row", 4);
  if (i < 0) {
    k.push_back('-');
    // Widened to 64 bits before negating, since the lowest int has no positive counterpart in 32
    // bits.
    k += itoaPos(static_cast<uint64_t>(-static_cast<int64_t>(i)));
  } else {
    k += itoaPos(static_cast<uint64_t>(i));
  }
  return k;
}

// The reverse of rowKey. A positional key counts only while its row exists and still has no id;
// otherwise the result is -1.
int ListState::rowOfKey(std::string_view key) const {
  if (key.size() > 4 && key.substr(0, 4) == std::string_view("\0row", 4)) {
    int i = -1;
    auto digits = key.substr(4);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    // The number must fill the rest of the key, so row3x is refused. A key like row-1 does parse
    // and is refused by the range check below.
    if (ec != std::errc() || p != digits.data() + digits.size()) return -1;
    if (i < 0 || static_cast<size_t>(i) >= ids.size() || !ids[static_cast<size_t>(i)].empty()) return -1;
    return i;
  }
  if (key.empty()) return -1;
  auto it = rowOf.find(std::string(key));
  return it == rowOf.end() ? -1 : it->second;
}

// Selected ids that have a row come first, in row order; those without one follow, so ids that are
// not among the current rows remain part of the selection.
std::vector<std::string> ListState::Selection() const {
  std::vector<std::string> out = selectionInRows();
  std::vector<std::string> rest;
  for (const std::string& k : sel.keys()) {
    if (rowOf.find(k) == rowOf.end()) rest.push_back(k);  // already sorted
  }
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

// With rows a, b, a and a selected, rowOf holds 2 for a, so row 0 is skipped and a is returned
// once.
std::vector<std::string> ListState::selectionInRows() const {
  std::vector<std::string> out;
  if (sel.Empty()) return out;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    if (id.empty() || !sel.Has(id)) continue;
    // Each once: a duplicate id counts at the row rowOf gives it.
    auto it = rowOf.find(id);
    if (it != rowOf.end() && static_cast<size_t>(it->second) == i) out.push_back(id);
  }
  return out;
}

// Searches from the back, so the cursor goes to the last listed id that has a row, or to -1 when
// none has.
int ListState::selectionRow(const std::vector<std::string>& list) const {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (auto r = rowOf.find(*it); r != rowOf.end()) return r->second;
  }
  return -1;
}

void ListState::Select(const std::vector<std::string>& list) {
  sel.Clear();
  for (const std::string& id : list) sel.Add(id);
  cur = selectionRow(list);
  // The row just found comes from the last bind. The list is kept so that the next bind can place
  // the cursor again, among rows that may have changed.
  pendingSelection = list;
  // Recording the new selection here keeps settle from reporting it as a change.
  prevSel = selKey();
}

bool ListState::applyPendingSelection() {
  if (pendingSelection.empty()) return false;
  cur = selectionRow(pendingSelection);
  pendingSelection.clear();
  return true;
}

// Each request is used once: an id without a row is dropped, not retried, and a jump to the top
// discards a pending row.
void ListState::applyPendingScroll(const std::function<int(std::string_view)>& lookup) {
  if (pendingScrollTop) {
    pendingScrollTop = false;
    pendingScrollID.clear();
    list.ScrollToTop();
    return;
  }
  if (pendingScrollID.empty()) return;
  int row = lookup ? lookup(pendingScrollID) : -1;
  if (row >= 0) list.ScrollToRow(row);
  pendingScrollID.clear();
}

std::string ListState::selKey() const { return selectionKey(sel); }

void ListState::begin() {
  changed = clickedB = activatedB = deletedB = menuB = false;
  clicked.clear();
  activated.clear();
  deleted.clear();
  menuPick.clear();
  menuIDs.clear();
  hoverID.clear();
  if (!started) {
    started = true;
    cur = -1;
    // A selection made before the first frame is the starting point, so it is not reported as a
    // change.
    prevSel = selKey();
  }
}

void ListState::bind(size_t n, const std::function<std::string_view(size_t)>& keyAt,
                     std::function<bool(int)> header) {
  // Most frames show the rows of the last one: then ids and rowOf stand
  // as they are, and a long list costs one comparison per row, no
  // allocation.
  bool same = ids.size() == n;
  ids.resize(n);
  for (size_t i = 0; i < n; ++i) {
    std::string_view k = keyAt(i);
    if (ids[i] != k) {
      ids[i].assign(k.data(), k.size());
      same = false;
    }
  }
  // Also rebuilds when only one of the two is empty, so the map cannot stay out of step with
  // unchanged ids.
  if (!same || rowOf.empty() != ids.empty()) {
    rowOf.clear();
    for (size_t i = 0; i < n; ++i) {
      // For a duplicate id the last row wins; selectionInRows relies on this to return it once.
      if (!ids[i].empty()) rowOf.insert_or_assign(ids[i], static_cast<int>(i));
    }
  }
  header_ = std::move(header);
  // These pointers and the captured this refer to the object itself, so it must stay where it is
  // while list uses them.
  list.cursor = &cur;
  list.selection = &sel;
  list.key = [this](int i) { return rowKey(i); };
  list.header = [this](int i) { return header_ && header_(i); };
  list.find = [this](std::string_view k) { return rowOfKey(k); };
  // The cursor was just set from the pending ids, so the key the list remembers for the old cursor
  // must go.
  if (applyPendingSelection()) list.ForgetCursorKey();
}

void ListState::bind(const std::vector<std::string>& keys, std::function<bool(int)> header) {
  bind(keys.size(), [&keys](size_t i) { return std::string_view(keys[i]); }, std::move(header));
}

// Activation needs a cursor on a row that has an id; positional rows are never reported.
void ListState::settle(ui::Ui& ui, const ui::Interaction& element, bool submitted) {
  if (submitted && cur >= 0 && static_cast<size_t>(cur) < ids.size() && !ids[static_cast<size_t>(cur)].empty()) {
    activated = ids[static_cast<size_t>(cur)];
    activatedB = true;
  }
  if (deleteKey(ui, element)) {
    // Takes only selected ids that have a row, so selected entries missing from the current rows
    // are not offered for deletion.
    std::vector<std::string> d = selectionInRows();
    if (!d.empty()) {
      deleted = std::move(d);
      deletedB = true;
    }
  }
  std::string k = selKey();
  if (k != prevSel) {
    prevSel = std::move(k);
    changed = true;
  }
}

void ListState::visible(int n, const std::function<int(int)>& position) {
  if (n <= 0) {
    first = 0;
    last = -1;
    return;
  }
  int f = 0, e = -1;
  if (list.laid_out()) {
    f = list.first_visible();
    e = list.last_visible();
  }
  // Before the list is laid out f is 0 and e is -1, an empty range, so position must accept -1 as
  // well.
  first = position ? position(f) : f;
  last = position ? position(e) : e;
}

// Selects both ends and all between, in either direction: anchor 5 and target 2 give 2 to 5. An
// anchor outside the grid falls back to the target alone.
void ListState::gridRange(int anchor, int target) {
  int n = static_cast<int>(grid.ids.size());
  if (anchor < 0 || anchor >= n) anchor = target;
  sel.Clear();
  int lo = std::max(0, std::min(anchor, target));
  int hi = std::max(anchor, target);
  for (int i = lo; i <= hi && i < n; ++i) sel.Add(grid.ids[static_cast<size_t>(i)]);
}

ui::Color selectionFill(const Kit& kit) { return kit.Color("background-tertiary-default"); }
ui::Color listHoverFill(const Kit& kit) { return kit.Color("background-secondary-hover"); }

namespace {

std::function<void()> installTheme(const Kit& kit, ui::Ui& ui, bool card) {
  ui::Theme was = ui.theme();
  ui::Theme t = was;
  ui::Color clear = ui::Color::Rgba(0, 0, 0, 0);
  t.selection = card ? clear : selectionFill(kit);
  t.surface_hovered = card ? clear : listHoverFill(kit);
  t.radius = card ? 10 : 0;
  t.focus_ring = kit.Color("border-focus-ring");
  // Text of selected rows: the rows set their own text colours; the theme's
  // text entry is the one the toolkit would use.
  t.text = kit.Color("text-primary");
  ui.SetTheme(std::move(t));
  // The closure puts back the whole saved theme and refers to ui, so it must run while ui exists,
  // and nested uses must be undone in reverse order.
  return [&ui, was = std::move(was)]() { ui.SetTheme(was); };
}

}  // namespace

std::function<void()> withListTheme(const Kit& kit, ui::Ui& ui) { return installTheme(kit, ui, false); }
std::function<void()> withCardListTheme(const Kit& kit, ui::Ui& ui) { return installTheme(kit, ui, true); }

bool deleteKey(ui::Ui& ui, const ui::Interaction& element) { return ui.KeyPressed(element, "Delete"); }

// The target ids are fixed when the menu opens and kept while it stays open, so later selection
// changes do not alter what a pick applies to.
void listContextMenu(const Kit& kit, ui::Ui& ui, const ui::Interaction& element, ListState& st,
                     const std::function<std::vector<MenuEntry>(const std::vector<std::string>&)>& menu,
                     const std::string& hovered) {
  if (!menu) return;
  // Read before the menu is given a pointer to menuOpen, which it may change; comparing the two
  // shows whether it opened in this frame.
  bool was_open = st.menuOpen;
  ui.Key("ctxmenu");
  ui::MenuBase m(ui, &st.menuOpen, false);
  bool opened = m.ContextTarget(element);
  // A secondary press on another row while the menu was open moves it there.
  bool just_opened = (st.menuOpen && !was_open) || (opened && was_open);
  if (just_opened) {
    // With a and b selected, a press on c selects c alone, while a press on b keeps both as the
    // target.
    if (!hovered.empty() && !st.sel.Has(hovered)) {
      st.sel.Clear();
      st.sel.Add(hovered);
      if (auto it = st.rowOf.find(hovered); it != st.rowOf.end()) {
        st.cur = it->second;
        st.list.ForgetCursorKey();
      }
      // Marks the new selection as known, so a later settle does not raise changed for it.
      st.prevSel = st.selKey();
    }
    st.menuTarget = st.selectionInRows();
    if (st.menuTarget.empty()) st.menuOpen = false;
  }
  if (!st.menuOpen) st.menuTarget.clear();
  std::string picked;
  if (st.menuOpen) {
    const std::vector<std::string>& target = st.menuTarget;
    if (!target.empty()) {
      ui::Style ps;
      ps.align_items = ui::Align::Stretch;
      if (m.BeginPopup(ps, ui::Placement{ui::Side::Bottom, ui::Align::Start, 0, 8})) {
        kit.popupSurface(ui, 0, 0);
        menuEntriesInto(kit, ui, m, &picked, menu(target));
        m.EndPopup();
      }
    }
  }
  m.End();
  if (!picked.empty()) {
    st.menuPick = picked;
    // Copied before the clear below, which empties the target if the menu has closed by now.
    st.menuIDs = st.menuTarget;
    st.menuB = true;
  }
  if (!st.menuOpen) st.menuTarget.clear();
}

// Keeps no state for the caller: entries is asked only while the popup is open, and pick runs
// after the menu has ended.
void AttachContextMenu(const Kit& kit, ui::Ui& ui, const ui::Interaction& element,
                       const std::function<std::vector<MenuEntry>()>& entries,
                       const std::function<void(const std::string&)>& pick) {
  if (!entries || !pick) return;
  ui::MenuBase m(ui, nullptr, false);
  m.ContextTarget(element);
  std::string picked;
  ui::Style ps;
  ps.align_items = ui::Align::Stretch;
  if (m.BeginPopup(ps, ui::Placement{ui::Side::Bottom, ui::Align::Start, 0, 8})) {
    kit.popupSurface(ui, 0, 0);
    menuEntriesInto(kit, ui, m, &picked, entries());
    m.EndPopup();
  }
  m.End();
  if (!picked.empty()) pick(picked);
}

// Draws into the element the caller has open. The spacer takes up the free room, so the trailing
// text sits at the far end; empty parts add no element.
void groupHeaderTexts(ui::Ui& ui, const ListGroup& g, const ui::TextStyle& title, const ui::TextStyle& rest) {
  ui.Key("title");
  ui.Text(g.Title, title);
  if (!g.Detail.empty()) {
    ui.Key("detail");
    ui.Text(g.Detail, rest);
  }
  ui.Spacer(1);
  if (!g.Trailing.empty()) {
    ui.Key("trailing");
    ui.Text(g.Trailing, rest);
  }
}

}  // namespace kivo::desktopkit
