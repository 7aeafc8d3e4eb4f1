// historyWorkspaceState: what the history workspace keeps beyond the
// window's fields it is handed (historyView), held as `history` by the
// window.
//
// Most of the workspace is a function of those fields and the mirror; this
// record holds the little that is its own (the day the list's date texts
// were made on) and the hooks through which it reaches screens that are
// not its own. Each hook is empty until the window wires it; an empty hook
// is the least behaviour of its neighbour (no plug-in name, no menu action
// beyond the mirror's own, nothing toggled or deleted), never a success.
//
// Beside it, the records of the window's tag model, the tag editor and
// the tag manager, which the window holds as fields of its own because
// the mirror writes the tag model.
//
// Thread-safety: the window's UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/desktopkit/toolbar.h"
#include "app/desktop/internal/ui/ui.h"

namespace kivo::ui {
class Bitmap;
}

namespace kivo::desktopui {

struct frameContext;
struct entry;

// One tag of the window's tag model (tag_manager.h): the id stored on
// history items ("builtin:" and a type for the sixteen built-in ones), its
// display name (a source text for a built-in tag, the id for a custom one),
// its colour and whether the history sidebar lists it.
struct historyTag {
  std::string id;
  bool sidebar = false;
  std::string name;
  std::string color;
  bool builtin = false;
};

// The inline tag editor of the history detail (tag_editor.h): open
// (blocks window keys), the item it was opened for, the text typed
// without its "#", the highlighted suggestion (-1: none) and the colour a
// tag created here gets.
struct tagEditorState {
  bool open = false;
  std::string query;
  std::string owner;
  int highlight = -1;
  std::string color;
};

// The tag manager sheet: its filter text, the custom section's order
// ("mostUsed", "name", "newest"; empty orders by name), the tag whose
// colour popover is open, and the ids selected, in selection order.
struct tagManagerState {
  std::string filter, sort, colorPop;
  std::vector<std::string> selected;
};

// What the tag catalogue says of a tag id: a built-in tag gets no chip.
struct historyTagLook {
  bool builtin = false;
  std::string color;  // a tag colour name
};

struct historyWorkspaceState {
  // The local day (yyyymmdd) the entries' date texts were made for; when
  // the day changes their texts are made again, so yesterday's clips leave
  // "今天" at midnight. 0: not yet seen.
  int64_t datesDay = 0;

  // Where selectedHistoryEntry last found the selection among the entries,
  // and the window in which it last did not: a frame asks for it several
  // times, and a selection scrolled out of a long window would otherwise be
  // looked for through every entry each time.
  struct selectionLookup {
    size_t at = SIZE_MAX;
    std::string missed;  // the id not found, "" for none
    uint64_t missedApplied = 0;
    const entry* missedData = nullptr;
    size_t missedSize = 0;
  };
  mutable selectionLookup selectionMemo;

  // --- hooks of neighbouring screens (empty until wired) ---
  // The main window frame's favourite toggle and delete confirmation of
  // history ids.
  std::function<void(const std::vector<std::string>&)> toggleFavorites;
  std::function<void(const std::vector<std::string>&)> requestDelete;
  // The catalogue's look of a tag id; none for an id it does not hold
  // (a grey chip). Unset: every tag is unknown.
  std::function<std::optional<historyTagLook>(const std::string&)> tagLook;
  // The plug-in workspace's name and icon of the plug-in that provides a
  // sync-backend instance; empty name / null icon when unknown.
  std::function<std::string(const std::string&)> syncPluginName;
  std::function<std::shared_ptr<ui::Bitmap>(const std::string&)> syncPluginImage;

  // --- the workspace shell ---
  // The sidebar's navigation state; its Value follows `nav` of the view.
  desktopkit::NavState navState;
  // The main window frame's search field, drawn in the toolbar with the
  // toolbar's metrics; unset: no field.
  std::function<void(ui::Ui&, const desktopkit::ToolbarMetrics&)> searchField;
  // Whether a sheet or dialog of the frame is open (tag sheet, tag editor,
  // action result, device task, confirmation): Escape is theirs then.
  std::function<bool()> sheetOpen;
  // The sidebar's announcement card; unset: none.
  std::function<desktopkit::NavAnnouncement(ui::Ui&)> announcement;
  // The devices workspace: open it on a pending device ("": the approval
  // queue), and its names of a device's kind and system.
  std::function<void(const std::string&)> openPendingDevice;
  std::function<std::string(const frameContext&, const std::string&)> deviceCategoryLabel, deviceOSLabel;
  // The detail pane, the grid drawer and the empty states, until they are
  // drawn here; unset: nothing is drawn in their place.
  std::function<void(ui::Ui&)> detailPane, emptyState;
  std::function<void(ui::Ui&, const std::vector<entry>&)> gridDrawer;
  // The grid drawer's pager: -1 or +1 when it last moved backward or
  // forward and the drawer has not shown that move yet; 0 otherwise.
  int drawerSwitchDir = 0;
  // The device last chosen in the action dock ("all" is never kept).
  std::string lastSendTarget;
  // The frame's clearing of every history filter (Escape on nothing found).
  std::function<void()> clearAllHistoryFilters;

  // Whether the toolbar was narrow in the last frame: the search takes the
  // toolbar over when it turns narrow while the search has focus. The
  // other responsive flags (compact, the sidebar, the filter panel, the
  // narrow search, zoom, host widths) are the window frame's own.
  bool wasNarrow = false;
};

}  // namespace kivo::desktopui
