/*
 * Drives the activity rail and the plugins sidebar by writing view and live state directly, then
 * calling the functions that derive badges, indicators, labels and the current page from it. Most
 * tests build up state step by step on the fixture's one window, so later expectations depend on
 * what earlier lines left set. Plugin cases pair installed copies in the live snapshot with
 * marketplace entries, since an update badge comes from comparing the two. Workspace cases go
 * through switchWorkspace and returnFromSettings and check both the page reached and what was
 * reset on the way.
 */
#include "app/desktop/internal/desktopui/activity_rail.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/plugins/plugins_workspace.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/roomkit/plugin_builtins.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

struct Rail : ::testing::Test {
  // Must stay above the two references below: members initialize in declaration order, and both
  // bind into this window.
  testing::Window w{false};
  revorir::ToastStore toasts;
  viewState& v = w.view;
  liveState& live = w.live;
  void SetUp() override {
    // The tests compare literal Chinese labels such as "插件市场", so the language is fixed here; a
    // test that wants English sets it itself.
    v.language = "zh-CN";
    v.toasts = &toasts;
  }
  // Appends to the snapshot only, so a plugin has nothing to compare with until Listed adds an
  // entry; call order is also the order the sidebar test expects.
  void Installed(std::string id, std::string version, std::string source = "github", std::string impl = "") {
    api::PluginInfo p;
    p.id = std::move(id);
    p.implementation_id = std::move(impl);
    p.version = std::move(version);
    p.source = std::move(source);
    live.snapshot.partsForTesting().externalPlugins.push_back(std::move(p));
  }
  void Listed(std::string id, std::string version) {
    api::MarketplaceEntry e;
    e.id = std::move(id);
    e.version = std::move(version);
    live.marketplace.plugins.push_back(std::move(e));
  }
};

// Of the five installed copies only "newer" and "older" count, which gives 2. A local source, an
// empty installed version and an equal version each rule a copy out.
TEST_F(Rail, PluginUpdatesCountAnyVersionDifferenceExceptLocalOrUnknownCopies) {
  // The installed 1.2.0 is ahead of the listed 1.1.0 and still counts, so versions are compared
  // for difference, not for order.
  Installed("newer", "1.2.0");
  Listed("newer", "1.1.0");
  Installed("older", "1.0.0");
  Listed("older", "1.1.0");
  Installed("local", "1.0.0", "local");
  Listed("local", "2.0.0");
  Installed("blank", "");
  Listed("blank", "2.0.0");
  Installed("same", "3.0.0");
  Listed("same", "3.0.0");
  // Entries with no installed copy add nothing, and neither does one whose id is empty.
  Listed("absent", "1.0.0");
  Listed("", "1.0.0");
  EXPECT_EQ(pluginUpdateCount(v), 2);
}

TEST_F(Rail, ItemsCarryTheirBadgesAndIndicators) {
  v.pending.resize(2);
  v.audit.availability.Degraded = true;
  v.page = "devices";
  railItems items = activityRailItems(v);
  // The sizes are asserted, not just expected, because the indexing below would run out of bounds
  // on a shorter list.
  ASSERT_EQ(items.main.size(), 4u);
  ASSERT_EQ(items.footer.size(), 1u);
  EXPECT_EQ(items.main[1].ID, "devices");
  EXPECT_TRUE(items.main[1].Active);
  EXPECT_EQ(items.main[1].Badge, "2");
  EXPECT_EQ(items.main[1].BadgeTone, desktopkit::StatusError);
  EXPECT_TRUE(items.main[2].Badge.empty());
  EXPECT_EQ(items.main[3].Indicator, desktopkit::StatusWarning);
  EXPECT_FALSE(items.footer[0].Indicator);
  // The settings warning shows on the footer item; the items must be built again, as the earlier
  // result is a snapshot of the old state.
  v.settingsPages.shortcutPermission.status = "denied";
  EXPECT_EQ(activityRailItems(v).footer[0].Indicator, desktopkit::StatusWarning);
  v.language = "en";
  EXPECT_EQ(activityRailItems(v).main[3].Label, "Audit Log");
}

