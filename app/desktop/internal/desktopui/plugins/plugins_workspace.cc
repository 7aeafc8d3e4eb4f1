/*
 * Builds the plug-in workspace's frame from the shared record v, whose page state decides both
 * what is selected and what is drawn. Each pluginsWorkspace call settles the page, copies the
 * selection into the sidebar's state and hands back closures for the toolbar, sidebar and content.
 * The sidebar and content closures run later and fetch the record again through the port's reenter
 * hook. A sidebar pick travels back through pickPluginsNav into the page state, from which the
 * title, the highlighted row and the content are derived. Optional port hooks are tested before
 * use, so an unset one leaves its piece out or falls back to a default.
 */
#include "app/desktop/internal/desktopui/plugins/plugins_workspace.h"

#include <algorithm>

#include "app/desktop/internal/desktopkit/panes.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopui/activity_rail.h"
#include "app/desktop/internal/desktopui/plugins/plugin_pages.h"
#include "app/desktop/internal/desktopui/plugins/plugin_settings.h"
#include "app/desktop/internal/desktopui/roomkit/plugin_builtins.h"
#include "app/desktop/internal/desktopui/plugins/plugins_view.h"

namespace kivo::desktopui {

namespace {

using desktopkit::StatusTone;

// Picked by position below: 0 for off or not configured, 1 for on or configured, 2 for an update
// on offer. Reordering the entries changes the indicators' meaning without a compile error.
constexpr StatusTone kTones[] = {desktopkit::StatusNeutral, desktopkit::StatusSuccess, desktopkit::StatusAccent,
                                 desktopkit::StatusWarning, desktopkit::StatusError};

// Null for a non-object as well as for a missing key, so lookups can be chained through JSON of
// unknown shape. The pointer is into j and lasts only as long as j stays unchanged.
const nlohmann::json* jsonMember(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::string displayOf(const pluginsView& v, const api::PluginInfo& p) {
  if (v.port.pluginDisplay) return v.port.pluginDisplay(p);
  return p.name.empty() ? p.id : p.name;
}

// Returns the first entry in catalogue order that matches by id or by repository. An instance
// "sync-2" with implementation id "sync" finds the entry "sync". The result points into the live
// catalogue, so use it before that list changes.
const api::MarketplaceEntry* catalogueEntryFor(const pluginsView& v, const api::PluginInfo& p) {
  if (!v.live) return nullptr;
  const std::string& impl = p.implementation_id.empty() ? p.id : p.implementation_id;
  for (const auto& e : v.live->marketplace.plugins) {
    // The empty checks keep an entry without an id or repository from matching a plug-in that
    // lacks one too.
    if (!e.id.empty() && (e.id == impl || e.id == p.id)) return &e;
    if (!e.repository.empty() && e.repository == p.repository) return &e;
  }
  return nullptr;
}

bool marketplaceShown(const pluginsView& v) { return v.pluginSettings.showingMarketplace(); }

}  // namespace

// A missing level anywhere on the path config, plugins, instances, id, enabled counts as enabled,
// as does having no live state. Only a JSON boolean false turns the plug-in off; the string
// "false" or the number 0 does not.
bool builtinPluginEnabled(const pluginsView& v, const std::string& id) {
  if (!v.live) return true;
  const nlohmann::json* cfg = jsonMember(v.live->configState, "config");
  const nlohmann::json* plugins = cfg ? jsonMember(*cfg, "plugins") : nullptr;
  const nlohmann::json* instances = plugins ? jsonMember(*plugins, "instances") : nullptr;
  const nlohmann::json* inst = instances ? jsonMember(*instances, id.c_str()) : nullptr;
  const nlohmann::json* enabled = inst ? jsonMember(*inst, "enabled") : nullptr;
  return !(enabled && enabled->is_boolean() && !enabled->get<bool>());
}

int marketplaceUpdateCount(const liveState& s) {
  int n = 0;
  for (const auto& e : s.marketplace.plugins) n += pluginUpdateAvailable(s, e) ? 1 : 0;
  return n;
}

// With id "sync-2", implementation id "sync" and display "Sync" the label is "Sync · sync-2",
// which tells several instances of one plug-in apart. An empty implementation id stands for the id
// itself, so such a plug-in shows its display name alone.
std::string externalPluginLabel(const api::PluginInfo& p, const std::string& display) {
  const std::string& impl = p.implementation_id.empty() ? p.id : p.implementation_id;
  if (p.id != impl && p.id != display) return display + " · " + p.id;
  return display;
}

std::string pluginsTitle(const pluginsView& v) {
  // A selected plug-in outranks the view, and the built-in table is searched before the installed
  // plug-ins, so a built-in wins if both hold the same id.
  if (!v.pluginSettings.id.empty()) {
    if (const builtinPluginEntry* b = builtinPluginByID(v.pluginSettings.id)) return v.tr(b->name);
    if (v.live) {
      for (const auto& p : v.live->snapshot.parts().externalPlugins) {
        if (p.id == v.pluginSettings.id) return displayOf(v, p);
      }
    }
    return v.tr("插件");
  }
  if (v.pluginSettings.view == "order") return v.tr("执行顺序");
  if (v.pluginSettings.view == "advanced") return v.tr("高级设置");
  return v.tr("插件市场");
}

std::vector<desktopkit::SidebarNavSection> pluginsSidebarSections(const pluginsView& v) {
  std::vector<desktopkit::SidebarNavSection> out;

  desktopkit::SidebarNavSection market;
  market.ID = "plugins-market";
  market.Icon = "globe";
  desktopkit::SidebarNavItem mk;
  mk.ID = "marketplace";
  mk.Label = v.tr("插件市场");
  mk.Icon = "globe";
  mk.Accent = true;
  mk.Wrap = true;
  // The badge and the plain total exclude each other: 3 updates among 500 entries show the badge
  // with 3 and no total, while 0 updates show 500.
  if (const int updates = v.live ? marketplaceUpdateCount(*v.live) : 0; updates > 0) {
    mk.Badge = v.tr("%d 更新");
    // The number goes in after translation because the text with %d is the lookup key. A
    // translation that lacks %d is shown as it stands.
    if (size_t at = mk.Badge.find("%d"); at != std::string::npos) mk.Badge.replace(at, 2, std::to_string(updates));
    mk.BadgeTone = desktopkit::StatusAccent;
  } else if (v.live && !v.live->marketplace.plugins.empty()) {
    mk.Count = std::to_string(v.live->marketplace.plugins.size());
  }
  market.Items.push_back(std::move(mk));
  out.push_back(std::move(market));

  desktopkit::SidebarNavSection builtin;
  builtin.ID = "plugins-builtin";
  builtin.Icon = "package";
  builtin.Title = v.tr("内置插件");
  const std::span<const builtinPluginEntry> rows = builtinPluginTable();
  builtin.Count = std::to_string(rows.size());
  for (const builtinPluginEntry& b : rows) {
    desktopkit::SidebarNavItem it;
    it.ID = std::string(b.id);
    it.Label = v.tr(b.name);
    it.Wrap = true;  // a catalogue name: a further line rather than an ellipsis
    it.Icon = std::string(b.icon);
    const bool on = builtinPluginEnabled(v, it.ID);
    it.Indicator = &kTones[on ? 1 : 0];
    it.Muted = !on;
    builtin.Items.push_back(std::move(it));
  }
  out.push_back(std::move(builtin));

  desktopkit::SidebarNavSection external;
  external.ID = "plugins-external";
  external.Icon = "plugins";
  external.Title = v.tr("第三方插件");
  // The section is added even at zero, since pluginsWorkspace hangs its placeholder on the empty
  // list.
  const size_t installed = v.live ? v.live->snapshot.parts().externalPlugins.size() : 0;
  external.Count = std::to_string(installed);
  if (v.live) {
    for (const auto& p : v.live->snapshot.parts().externalPlugins) {
      desktopkit::SidebarNavItem it;
      it.ID = p.id;
      it.Label = externalPluginLabel(p, displayOf(v, p));
      it.Icon = v.port.pluginPresentationIcon ? v.port.pluginPresentationIcon(p) : std::string("plugins");
      const api::MarketplaceEntry* e = catalogueEntryFor(v, p);
      const bool update = e && pluginUpdateAvailable(*v.live, *e);
      // An update outranks the configured state in the indicator, but muting follows configured
      // alone: an unconfigured plug-in with an update gets tone 2 and is still muted.
      it.Indicator = &kTones[update ? 2 : (p.configured ? 1 : 0)];
      it.Muted = !p.configured;
      external.Items.push_back(std::move(it));
    }
  }
  out.push_back(std::move(external));

  desktopkit::SidebarNavSection manage;
  manage.ID = "plugins-manage";
  manage.Icon = "settings";
  manage.Title = v.tr("管理");
  manage.Separator = true;
  desktopkit::SidebarNavItem order;
  order.ID = "order";
  order.Label = v.tr("执行顺序");
  order.Icon = "list";
  order.Wrap = true;
  desktopkit::SidebarNavItem advanced;
  advanced.ID = "advanced";
  advanced.Label = v.tr("高级设置");
  advanced.Icon = "settings";
  advanced.Wrap = true;
  manage.Items.push_back(std::move(order));
  manage.Items.push_back(std::move(advanced));
  out.push_back(std::move(manage));
  return out;
}

// v is const, yet the writes land in the page state that later frames read. Both flags are cleared
// even when the pick is the page already shown.
void pickPluginsNav(const pluginsView& v, const std::string& value) {
  v.pluginWorkspace.formOpen = false;
  v.pluginWorkspace.channelPairing = false;
  selectPluginsNav(v, value);
  if (v.port.collapseSidebar) v.port.collapseSidebar();
}

workspaceFrame pluginsWorkspace(const pluginsView& v, const workspaceContext& c) {
  builtinPluginSettings& page = v.pluginSettings;
  // With nothing selected the marketplace is the default, set before the title, the sidebar value
  // and marketplaceShown read the page.
  if (page.id.empty() && page.view.empty()) page.view = "marketplace";
  // Runs before the title and sidebar value are taken, so a selection it changes already shows in
  // both.
  pluginPagesFrame(v);
  const std::string title = pluginsTitle(v);
  // Overwritten from the page state on every call, so a pick lasts only if it is written to the
  // page, as pickPluginsNav does.
  v.pluginsNav.Value = pluginsNav(page);

  ui::Ui& ui = c.ui;
  const bool dark = c.dark;
  const revorir::ColorTheme* colors = c.colors;
  const desktopkit::Kit kit{dark, colors};
  // The pieces run after this call returns: each takes the window's
  // record afresh rather than keep this one.
  const auto reenter = v.port.reenter;
  workspaceFrame f;
  f.props.Title = title;
  if (v.port.toolbarActions) {
    f.props.Toolbar = [toolbar = v.port.toolbarActions, &ui, dark, colors] { toolbar(ui, dark, colors); };
  }
  // ui is held by reference and the colours inside kit by pointer, so both must stay alive until
  // the frame's pieces have run.
  f.props.Sidebar = [reenter, &ui, kit] {
    reenter([&](const pluginsView& v) {
      std::vector<desktopkit::SidebarNavSection> sections = pluginsSidebarSections(v);
      // Declared outside the loop because the section keeps only its address, which must hold
      // until SidebarNav has drawn.
      desktopkit::NavPlaceholder empty;
      empty.Text = v.tr("尚未安装第三方插件，可在上方「插件市场」一键安装。");
      for (auto& s : sections) {
        if (s.ID == "plugins-external" && s.Items.empty()) s.Placeholder = &empty;
      }
      desktopkit::SidebarNavProps props;
      props.Label = v.tr("插件");
      props.Sections = std::move(sections);
      if (v.port.sidebarAnnouncement) {
        props.Announcement = [announce = v.port.sidebarAnnouncement, &ui, kit] { return announce(kit, ui); };
      }
      ui.Key("plugins-nav");
      desktopkit::SidebarNav(kit, ui, &v.pluginsNav, props);
      if (v.pluginsNav.Changed()) pickPluginsNav(v, v.pluginsNav.Value);
    });
  };
  // Hands out the address of the flag itself, so the page state must outlive the frame. On other
  // pages DetailOpen keeps its default.
  if (marketplaceShown(v)) f.props.DetailOpen = &page.marketDetailOpen;
  f.props.BackLabel = v.tr("返回列表");
  f.content = [reenter, &ui, kit, title, dark, colors] {
    reenter([&](const pluginsView& v) {
      desktopkit::Pane(kit, ui, desktopkit::PaneFull, title, nullptr, [&] {
        // Asked again at draw time, from the record reenter supplies. The marketplace fills the
        // pane directly; the other pages are drawn inside SettingsContent.
        if (marketplaceShown(v)) {
          if (v.port.marketplaceWorkspace) v.port.marketplaceWorkspace(ui, dark, colors);
          return;
        }
        ui.Key("plugins-live");
        desktopkit::SettingsContent(kit, ui, title, [&] {
          if (v.port.pagesContent) v.port.pagesContent(ui, dark, colors);
        });
      });
    });
  };
  return f;
}

}  // namespace kivo::desktopui
