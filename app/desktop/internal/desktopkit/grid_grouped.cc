/*
 * Draws items as a list whose rows are either a group header or a run of cards. GroupedGrid drives
 * a frame: it derives the columns from the last layout's width, rebuilds the row model and id
 * tables, lets the cursor and anchor follow their items, then gives the list callbacks that read
 * that model. Keys act inside the list's build; the change edge, deletion and menu are settled
 * after it. Cursor, anchor and ranges are item indexes, which st.grid.rowOf turns into rows. The
 * frame ends by recording where cursor and anchor stand, for the next frame to compare.
 */
#include "app/desktop/internal/desktopkit/grid_grouped.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "app/desktop/internal/desktopkit/grid_cards.h"
#include "app/desktop/internal/desktopkit/highlight.h"
#include "app/desktop/internal/desktopkit/style_parts.h"
#include "app/desktop/internal/desktopkit/tooltips.h"
#include "app/desktop/internal/ui/list_view.h"
#include "app/desktop/revorir/kit.h"

namespace kivo::desktopkit {

namespace {

// The row model of the current frame, kept on the grid's element so its
// storage is reused from frame to frame.
struct GridModel {
  std::vector<ggRow> rows;
  // The cursor and the range anchor as this grid left them, with the ids
  // they stood on: when items come or go above them (a page trimmed or
  // loaded) they follow their items; an index written from outside, or
  // one whose item left, is taken as it is.
  int cursor_seen = -1, anchor_seen = -1;
  std::string cursor_id, anchor_id;
};

// Needs st.rowOf already rebuilt for this frame's items. With seen 7 on "item-7" and four items
// gone above it, an index still at 7 becomes 3; an index that differs from seen was written
// elsewhere and stays.
void Follow(const ListState& st, int& index, int seen, const std::string& id) {
  if (index != seen || id.empty()) return;
  if (auto it = st.rowOf.find(id); it != st.rowOf.end()) index = it->second;
}

void Remember(const ListState& st, int index, int& seen, std::string& id) {
  seen = index;
  if (index >= 0 && static_cast<size_t>(index) < st.grid.ids.size()) {
    id = st.grid.ids[static_cast<size_t>(index)];
  } else {
    // An empty id makes the next Follow return at once, so an index of -1 or one past the items is
    // never looked up.
    id.clear();
  }
}

// ItemAt alone decides the source: once it is set, Items is ignored and ItemCount rules.
int gridItemCount(const GroupedGridProps& p) {
  return static_cast<int>(p.ItemAt ? p.ItemCount : p.Items.size());
}
const GridItem& gridItemAt(const GroupedGridProps& p, int i) {
  return p.ItemAt ? p.ItemAt(static_cast<size_t>(i)) : p.Items[static_cast<size_t>(i)];
}
const std::string& gridItemID(const GroupedGridProps& p, int i) {
  // Without ItemID the id comes from the card itself, so the id pass in GroupedGrid then asks
  // ItemAt for every item, not just those in view.
  if (p.ItemAt) return p.ItemID ? p.ItemID(static_cast<size_t>(i)) : p.ItemAt(static_cast<size_t>(i)).ID;
  return p.Items[static_cast<size_t>(i)].ID;
}

// The explicit length 2 keeps the leading NUL, which a plain C string would end at. The two
// prefixes keep a group and an item with the same ID from sharing a row key.
const std::string kCardKey("\0c", 2);
const std::string kHeaderKey("\0h", 2);

ui::TextStyle HeaderType(float size, int weight, ui::Color color) {
  ui::TextStyle ts;
  // Goes first, so that the size, weight and colour set below win over the named style.
  revorir::dressType(ts, "body-regular");
  ts.size = size;
  ts.weight = weight;
  ts.color = color;
  ts.single_line = true;
  return ts;
}

}  // namespace

// Each column carries one gap, so the last column's missing gap is added to the width: at 640 and
// size 0, 652 / 160 gives 4; at size 1, 652 / 256 gives 2. The negated test also sends a NaN width
// to the assumed one.
int gridColumns(float width, float size) {
  if (!(width > 0)) width = kGridAssumedWidth;
  float cell = kGridMinCard + kGridCardGrowth * size + kGridGap;
  return std::max(1, static_cast<int>(std::floor((width + kGridGap) / cell)));
}

float gridCardHeight(float size) { return 154 + 56 * size; }

// `f` is the next item not yet placed, and `cards` cuts a run into rows of at most `cols`. Groups
// of 3 and 5 over 8 items at 4 columns give header, 0-2, header, 3-6, 7: a group always starts a
// new row.
void gridRows(const std::vector<ListGroup>& groups, int items, int cols, std::vector<ggRow>& rows,
              std::vector<int>& rowOf) {
  rows.clear();
  rowOf.assign(static_cast<size_t>(std::max(0, items)), -1);
  cols = std::max(1, cols);
  int f = 0;
  auto cards = [&](int count) {
    while (count > 0) {
      int k = std::min(count, cols);
      int r = static_cast<int>(rows.size());
      rows.push_back({-1, f, k});
      for (int i = 0; i < k; ++i) rowOf[static_cast<size_t>(f + i)] = r;
      f += k;
      count -= k;
    }
  };
  for (size_t g = 0; g < groups.size(); ++g) {
    int count = groups[g].Count;
    // A group may claim more items than are left; it takes the rest, possibly none, and its header
    // still shows if its count is above 0.
    int take = std::min(items - f, count);
    if (take > 0 || count > 0) rows.push_back({static_cast<int>(g), -1, 0});
    cards(std::max(0, take));
  }
  // Items beyond the groups' counts get rows too, so no entry of rowOf stays -1; the list's find
  // callback indexes rows with it unchecked.
  cards(items - f);
}

void gridGroupHeader(const Kit& kit, ui::Ui& ui, const ListGroup& group) {
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.height = kGridHeaderHeight;
  s.align_items = ui::Align::Center;
  s.gap = 8;
  // An opaque row matters while the header is pinned: cards scroll beneath it.
  s.background = kit.workspaceCanvas();
  ui.Key("header");
  ui.Open(ui::Kind::Box, s);
  ui.Current().role = "presentation";
  groupHeaderTexts(ui, group, HeaderType(13, 600, kit.Color("text-primary")),
                   HeaderType(12.5f, 400, kit.Color("text-secondary")));
  ui.Close();
}

void gridCardRow(const Kit& kit, ui::Ui& ui, ListState& st, const GroupedGridProps& props, const ggRow& row,
                 int cols, float card_height) {
  ui::Style s;
  s.axis = ui::Axis::Row;
  s.gap = kGridGap;
  s.padding = {6, 0, 6, 0};
  s.align_items = ui::Align::Stretch;
  ui.Key("cards");
  ui.Open(ui::Kind::Box, s);
  ui.Current().role = "presentation";
  for (int k = 0; k < row.n; ++k) {
    int i = row.first + k;
    gridCard(kit, ui, st, i, card_height, gridItemAt(props, i));
  }
  // Fillers take the same zero width and growth as a card's equal share, so two cards at 4 columns
  // still occupy a quarter of the row each.
  for (int k = row.n; k < cols; ++k) {
    ui::Style pad;
    pad.grow = 1;
    pad.width = 0;
    pad.min_width = 0;
    parts::Decoration(ui, "pad" + itoaPos(static_cast<uint64_t>(k)), pad);
  }
  ui.Close();
}

// Expects st.grid.ids and st.grid.rowOf to be filled for `items` already. Several key presses in
// one frame act in order, each from the cursor the previous one left.
void gridKeys(ui::Ui& ui, ListState& st, const ui::Interaction& who, int items) {
  if (items <= 0) return;
  if (st.cur < 0) st.cur = -1;
  for (const ui::InputEvent& e : ui.EditEvents(who)) {
    if (e.type != ui::InputEvent::Type::Key) continue;
    const bool plain = e.mods == 0, shift = e.mods == ui::kShift;
    if (plain || shift) {
      const int p = std::max(st.cur, 0);
      const bool none = st.cur < 0;
      // INT_MIN marks a key that is no move. A negative number such as -1 would not do, as
      // ArrowLeft and ArrowUp reach those before the clamp.
      int to = INT_MIN;
      if (e.key == "ArrowRight") to = none ? p : p + 1;
      else if (e.key == "ArrowLeft") to = p - 1;
      else if (e.key == "ArrowDown") to = none ? p : p + st.grid.cols;
      else if (e.key == "ArrowUp") to = p - st.grid.cols;
      else if (e.key == "Home") to = 0;
      else if (e.key == "End") to = items - 1;
      if (to != INT_MIN) {
        // Moves stop at the ends instead of wrapping: with 8 items and 4 columns, ArrowDown from 5
        // aims at 9 and lands on 7.
        int a = std::clamp(to, 0, items - 1);
        if (shift) {
          // The anchor stays put, so further Shift moves grow or shrink the same range.
          st.gridRange(st.grid.anchor, a);
        } else {
          st.sel.Clear();
          st.sel.Add(st.grid.ids[static_cast<size_t>(a)]);
          st.grid.anchor = a;
        }
        st.cur = a;
        if (static_cast<size_t>(a) < st.grid.rowOf.size()) st.list.ScrollToRow(st.grid.rowOf[static_cast<size_t>(a)]);
        continue;
      }
    }
    if (e.key == "a" && e.mods == ui::kCtrl) {
      st.sel.Clear();
      for (const std::string& id : st.grid.ids) st.sel.Add(id);
      continue;
    }
    if (e.key == "Enter" && plain && st.cur >= 0 && st.cur < items) {
      st.activated = st.grid.ids[static_cast<size_t>(st.cur)];
      st.activatedB = true;
    }
  }
}

// Comparing with the last published key catches a change from any input, and selecting the same
// cards again raises nothing here. Must run after keys and cards have acted.
void gridSettle(ListState& st) {
  st.ids = st.grid.ids;
  std::string key = st.selKey();
  if (key != st.prevSel) {
    st.prevSel = std::move(key);
    st.changed = true;
  }
}

// Headers at either edge of the view are skipped: with rows header, 0-2, header, 3-6 and the last
// two visible, the result is 3 to 6.
void visibleGrid(ListState& st, const std::vector<ggRow>& rows) {
  if (rows.empty()) {
    st.first = 0;
    st.last = -1;
    return;
  }
  const int n = static_cast<int>(rows.size());
  const int f = std::max(0, st.list.first_visible());
  const int l = std::min(n - 1, st.list.last_visible());
  st.first = 0;
  st.last = 0;
  for (int r = f; r <= l; ++r) {
    if (rows[static_cast<size_t>(r)].header < 0) {
      st.first = rows[static_cast<size_t>(r)].first;
      break;
    }
  }
  for (int r = l; r >= f; --r) {
    if (rows[static_cast<size_t>(r)].header < 0) {
      st.last = rows[static_cast<size_t>(r)].first + rows[static_cast<size_t>(r)].n - 1;
      break;
    }
  }
}

ui::Interaction GroupedGrid(const Kit& kit, ui::Ui& ui, ListState& st, const GroupedGridProps& props) {
  st.begin();
  const int items = gridItemCount(props);
  // std::clamp passes NaN through, and it would then reach the conversion to int in gridColumns.
  const float size = std::isnan(props.Size) ? 0.f : std::clamp(props.Size, 0.f, 1.f);

  ui::Style col;
  col.grow = 1;
  col.min_height = 0;
  col.min_width = 0;
  ui.Key("grouped-grid");
  ui::Interaction outer = ui.Open(ui::Kind::Box, col);
  // The columns follow the width of the last layout; a change of it asks
  // for the frame that shows the new count.
  ui.Current().redraw_on_width = true;
  // Takes off the same side padding the list gets below: 672 gives 640. Before the first layout
  // the bounds are empty and the stored width stays.
  if (!outer.bounds.Empty()) st.grid.width = std::max(0.f, outer.bounds.w - 2 * kGridPadX);
  GridModel& model = ui.State<GridModel>("grid-model");

  st.grid.cols = gridColumns(st.grid.width, size);
  const int cols = st.grid.cols;
  const float card_h = gridCardHeight(size);
  gridRows(props.Groups, items, cols, model.rows, st.grid.rowOf);
  st.grid.ids.resize(static_cast<size_t>(items));
  for (int i = 0; i < items; ++i) st.grid.ids[static_cast<size_t>(i)] = gridItemID(props, i);

  st.ids.clear();
  // Despite the like names, st.rowOf maps an id to its item index, while st.grid.rowOf maps an
  // item index to its row.
  st.rowOf.clear();
  for (int i = 0; i < items; ++i) st.rowOf[st.grid.ids[static_cast<size_t>(i)]] = i;
  // Following comes before the pending selection, which may place the cursor itself; the other way
  // round, that new position could be mistaken for the old one.
  Follow(st, st.cur, model.cursor_seen, model.cursor_id);
  Follow(st, st.grid.anchor, model.anchor_seen, model.anchor_id);
  st.applyPendingSelection();

  const std::vector<ggRow>* rows = &model.rows;
  const int nrows = static_cast<int>(rows->size());
  st.list.cursor = nullptr;
  st.list.selection = nullptr;
  st.list.label = nullptr;
  // The row callbacks refer to this frame's model and props, so each call installs them anew. A
  // card row is named by its first item.
  st.list.key = [rows, &props](int r) -> std::string {
    if (r < 0 || r >= static_cast<int>(rows->size())) return std::to_string(r);
    const ggRow& row = (*rows)[static_cast<size_t>(r)];
    if (row.header >= 0) return kHeaderKey + props.Groups[static_cast<size_t>(row.header)].ID;
    return kCardKey + gridItemID(props, row.first);
  };
  st.list.header = [rows](int r) { return r >= 0 && r < static_cast<int>(rows->size()) && (*rows)[static_cast<size_t>(r)].header >= 0; };
  st.list.find = [rows, &props, &st](std::string_view key) -> int {
    if (key.starts_with(kCardKey)) {
      auto it = st.rowOf.find(std::string(key.substr(2)));
      if (it == st.rowOf.end() || static_cast<size_t>(it->second) >= st.grid.rowOf.size()) return -1;
      int r = st.grid.rowOf[static_cast<size_t>(it->second)];
      // A key names a row only while its item still starts one. Item 4 starts a row at 4 columns
      // but sits inside the first at 6, which gives -1.
      return (*rows)[static_cast<size_t>(r)].first == it->second ? r : -1;
    }
    if (key.starts_with(kHeaderKey)) {
      std::string_view id = key.substr(2);
      for (size_t r = 0; r < rows->size(); ++r) {
        const ggRow& row = (*rows)[r];
        if (row.header >= 0 && props.Groups[static_cast<size_t>(row.header)].ID == id) return static_cast<int>(r);
      }
    }
    return -1;
  };
  st.applyPendingScroll([&st](std::string_view id) {
    auto it = st.rowOf.find(std::string(id));
    if (it == st.rowOf.end() || it->second < 0 || static_cast<size_t>(it->second) >= st.grid.rowOf.size()) return -1;
    return st.grid.rowOf[static_cast<size_t>(it->second)];
  });
  // Runs after the pending selection, and turns the cursor into -1 when there are no items.
  if (st.cur >= items) st.cur = items - 1;
  // Cleared before the cards are built, so the menu below sees only a hover set during this frame.
  st.grid.hover.clear();

  ui::ListProps lp;
  lp.count = nrows;
  lp.label = props.Label;
  lp.row_estimate = [rows, card_h](int r) {
    // The 12 added to a card's height matches the row's padding of 6 above and 6 below.
    return (*rows)[static_cast<size_t>(r)].header >= 0 ? kGridHeaderHeight : card_h + kGridGap;
  };
  // The bar's thumb is an element of its own, so a wheel step moves the
  // cards' pixels instead of repainting every card.
  lp.decorate = [&] { scrollingIndicator(kit, ui); };
  ui::Style ls;
  ls.grow = 1;
  ls.min_height = 0;
  ls.padding = {0, kGridPadX, 0, kGridPadX};

  auto restore = withCardListTheme(kit, ui);
  ui::ListResult res = ui::List(
      ui, st.list, lp, ls,
      [&](int r, bool) {
        const ggRow& row = (*rows)[static_cast<size_t>(r)];
        if (row.header >= 0) {
          gridGroupHeader(kit, ui, props.Groups[static_cast<size_t>(row.header)]);
        } else {
          gridCardRow(kit, ui, st, props, row, cols, card_h);
        }
      },
      [&] {
        // The keys act before the rows are built, so the frame that takes
        // a key press already shows its selection and scroll.
        ui::Interaction who;
        // The current element here is the list itself, whose id lets gridKeys read the keys meant
        // for it.
        who.id = ui.Current().id;
        gridKeys(ui, st, who, items);
      });
  restore();
  // Ctrl+A, Shift and Ctrl select many cards (the grid's own selection,
  // not the list's).
  ui.ElementAt(res.index).multiselectable = true;

  gridSettle(st);
  if (deleteKey(ui, res.list)) {
    std::vector<std::string> ids = st.selectionInRows();
    // Delete with nothing selected raises no edge.
    if (!ids.empty()) {
      st.deleted = std::move(ids);
      st.deletedB = true;
    }
  }
  if (st.changed) ui.RequestRedraw();
  visibleGrid(st, *rows);
  if (props.Menu) listContextMenu(kit, ui, res.list, st, props.Menu, st.grid.hover);
  // Comes after keys, clicks and the menu, so a different index next frame can only have been
  // written outside the grid.
  Remember(st, st.cur, model.cursor_seen, model.cursor_id);
  Remember(st, st.grid.anchor, model.anchor_seen, model.anchor_id);
  ui.Close();
  return outer;
}

}  // namespace kivo::desktopkit
