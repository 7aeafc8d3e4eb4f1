/*
 * Turns groups and items into one flat list of rows, headers and cards alike, and runs the toolkit
 * list over it. GroupedList rebuilds the row model on every call, wraps label, estimate and row
 * building in callbacks that translate a row index into an item or group, and passes them to
 * runList. That helper binds the caller's ListState, builds the rows under a temporary theme, then
 * derives the frame's edges and the context menu. Items come either whole or by index, and the
 * rest of the code sees both through one accessor.
 */
#include "app/desktop/internal/desktopkit/list_grouped.h"

#include <algorithm>

#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/ui/list_view.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::desktopkit {
namespace {

// A named string with static lifetime, so the view taken of it in runList stays valid; a temporary
// would be gone before the view was read.
const std::string kNoKey;

ui::TextStyle HeaderType(float size, int weight, ui::Color color) {
  ui::TextStyle ts;
  revorir::dressType(ts, "body-regular");
  ts.size = size;
  // Weight 0 keeps whatever weight the base type set. The overrides follow dressType so that they
  // win.
  if (weight > 0) ts.weight = weight;
  ts.color = color;
  ts.single_line = true;
  return ts;
}

// What the grouped list hands its list core each frame.
struct runDescription {
  // Label, rows and menu are references, so a description must not outlive the props and row model
  // it was made from.
  const std::string& label;
  const listRowModel& rows;
  bool multi = true;
  bool cards = false;
  const std::function<std::vector<MenuEntry>(const std::vector<std::string>&)>& menu;
  std::function<std::string(int)> rowLabel;
  std::function<float(int)> estimate;
  std::function<void(int, bool)> row;
  uint64_t revision = 0;  // of the rows' keys and estimates, as ui::ListProps says
};

// The order matters: begin clears the old edges, bind publishes the row keys that the scroll
// lookup searches, and settle runs after the list and the Space toggle so that it sees the final
// selection of the frame.
ui::Interaction runList(const Kit& kit, ui::Ui& ui, ListState& st, const runDescription& d) {
  const listRowModel& rows = d.rows;
  const int n = static_cast<int>(rows.size());
  st.begin();
  st.bind(
      rows.size(), [&rows](size_t i) { return std::string_view(rows.key[i] ? *rows.key[i] : kNoKey); },
      [&rows](int i) { return i >= 0 && static_cast<size_t>(i) < rows.size() && rows.kind[static_cast<size_t>(i)] == 1; });
  st.list.label = d.rowLabel;
  st.applyPendingScroll([&st](std::string_view k) { return st.rowOfKey(k); });
  auto restore = d.cards ? withCardListTheme(kit, ui) : withListTheme(kit, ui);
  ui::ListProps lp;
  lp.count = n;
  lp.multi = d.multi;
  lp.label = d.label;
  lp.row_estimate = d.estimate;
  lp.revision = d.revision;
  ui::Style ls;
  ls.grow = 1;
  ls.min_height = 0;
  ls.padding.right = 12;
  lp.decorate = [&] { scrollingIndicator(kit, ui); };
  ui::ListResult r = ui::List(ui, st.list, lp, ls, d.row);
  restore();
  st.list.label = nullptr;  // it reads this frame's props
  if (ui.KeyPressed(r.list, "Space") && st.cur >= 0 && st.cur < n) {
    const std::string& id = st.ids[static_cast<size_t>(st.cur)];
    if (!id.empty()) {
      // Remove returns false when the id was not selected, which makes the pair a toggle. The rows
      // were already built with the old selection, hence the redraw.
      if (!st.sel.Remove(id)) st.sel.Add(id);
      ui.RequestRedraw();
    }
  }
  st.settle(ui, r.list, r.submitted);
  st.visible(n, [&rows](int row) {
    // The range may hold -1 before any layout, so indexes outside the model map to 0 instead of
    // reading the array.
    return row >= 0 && static_cast<size_t>(row) < rows.size() ? rows.position[static_cast<size_t>(row)] : 0;
  });
  listContextMenu(kit, ui, r.list, st, d.menu, st.hoverID);
  return r.list;
}

}  // namespace

void buildListRows(const std::vector<ListGroup>& groups, const std::vector<ItemListItem>& items, listRowModel& out) {
  // The return type must stay a reference: the model stores the address of each id, and a copy
  // would leave it dangling. The items must therefore outlive the use of the model.
  buildListRows(groups, items.size(), [&items](size_t i) -> const std::string& { return items[i].ID; }, out);
}

