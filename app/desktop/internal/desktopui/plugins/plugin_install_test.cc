// Install and update tasks: one per key, their progress toasts, cancelling,
// the result toasts and how the installed list is brought up to date.
#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/plugins/plugin_marketplace.h"
#include "app/desktop/internal/desktopui/plugins/plugin_testutil_test.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "internal/imagepreview/imagepreview_testutil_test.h"

namespace kivo::desktopui {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kInstall = "POST /v1/plugins/install";

api::PluginInstallRequest Request(std::string repo, bool enable = false) {
  return api::PluginInstallRequest{.repository = std::move(repo), .enable = enable};
}

struct PluginInstall : ::testing::Test {
  PluginInstall() : w(false) {
    calls = std::make_shared<testing::PluginCalls>(w.service);
    w.client.WrapTransport([c = calls](std::shared_ptr<api::Transport>) { return c; });
    w.view.toasts = &store;
    w.view.language = "zh-CN";
    w.live.start(runtime::Context::BackgroundWithClock(w.clock), &w.client, w.clock);
    w.live.bindWake(w.redraw);
  }
  void SetUp() override {
    w.Settle();
    w.live.history.nextRefresh = w.live.now() + 1h;  // no full reloads between the steps
    w.service->ClearLog();
  }
  const revorir::toastRecord* Toast(std::string_view id) const {
    for (const auto& t : store.items())
      if (t.id == id) return &t;
    return nullptr;
  }
  void Finished() {
    ASSERT_TRUE(w.FramesUntil([&] { return w.live.pluginInstalls.empty() && w.live.runningTasks() == 0; }));
    pollMirror(w.live, w.view);
  }
  testing::Window w;
  std::shared_ptr<testing::PluginCalls> calls;
  revorir::ToastStore store;
};

TEST_F(PluginInstall, OneTaskPerKeyWithItsProgressToastThenTheResult) {
  calls->Reply(kInstall, json{{"id", "com.a"}, {"name", "A"}, {"version", "1.0.0"}});
  w.service->Answer("/v1/plugins", json::array({json{{"id", "com.a"}, {"name", "A"}}}));
  w.service->Hold(kInstall);
  installMarketplacePlugin(pluginsRoom(w.view), "A", "com.a", Request("https://github.com/o/a"));
  installMarketplacePlugin(pluginsRoom(w.view), "A", "com.a", Request("https://github.com/o/a"));
  installMarketplacePlugin(pluginsRoom(w.view), "", "", Request("https://github.com/o/manual.git"));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.service->Waiting() == 2; }, 10s));
  EXPECT_EQ(w.live.pluginInstallOrder, (std::vector<std::string>{"com.a", "https://github.com/o/manual.git"}));

  syncPluginInstallToasts(pluginsRoom(w.view));
  ASSERT_EQ(store.items().size(), 2u);
  EXPECT_EQ(store.items()[0].id, "plugin-install:com.a");
  EXPECT_EQ(store.items()[1].id, "plugin-install:https://github.com/o/manual.git");
  const revorir::toastRecord* a = Toast("plugin-install:com.a");
  EXPECT_EQ(a->title, "正在安装「A」…");
  EXPECT_TRUE(a->loading);
  EXPECT_TRUE(a->nonDismissible);
  ASSERT_TRUE(a->actions && a->actions->size() == 1);
  EXPECT_EQ((*a->actions)[0].Label, "取消安装");
  // A manual install is named after its repository.
  EXPECT_EQ(Toast("plugin-install:https://github.com/o/manual.git")->title, "正在安装「manual」…");

  w.service->Open();
  Finished();
  EXPECT_EQ(w.service->Count(kInstall), 2u);
  EXPECT_GE(w.service->Count("GET /v1/plugins"), 1u);
  a = Toast("plugin-install:com.a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->title, "已安装「A」，点击「启用」后重启生效。");
  EXPECT_EQ(a->status, "success");
  EXPECT_FALSE(a->loading);
  ASSERT_EQ(w.live.snapshot.parts().externalPlugins.size(), 1u);
  EXPECT_EQ(w.live.snapshot.parts().externalPlugins[0].id, "com.a");
  // Each task's result replaces its own progress toast.
  EXPECT_EQ(store.items().size(), 2u);
  EXPECT_EQ(Toast("plugin-install:https://github.com/o/manual.git")->status, "success");
}

TEST_F(PluginInstall, ToastsShowTheCataloguePicture) {
  api::MarketplaceEntry e;
  e.id = "com.a";
  e.repository = "https://github.com/o/a";
  e.version = "2.0.0";
  e.icon_png = imagepreview::testing::Png(24, 24);
  w.live.marketplace.plugins.push_back(e);
  calls->Reply(kInstall, json{{"id", "com.a"}, {"version", "2.0.0"}, {"restart_required", true}});
  w.service->Hold(kInstall);
  updateMarketplacePlugin(pluginsRoom(w.view), e, "A");
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.service->Waiting() == 1; }, 10s));
  syncPluginInstallToasts(pluginsRoom(w.view));
  const revorir::toastRecord* t = Toast("plugin-install:com.a");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->title, "正在更新「A」…");
  EXPECT_EQ((*t->actions)[0].Label, "取消更新");
  EXPECT_TRUE(t->titleImage);
  w.service->Open();
  Finished();
  t = Toast("plugin-install:com.a");
  EXPECT_EQ(t->title, "已更新「A」，请重启桌面端生效。");
  EXPECT_TRUE(t->titleImage);
  // The update asked to replace, from the entry's repository.
  auto bodies = w.service->Bodies(kInstall);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].value("repository", ""), "https://github.com/o/a");
  EXPECT_TRUE(bodies[0].value("replace", false));
}

