// Turning installed plug-ins on and off: live start and stop through the
// service, everything else as a configuration save into config.toml.
#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/history/history_empty_states.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations_testutil_test.h"
#include "app/desktop/internal/desktopui/plugins/plugin_marketplace.h"
#include "app/desktop/internal/desktopui/plugins/plugin_settings.h"
#include "app/desktop/internal/desktopui/plugins/plugin_testutil_test.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "internal/localconfig/parse.h"

namespace kivo::desktopui {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(PluginSwitchEdit, ListsAndInstanceRecord) {
  localconfig::Config cfg = localconfig::Default();
  cfg.plugins.lua = {"com.a", "com.b", "com.a"};
  cfg.plugins.order = {"com.a", "com.c", "com.a"};
  localconfig::Instance rec;
  rec.enabled = false;
  rec.on_error = "skip";
  cfg.plugins.instances.Set("com.a", rec);

  localconfig::Config on = cfg;
  pluginEnabledEdit(on, "com.a", true);
  ASSERT_NE(on.plugins.instances.Find("com.a"), nullptr);
  EXPECT_EQ(on.plugins.lua, (std::vector<std::string>{"com.b"}));
  // Listed twice before: once now, at the end.
  EXPECT_EQ(on.plugins.order, (std::vector<std::string>{"com.c", "com.a"}));
  EXPECT_EQ(on.plugins.instances.Find("com.a")->enabled, std::nullopt);
  EXPECT_EQ(on.plugins.instances.Find("com.a")->on_error, "skip");

  localconfig::Config off = cfg;
  pluginEnabledEdit(off, "com.a", false);
  ASSERT_NE(off.plugins.instances.Find("com.a"), nullptr);
  EXPECT_EQ(off.plugins.order, (std::vector<std::string>{"com.c"}));
  EXPECT_EQ(off.plugins.instances.Find("com.a")->enabled, std::optional<bool>(false));

