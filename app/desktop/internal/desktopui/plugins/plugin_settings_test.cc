/*
 * Checks the state logic behind the plug-in pages: which page shows, which sidebar entry counts as
 * chosen, what a page edits and when a restart is pending. The tests fill viewState and liveState
 * by hand, without a window or a service, and then read back what the functions return or leave in
 * pluginSettings. Configuration data enters through State, whose JSON feeds both the restart check
 * and the working configuration. Several tests also depend on the rule that a chosen plug-in id
 * outranks the view name.
 */
#include "app/desktop/internal/desktopui/plugins/plugin_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/roomkit/plugin_builtins.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "internal/localconfig/encode.h"

namespace kivo::desktopui {
namespace {

using json = nlohmann::json;

TEST(PluginPageState, ShowingMarketplace) {
  struct Case {
    std::string id, view;
    bool want;
  };
  // The marketplace needs an empty id as well as an empty or "marketplace" view. With id "com.a"
  // the view "marketplace" still gives false, because a plug-in is chosen.
  const Case cases[] = {
      {"", "", true},           {"", "marketplace", true},       {"", "order", false},
      {"", "advanced", false},  {"builtin.export", "", false},   {"com.a", "marketplace", false},
  };
  for (const Case& c : cases) {
    builtinPluginSettings s;
    s.id = c.id;
    s.view = c.view;
    EXPECT_EQ(s.showingMarketplace(), c.want) << c.id << "|" << c.view;
  }
}

TEST(PluginPageState, JoinTranslatesEachText) {
  viewState v;
  v.language = "en";
  EXPECT_EQ(join(pluginsRoom(v), std::vector<std::string_view>{}), "");
  // The checks below expect this entry to list exactly these two capabilities in this order, so a
  // change to the built-in entry has to be matched here.
  const builtinPluginEntry* security = builtinPluginByID("builtin.security");
  ASSERT_NE(security, nullptr);
  const std::string joined = join(pluginsRoom(v), security->capabilities);
  // The expected text goes through v.tr as well, so rewording the English does not break the test.
  // On its own this would also pass if tr returned its keys, hence the check after it.
  EXPECT_EQ(joined, v.tr("前置拦截") + " · " + v.tr("自动标注"));
  EXPECT_NE(joined, "前置拦截 · 自动标注");  // translated, not the keys
  // A text without a translation is shown as it is.
  EXPECT_EQ(join(pluginsRoom(v), std::vector<std::string>{"no such key", "同步后端"}), "no such key · " + v.tr("同步后端"));
}

// Wraps a configuration in the shape liveState keeps in configState. The restart argument is an
// array of dotted configuration keys, empty by default.
json State(json config, json restart = json::array()) {
  return json{{"revision", "r1"}, {"config", config}, {"restart_required", restart}};
}

TEST(PluginPageState, RestartPendingOnPluginKeysOnly) {
  struct Case {
    json keys;
    bool want;
  };
  // A key counts when it is "plugins" itself or starts with "plugins." including the dot, so
  // "pluginsx" and "plugins_order" do not. One match among other keys is enough, as with
  // "history.max_items" beside "plugins.settings".
  const Case cases[] = {
      {json::array(), false},
      {json::array({"plugins.lua"}), true},
      {json::array({"plugins"}), true},
      {json::array({"history.max_items", "plugins.settings"}), true},
      {json::array({"pluginsx", "plugins_order", "desktop.language"}), false},
  };
  for (const Case& c : cases) {
    liveState s;
    s.configState = State(json::object(), c.keys);
    EXPECT_EQ(pluginRestartPending(s), c.want) << c.keys.dump();
  }
  // A state whose configState was never filled must answer false rather than fail on the absent
  // key list.
  liveState none;
  EXPECT_FALSE(pluginRestartPending(none));
}

TEST(PluginPageState, WorkingConfigIsAPrivateCopy) {
  localconfig::Config cfg = localconfig::Default();
  localconfig::Instance a;
  a.enabled = false;
  a.on_error = "skip";
  cfg.plugins.instances.Set("com.a", a);
  cfg.plugins.order = {"com.a"};
  liveState s;
  // The configuration goes in as JSON, so the checks below also prove that the record and the
  // order survive being written and read back.
  s.configState = State(localconfig::ToJson(cfg));

  localconfig::Config work = pluginWorkingConfig(s);
  EXPECT_EQ(work.plugins.order, std::vector<std::string>{"com.a"});
  ASSERT_NE(work.plugins.instances.Find("com.a"), nullptr);
  EXPECT_EQ(pluginInstanceRecord(work, "com.a").enabled, std::optional<bool>(false));
  EXPECT_EQ(pluginInstanceRecord(work, "com.a").on_error, "skip");
  // A plug-in without a record counts as enabled, under the global policy.
  EXPECT_EQ(pluginInstanceRecord(work, "com.b").enabled, std::nullopt);
  EXPECT_EQ(pluginInstanceRecord(work, "com.b").on_error, "");

  // Edits stay in the copy until saved.
  work.plugins.instances.Find("com.a")->enabled = true;
  work.plugins.order.push_back("com.b");
  // Built again from the same liveState after both a record and the order list were edited. If
  // either were shared with the first copy, its edit would show up here.
  localconfig::Config again = pluginWorkingConfig(s);
  EXPECT_EQ(again.plugins.instances.Find("com.a")->enabled, std::optional<bool>(false));
  EXPECT_EQ(again.plugins.order, std::vector<std::string>{"com.a"});

  // No configuration yet: the defaults, with an empty instance map.
  liveState empty;
  EXPECT_TRUE(pluginWorkingConfig(empty).plugins.instances.empty());
}

TEST(PluginPageState, PageForTheStateAndTheResetOfAnUnknownID) {
  liveState live;
  api::PluginInfo installed;
  installed.id = "com.a";
  // Makes "com.a" the only installed external plug-in, which is what separates it from "com.gone"
  // in the cases.
  live.snapshot.partsForTesting().externalPlugins.push_back(installed);
  struct Case {
    std::string id, view;
    pluginPage want;
    std::string idAfter, viewAfter;
  };
  // A known id decides the page whatever the view says, and both are left alone. An unknown id is
  // cleared and the view becomes "marketplace", even if it was "order". Ids match by exact case,
  // so "Builtin.classify" is unknown. An unknown view such as "other" shows the marketplace but is
  // not rewritten.
  const Case cases[] = {
      {"", "", pluginPage::kMarketplace, "", ""},
      {"", "marketplace", pluginPage::kMarketplace, "", "marketplace"},
      {"", "order", pluginPage::kOrder, "", "order"},
      {"", "advanced", pluginPage::kAdvanced, "", "advanced"},
      {"", "other", pluginPage::kMarketplace, "", "other"},
      {"builtin.classify", "order", pluginPage::kBuiltin, "builtin.classify", "order"},
      {"com.a", "", pluginPage::kExternal, "com.a", ""},
      {"com.gone", "order", pluginPage::kMarketplace, "", "marketplace"},
      {"Builtin.classify", "", pluginPage::kMarketplace, "", "marketplace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + "|" + c.view);
    // Each case needs its own state, since resolving the page may change the id, the view and the
    // form.
    viewState v;
    v.live = &live;
    v.pluginSettings.id = c.id;
    v.pluginSettings.view = c.view;
    // A form handle (its type is the settings form's; only ownership matters here).
    v.pluginSettings.form = std::shared_ptr<pluginSettingsForm>(nullptr, [](pluginSettingsForm*) {});
    EXPECT_EQ(resolvePluginPage(pluginsRoom(v)), c.want);
    EXPECT_EQ(v.pluginSettings.id, c.idAfter);
    EXPECT_EQ(v.pluginSettings.view, c.viewAfter);
    // True just for the cases where an id was given and then dropped; an id that was empty from
    // the start is no reset.
    const bool reset = !c.id.empty() && c.idAfter.empty();
    // The handle points to null yet owns a control block, so its count is 1 until the form is
    // released. Testing the pointer itself would read as empty either way.
    EXPECT_EQ(v.pluginSettings.form.use_count() == 0, reset);
  }
}

TEST(PluginPageState, SidebarChoiceStartsThePageAfresh) {
  viewState v;
  revorir::ToastStore toasts;
  v.toasts = &toasts;
  // Left over from the page being closed; choosing another entry has to dismiss it.
  toasts.Warning("unsaved", {.ID = std::string(kPluginUnsavedToast)});
  builtinPluginSettings& s = v.pluginSettings;
  EXPECT_EQ(pluginsNav(s), "marketplace");
  s.instanceName = "work";
  s.detailTechOpen = s.marketDetailOpen = true;
  s.marketQuery = "sync";
  selectPluginsNav(pluginsRoom(v), "com.a");
  EXPECT_EQ(pluginsNav(s), "com.a");
  EXPECT_EQ(s.view, "");
  EXPECT_EQ(s.instanceName, "");
  EXPECT_FALSE(s.detailTechOpen || s.marketDetailOpen);
  EXPECT_EQ(s.marketQuery, "sync");  // the marketplace's own search stays
  for (const auto& t : toasts.items()) EXPECT_NE(t.id, kPluginUnsavedToast);
  // Going from a plug-in to a named page must clear the id, or "com.a" would go on outranking the
  // view.
  selectPluginsNav(pluginsRoom(v), "order");
  EXPECT_EQ(s.id, "");
  EXPECT_EQ(pluginsNav(s), "order");
  selectPluginsNav(pluginsRoom(v), "marketplace");
  EXPECT_EQ(pluginsNav(s), "marketplace");
}

TEST(PluginPageState, EnabledUnlessTheRecordSaysOtherwise) {
  localconfig::Config cfg = localconfig::Default();
  localconfig::Instance off, unset, on;
  off.enabled = false;
  on.enabled = true;
  cfg.plugins.instances.Set("a", off);
  // This record exists but leaves enabled unset, which must count as on, just like the missing
  // record "none". Only an explicit false turns a plug-in off.
  cfg.plugins.instances.Set("b", unset);
  cfg.plugins.instances.Set("c", on);
  EXPECT_FALSE(pluginEnabled(cfg, "a"));
  EXPECT_TRUE(pluginEnabled(cfg, "b"));
  EXPECT_TRUE(pluginEnabled(cfg, "c"));
  EXPECT_TRUE(pluginEnabled(cfg, "none"));
}

}  // namespace
}  // namespace kivo::desktopui