TEST_F(PluginInstall, CancellingReportsTheCancellationNotTheError) {
  w.service->Hold(kInstall);
  installMarketplacePlugin(pluginsRoom(w.view), "A", "com.a", Request("https://github.com/o/a"));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.service->Waiting() == 1; }, 10s));
  syncPluginInstallToasts(pluginsRoom(w.view));
  // The toast's own action cancels.
  const revorir::toastRecord* t = Toast("plugin-install:com.a");
  ASSERT_TRUE(t && t->actions);
  (*t->actions)[0].OnClick();
  EXPECT_TRUE(w.live.pluginInstalls.at("com.a").cancelling);
  syncPluginInstallToasts(pluginsRoom(w.view));
  t = Toast("plugin-install:com.a");
  EXPECT_EQ((*t->actions)[0].Label, "正在取消…");
  EXPECT_TRUE((*t->actions)[0].Disabled);
  EXPECT_TRUE((*t->actions)[0].Busy);
  Finished();
  t = Toast("plugin-install:com.a");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->title, "已取消安装「A」");
  EXPECT_EQ(t->status, "warning");
  EXPECT_EQ(t->duration, revorir::Millis(3000));
}

TEST_F(PluginInstall, AFailureShowsTheServiceMessage) {
  w.service->Refuse(kInstall, 502, "upstream_failed");
  api::PluginInstallRequest req = Request("https://github.com/o/a");
  req.replace = true;
  installMarketplacePlugin(pluginsRoom(w.view), "A", "com.a", req);
  Finished();
  const revorir::toastRecord* t = Toast("plugin-install:com.a");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->title, "更新失败：A");
  EXPECT_EQ(t->status, "error");
  EXPECT_EQ(t->duration, revorir::Millis(6000));
  EXPECT_EQ(t->description, "refused");  // the error text of the service's reply
  EXPECT_EQ(w.service->Count("GET /v1/plugins"), 0u);
}

TEST_F(PluginInstall, NeedingSettingsOffersTheWayToThem) {
  calls->Reply(kInstall, json{{"id", "com.a"}, {"name", "A"}, {"needs_settings", true}});
  w.view.pluginSettings.manualRepo = " https://github.com/o/a ";
  w.view.pluginSettings.manualRef = "v1";
  w.view.pluginSettings.manualBuild = true;
  installMarketplacePlugin(pluginsRoom(w.view), "", "", Request("https://github.com/o/a"));
  Finished();
  const revorir::toastRecord* t = Toast("plugin-install:https://github.com/o/a");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->title, "A · 需要配置");
  EXPECT_EQ(t->status, "information");
  EXPECT_EQ(t->duration, revorir::Millis(8000));
  // The dialog's inputs are cleared on success; its options stay.
  EXPECT_EQ(w.view.pluginSettings.manualRepo, "");
  EXPECT_EQ(w.view.pluginSettings.manualRef, "");
  EXPECT_TRUE(w.view.pluginSettings.manualBuild);
  ASSERT_TRUE(t->actions && t->actions->size() == 1);
  EXPECT_EQ((*t->actions)[0].Label, "前往配置");
  std::string opened;
  w.view.pluginSettings.openPluginSettings = [&](const std::string& id) { opened = id; };
  (*t->actions)[0].OnClick();
  EXPECT_EQ(opened, "com.a");
}

TEST_F(PluginInstall, AFailedManualInstallKeepsTheDialogInputs) {
  w.view.pluginSettings.manualRepo = "https://github.com/o/a";
  w.view.pluginSettings.manualOpen = true;
  installMarketplacePlugin(pluginsRoom(w.view), "", "", Request("https://github.com/o/a"));
  EXPECT_FALSE(w.view.pluginSettings.manualOpen);
  Finished();
  EXPECT_EQ(w.view.pluginSettings.manualRepo, "https://github.com/o/a");
}

api::PluginInfo Plugin(std::string id, std::string implementation = "", std::string version = "") {
  api::PluginInfo p;
  p.id = std::move(id);
  p.implementation_id = std::move(implementation);
  p.version = std::move(version);
  return p;
}

std::vector<std::string> Ids(const liveState& s) {
  std::vector<std::string> out;
  for (const auto& p : s.snapshot.parts().externalPlugins) out.push_back(p.id + "@" + p.version);
  return out;
}

