/*
 * Builds the rail's items and badges from the window state, draws the rail and carries out the
 * pick. A pick goes to switchWorkspace, which clears what the old workspace left open and then
 * sets v.page; the plug-ins target goes on through openPluginSettings. returnFromSettings uses
 * prevWorkspace, which switchWorkspace records on entering settings. Several steps go through
 * optional hooks in v.hooks, and the code has to work with them unset.
 */
#include "app/desktop/internal/desktopui/activity_rail.h"

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/plugins/plugins_workspace.h"
#include "app/desktop/internal/desktopui/toasts.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {

namespace {

using desktopkit::ActivityRailItem;
using desktopkit::StatusTone;

// An empty page stands for history. The view may point into v.page, so it must not be used after
// the page changes.
std::string_view currentPage(const viewState& v) { return v.page.empty() ? std::string_view("history") : v.page; }

ActivityRailItem railItem(const viewState& v, std::string id, std::string_view label, std::string icon) {
  ActivityRailItem it;
  // Compared before `id` is moved from on the next line.
  it.Active = currentPage(v) == id;
  it.ID = std::move(id);
  it.Label = v.tr(label);
  it.Icon = std::move(icon);
  return it;
}

}  // namespace

// The first match wins. The pointer leads into the snapshot's own list, so it should not be kept
// across a snapshot change.
const api::PluginInfo* installedPluginFor(const liveState& s, const api::MarketplaceEntry& e) {
  if (e.id.empty()) return nullptr;
  for (const auto& p : s.snapshot.parts().externalPlugins) {
    // A second instance of a plug-in carries its own id; the catalogue
    // names the implementation.
    const std::string& impl = p.implementation_id.empty() ? p.id : p.implementation_id;
    if (impl == e.id || p.id == e.id) return &p;
  }
  return nullptr;
}

bool pluginUpdateAvailable(const liveState& s, const api::MarketplaceEntry& e) {
  if (e.id.empty() || e.version.empty()) return false;
  // An unknown version on either side means no update, as does a plug-in installed from a local
  // folder.
  const api::PluginInfo* p = installedPluginFor(s, e);
  // Any difference counts: a catalogue that moved back is an update too.
  return p && !p->version.empty() && p->version != e.version && p->source != "local";
}

int pluginUpdateCount(const viewState& v) { return v.live ? marketplaceUpdateCount(*v.live) : 0; }

bool settingsHasWarning(const viewState& v) {
  if (v.settingsPages.shortcutPermission.status == "denied" || v.settingsPages.notifications.status == "denied") return true;
  if (!v.settingsPages.storage.message.empty()) return true;
  if (v.quickShortcutStatus && !v.quickShortcutStatus().second.empty()) return true;
  // A temporary log level is in force.
  return v.diagnostics.loaded && (v.diagnostics.localLevelExpiresMs > 0 || v.diagnostics.remoteLevelExpiresMs > 0);
}

// One badge stands for the whole rail, so the order below is the priority: pending devices,
// transfers, settings warnings, plug-in updates. With one pending device and two updates the error
// tone shows.
std::optional<StatusTone> workspaceSidebarBadge(viewState& v) {
  if (!v.ultraNarrow) return std::nullopt;
  if (!v.pending.empty()) return desktopkit::StatusError;
  if (v.hooks.transferSidebarBadgeTone) {
    if (auto t = v.hooks.transferSidebarBadgeTone(v)) return t;
  }
  if (settingsHasWarning(v)) return desktopkit::StatusWarning;
  if (pluginUpdateCount(v) > 0) return desktopkit::StatusAccent;
  return std::nullopt;
}

railItems activityRailItems(viewState& v) {
  railItems out;
  out.main.push_back(railItem(v, "history", "历史", "history"));
  ActivityRailItem devices = railItem(v, "devices", "设备", "devices");
  if (!v.pending.empty()) {
    devices.Badge = std::to_string(v.pending.size());
    devices.BadgeTone = desktopkit::StatusError;
  }
  out.main.push_back(std::move(devices));
  ActivityRailItem plugins = railItem(v, "plugins", "插件", "plugins");
  if (const int n = pluginUpdateCount(v); n > 0) {
    plugins.Badge = std::to_string(n);
    plugins.BadgeTone = desktopkit::StatusAccent;
  }
  out.main.push_back(std::move(plugins));
  ActivityRailItem audit = railItem(v, "audit", "审计日志", "shield");
  if (v.audit.availability.Degraded) audit.Indicator = desktopkit::StatusWarning;
  out.main.push_back(std::move(audit));

  ActivityRailItem settings = railItem(v, "settings", "设置", "gear");
  if (v.hooks.shortcutHint) settings.ShortcutHint = v.hooks.shortcutHint(v, "nav.settings");
  if (settingsHasWarning(v)) settings.Indicator = desktopkit::StatusWarning;
  out.footer.push_back(std::move(settings));
  return out;
}

