// GroupedList: history items as a virtualised vertical list of titled
// groups of card rows, with multi-selection, keyboard activation and
// deletion, and a context menu whose entries the caller supplies.
//
// Rebuilt from its props every frame; the selection, cursor, edges and
// scroll state live in the caller's ListState, which must be the same
// record every frame. The row model (key, kind, item, group, position per
// row) is five flat arrays rebuilt in place each frame; only the rows that
// meet the viewport are built as elements.
//
// Thread-safety: UI thread only; the callbacks in the props run while the
// frame is built.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopkit/list_common.h"
#include "app/desktop/internal/desktopkit/list_item.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::desktopkit {

struct GroupedListProps {
  std::string Label;
  std::vector<ListGroup> Groups;
  std::vector<ItemListItem> Items;
  std::function<std::vector<MenuEntry>(const std::vector<std::string>&)> Menu;  // absent: no context menu
};

// The row model: one entry per row in five parallel arrays.
struct listRowModel {
  std::vector<const std::string*> key;  // the item's ID, or null for a header
  std::vector<int> kind;                // 0 item, 1 header
  std::vector<int> item;                // index into Items, -1 for none
  std::vector<int> group;               // index into Groups, -1 for none
  std::vector<int> position;            // item index, or for a header the next item's
  size_t size() const { return kind.size(); }
};
void buildListRows(const std::vector<ListGroup>& groups, const std::vector<ItemListItem>& items, listRowModel& out);

ui::Interaction GroupedList(const Kit& kit, ui::Ui& ui, ListState& st, const GroupedListProps& p);

// The header row of a group: title, detail, and trailing text.
void cardGroupHeader(const Kit& kit, ui::Ui& ui, const ListGroup& g);

}  // namespace kivo::desktopkit