TEST_F(Rail, SettingsWarnsForEachOfItsConditions) {
  // Each entry sets one condition on a fresh view that had no warning before, which proves that it
  // is enough alone. The index printed on failure tells which entry broke.
  const std::function<void(viewState&)> warns[] = {
      [](viewState& x) { x.settingsPages.shortcutPermission.status = "denied"; },
      [](viewState& x) { x.settingsPages.notifications.status = "denied"; },
      [](viewState& x) { x.settingsPages.storage.message = "full"; },
      [](viewState& x) { x.quickShortcutStatus = [] { return std::pair<std::string, std::string>{"ok", "taken"}; }; },
      [](viewState& x) {
        // The expiry counts only together with the loaded flag; the last case of this test sets an
        // expiry without it.
        x.diagnostics.loaded = true;
        x.diagnostics.remoteLevelExpiresMs = 5;
      },
  };
  for (size_t i = 0; i < std::size(warns); ++i) {
    viewState x;
    EXPECT_FALSE(settingsHasWarning(x));
    warns[i](x);
    EXPECT_TRUE(settingsHasWarning(x)) << i;
  }
  viewState x;
  x.diagnostics.localLevelExpiresMs = 5;  // not loaded yet: no warning
  EXPECT_FALSE(settingsHasWarning(x));
}

// Each step adds a state that outranks those already set and leaves the lower ones in place, so
// every change of tone proves one step of the order: pending entries, transfer hook, settings
// warning, plugin update.
TEST_F(Rail, TheSidebarBadgeShowsOnlyWhenUltraNarrowInItsOrder) {
  Installed("p", "1.0.0");
  Listed("p", "1.1.0");
  EXPECT_FALSE(workspaceSidebarBadge(v));
  v.ultraNarrow = true;
  EXPECT_EQ(workspaceSidebarBadge(v), desktopkit::StatusAccent);
  v.settingsPages.storage.message = "x";
  EXPECT_EQ(workspaceSidebarBadge(v), desktopkit::StatusWarning);
  // The hook answers with the accent tone while the storage warning still stands, so getting
  // accent back shows that the hook wins by rank and not by severity.
  v.hooks.transferSidebarBadgeTone = [](viewState&) { return std::optional(desktopkit::StatusAccent); };
  EXPECT_EQ(workspaceSidebarBadge(v), desktopkit::StatusAccent);
  v.pending.resize(1);
  EXPECT_EQ(workspaceSidebarBadge(v), desktopkit::StatusError);
}

TEST_F(Rail, SettingsReturnsToTheWorkspaceItWasEnteredFrom) {
  v.page = "devices";
  switchWorkspace(v, "settings");
  EXPECT_EQ(v.page, "settings");
  EXPECT_EQ(v.prevWorkspace, "devices");
  returnFromSettings(v);
  EXPECT_EQ(v.page, "devices");
  // Neither value names a workspace to go back to: one is empty, the other is settings itself.
  // Both fall back to history, and the compact layout hides the sidebar on the way.
  for (std::string prev : {"", "settings"}) {
    v.page = "settings";
    v.prevWorkspace = prev;
    v.compact = true;
    v.sidebarHidden = false;
    returnFromSettings(v);
    EXPECT_EQ(v.page, "history");
    EXPECT_TRUE(v.sidebarHidden);
  }
  // Entering settings with "plugins" as the stored settings page lands on "general" instead.
  v.settings = "plugins";
  switchWorkspace(v, "settings");
  EXPECT_EQ(v.settings, "general");
}

TEST_F(Rail, SwitchingResetsWhatTheLeftWorkspaceHeld) {
  v.page = "history";
  v.notice = "已复制";
  v.settingsPages.shortcutEditor.id = "clipboard.search";
  v.deviceActions.renaming = v.deviceActions.deviceDetailOpen = true;
  v.historySendMenu = v.quickLook = true;
  // An unknown name resolves to the history page, yet the history menu closes, because the
  // requested name is compared and not the page reached.
  switchWorkspace(v, "somewhere");
  EXPECT_EQ(v.page, "history");
  EXPECT_TRUE(v.notice.empty());
  EXPECT_TRUE(v.settingsPages.shortcutEditor.id.empty());
  EXPECT_FALSE(v.deviceActions.renaming);
  EXPECT_FALSE(v.deviceActions.deviceDetailOpen);
  EXPECT_FALSE(v.historySendMenu);  // the target differs from history
  v.historySendMenu = true;
  switchWorkspace(v, "history");
  EXPECT_TRUE(v.historySendMenu);  // staying leaves nothing behind

  v.deviceTask = "invite";
  switchWorkspace(v, "plugins");
  EXPECT_EQ(v.page, "plugins");
  EXPECT_TRUE(v.deviceTask.empty());
  EXPECT_EQ(v.pluginSettings.view, "marketplace");
  // Leaving the plugins workspace must close the open form and also take down the toast that
  // speaks of its unsaved changes.
  v.pluginWorkspace.formOpen = true;
  revorir::ToastOptions o;
  o.ID = std::string(kPluginUnsavedToast);
  toasts.Info("unsaved", o);
  switchWorkspace(v, "history");
  EXPECT_FALSE(v.pluginWorkspace.formOpen);
  for (const auto& t : toasts.items()) EXPECT_NE(t.id, kPluginUnsavedToast);

  v.pending.resize(2);
  switchWorkspace(v, "devices");
  EXPECT_EQ(v.page, "devices");
}

