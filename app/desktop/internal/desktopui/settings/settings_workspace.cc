#include "app/desktop/internal/desktopui/settings/settings_workspace.h"

#include <array>
#include <string_view>
#include <utility>

#include "app/desktop/internal/desktopkit/panes.h"
#include "app/desktop/internal/desktopkit/settings.h"
#include "app/desktop/internal/desktopui/account/cloud_usage.h"
#include "app/desktop/internal/desktopui/settings/external_api_settings.h"
#include "app/desktop/internal/desktopui/settings/settings_about.h"
#include "app/desktop/internal/desktopui/settings/settings_page.h"
#include "app/desktop/internal/desktopui/settings/settings_shortcuts.h"
#include "internal/localconfig/encode.h"

namespace kivo::desktopui {
namespace {

struct sectionEntry {
  std::string_view id, label, icon;
};
struct sectionGroup {
  std::string_view id, title;
  std::array<sectionEntry, 5> entries;
  size_t count;
};

constexpr std::array<sectionGroup, 3> kSections{{
    {"general-experience",
     "常规与体验",
     {{{"general", "通用", "settings"},
       {"appearance", "外观", "sun"},
       {"shortcuts", "快捷键", "keyboard"},
       {"quickPanel", "快捷面板", "quickPanel"},
       {"notifications", "通知", "chat"}}},
     5},
    {"sync-data",
     "同步与数据",
     {{{"cloud", "云服务", "globe"},
       {"sync", "同步", "retry"},
       {"external-api", "外部接口", "code"},
       {"storage", "存储与备份", "folder"}}},
     4},
    {"diagnostics-system",
     "排错与系统",
     {{{"diagnostics", "诊断与隐私", "shield"}, {"about", "关于", "info"}}},
     2},
}};

// The indicators point at these: an item holds a pointer to its tone.
constexpr desktopkit::StatusTone kWarning = desktopkit::StatusWarning;

const desktopkit::StatusTone* indicatorOf(const settingsView& v, std::string_view id) {
  const settingsPagesState& s = v.state;
  if (id == "quickPanel") {
    if (s.shortcutPermissionStatus == "denied") return &kWarning;
    if (v.host.quickShortcutStatus && !v.host.quickShortcutStatus().second.empty()) return &kWarning;
  } else if (id == "storage") {
    if (!s.storage.message.empty()) return &kWarning;
  } else if (id == "diagnostics") {
    const diagnosticsState& d = *v.host.diagnostics;
    if (d.loaded && (d.localLevelExpiresMs != 0 || d.remoteLevelExpiresMs != 0)) return &kWarning;
  } else if (id == "notifications") {
    if (s.notifications.status == "denied") return &kWarning;
  } else if (id == "cloud") {
    const cloudAccountState& cloud = *v.host.cloud;
    if (s.cloudReauthRequired || cloud.reauthRequired) return &kWarning;
    // A quota running short or used up.
    const runtime::TimePoint now = v.mirror.configState != nullptr ? v.now() : runtime::TimePoint{};
    if (cloud.usageLoaded && cloud.usage.quota_bytes > 0 && relayUsageMetrics(cloud, v.frame, now).tone != "ok") {
      return &kWarning;
    }
  }
  return nullptr;
}

const api::Json& configRecord(const api::Json& state) {
  static const api::Json kEmpty = api::Json::object();
  if (!state.is_object()) return kEmpty;
  auto it = state.find("config");
  return it != state.end() && it->is_object() ? *it : kEmpty;
}

// The page of a section that is not in this window yet.
void unavailablePage(settingsFrame& f) {
  f.ui.Key("unavailable");
  desktopkit::ContentUnavailable(f.kit, f.ui, "info", f.tr("此设置暂不可用"), f.tr("当前版本尚不支持此设置。"),
                                 nullptr);
}

// The cloud page, which the account workspace draws.
void cloudPage(settingsFrame& f) {
  if (!f.room->host.cloudPage) return unavailablePage(f);
  f.room->host.cloudPage(f);
}

using settingsPage = void (*)(settingsFrame&);

// The page that draws section `id`; an unknown section draws the
// unavailable page.
settingsPage pageOf(std::string_view id) {
  static constexpr std::pair<std::string_view, settingsPage> kPages[] = {
      {"general", generalSettingsGroups},
      {"sync", syncSettingsGroups},
      {"shortcuts", shortcutSettingsPage},
      {"quickPanel", quickPanelSettingsGroups},
      {"appearance", liveAppearanceContent},
      {"notifications", notificationSettingsContent},
      {"storage", storageSettingsGroups},
      {"diagnostics", diagnosticsSettings},
      {"external-api", liveExternalAPISettings},
      {"cloud", cloudPage},
      {"about", aboutContent},
  };
  for (const auto& [section, page] : kPages) {
    if (section == id) return page;
  }
  return unavailablePage;
}

}  // namespace

void normalizeSettingsSection(const settingsView& s) {
  std::string& id = *s.host.section;
  if (id.empty() || id == "plugins") id = "general";
}

void settingsGroup(settingsFrame& f, std::string_view id, std::string_view title, const std::function<void()>& body,
                   const std::function<void()>& accessory) {
  f.ui.Key(std::string(id));
  desktopkit::SettingsGroup(f.kit, f.ui, f.tr(title), accessory, "", body);
}

void settingsSectionPicked(const settingsView& v, const std::string& id) {
  *v.host.section = id;
  // A new section: the shortcut editor and the compositor sheet of the old
  // one close, and a compact window folds the sidebar away.
  settingsPagesState& s = v.state;
  s.shortcutEditorClose();
  s.waylandSheetOpen = false;
  if (s.foldSidebarIfCompact) s.foldSidebarIfCompact();
}

settingsSections settingsSidebarSections(const settingsView& v) {
  settingsSections out;
  out.sections.reserve(kSections.size());
  for (const auto& g : kSections) {
    desktopkit::SidebarNavSection sec;
    sec.ID = std::string(g.id);
    sec.Title = v.tr(g.title);
    for (size_t i = 0; i < g.count; ++i) {
      const sectionEntry& e = g.entries[i];
      desktopkit::SidebarNavItem item;
      item.ID = std::string(e.id);
      item.Label = v.tr(e.label);
      item.Icon = std::string(e.icon);
      item.Indicator = indicatorOf(v, e.id);
      if (e.id == *v.host.section) out.title = item.Label;
      sec.Items.push_back(std::move(item));
    }
    out.sections.push_back(std::move(sec));
  }
  if (out.title.empty()) out.title = v.tr("通用");
  return out;
}

void settingsSidebar(const settingsView& s, const desktopkit::Kit& kit, ui::Ui& ui,
                     const std::vector<desktopkit::SidebarNavSection>& sections) {
  settingsPagesState& st = s.state;
  st.nav.Value = *s.host.section;  // other parts of the window open sections by writing it
  desktopkit::SidebarNavProps p;
  p.Label = s.tr("设置");
  p.Sections = sections;
  p.Announcement = [&ui, kit, hook = st.sidebarAnnouncement, window = s.host.sidebarAnnouncement] {
    if (hook) {
      ui.Key("sidebar-announcement");
      return hook();
    }
    return window ? window(kit, ui) : desktopkit::NavAnnouncement{};
  };
  desktopkit::SidebarNav(kit, ui, &st.nav, p);
  if (!st.nav.Changed()) return;
  settingsSectionPicked(s, st.nav.Value);
}

void settingsPane(settingsView& s, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors,
                  const std::string& title) {
  desktopkit::Kit kit{dark, colors};
  desktopkit::Pane(kit, ui, desktopkit::PaneFull, title, nullptr, [&] {
    ui.Key(*s.host.section);
    desktopkit::SettingsContent(kit, ui, title, [&] { settingsPageContent(s, ui, dark, colors); });
  });
}

void settingsPageContent(settingsView& s, ui::Ui& ui, bool dark, const revorir::ColorTheme* colors) {
  desktopkit::Kit kit{dark, colors};
  if (s.mirror.configState == nullptr || !s.mirror.loaded) {
    ui.Key("loading");
    kit.Text(ui, s.tr("正在读取设置…"));
    return;
  }
  // The working copy: the whole loaded configuration, so that a page's
  // edits (removals from lists included) never touch the loaded one.
  auto loaded = localconfig::ConfigFromJson(configRecord(*s.mirror.configState));
  if (!loaded) {
    ui.Key("unreadable");
    kit.Text(ui, s.tr("正在读取设置…"));
    return;
  }
  localconfig::Config copy = std::move(*loaded);
  bool changed = false;
  settingsFrame f{ui, kit, copy, changed, &s};
  pageOf(*s.host.section)(f);
  // One save a frame, carrying every change the frame made.
  if (changed && !s.mirror.busy()) s.mirror.saveConfig(localconfig::ToJson(copy));
}

}  // namespace kivo::desktopui