void renderActivityRail(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors, bool strip) {
  railItems items = activityRailItems(v);
  desktopkit::ActivityRailProps props;
  props.Label = v.tr("工作区");
  props.Items = std::move(items.main);
  props.FooterItems = std::move(items.footer);
  props.Strip = strip;
  // Both hooks are needed: one decides whether the centre shows, the other draws it.
  props.AccessoryVisible = v.hooks.sidebarTransferVisible && v.hooks.sidebarTransferCenter &&
                           v.hooks.sidebarTransferVisible(v);
  if (props.AccessoryVisible) {
    props.Accessory = [&v, &ui, dark, colors, strip] {
      // A box of its own carries the key: the centre's trigger keys itself
      // first and would take a key set before it.
      ui::Style box;
      box.shrink = 0;
      box.align_items = ui::Align::Center;
      ui.Key("transfer-center");
      ui.Open(ui::Kind::Box, box);
      v.hooks.sidebarTransferCenter(v, ui, dark, colors, strip);
      ui.Close();
    };
  }
  const std::string picked = desktopkit::ActivityRail(desktopkit::Kit{dark, colors}, ui, props);
  if (picked.empty()) return;
  // Has to come before the test for the current page, or a second pick of settings would toggle
  // the sidebar instead of going back.
  if (picked == "settings" && v.page == "settings") {
    returnFromSettings(v);
    return;
  }
  // Picking the open workspace again toggles the sidebar. The strip is excluded because it sits
  // inside that sidebar; there the pick runs the switch and then closes it.
  if (picked == currentPage(v) && !strip) {
    v.sidebarHidden = !v.sidebarHidden;
    return;
  }
  switchWorkspace(v, picked);
  // The strip lives in the sidebar overlay: a pick closes it.
  if (strip) v.sidebarHidden = true;
}

void openPluginSettings(viewState& v, const std::string& id) {
  // When set, the hook does the whole job, and none of the resets below run.
  if (v.hooks.openPluginSettings) {
    v.hooks.openPluginSettings(v, id);
    return;
  }
  // The fallback clears the task and its device id together, so neither is left without the other.
  if (v.hooks.setDeviceTask) {
    v.hooks.setDeviceTask(v, "");
  } else {
    v.deviceTask.clear();
    v.deviceTaskForID.clear();
  }
  v.tagsOpen = false;
  v.quickLook = false;
  v.tagEditor = {};
  v.actionResult.open = false;
  v.confirm.clear();
  v.page = "plugins";
  v.deviceActions.renaming = false;
  // Replaces the whole workspace state, so an open form or pairing view does not carry over to the
  // plug-in shown next.
  v.pluginWorkspace = {};
  v.pluginSettings.id = id;
  v.pluginSettings.marketDetailOpen = false;
  v.pluginSettings.detailTechOpen = false;
  // An empty id leads to the marketplace; with an id the view is blank and pluginSettings.id
  // selects the plug-in.
  v.pluginSettings.view = id.empty() ? "marketplace" : "";
}

void switchWorkspace(viewState& v, std::string_view target) {
  const std::string current(currentPage(v));
  // Recorded before v.page changes. An unset page is not stored and settings never stores itself,
  // so picking settings twice keeps the way back.
  if (target == "settings" && !v.page.empty() && v.page != "settings") v.prevWorkspace = v.page;
  v.notice.clear();
  v.settingsPages.shortcutEditorClose();
  v.deviceActions.renaming = false;
  v.deviceActions.deviceDetailOpen = false;
  // Picking the workspace already shown skips these resets, so its open menus and its quick look
  // stay.
  if (target != current) {
    if (current == "devices") {
      v.deviceActions.pairingQR.clear();
    } else if (current == "history") {
      v.historySendMenu = v.historyActionsMenu = v.dockPickerOpen = false;
      v.quickLook = false;
      // Runs while the history is still the current page, to let go of the original held for the
      // selected entry.
      if (v.live) v.live->details.releaseSelectedOriginal(v.live->history, historyRowsOf(v));
    } else if (current == "plugins") {
      v.pluginWorkspace.formOpen = false;
      v.pluginWorkspace.channelPairing = false;
      if (v.toasts) v.toasts->Dismiss(kPluginUnsavedToast);
    }
  }
  // A device task belongs to the devices page and ends on a move to any other target.
  if (!v.deviceTask.empty() && target != "devices") {
    if (v.hooks.setDeviceTask) {
      v.hooks.setDeviceTask(v, "");
    } else {
      v.deviceTask.clear();
      v.deviceTaskForID.clear();
    }
  }
  if (target == "audit") {
    v.page = "audit";
    // Marked dirty before the load hook runs, so the log counts as outdated even when no hook is
    // set.
    v.audit.dirty = true;
    if (v.hooks.loadAudit) v.hooks.loadAudit(v);
  } else if (target == "devices") {
    // Coming from another page with devices waiting opens a pending one; on the devices page
    // itself the view is left as it is.
    if (!v.pending.empty() && v.page != "devices") {
      openPendingDevice(v, "");
    } else {
      v.page = "devices";
    }
  } else if (target == "history") {
    v.page = "history";
  } else if (target == "plugins") {
    openPluginSettings(v, "");
  } else if (target == "settings") {
    v.page = "settings";
    // "plugins" is not kept as a settings section, since plug-ins have a workspace of their own;
    // it falls back to "general", as an empty section does.
    if (v.settings.empty() || v.settings == "plugins") v.settings = "general";
  }
}

void returnFromSettings(viewState& v) {
  const std::string target =
      v.prevWorkspace.empty() || v.prevWorkspace == "settings" ? std::string("history") : v.prevWorkspace;
  switchWorkspace(v, target);
  if (v.compact) v.sidebarHidden = true;
}

}  // namespace kivo::desktopui