  // Without a record only the lists change; no record is made.
  localconfig::Config other = cfg;
  pluginEnabledEdit(other, "com.c", false);
  EXPECT_EQ(other.plugins.order, (std::vector<std::string>{"com.a", "com.a"}));
  EXPECT_FALSE(other.plugins.instances.Contains("com.c"));
}

constexpr std::string_view kPluginConfig =
    "device_name = \"desk\"\n"
    "\n"
    "[plugins]\n"
    "# my plug-ins\n"
    "lua = [\"com.lua\"]\n"
    "order = [\"com.lua\", \"com.proc\"]\n";

// The mutation stand-in with the start and stop routes, behind a started window.
struct SwitchWindow {
  SwitchWindow() : win(false) {
    path = dir / "config.toml";
    fsutil::testing::WriteFile(path, std::string(kPluginConfig));
    service = std::make_shared<testing::MutatingService>(win.service, path);
    calls = std::make_shared<testing::PluginCalls>(service);
    win.client.WrapTransport([c = calls](std::shared_ptr<api::Transport>) { return c; });
    win.view.toasts = &toasts;
    win.view.language = "zh-CN";
    win.live.start(runtime::Context::BackgroundWithClock(win.clock), &win.client, win.clock);
    win.live.bindWake(win.redraw);
  }
  liveState& live() { return win.live; }
  viewState& view() { return win.view; }
  testing::FakeService& fake() { return *win.service; }
  const revorir::toastRecord* Toast(std::string_view id) const {
    for (const auto& t : toasts.items())
      if (t.id == id) return &t;
    return nullptr;
  }
  fsutil::testing::TestDir dir;
  std::string path;
  revorir::ToastStore toasts;
  testing::Window win;
  std::shared_ptr<testing::MutatingService> service;
  std::shared_ptr<testing::PluginCalls> calls;
};

struct PluginSwitch : ::testing::Test {
  SwitchWindow w;
  std::shared_ptr<testing::PluginCalls>& calls = w.calls;
  void SetUp() override {
    w.win.Settle();
    ASSERT_TRUE(w.live().configState.is_object());
    w.fake().ClearLog();
  }
  api::PluginInfo& Installed(std::string id, bool liveStart, bool running, bool configured) {
    api::PluginInfo p;
    p.id = std::move(id);
    p.live_start = liveStart;
    p.running_version = running ? "1.0.0" : "";
    p.configured = configured;
    w.live().snapshot.partsForTesting().externalPlugins.push_back(p);
    return w.live().snapshot.partsForTesting().externalPlugins.back();
  }
  api::PluginInfo* Find(std::string_view id) {
    for (auto& p : w.live().snapshot.partsForTesting().externalPlugins)
      if (p.id == id) return &p;
    return nullptr;
  }
  // Frames until the mutation reports, settling the switch each frame as
  // the page does.
  void Done() {
    ASSERT_TRUE(w.win.FramesUntil([&] {
      settlePluginSwitch(pluginsRoom(w.view()));
      return !w.live().busy;
    }));
    settlePluginSwitch(pluginsRoom(w.view()));
  }
  std::vector<std::string> FileOrder() {
    auto cfg = localconfig::Parse(fsutil::testing::ReadFile(w.path));
    EXPECT_TRUE(cfg);
    return cfg ? cfg->plugins.order : std::vector<std::string>{};
  }
};

TEST_F(PluginSwitch, ALiveStartablePlugInStartsAndStopsWithoutTheConfiguration) {
  w.live().history.nextRefresh = w.live().now() + 1h;  // no reload between the steps
  Installed("com.live", true, false, false);
  // A mutation's continuation may reload the list: the service lists the
  // plug-in as it stands after each step, as the real one would.
  json started{{"id", "com.live"}, {"running_version", "1.0.0"}, {"live_start", true}, {"needs_settings", true}};
  w.fake().Answer("/v1/plugins", json::array({started}));
  calls->Reply("POST /v1/plugins/com.live/start", started);
  w.view().pluginSettings.view = "order";
  setExternalPluginEnabled(pluginsRoom(w.view()), "com.live", true, pluginWorkingConfig(w.live()));
  Done();
  EXPECT_EQ(w.fake().Count("POST /v1/plugins/com.live/start"), 1u);
  EXPECT_EQ(w.fake().Count("PUT /v1/config"), 0u);
  ASSERT_NE(Find("com.live"), nullptr);
  EXPECT_EQ(Find("com.live")->running_version, "1.0.0");
  // It needs settings: its page opens on a fresh form.
  EXPECT_EQ(w.view().pluginSettings.id, "com.live");
  EXPECT_EQ(w.view().pluginSettings.view, "");

  // Running now: switching it on again is a configuration edit.
  setExternalPluginEnabled(pluginsRoom(w.view()), "com.live", true, pluginWorkingConfig(w.live()));
  Done();
  EXPECT_EQ(w.fake().Count("PUT /v1/config"), 1u);
  EXPECT_EQ(FileOrder(), (std::vector<std::string>{"com.lua", "com.proc", "com.live"}));

  // Switching off a running one stops it.
  const json stopped{{"id", "com.live"}, {"live_start", true}};
  w.fake().Answer("/v1/plugins", json::array({stopped}));
  calls->Reply("POST /v1/plugins/com.live/stop", stopped);
  setExternalPluginEnabled(pluginsRoom(w.view()), "com.live", false, pluginWorkingConfig(w.live()));
  Done();
  EXPECT_EQ(w.fake().Count("POST /v1/plugins/com.live/stop"), 1u);
  EXPECT_EQ(w.fake().Count("PUT /v1/config"), 1u);
  ASSERT_NE(Find("com.live"), nullptr);
  EXPECT_EQ(Find("com.live")->running_version, "");
}

TEST_F(PluginSwitch, AFailedStartShowsItsToastAndKeepsTheList) {
  Installed("com.live", true, false, false);
  w.fake().Refuse("POST /v1/plugins/com.live/start", 503, "service_unavailable");
  setExternalPluginEnabled(pluginsRoom(w.view()), "com.live", true, pluginWorkingConfig(w.live()));
  EXPECT_TRUE(w.live().busy);
  // Another switch while the start runs is ignored.
  setExternalPluginEnabled(pluginsRoom(w.view()), "com.proc", true, pluginWorkingConfig(w.live()));
  Done();
  EXPECT_EQ(w.fake().Count("PUT /v1/config"), 0u);
  const revorir::toastRecord* t = w.Toast(kPluginFeedbackToast);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->title.starts_with("启动失败 · ")) << t->title;
  ASSERT_NE(Find("com.live"), nullptr);
  EXPECT_EQ(Find("com.live")->running_version, "");
}

