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
  // A long list gives its items by index instead of Items, so a frame
  // costs what its rows in view cost: ItemCount items, ItemID the id of
  // each (alive for the frame), ItemEstimate its height before its row was
  // measured, ItemAt the item itself, asked only for the rows that are
  // built. Revision: while it stays the same (and not 0), every item keeps
  // its id and estimate, as ui::ListProps::revision says.
  size_t ItemCount = 0;
  std::function<const std::string&(size_t)> ItemID;
  std::function<float(size_t)> ItemEstimate;
  std::function<const ItemListItem&(size_t)> ItemAt;
  uint64_t Revision = 0;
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
void buildListRows(const std::vector<ListGroup>& groups, size_t count,
                   const std::function<const std::string&(size_t)>& idAt, listRowModel& out);

ui::Interaction GroupedList(const Kit& kit, ui::Ui& ui, ListState& st, const GroupedListProps& p);

// The header row of a group: title, detail, and trailing text.
void cardGroupHeader(const Kit& kit, ui::Ui& ui, const ListGroup& g);

}  // namespace kivo::desktopkit