TEST(PluginInstallMerge, FreshListReplacesTheImplementationElseTheRecordAlone) {
  auto start = [] {
    auto s = std::make_unique<liveState>();
    s->snapshot.partsForTesting().externalPlugins = {Plugin("z.other", "", "1"), Plugin("m.impl", "", "1"),
                                                     Plugin("b.inst", "m.impl", "1")};
    return s;
  };
  {
    auto s = start();
    applyPluginInstall(*s, std::vector{Plugin("m.impl", "", "2"), Plugin("a.inst", "m.impl", "2"),
                                       Plugin("z.other", "", "9")},
                       Plugin("m.impl", "", "2"));
    // Every instance of the implementation from the list, sorted by id; the
    // other plug-in is left as it was.
    EXPECT_EQ(Ids(*s), (std::vector<std::string>{"a.inst@2", "m.impl@2", "z.other@1"}));
  }
  {
    auto s = start();
    applyPluginInstall(*s, std::vector<api::PluginInfo>{}, Plugin("m.impl", "", "2"));
    EXPECT_EQ(Ids(*s), (std::vector<std::string>{"z.other@1"}));  // an empty list read is a list
  }
  {
    auto s = start();
    applyPluginInstall(*s, std::nullopt, Plugin("m.impl", "", "2"));
    EXPECT_EQ(Ids(*s), (std::vector<std::string>{"z.other@1", "m.impl@2", "b.inst@1"}));  // in place
    applyPluginInstall(*s, std::nullopt, Plugin("c.new", "", "1"));
    EXPECT_EQ(Ids(*s).back(), "c.new@1");  // appended, not sorted
    applyPluginInstall(*s, std::nullopt, Plugin("", "", "1"));
    EXPECT_EQ(s->snapshot.parts().externalPlugins.size(), 4u);
  }
}


TEST_F(PluginInstall, UninstallLeavesThePageAndRefusesWhileBusy) {
  w.live.snapshot.partsForTesting().externalPlugins = {Plugin("com.a"), Plugin("com.b")};
  w.service->Answer("/v1/plugins", json::array({json{{"id", "com.b"}}}));
  calls->Reply("DELETE /v1/plugins/com.a", json::object());
  builtinPluginSettings& page = w.view.pluginSettings;
  page.id = "com.a";
  page.view = "order";
  page.uninstallOpen = true;

  // Another change in flight: the confirmation stays open, nothing is sent.
  w.live.busy = true;
  uninstallExternalPlugin(pluginsRoom(w.view), "com.a", "A");
  EXPECT_TRUE(page.uninstallOpen);
  w.live.busy = false;

  uninstallExternalPlugin(pluginsRoom(w.view), "com.a", "A");
  EXPECT_TRUE(w.live.busy);
  ASSERT_TRUE(w.FramesUntil([&] { return !w.live.busy; }));
  EXPECT_EQ(w.service->Count("DELETE /v1/plugins/com.a"), 1u);
  EXPECT_FALSE(page.uninstallOpen);
  EXPECT_EQ(page.id, "");
  EXPECT_EQ(page.view, "order");  // the view it names shows now
  ASSERT_EQ(w.live.snapshot.parts().externalPlugins.size(), 1u);
  EXPECT_EQ(w.live.snapshot.parts().externalPlugins[0].id, "com.b");
  const revorir::toastRecord* t = Toast("plugin-feedback");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->title, "已标记卸载「A」，重启后清理程序文件。");
}

TEST_F(PluginInstall, RollbackReportsBothWays) {
  w.live.snapshot.partsForTesting().externalPlugins = {Plugin("com.a", "", "2")};
  w.view.pluginSettings.rollbackOpen = true;
  w.service->Refuse("POST /v1/plugins/com.a/rollback", 409, "conflict");
  rollbackExternalPlugin(pluginsRoom(w.view), "com.a", "A");
  ASSERT_TRUE(w.FramesUntil([&] { return !w.live.busy; }));
  EXPECT_FALSE(w.view.pluginSettings.rollbackOpen);
  ASSERT_NE(Toast("plugin-feedback"), nullptr);
  EXPECT_EQ(Toast("plugin-feedback")->title, "回滚失败：refused");
  EXPECT_EQ(Ids(w.live), (std::vector<std::string>{"com.a@2"}));

  w.service->ClearRefusals();
  calls->Reply("POST /v1/plugins/com.a/rollback", json{{"id", "com.a"}, {"version", "1"}});
  w.service->Answer("/v1/plugins", json::array({json{{"id", "com.a"}, {"version", "1"}}}));
  rollbackExternalPlugin(pluginsRoom(w.view), "com.a", "A");
  ASSERT_TRUE(w.FramesUntil([&] { return !w.live.busy; }));
  EXPECT_EQ(Toast("plugin-feedback")->title, "已回滚「A」，请重启桌面端生效。");
  EXPECT_EQ(Toast("plugin-feedback")->status, "success");
  EXPECT_EQ(Ids(w.live), (std::vector<std::string>{"com.a@1"}));
}

}  // namespace
}  // namespace kivo::desktopui