void buildListRows(const std::vector<ListGroup>& groups, size_t count,
                   const std::function<const std::string&(size_t)>& idAt, listRowModel& out) {
  out.key.clear();
  out.kind.clear();
  out.item.clear();
  out.group.clear();
  out.position.clear();
  auto add = [&](const std::string* key, int kind, int item, int group, int pos) {
    out.key.push_back(key);
    out.kind.push_back(kind);
    out.item.push_back(item);
    out.group.push_back(group);
    out.position.push_back(pos);
  };
  const int total = static_cast<int>(count);
  int k = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    // This count hides the parameter of the same name; the number of items is in total from here
    // on.
    int count = groups[g].Count;
    if (count <= 0) continue;
    add(nullptr, 1, -1, static_cast<int>(g), k);
    // The header is added before the items are counted out, so it stays when they run out: with
    // counts 2 and 2 and 2 items, the second group has k = 2, takes 0 and leaves a header at
    // position 2.
    int take = std::min(count, total - k);
    for (int i = 0; i < take; ++i, ++k) add(&idAt(static_cast<size_t>(k)), 0, k, static_cast<int>(g), k);
  }
  // Items beyond the groups' counts still get rows, with group -1 and no header.
  for (; k < total; ++k) add(&idAt(static_cast<size_t>(k)), 0, k, -1, k);
}

void cardGroupHeader(const Kit& kit, ui::Ui& ui, const ListGroup& g) {
  ui::Style s;
  s.axis = ui::Axis::Row;
  // Must agree with the 30 that GroupedList gives as the estimate of a header row.
  s.height = 30;
  s.align_items = ui::Align::Center;
  s.gap = 7;
  s.padding = ui::Edges::XY(14, 0);
  s.background = kit.workspaceCanvas();
  s.shrink = 0;
  ui.Key("group-header");
  ui.Open(ui::Kind::Box, s);
  ui.Current().role = "presentation";
  groupHeaderTexts(ui, g, HeaderType(12, 600, kit.Color("text-primary")), HeaderType(11, 0, kit.Color("text-tertiary")));
  ui.Close();
}

ui::Interaction GroupedList(const Kit& kit, ui::Ui& ui, ListState& st, const GroupedListProps& p) {
  ui::Style root;
  root.grow = 1;
  root.min_height = 0;
  ui.Key("grouped-list");
  ui.Open(ui::Kind::Box, root);
  auto& rows = ui.State<listRowModel>("desktopkit.list.rows");
  // ItemAt alone selects the by-index mode, and ItemID must then be set as well if there are
  // items. ItemID is called for each item in every frame.
  const bool lazy = static_cast<bool>(p.ItemAt);
  if (lazy) {
    buildListRows(p.Groups, p.ItemCount, p.ItemID, rows);
  } else {
    buildListRows(p.Groups, p.Items, rows);
  }
  auto itemAt = [&](int item) -> const ItemListItem& {
    return lazy ? p.ItemAt(static_cast<size_t>(item)) : p.Items[static_cast<size_t>(item)];
  };
  // An empty list is built under the plain list theme, one with items under the card theme.
  runDescription d{p.Label, rows, true, lazy ? p.ItemCount > 0 : !p.Items.empty(), p.Menu, {}, {}, {}};
  d.revision = lazy ? p.Revision : 0;
  d.rowLabel = [&](int i) {
    int item = rows.item[static_cast<size_t>(i)];
    return item >= 0 ? itemAt(item).Title : std::string();
  };
  d.estimate = [&](int i) {
    int item = rows.item[static_cast<size_t>(i)];
    if (item < 0) return 30.f;
    // Without ItemEstimate the item itself is fetched to work out its height.
    return lazy && p.ItemEstimate ? p.ItemEstimate(static_cast<size_t>(item)) : l1ListRowEstimate(itemAt(item));
  };
  d.row = [&](int i, bool selected) {
    size_t r = static_cast<size_t>(i);
    if (rows.kind[r] == 1) {
      int g = rows.group[r];
      if (g >= 0) cardGroupHeader(kit, ui, p.Groups[static_cast<size_t>(g)]);
      return;
    }
    const ItemListItem& it = itemAt(rows.item[r]);
    ui::Interaction in = l1ListRow(kit, ui, st.menuOpen, selected, it);
    // Header rows return earlier and never set the hovered id. runList reads it after the rows are
    // built, to find the target of the context menu.
    if (in.hovered) st.hoverID = it.ID;
  };
  ui::Interaction list = runList(kit, ui, st, d);
  ui.Close();
  return list;
}

}  // namespace kivo::desktopkit