TEST_F(PluginSwitch, SwitchingOffEditsTheFileKeepingItsComments) {
  w.live().history.nextRefresh = w.live().now() + 1h;
  Installed("com.lua", false, true, true);
  w.fake().Answer("/v1/plugins", json::array({json{{"id", "com.lua"}, {"running_version", "1.0.0"}}}));
  setExternalPluginEnabled(pluginsRoom(w.view()), "com.lua", false, pluginWorkingConfig(w.live()));
  ASSERT_NE(Find("com.lua"), nullptr);
  EXPECT_FALSE(Find("com.lua")->configured);  // shown at once
  Done();
  const std::string text = fsutil::testing::ReadFile(w.path);
  EXPECT_NE(text.find("# my plug-ins"), std::string::npos);
  auto cfg = localconfig::Parse(text);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->plugins.lua.empty());
  EXPECT_EQ(cfg->plugins.order, (std::vector<std::string>{"com.proc"}));
  ASSERT_NE(Find("com.lua"), nullptr);
  EXPECT_FALSE(Find("com.lua")->configured);  // the save held
}

TEST_F(PluginSwitch, AFailedSavePutsTheSwitchBackWithTheConfiguration) {
  w.live().history.nextRefresh = w.live().now() + 1h;
  Installed("com.proc", false, false, true);
  w.fake().Answer("/v1/plugins", json::array({json{{"id", "com.proc"}, {"configured_enabled", true}}}));
  const std::string before = fsutil::testing::ReadFile(w.path);
  w.fake().Refuse("PUT /v1/config", 500, "internal");
  setExternalPluginEnabled(pluginsRoom(w.view()), "com.proc", false, pluginWorkingConfig(w.live()));
  ASSERT_NE(Find("com.proc"), nullptr);
  EXPECT_FALSE(Find("com.proc")->configured);
  Done();
  EXPECT_EQ(fsutil::testing::ReadFile(w.path), before);
  EXPECT_EQ(pluginWorkingConfig(w.live()).plugins.order, (std::vector<std::string>{"com.lua", "com.proc"}));
  ASSERT_NE(Find("com.proc"), nullptr);
  EXPECT_TRUE(Find("com.proc")->configured);
}

TEST_F(PluginSwitch, BuiltInSwitchAndFailurePolicyAreSavedIntoTheFile) {
  w.live().history.nextRefresh = w.live().now() + 1h;
  setBuiltinPluginEnabled(pluginsRoom(w.view()), "builtin.classify", false, pluginWorkingConfig(w.live()));
  Done();
  setPluginOnError(pluginsRoom(w.view()), "builtin.classify", "block_sync", pluginWorkingConfig(w.live()));
  Done();
  auto cfg = localconfig::Parse(fsutil::testing::ReadFile(w.path));
  ASSERT_TRUE(cfg);
  const localconfig::Instance* r = cfg->plugins.instances.Find("builtin.classify");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->enabled, std::optional<bool>(false));
  EXPECT_EQ(r->on_error, "block_sync");

  // "inherit" is stored as no value, never as the word.
  setPluginOnError(pluginsRoom(w.view()), "builtin.classify", "inherit", pluginWorkingConfig(w.live()));
  Done();
  cfg = localconfig::Parse(fsutil::testing::ReadFile(w.path));
  ASSERT_TRUE(cfg);
  ASSERT_NE(cfg->plugins.instances.Find("builtin.classify"), nullptr);
  EXPECT_EQ(cfg->plugins.instances.Find("builtin.classify")->on_error, "");
  EXPECT_EQ(fsutil::testing::ReadFile(w.path).find("inherit"), std::string::npos);
  EXPECT_NE(fsutil::testing::ReadFile(w.path).find("# my plug-ins"), std::string::npos);
}

// A full reload whose reads began before a change of the plug-ins lands
// after it: the change must survive it. The reload here has read the
// configuration and the plug-in list as they were and waits on its next
// read while the change is made; the service then answers as it stands
// after the change, and the reload goes on. No fresh reload follows
// unless the window asks one, so what the window shows afterwards is what
// the stale reload left. A change that leaves the plug-ins and the
// configuration alone lets that reload stand rather than read again.
struct PluginStaleReloadCase {
  const char* name;
  json before;  // the service's plug-in list before the change
  json after;   // and after it
  // Makes the change; returns once its request is sent.
  std::function<void(PluginSwitch&)> change;
  // Whether the change has reported on the UI thread.
  std::function<bool(PluginSwitch&)> reported;
  // What the window must show after the change and the stale reload.
  std::function<void(PluginSwitch&)> check;
  bool readAgain = true;  // whether the reload in flight is read again
  int listReads = 0;      // the change's own reads of the plug-in list
};

