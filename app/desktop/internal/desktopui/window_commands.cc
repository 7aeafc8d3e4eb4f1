/*
 * Turns a command id into direct changes of the window's shared view state, which later drawing
 * reads. The id reaches one if-chain through a callback handed to the keyboard runner each frame,
 * so a command takes effect while the frame is being built. Commands on an entry first check that
 * one is selected or hovered and otherwise leave the state alone.
 */
#include "app/desktop/internal/desktopui/window_commands.h"

#include <algorithm>

#include "app/desktop/internal/desktopui/activity_rail.h"
#include "app/desktop/internal/desktopui/history/favorite.h"
#include "app/desktop/internal/desktopui/history/history_workspace.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/settings/keyboard_commands.h"
#include "app/desktop/internal/desktopui/view.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

// The grid keeps its hover in the same list record as the list.
const std::string& hoveredID(const viewState& v) { return v.list.hoverID; }

// Tag, source and favourite filters are reset so that the chosen list does not open narrowed by an
// earlier one.
void goToHistory(viewState& v, std::string_view nav) {
  switchWorkspace(v, "history");
  v.page = "history";
  v.nav = std::string(nav);
  v.tag.clear();
  v.source.clear();
  v.search.favorite = false;
  if (v.compact) v.sidebarHidden = true;
}

// Pressed on "devices", this stores "devices" and shows "settings"; pressed again, it returns to
// "devices". With nothing stored, leaving settings falls back to "history".
void toggleSettings(viewState& v) {
  std::string& back = v.settingsPages.shortcutReturnPage;
  if (v.page == "settings") {
    v.page = back.empty() ? "history" : back;
  } else {
    back = v.page;
    v.page = "settings";
  }
}

// Points into the live state without copying, so the result must not outlive `v.live`; null when
// there is none.
const api::Json* loadedConfigState(const viewState& v) { return v.live != nullptr ? &v.live->configState : nullptr; }

}  // namespace

void runKeyboardAction(viewState& v, std::string_view id) {
  if (id == "nav.audit" || id == "nav.devices" || id == "nav.plugins") {
    // Dropping the four characters of "nav." leaves the page name: "nav.audit" gives "audit".
    switchWorkspace(v, id.substr(4));
  } else if (id == "nav.settings") {
    toggleSettings(v);
  } else if (id == "global.zoomIn") {
    // Steps stay within -3 to 5: at 5, another zoom in computes 6 and is cut back to 5.
    v.zoomStep = std::min(v.zoomStep + 1, 5);
  } else if (id == "global.zoomOut") {
    v.zoomStep = std::max(v.zoomStep - 1, -3);
  } else if (id == "nav.allHistory") {
    goToHistory(v, "all");
  } else if (id == "nav.favorites") {
    goToHistory(v, "pinned");
  } else if (id == "nav.toggleSidebar") {
    v.sidebarHidden = !v.sidebarHidden;
  } else if (id == "clipboard.search") {
    v.narrowSearchOpen = true;
    v.search.restore = true;
    v.search.hadActivity = false;
    v.filterOpen = false;
  } else if (id == "clipboard.toggleLayout") {
    v.layout = v.layout == "grid" ? "list" : "grid";
    v.detailOpen = false;
    v.inspector = false;
  } else if (id == "clipboard.favorite") {
    if (selectedHistoryEntry(v) != nullptr) toggleFavorites(v, {v.selected});
  } else if (id == "clipboard.editTags") {
    // Without live state the editor may still open; a busy one blocks it.
    if (selectedHistoryEntry(v) == nullptr || (v.live != nullptr && v.live->busy)) return;
    v.tagEditor.open = true;
    v.tagEditor.owner = v.selected;
    v.tagEditor.query.clear();
    v.tagEditor.highlight = 0;
    v.tagEditor.color = "orange";
  } else if (id == "clipboard.send") {
    if (selectedHistoryEntry(v) != nullptr) v.dockPickerOpen = !v.dockPickerOpen;
  } else if (id == "history:pin") {
    togglePin(v);
  } else if (id == "history:copy-hover") {
    // A copy, since `hoveredID` returns a reference into the state that the calls below are given
    // to change.
    const std::string hovered = hoveredID(v);
    if (hovered.empty()) return;
    v.selectEntry(hovered);
    if (v.live != nullptr) useEntry(*v.live, historyCopyWindowOf(v));
  } else if (id == "history:delete-hover") {
    const std::string hovered = hoveredID(v);
    if (!hovered.empty()) requestDelete(v, {hovered});
  } else if (id == "history:quicklook") {
    const entry* e = selectedHistoryEntry(v);
    // Only ever opens the preview; repeating the command does not close it.
    if (e != nullptr && (e->kind == "image" || e->image != nullptr)) v.quickLook = true;
  } else if (id == "history:inspector") {
    if (v.layout == "grid" && selectedHistoryEntry(v) != nullptr) v.inspector = !v.inspector;
  }
  // "clipboard.actions": the main window keeps no actions menu it could open.
}

void bindKeyboardCommands(viewState& v, ui::Ui& ui) {
  // Must be a copy: `moved` compares it with `v.page` after a command has run, and a reference
  // would never differ.
  const std::string page = v.page;
  const keyboardCommandsView k{
      .clock = v.live != nullptr && v.live->core ? v.live->core->clock : runtime::SystemClock(),
      .sequence = v.settingsPages.keyboardSequence,
      .configState = loadedConfigState(v),
      .history = page == "history",
      .run = [&v](std::string_view id) { runKeyboardAction(v, id); },
      .moved = [&v, &page] { return v.page != page || modalOpen(v); },
  };
  runKeyboardCommands(k, ui);
}

std::string windowShortcutHint(const viewState& v, const std::string& action) {
  return loadedShortcutHint(loadedConfigState(v), action);
}

}  // namespace kivo::desktopui
