// mainWindowHooks: where the main window frame reaches the workspaces and
// the neighbouring screens it draws but does not own.
//
// Each frame the root view (view.h) asks the hook of the current page for
// the workspace's split-view properties and content, then draws the
// overlays through their hooks. An empty workspace hook draws a
// placeholder pane (the workspace's title and "此工作区暂不可用。"; the
// history page falls back to the mirror's least view, historyRows); an
// empty overlay or keyboard hook draws or binds nothing. A workspace lands
// by one assignment in registerWorkspaces (view.cc).
//
// Thread-safety: set before the first frame, called on the UI thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/layout_tokens.h"
#include "app/desktop/internal/desktopkit/split_view.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/revorir/kit.h"
#include "app/desktop/internal/desktopui/mirror/live_search.h"
#include "internal/localapi/records_plugins.h"

namespace kivo::desktopui {

struct viewState;

// What a workspace gives the shell for this frame: its split-view
// properties (the shell then sets the frame's own over them), its content
// and an optional step run after the split view.
struct workspaceFrame {
  desktopkit::SplitViewProps props;
  desktopkit::Builder content;
  std::function<void()> after;
};

// The frame a workspace is drawn in. The host's toolbar renderers are
// empty when the host has none; the history and devices workspaces place
// them in their toolbars.
struct workspaceContext {
  ui::Ui& ui;
  bool dark = false;
  const revorir::ColorTheme* colors = nullptr;
  desktopkit::Builder hostLeading, hostTrailing;
};

using workspaceEntry = std::function<workspaceFrame(viewState&, const workspaceContext&)>;
using overlayEntry = std::function<void(viewState&, ui::Ui&, bool dark, const revorir::ColorTheme*)>;
using modalOpenEntry = std::function<bool(const viewState&)>;

struct mainWindowHooks {
  // The workspaces, by page: "history", "devices", "plugins" (empty: the
  // frame's own plug-in shell, plugins_workspace.h), "audit", "settings".
  workspaceEntry historyWorkspace, devicesWorkspace, pluginsWorkspace, auditWorkspace, settingsWorkspace;

  // Overlays, drawn in the root view's order; each draws nothing while
  // closed.
  overlayEntry deviceTaskSheet, tagSheet, aboutDialogs, lightweightCloseDialog, waylandShortcutSheet;
  // Whether a neighbour's modal dialog is open (the modal guard): the About
  // page's alpha and manual-update dialogs, the backup confirmation, the
  // audit export, retention and clear dialogs, the lightweight-close notice,
  // the plug-in install, uninstall and rollback dialogs (these suspend the
  // plug-ins page's Escape only).
  modalOpenEntry aboutDialogsOpen, backupConfirmOpen, auditDialogsOpen, lightweightCloseOpen, pluginDialogsOpen;

  // The window's keyboard commands, bound for this frame.
  std::function<void(viewState&, ui::Ui&)> bindKeyboardCommands;
  // The devices page's back step (narrow: the window is below 760).
  std::function<void(viewState&, bool narrow)> devicesBack;
  // Deletes all local history (the confirmation "history:clear-all").
  std::function<void(viewState&)> clearAllHistory;
  // Requests the audit list's reload.
  std::function<void(viewState&)> loadAudit;
  // Sends history item `id` again to `target` ("all": every device): the
  // history workspace's send, for a screen that offers a resend (the audit
  // inspector); empty: none is offered.
  std::function<void(viewState&, const std::string& historyID, const std::string& target)> resendHistoryItem;
  // Opens or closes (empty task) a devices task.
  std::function<void(viewState&, const std::string& task)> setDeviceTask;
  // Opens the plug-in settings of `id` (empty: the marketplace); empty
  // hook: the frame's own reset (openPluginSettings, activity_rail.h).
  std::function<void(viewState&, const std::string& id)> openPluginSettings;

  // The transfer centre in the rail: whether it shows, its badge tone and
  // its trigger (one element: 44 tall in the rail, 40 wide in the strip).
  std::function<bool(viewState&)> sidebarTransferVisible;
  std::function<std::optional<desktopkit::StatusTone>(viewState&)> transferSidebarBadgeTone;
  std::function<void(viewState&, ui::Ui&, bool dark, const revorir::ColorTheme*, bool strip)> sidebarTransferCenter;
  // The display text of a keyboard action's bindings ("nav.settings").
  std::function<std::string(const viewState&, const std::string& action)> shortcutHint;

  // The plug-in workspace's content (the shell draws the frame): its
  // toolbar buttons, the marketplace, the page of a plug-in or of the
  // order and advanced views, and the catalogue load (force: reload).
  std::function<void(viewState&, ui::Ui&, bool dark, const revorir::ColorTheme*)> pluginsToolbarActions,
      pluginsMarketplaceWorkspace, builtinPluginsContent;
  std::function<void(viewState&, bool force)> ensureMarketplaceLoaded;
  // The history workspace's empty state: whether a search or filter is
  // active, whether the view cannot search (a history read error, kinds
  // the service cannot filter), and the queries of the suggestions that
  // widen an empty result (their counts join the search field's batch).
  std::function<bool(const viewState&)> hasActiveSearchOrFilter, isSearchUnavailableState;
  std::function<std::vector<HistorySearchQuery>(const viewState&)> searchRelaxationQueries;
  // An installed plug-in's display name in the UI language (empty hook:
  // its name, else its id), and its sidebar icon name (empty hook:
  // "plugins").
  std::function<std::string(const viewState&, const api::PluginInfo&)> pluginDisplay;
  std::function<std::string(const viewState&, const api::PluginInfo&)> pluginPresentationIcon;
};

}  // namespace kivo::desktopui