TEST_F(Rail, PluginSidebarListsSectionsAndLabelsSecondInstances) {
  // With nothing installed the external section stays in the list with a count of "0", so the
  // section indexes used below hold in both states.
  std::vector<desktopkit::SidebarNavSection> s = pluginsSidebarSections(pluginsRoom(v));
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[2].ID, "plugins-external");
  EXPECT_EQ(s[2].Count, "0");
  EXPECT_TRUE(s[2].Items.empty());

  Installed("notes-2", "1.0.0", "github", "notes");
  Installed("notes", "1.0.0", "github", "notes");
  // Updates are matched by instance id. "notes" (1.0.0 against 1.1.0) and "other" (0.9.0 against
  // 1.0.0) make the badge "2 更新"; "notes-2" has no entry under its own id and adds nothing,
  // although its implementation id is "notes".
  Listed("notes", "1.1.0");
  Listed("other", "1.0.0");
  Installed("other", "0.9.0");
  s = pluginsSidebarSections(pluginsRoom(v));
  ASSERT_EQ(s[2].Items.size(), 3u);
  EXPECT_EQ(s[2].Items[0].Label, "notes-2");  // its display name is its instance id
  EXPECT_EQ(s[2].Items[1].Label, "notes");
  EXPECT_EQ(s[0].Items[0].Badge, "2 更新");
  EXPECT_TRUE(s[0].Items[0].Count.empty());
  EXPECT_EQ(*s[2].Items[1].Indicator, desktopkit::StatusAccent);

  api::PluginInfo named;
  named.id = "x-2";
  named.implementation_id = "x";
  // The instance id is appended only when it tells something new: not when the name already equals
  // it, and not when the implementation id is empty.
  EXPECT_EQ(externalPluginLabel(named, "Clip"), "Clip · x-2");
  EXPECT_EQ(externalPluginLabel(named, "x-2"), "x-2");
  named.implementation_id = "";
  EXPECT_EQ(externalPluginLabel(named, "Clip"), "Clip");
}

TEST_F(Rail, PluginPicksAndTitles) {
  switchWorkspace(v, "plugins");
  EXPECT_EQ(pluginsTitle(pluginsRoom(v)), "插件市场");
  v.pluginSettings.marketDetailOpen = true;
  v.compact = true;
  // Picking an entry closes an open marketplace detail and, in the compact layout, hides the
  // sidebar to show the content.
  pickPluginsNav(pluginsRoom(v), "builtin.export");
  EXPECT_FALSE(v.pluginSettings.marketDetailOpen);
  EXPECT_EQ(v.pluginSettings.id, "builtin.export");
  EXPECT_TRUE(v.sidebarHidden);
  EXPECT_EQ(pluginsTitle(pluginsRoom(v)), v.tr(builtinPluginByID("builtin.export")->name));
  v.pluginSettings.id = "builtin.unknown";
  EXPECT_EQ(pluginsTitle(pluginsRoom(v)), "插件");
  // "order" is a view and not a plugin, so picking it must clear the plugin id or the title would
  // still follow that id.
  pickPluginsNav(pluginsRoom(v), "order");
  EXPECT_TRUE(v.pluginSettings.id.empty());
  EXPECT_EQ(pluginsTitle(pluginsRoom(v)), "执行顺序");
  v.pluginSettings.id = "uninstalled";
  EXPECT_EQ(pluginsTitle(pluginsRoom(v)), "插件");

  // An explicit false turns a built-in off; one without an entry in the config counts as enabled.
  live.configState = nlohmann::json::parse(R"({"config":{"plugins":{"instances":{"builtin.ocr":{"enabled":false}}}}})");
  EXPECT_FALSE(builtinPluginEnabled(pluginsRoom(v), "builtin.ocr"));
  EXPECT_TRUE(builtinPluginEnabled(pluginsRoom(v), "builtin.other"));
}

TEST_F(Rail, PluginSidebarListsTheBuiltInTable) {
  const std::vector<desktopkit::SidebarNavSection> s = pluginsSidebarSections(pluginsRoom(v));
  ASSERT_EQ(s[1].ID, "plugins-builtin");
  ASSERT_EQ(s[1].Items.size(), builtinPluginTable().size());
  // Without this check an empty table would let the loop below pass without comparing anything.
  ASSERT_FALSE(s[1].Items.empty());
  EXPECT_EQ(s[1].Count, std::to_string(builtinPluginTable().size()));
  for (size_t i = 0; i < s[1].Items.size(); ++i) EXPECT_EQ(s[1].Items[i].ID, builtinPluginTable()[i].id);
}

}  // namespace
}  // namespace kivo::desktopui
