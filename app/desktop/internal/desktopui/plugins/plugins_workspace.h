// The plug-in workspace's frame: the sidebar listing the marketplace, the
// built-in plug-ins, the installed external plug-ins and the management
// pages; the title; the handling of a sidebar pick; and the choice of the
// content, which the plug-in pages draw through the window's hooks
// (workspace_hooks.h, handed in the record's port). The selected plug-in is
// pluginsView::pluginSettings, the page pluginsView::pluginWorkspace;
// Escape is the root view's.
//
// Thread-safety: the window's UI thread, inside the frame.
#pragma once

#include <string>
#include <vector>

#include "app/desktop/internal/desktopkit/sidebar_nav.h"
#include "app/desktop/internal/desktopui/workspace_hooks.h"
#include "internal/localapi/records_plugins.h"

namespace kivo::desktopui {

struct pluginsView;
struct liveState;

// The split-view properties and content of the plug-in workspace.
workspaceFrame pluginsWorkspace(const pluginsView& v, const workspaceContext& c);
// The page's title (translated): the selected plug-in's name, "插件" for a
// selection that names no plug-in, else the page's name.
std::string pluginsTitle(const pluginsView& v);
// The sidebar's four sections (labels translated). The indicators point
// at constants, so the sections outlive the call.
std::vector<desktopkit::SidebarNavSection> pluginsSidebarSections(const pluginsView& v);
// How many catalogue entries offer an update of an installed plug-in.
int marketplaceUpdateCount(const liveState& s);
// An installed plug-in's sidebar label: its display name, with " · " and
// its instance id when that differs from both its implementation id and
// the display name.
std::string externalPluginLabel(const api::PluginInfo& p, const std::string& display);
// A sidebar pick: drops the open form and the pairing, then selects the
// page or the plug-in `value`, collapsing a compact window's sidebar.
void pickPluginsNav(const pluginsView& v, const std::string& value);
// Whether the built-in plug-in `id` is enabled: unless its configured
// instance says enabled = false.
bool builtinPluginEnabled(const pluginsView& v, const std::string& id);

}  // namespace kivo::desktopui
