// GroupedGrid: history items as a grid of cards in titled groups, drawn
// every frame from its props and the caller's ListState (list_common.h).
//
// Layout. The column count follows the usable width measured in the
// previous frame (640 before the first layout) and the card-size value:
// columns are at least 148 + 96 x size wide with 12 between them, and all
// cells of a row share the width equally, so a short last row is padded
// with empty fillers and keeps the columns of full rows. A change of width
// shows in the column count one frame later; the grid asks for that frame.
//
// Rows. Each group gives a header row (34 high, pinned while its cards
// scroll) and card rows of up to `cols` cards; only rows meeting the
// viewport are built, so a row of the model costs three integers and its
// cards are made only when shown.
//
// Selection. The grid does its own: a click selects the card alone, Ctrl
// toggles it, Shift selects the range from the anchor; arrow keys, Home
// and End move in item order (Up and Down by exactly `cols` items, so
// across a group boundary the target may sit in another column), with
// Shift extending; Ctrl+A selects all; Enter and a double click activate;
// Delete asks to delete the selection; a secondary click opens the menu
// on the card under the pointer. The copy and pin quick actions of a card
// leave the selection, the cursor and the clicked edge alone.
//
// Thread-safety: the window's UI thread; callbacks run during the build.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/grid_items.h"
#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/list_common.h"
#include "app/desktop/internal/desktopkit/menus.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopkit {

struct GroupedGridProps {
  std::string Label;              // accessibility label of the grid
  std::vector<ListGroup> Groups;  // each takes the next Count items
  std::vector<GridItem> Items;
  // A long window gives its cards by index instead of Items, so a frame
  // costs what its cards in view cost: ItemCount cards, ItemID the id of
  // each (asked for every one), ItemAt the card itself, asked only for the
  // cards that are built.
  size_t ItemCount = 0;
  std::function<const std::string&(size_t)> ItemID;
  std::function<const GridItem&(size_t)> ItemAt;
  float Size = 0;  // card size, clamped to 0..1
  // The context menu for the ids it is given; absent: no menu.
  std::function<std::vector<MenuEntry>(const std::vector<std::string>&)> Menu;
};

// One row of the grid: a group header (header = group index, first = -1,
// n = 0) or a card row (header = -1, cards first .. first + n - 1).
struct ggRow {
  int header = -1;
  int first = -1;
  int n = 0;
};

// Layout constants.
inline constexpr float kGridAssumedWidth = 640;
inline constexpr float kGridMinCard = 148;
inline constexpr float kGridCardGrowth = 96;
inline constexpr float kGridGap = 12;
inline constexpr float kGridPadX = 16;
inline constexpr float kGridHeaderHeight = 34;

// Columns for a usable width (0 or less: not measured yet) and a size.
int gridColumns(float width, float size);
// Card height for a size: 154 at 0, 210 at 1.
float gridCardHeight(float size);
// The row model of `groups` over `items` items at `cols` columns; fills
// rowOf (item index -> row) alongside.
void gridRows(const std::vector<ListGroup>& groups, int items, int cols, std::vector<ggRow>& rows,
              std::vector<int>& rowOf);

// The grid; read the edges of `st` after it returns. Call once per frame.
ui::Interaction GroupedGrid(const Kit& kit, ui::Ui& ui, ListState& st, const GroupedGridProps& props);

// The parts GroupedGrid is made of.
void gridGroupHeader(const Kit& kit, ui::Ui& ui, const ListGroup& group);
void gridCardRow(const Kit& kit, ui::Ui& ui, ListState& st, const GroupedGridProps& props, const ggRow& row,
                 int cols, float card_height);
// Keyboard of the grid element `who` (key presses while it has focus).
void gridKeys(ui::Ui& ui, ListState& st, const ui::Interaction& who, int items);
// Publishes the row order and raises the change edge.
void gridSettle(ListState& st);
// The first and last visible item from the toolkit list's visible rows.
void visibleGrid(ListState& st, const std::vector<ggRow>& rows);

}  // namespace kivo::desktopkit