TEST_F(PluginSwitch, AReloadReadBeforeAChangeDoesNotPutTheOldStateBack) {
  const json stopped{{"id", "com.live"}, {"live_start", true}};
  const json running{{"id", "com.live"}, {"live_start", true}, {"running_version", "1.0.0"}};
  const json off{{"id", "com.off"}};
  const json on{{"id", "com.off"}, {"configured_enabled", true}};
  const json fresh{{"id", "com.new"}, {"name", "New"}, {"version", "1.0.0"}};
  auto idle = [](PluginSwitch& t) { return !t.w.live().busy; };
  const std::vector<PluginStaleReloadCase> cases = {
      {"a live start", json::array({stopped}), json::array({running}),
       [&](PluginSwitch& t) {
         t.calls->Reply("POST /v1/plugins/com.live/start", running);
         setExternalPluginEnabled(pluginsRoom(t.w.view()), "com.live", true, pluginWorkingConfig(t.w.live()));
       },
       idle,
       [](PluginSwitch& t) {
         ASSERT_NE(t.Find("com.live"), nullptr);
         EXPECT_EQ(t.Find("com.live")->running_version, "1.0.0") << "shown as started";
       }},
      {"an uninstall", json::array({stopped}), json::array(),
       [](PluginSwitch& t) {
         t.calls->Reply("DELETE /v1/plugins/com.live", json::object());
         uninstallExternalPlugin(pluginsRoom(t.w.view()), "com.live", "Live");
       },
       idle, [](PluginSwitch& t) { EXPECT_EQ(t.Find("com.live"), nullptr) << "shown as uninstalled"; }, true, 1},
      {"an install", json::array(), json::array({fresh}),
       [&](PluginSwitch& t) {
         t.calls->Reply("POST /v1/plugins/install", fresh);
         installMarketplacePlugin(pluginsRoom(t.w.view()), "New", "com.new",
                                  api::PluginInstallRequest{.repository = "https://github.com/o/new"});
       },
       [](PluginSwitch& t) { return t.w.live().pluginInstalls.empty(); },
       [](PluginSwitch& t) { EXPECT_NE(t.Find("com.new"), nullptr) << "shown as installed"; }, true, 1},
      {"a switch saved into the configuration", json::array({off}), json::array({on}),
       [](PluginSwitch& t) {
         setExternalPluginEnabled(pluginsRoom(t.w.view()), "com.off", true, pluginWorkingConfig(t.w.live()));
       },
       idle,
       [](PluginSwitch& t) {
         ASSERT_NE(t.Find("com.off"), nullptr);
         EXPECT_TRUE(t.Find("com.off")->configured) << "shown as on";
         EXPECT_EQ(pluginWorkingConfig(t.w.live()).plugins.order,
                   (std::vector<std::string>{"com.lua", "com.proc", "com.off"}));
       }},
      {"a sample clip", json::array({off}), json::array({off}),
       [](PluginSwitch& t) {
         t.w.fake().Script("POST /v1/submissions", [](const json&) {
           return std::pair{200, json{{"stage", "stored"}, {"phase", "committed"}, {"history_id", "i9"}}};
         });
         trySampleCopy(t.w.view());
       },
       idle,
       [](PluginSwitch& t) {
         ASSERT_NE(t.Find("com.off"), nullptr);
         EXPECT_FALSE(t.Find("com.off")->configured);
       },
       false},
  };
  for (const PluginStaleReloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    fsutil::testing::WriteFile(w.path, std::string(kPluginConfig));
    w.fake().Answer("/v1/plugins", c.before);
    w.live().history.nextRefresh = {};
    w.win.Settle();
    // A reload that has read the configuration and the list, held on the
    // history's tags.
    w.fake().Hold("GET /v1/history/tags");
    w.live().history.nextRefresh = {};
    ASSERT_TRUE(w.win.FramesUntil([&] { return w.fake().Waiting() == 1; }));
    // Counted while the reload waits, its list read: the reads after this
    // are the change's own and the reload read again. (Counted once the
    // change has reported, the count would race that reload, which may
    // start as the change reports, on a thread of its own.)
    const size_t reads = w.fake().CountExact("GET /v1/plugins");
    w.fake().Answer("/v1/plugins", c.after);
    c.change(*this);
    ASSERT_TRUE(w.win.FramesUntil([&] {
      settlePluginSwitch(pluginsRoom(w.view()));
      return c.reported(*this);
    }));
    settlePluginSwitch(pluginsRoom(w.view()));
    c.check(*this);
    // Only a reload the window asks for from now on reads again.
    w.live().history.nextRefresh = w.live().now() + 1h;
    w.fake().Open();
    w.win.Settle();
    settlePluginSwitch(pluginsRoom(w.view()));
    c.check(*this);
    EXPECT_EQ(w.fake().CountExact("GET /v1/plugins"), reads + c.listReads + (c.readAgain ? 1 : 0));
  }
}

}  // namespace
}  // namespace kivo::desktopui
