// The activity rail of the main window and workspace switching.
//
// The rail lists the five workspaces (history, devices, plug-ins, audit
// log; settings in its footer) with their badges and warning dots, and
// hosts the transfer centre. In an ultra-narrow window it is hidden and
// drawn as a strip in the sidebar's header instead, and the sidebar toggle
// carries a summary badge. switchWorkspace is the one way the rail, the
// keyboard commands and the Escape handlers change workspace: it resets
// the transient state of the workspace left.
//
// Thread-safety: the window's UI thread, inside the frame.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop/internal/desktopkit/activity_rail.h"
#include "app/desktop/internal/desktopui/plugins/plugin_settings.h"
#include "app/desktop/internal/ui/ui.h"
#include "app/desktop/revorir/kit.h"
#include "internal/localapi/records_plugins.h"

namespace kivo::desktopui {

struct viewState;
struct liveState;


struct railItems {
  std::vector<desktopkit::ActivityRailItem> main, footer;
};

// The rail's two groups for this frame (labels translated).
railItems activityRailItems(viewState& v);
// Draws the rail (strip: the ultra-narrow sidebar header's form) and acts
// on a pick.
void renderActivityRail(viewState& v, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors, bool strip);
// Switches to "history", "devices", "plugins", "audit" or "settings"; any
// other target keeps the page but still runs the common resets.
void switchWorkspace(viewState& v, std::string_view target);
// Leaves settings for the workspace it was entered from (history when
// none), collapsing the sidebar of a compact window.
void returnFromSettings(viewState& v);
// The sidebar toggle's badge: only in an ultra-narrow window.
std::optional<desktopkit::StatusTone> workspaceSidebarBadge(viewState& v);
bool settingsHasWarning(const viewState& v);
// Catalogue entries with a differing version of an installed external
// plug-in that was not installed from a local folder.
int pluginUpdateCount(const viewState& v);
// The same rule for one catalogue entry.
bool pluginUpdateAvailable(const liveState& s, const api::MarketplaceEntry& e);
// The installed plug-in a catalogue entry describes, or null.
const api::PluginInfo* installedPluginFor(const liveState& s, const api::MarketplaceEntry& e);
// Opens the plug-ins page on a plug-in's settings (`id`) or, without one,
// the marketplace, closing what would cover it (the hook's, when set).
void openPluginSettings(viewState& v, const std::string& id);

}  // namespace kivo::desktopui
