// The plug-in workspace's views: the marketplace filter and cards, the
// inspector's install through a task, the execution order and its save,
// the settings form's model, validation and save, and the dispatcher.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror_frame.h"
#include "app/desktop/internal/desktopui/plugins/plugin_form.h"
#include "app/desktop/internal/desktopui/plugins/plugin_form_view.h"
#include "app/desktop/internal/desktopui/plugins/plugin_market_view.h"
#include "app/desktop/internal/desktopui/plugins/plugin_marketplace.h"
#include "app/desktop/internal/desktopui/plugins/plugin_order.h"
#include "app/desktop/internal/desktopui/plugins/plugin_pages.h"
#include "app/desktop/internal/desktopui/plugins/plugin_settings.h"
#include "app/desktop/internal/desktopui/plugins/plugin_sync_policy.h"
#include "app/desktop/internal/desktopui/plugins/plugin_testutil_test.h"
#include "app/desktop/internal/desktopui/plugins/plugin_wetype.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/settings/settings_testutil_test.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "internal/localconfig/encode.h"
#include "internal/localconfig/parse.h"

namespace kivo::desktopui {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using strings = std::vector<std::string>;

api::MarketplaceEntry Entry(std::string id, std::string name, std::string category, bool official = false) {
  api::MarketplaceEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.category = std::move(category);
  e.official = official;
  e.version = "1.0.0";
  e.repository = "https://github.com/o/" + e.id;
  return e;
}

api::PluginInfo Installed(std::string id, std::string version, bool configured = false) {
  api::PluginInfo p;
  p.id = std::move(id);
  p.version = std::move(version);
  p.source = "github";
  p.configured = configured;
  return p;
}

// A window whose configuration lives in a config.toml the stand-in
// service reads and writes, with the plug-in routes answerable.
struct PageWindow {
  PageWindow() : win(false) {
    path = dir / "config.toml";
    fsutil::testing::WriteFile(path, "device_name = \"desk\"\n\n[plugins]\norder = [\"com.stale\"]\n");
    service = std::make_shared<testing::MutatingService>(win.service, path);
    calls = std::make_shared<testing::PluginCalls>(service);
    win.client.WrapTransport([c = calls](std::shared_ptr<api::Transport>) { return c; });
    win.view.toasts = &toasts;
    win.view.language = "zh-CN";
    win.live.start(runtime::Context::BackgroundWithClock(win.clock), &win.client, win.clock);
    win.live.bindWake(win.redraw);
  }
  std::vector<std::string> FileOrder() {
    auto cfg = localconfig::Parse(fsutil::testing::ReadFile(path));
    EXPECT_TRUE(cfg);
    return cfg ? cfg->plugins.order : std::vector<std::string>{};
  }
  fsutil::testing::TestDir dir;
  std::string path;
  revorir::ToastStore toasts;
  testing::Window win;
  std::shared_ptr<testing::MutatingService> service;
  std::shared_ptr<testing::PluginCalls> calls;
};

// The first element below `e` (or `e` itself) with the accessibility role:
// the editor of a text field ("textbox"), the control of a switch.
const ui::Element* withRole(desktopkit::testutil::Harness& h, const ui::Element& e, std::string_view role) {
  if (e.role == role) return &e;
  for (int c : e.children) {
    if (const ui::Element* d = withRole(h, h.ui().elements()[c], role)) return d;
  }
  return nullptr;
}

// The workspace's content in a window `Height` tall (a long page shows
// every row without scrolling).
template <int Height>
struct PagesFixture : ::testing::Test {
  PageWindow pw;
  testing::Window& w = pw.win;
  desktopkit::testutil::Harness h{false, 1280, Height};
  void SetUp() override {
    w.Settle();
    w.live.history.nextRefresh = w.live.now() + 1h;  // no full reloads between the steps
    w.live.marketplaceLoaded = true;         // the catalogue is the test's
    w.service->ClearLog();
  }
  // One frame of the workspace's content, as the frame draws it.
  void Frame() {
    pollMirror(w.live, w.view);
    pluginPagesFrame(pluginsRoom(w.view));
    h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) {
      // The content pane's size in the window.
      ui::Style pane;
      pane.width = 1240;
      pane.height = Height - 40;
      ui.Open(ui::Kind::Box, pane);
      if (w.view.pluginSettings.showingMarketplace()) {
        pluginsMarketplaceWorkspace(pluginsRoom(w.view), ui, kit);
      } else {
        builtinPluginsContent(pluginsRoom(w.view), ui, kit);
      }
      ui.Close();
    });
  }
  void ClickAt(const ui::Element& e) {
    h.win().Click(e.rect.x + e.rect.w / 2, e.rect.y + e.rect.h / 2);
    Frame();
  }
  void FramesUntil(const std::function<bool()>& pred) {
    ASSERT_TRUE(base::testing::WaitUntil(
        [&] {
          Frame();
          return pred();
        },
        10s));
  }
  const ui::Element* Find(std::string_view key) { return h.ui().Find(key); }
  // The text of a text field (its editor is the "input" inside it).
  std::string Text(std::initializer_list<std::string_view> path) {
    const ui::Element* in = withRole(h, h.At(path), "textbox");
    return in ? in->value : "<no editor>";
  }
  // In the focused field at `path`, erases its text key by key from the
  // end and types `text`, a frame after each key.
  void RetypeFocused(std::initializer_list<std::string_view> path, const std::string& text) {
    const size_t n = Text(path).size();
    h.win().Key("End");
    Frame();
    for (size_t i = 0; i < n; ++i) {
      h.win().Key("Backspace");
      Frame();
    }
    h.win().Type(text);
    Frame();
  }
};
using PluginPagesTest = PagesFixture<800>;

TEST(PluginMarketFilter, CategoryAndQuery) {
  testing::Window w(false);
  w.view.language = "en";
  api::MarketplaceEntry a = Entry("com.share", "Share Kit", "share", true);
  a.summary = "Send clips";
  a.author = "Ada";
  api::MarketplaceEntry b = Entry("com.text", "Textify", "text");
  b.description = "Ünïcode HELPER";
  b.how_to = {"findme"};
  b.highlights = {"findme"};
  api::MarketplaceEntry c = Entry("com.org", "组织", "organize");
  c.i18n["en"].name = "Organiser";
  w.live.marketplace.plugins = {a, b, c};
  struct Case {
    std::string category, query;
    strings ids;
  };
  const Case cases[] = {
      {"all", "", {"com.share", "com.text", "com.org"}},
      {"all", "   ", {"com.share", "com.text", "com.org"}},
      {"official", "", {"com.share"}},
      {"share", "", {"com.share"}},
      {"sync", "", {}},
      {"all", "  SHARE kit ", {"com.share"}},
      {"all", "ada", {"com.share"}},
      {"all", "ünïcode", {"com.text"}},   // lower-cased beyond ASCII
      {"all", "organiser", {"com.org"}},  // through the localized name
      {"all", "com.org", {"com.org"}},    // through the id
      {"all", "findme", {}},              // steps and highlights are not searched
      {"all", "1.0.0", {}},               // nor the version
      {"text", "share", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.category + "/" + k.query);
    strings got;
    for (const auto& e : filterMarketplace(pluginsRoom(w.view), k.category, k.query)) got.push_back(e.id);
    EXPECT_EQ(got, k.ids);
  }
  // The visible copies are localized.
  EXPECT_EQ(filterMarketplace(pluginsRoom(w.view), "organize", "")[0].name, "Organiser");
  // A catalogue whose texts change is searched in its new texts, the
  // language's too.
  w.live.marketplace.plugins[0].name = "Ärger Kit";
  EXPECT_TRUE(filterMarketplace(pluginsRoom(w.view), "all", "share kit").empty());
  EXPECT_EQ(filterMarketplace(pluginsRoom(w.view), "all", "ärger").size(), 1u);
  w.live.marketplace.plugins[2].i18n["en"].name = "Sorter";
  EXPECT_TRUE(filterMarketplace(pluginsRoom(w.view), "all", "organiser").empty());
  EXPECT_EQ(filterMarketplace(pluginsRoom(w.view), "all", "sorter").size(), 1u);
  w.view.language = "zh-CN";
  EXPECT_TRUE(filterMarketplace(pluginsRoom(w.view), "all", "sorter").empty());
}

TEST(PluginMarketFilter, CardStatusTags) {
  testing::Window w(false);
  api::MarketplaceEntry zero = Entry("com.zero", "Z", "text");
  zero.zero_config = true;
  w.live.marketplace.plugins = {Entry("com.new", "N", "text"), zero, Entry("com.old", "O", "text")};
  EXPECT_EQ(marketplaceCardTag(pluginsRoom(w.view), w.live.marketplace.plugins[0]).text, "");
  EXPECT_EQ(marketplaceCardTag(pluginsRoom(w.view), zero).key, "zc");
  w.live.snapshot.partsForTesting().externalPlugins = {Installed("com.old", "0.9.0"),
                                                       Installed("com.zero", "1.0.0", true)};
  EXPECT_EQ(marketplaceCardTag(pluginsRoom(w.view), w.live.marketplace.plugins[2]).text, "可更新");
  // Installed, the zero-configuration tag gives way to the state.
  EXPECT_EQ(marketplaceCardTag(pluginsRoom(w.view), zero).text, "已启用");
  w.live.snapshot.partsForTesting().externalPlugins[1].configured = false;
  EXPECT_EQ(marketplaceCardTag(pluginsRoom(w.view), zero).text, "已安装");
}

TEST(PluginOrder, EffectiveOrderAndMoves) {
  EXPECT_EQ(stageEffectiveOrder({}, {"builtin.classify", "a", "b"}), (strings{"builtin.classify", "a", "b"}));
  // Members without a position first, then the stored ones in stored order.
  EXPECT_EQ(stageEffectiveOrder({"b", "a"}, {"builtin.classify", "a", "b"}), (strings{"builtin.classify", "b", "a"}));
  // Duplicates count once, at the first position; strangers are ignored.
  EXPECT_EQ(stageEffectiveOrder({"x", "b", "a", "b"}, {"a", "b"}), (strings{"b", "a"}));

  struct Case {
    strings order, effective;
    int index, step;
    strings want;
  };
  const Case cases[] = {
      {{}, {"c", "a", "b"}, 1, -1, {"a", "c", "b"}},
      // Other stages and stale ids stay in front, the stage is rewritten at the end.
      {{"g1", "a", "stale", "c", "a"}, {"a", "c"}, 0, 1, {"g1", "stale", "c", "a"}},
      {{"a", "b"}, {"a", "b"}, 0, -1, {"a", "b"}},  // off the top: unchanged
      {{"a", "b"}, {"a", "b"}, 1, 1, {"a", "b"}},   // off the bottom
      {{"a"}, {"a", "b"}, 5, -1, {"a"}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(reorderPluginStage(k.order, k.effective, k.index, k.step), k.want);
  }
}

TEST(PluginOrder, StagesFromTheConfigurationAndTheMirror) {
  testing::Window w(false);
  api::PluginInfo both = Installed("com.both", "1", true);
  both.capabilities = {"processor", "enricher"};
  both.processor_stage = "Guard";  // not exactly "guard": annotate
  api::PluginInfo guard = Installed("com.guard", "1", true);
  guard.capabilities = {"processor"};
  guard.processor_stage = "guard";
  api::PluginInfo off = Installed("com.off", "1", false);
  off.capabilities = {"processor"};
  api::PluginInfo sync = Installed("a.sync", "1", true);
  sync.capabilities = {"sync_backend"};
  w.live.snapshot.partsForTesting().externalPlugins = {both, guard, off, sync};
  localconfig::Config cfg = localconfig::Default();
  localconfig::Instance disabled;
  disabled.enabled = false;
  cfg.plugins.instances.Set("builtin.security", disabled);
  cfg.plugins.order = {"com.both", "builtin.classify"};
  const pluginStages s = collectPluginStages(pluginsRoom(w.view), cfg);
  EXPECT_EQ(s.guard, (strings{"com.guard"}));
  EXPECT_EQ(s.annotate, (strings{"com.both", "builtin.classify"}));
  EXPECT_EQ(s.enricher, (strings{"builtin.preview", "com.both"}));
  EXPECT_EQ(s.sync, (strings{"a.sync", "builtin.nettrell"}));
}

TEST_F(PluginPagesTest, InstallFromTheInspectorShowsProgressThenTheInstalledPlugin) {
  w.live.marketplace.plugins = {Entry("com.a", "Alpha", "text"), Entry("com.b", "Beta", "share")};
  pw.calls->Reply("POST /v1/plugins/install", json{{"id", "com.a"}, {"name", "Alpha"}, {"version", "1.0.0"}});
  w.service->Answer("/v1/plugins", json::array({json{{"id", "com.a"}, {"name", "Alpha"}, {"version", "1.0.0"}}}));
  w.service->Hold("POST /v1/plugins/install");
  Frame();
  Frame();
  // The first visible entry is selected and shown beside the list.
  EXPECT_EQ(w.view.pluginSettings.marketSelected, "com.a");
  ASSERT_NE(Find("market-right"), nullptr);
  ASSERT_NE(Find("detail-com.a"), nullptr);
  EXPECT_EQ(Find("m-install-cancel"), nullptr);
  ClickAt(h.At({"detail-com.a", "m-install"}));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.service->Waiting() == 1; }, 10s));
  Frame();
  const ui::Element& busy = h.At({"detail-com.a", "m-install"});
  EXPECT_TRUE(busy.busy);
  ASSERT_NE(Find("m-install-cancel"), nullptr);
  EXPECT_NE(h.Child(h.At({"card-com.a"}), "st"), nullptr);
  EXPECT_EQ(marketplaceCardTag(pluginsRoom(w.view), w.live.marketplace.plugins[0]).text, "正在安装");
  const revorir::toastRecord* toast = nullptr;
  for (const auto& t : pw.toasts.items())
    if (t.id == "plugin-install:com.a") toast = &t;
  ASSERT_NE(toast, nullptr);
  EXPECT_TRUE(toast->loading);

  w.service->Open();
  FramesUntil([&] { return w.live.pluginInstalls.empty() && w.live.runningTasks() == 0; });
  Frame();
  EXPECT_GE(w.service->Count("GET /v1/plugins"), 1u);
  ASSERT_EQ(w.live.snapshot.parts().externalPlugins.size(), 1u);
  EXPECT_EQ(marketplaceCardTag(pluginsRoom(w.view), w.live.marketplace.plugins[0]).text, "已安装");
  // Installed: the inspector offers enable and uninstall instead.
  EXPECT_NE(h.Child(h.At({"detail-com.a"}), "m-enable"), nullptr);
  EXPECT_NE(h.Child(h.At({"detail-com.a"}), "m-uninstall"), nullptr);
  EXPECT_EQ(h.Child(h.At({"detail-com.a"}), "m-install"), nullptr);
}

// The banner counts the installed plug-ins the catalogue holds another
// version of (a lower one too), and "全部更新" starts one update for each,
// at once and in catalogue order, from its entry; one up to date or
// installed from a local directory is left alone.
TEST_F(PluginPagesTest, TheUpdateBannerUpdatesEveryUpdatablePlugInAtOnce) {
  w.live.marketplace.plugins = {Entry("com.a", "Alpha", "text"), Entry("com.same", "Same", "text"),
                                Entry("com.b", "Beta", "share"), Entry("com.dev", "Dev", "text"),
                                Entry("com.new", "New", "text")};
  api::PluginInfo dev = Installed("com.dev", "0.1.0");
  dev.source = "local";
  w.live.snapshot.partsForTesting().externalPlugins = {Installed("com.b", "0.9.0"), Installed("com.same", "1.0.0"),
                                                       Installed("com.a", "2.0.0"), dev};
  w.service->Hold("POST /v1/plugins/install");
  Frame();
  Frame();
  const ui::Element& banner = h.At({"market-update-banner"});
  const ui::Element* msg = h.Child(banner, "msg");
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->text, "有 2 款已安装插件可更新");
  ClickAt(h.At({"market-update-banner", "update-all"}));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.service->Waiting() == 2; }, 10s));
  EXPECT_EQ(w.live.pluginInstallOrder, (strings{"com.a", "com.b"}));
  strings repositories;
  for (const json& b : w.service->Bodies("POST /v1/plugins/install")) {
    repositories.push_back(b.value("repository", ""));
    EXPECT_TRUE(b.value("replace", false)) << b.dump();
  }
  std::ranges::sort(repositories);  // the tasks run side by side
  EXPECT_EQ(repositories, (strings{"https://github.com/o/com.a", "https://github.com/o/com.b"}));
  w.service->Open();
  FramesUntil([&] { return w.live.pluginInstalls.empty() && w.live.runningTasks() == 0; });
  EXPECT_EQ(w.service->Count("POST /v1/plugins/install"), 2u);
}

// An enabled plug-in the catalogue has another version of: the inspector
// offers "更新至 v…", which runs the update as a task of its own, and
// "停用", which takes it out of the pipeline order in config.toml.
TEST_F(PluginPagesTest, TheInspectorUpdatesAndDisablesAnEnabledPlugIn) {
  fsutil::testing::WriteFile(pw.path, "device_name = \"desk\"\n\n[plugins]\norder = [\"com.a\"]\n");
  w.service->Answer("/v1/plugins", json::array({json{{"id", "com.a"}, {"version", "0.9.0"}, {"configured_enabled", true}}}));
  w.live.history.nextRefresh = {};
  w.Settle();
  w.live.history.nextRefresh = w.live.now() + 1h;
  ASSERT_EQ(w.live.snapshot.parts().externalPlugins.size(), 1u);
  w.live.marketplace.plugins = {Entry("com.a", "Alpha", "text")};
  Frame();
  Frame();
  const ui::Element& detail = h.At({"detail-com.a"});
  EXPECT_EQ(h.Child(detail, "m-install"), nullptr);
  EXPECT_EQ(h.Child(detail, "m-enable"), nullptr);
  ASSERT_NE(h.Child(detail, "m-disable"), nullptr);
  const ui::Element* update = h.Child(detail, "m-update");
  ASSERT_NE(update, nullptr);
  const auto shows = [&](const ui::Element& e, std::string_view text) {
    const auto& all = h.ui().elements();
    return std::ranges::any_of(all, [&](const ui::Element& d) {
      return d.text == text && d.rect.x >= e.rect.x && d.rect.x + d.rect.w <= e.rect.x + e.rect.w + 0.5f &&
             d.rect.y >= e.rect.y && d.rect.y + d.rect.h <= e.rect.y + e.rect.h + 0.5f;
    });
  };
  EXPECT_TRUE(shows(*update, "更新至 v1.0.0"));

  pw.calls->Reply("POST /v1/plugins/install", json{{"id", "com.a"}, {"version", "1.0.0"}});
  w.service->Hold("POST /v1/plugins/install");
  ClickAt(*update);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.service->Waiting() == 1; }, 10s));
  Frame();
  EXPECT_TRUE(h.At({"detail-com.a", "m-update"}).busy);
  EXPECT_NE(h.Child(h.At({"detail-com.a"}), "m-update-cancel"), nullptr);
  EXPECT_TRUE(h.At({"detail-com.a", "m-disable"}).disabled) << "no switch while its update runs";
  const auto bodies = w.service->Bodies("POST /v1/plugins/install");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].value("repository", ""), "https://github.com/o/com.a");
  EXPECT_TRUE(bodies[0].value("replace", false));
  w.service->Open();
  FramesUntil([&] { return w.live.pluginInstalls.empty() && w.live.runningTasks() == 0; });
  w.live.history.nextRefresh = w.live.now() + 1h;
  Frame();

  ClickAt(h.At({"detail-com.a", "m-disable"}));
  ASSERT_FALSE(w.live.snapshot.parts().externalPlugins.empty());
  EXPECT_FALSE(w.live.snapshot.parts().externalPlugins[0].configured) << "shown off at once";
  FramesUntil([&] { return !w.live.busy; });
  EXPECT_EQ(w.live.message, "");
  EXPECT_EQ(pw.FileOrder(), strings{});
}

TEST_F(PluginPagesTest, ChipsSearchAndTheNarrowWindow) {
  w.live.marketplace.plugins = {Entry("com.a", "Alpha", "text"), Entry("com.b", "Beta", "share")};
  Frame();
  Frame();
  ClickAt(h.At({"chip-share"}));
  Frame();
  EXPECT_EQ(w.view.pluginSettings.marketCategory, "share");
  EXPECT_EQ(w.view.pluginSettings.marketSelected, "com.b");  // moved to the first visible card
  EXPECT_EQ(Find("card-com.a"), nullptr);
  ClickAt(h.At({"chip-sync"}));
  Frame();
  ASSERT_NE(Find("market-empty"), nullptr);
  ASSERT_NE(Find("no-sel"), nullptr);
  EXPECT_EQ(w.view.pluginSettings.marketSelected, "com.b");  // kept while nothing shows

  // 900 wide at zoom step 2 is 750 logical: narrow, the card opens the inspector alone.
  w.view.pluginSettings.marketCategory = "all";
  desktopkit::testutil::Harness narrow{false, 900, 700};
  w.view.zoomStep = 2;
  auto frame = [&] {
    pollMirror(w.live, w.view);
    narrow.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) {
      ui::Style pane;
      pane.width = 860;
      pane.height = 660;
      ui.Open(ui::Kind::Box, pane);
      pluginsMarketplaceWorkspace(pluginsRoom(w.view), ui, kit);
      ui.Close();
    });
  };
  frame();
  frame();
  EXPECT_EQ(narrow.ui().Find("market-right"), nullptr);
  const ui::Element& card = narrow.At({"card-com.a"});
  narrow.win().Click(card.rect.x + card.rect.w / 2, card.rect.y + card.rect.h / 2);
  frame();
  frame();
  EXPECT_TRUE(w.view.pluginSettings.marketDetailOpen);
  EXPECT_EQ(narrow.ui().Find("market-split"), nullptr);
  EXPECT_NE(narrow.ui().Find("detail-com.a"), nullptr);
}

// A typed query, a chip or a card changes what the list and the inspector
// show, which the frame that takes the input builds before it: the window
// must ask for the frame that shows the result, or a user sees the list of
// the query before the last key until something else redraws it. After
// each input only the frames the window asks for are drawn, as a host does.
TEST_F(PluginPagesTest, TheFramesAskedForAfterAnInputShowWhatItPicked) {
  api::MarketplaceEntry beta = Entry("com.b", "Beta", "share");
  beta.summary = "Tidies clips";
  w.live.marketplace.plugins = {Entry("com.a", "Alpha", "text"), beta};
  // Draws what is due, moving the clock to it; a bounded number, as a
  // blinking caret may ask forever.
  auto framesAskedFor = [&] {
    for (int i = 0; i < 40; ++i) {
      const std::optional<double> at = h.ui().NextFrameAt();
      if (!at) return;
      h.Step(static_cast<int>(std::max(0.0, *at - h.win().NowMs())) + 1);
      Frame();
    }
  };
  Frame();
  Frame();
  framesAskedFor();
  ClickAt(h.At({"market-search", "input"}));
  framesAskedFor();

  struct Case {
    const char* name;
    std::function<void()> input;
    strings cards;       // the cards the list shows afterwards, in order
    const char* detail;  // the inspector's entry, or nothing shown
  };
  const Case cases[] = {
      {"a query matching a summary", [&] { h.win().Type("tidies"); }, {"com.b"}, "com.b"},
      {"a query matching nothing", [&] { h.win().Type("zz"); }, {}, nullptr},
      {"the query cleared", [&] { h.win().Key("Escape"); }, {"com.a", "com.b"}, "com.b"},
      {"a chip",
       [&] {
         const ui::Element& c = h.At({"chip-text"});
         h.win().Click(c.rect.x + c.rect.w / 2, c.rect.y + c.rect.h / 2);
       },
       {"com.a"},
       "com.a"},
      {"the chip for all",
       [&] {
         const ui::Element& c = h.At({"chip-all"});
         h.win().Click(c.rect.x + c.rect.w / 2, c.rect.y + c.rect.h / 2);
       },
       {"com.a", "com.b"},
       "com.a"},
      {"the other card",
       [&] {
         const ui::Element& c = h.At({"card-com.b"});
         h.win().Click(c.rect.x + c.rect.w / 2, c.rect.y + c.rect.h / 2);
       },
       {"com.a", "com.b"},
       "com.b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.input();
    Frame();  // the frame that takes the input
    framesAskedFor();
    strings shown;
    for (const ui::Element& e : h.ui().elements()) {
      if (e.key.starts_with("card-")) shown.push_back(e.key.substr(5));
    }
    EXPECT_EQ(shown, c.cards);
    EXPECT_EQ(Find("market-empty") != nullptr, c.cards.empty());
    if (c.detail) {
      EXPECT_NE(h.Child(h.At({"market-right"}), std::string("detail-") + c.detail), nullptr);
    } else {
      EXPECT_NE(Find("no-sel"), nullptr);
    }
  }
}

// A long catalogue builds only the cards near the list's window; the rest
// stand as space of their heights, so the scroll range and every built
// card's place are what the whole list would give, a wheel turn shows the
// right cards in its own frame, a click hits the card under the pointer
// and the focused card stays built when it scrolls away.
TEST_F(PluginPagesTest, ALongCatalogueBuildsOnlyTheCardsNearTheWindowAndScrollsRight) {
  constexpr int kCards = 300;
  for (int i = 0; i < kCards; ++i) {
    api::MarketplaceEntry e = Entry(fmt::format("com.p{:03}", i), fmt::format("Plug-in {:03}", i), "text");
    e.summary = "Tidies the clipboard's items.";
    w.live.marketplace.plugins.push_back(std::move(e));
  }
  // The first frames learn the cards' height, each asking for the next;
  // then the page is still.
  Frame();
  for (int i = 0; i < 5 && h.ui().NextFrameAt(); ++i) Frame();
  ASSERT_FALSE(h.ui().NextFrameAt()) << "a still list asks for no frame";
  // The cards built, by their index in the catalogue, in tree order.
  auto built = [&] {
    std::vector<int> out;
    for (const ui::Element& e : h.ui().elements()) {
      if (e.key.starts_with("card-com.p")) out.push_back(std::stoi(e.key.substr(10)));
    }
    return out;
  };
  const std::vector<int> first = built();
  ASSERT_FALSE(first.empty());
  EXPECT_LT(first.size(), 30u) << "only the cards near the window";
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], static_cast<int>(i));
  EXPECT_EQ(Find("card-com.p299"), nullptr);

  const ui::Element& scroller = h.At({"market-cards-scroll"});
  const ui::Rect view = scroller.rect;
  const float height = h.At({"card-com.p000"}).rect.h, stride = height + 10;
  const float top = h.At({"card-com.p000"}).rect.y - view.y;  // in the content, at offset 0
  EXPECT_FLOAT_EQ(h.At({"card-com.p001"}).rect.y - view.y, top + stride);
  // The content is as long as every card would make it (20: the padding below).
  EXPECT_NEAR(scroller.content_height, top + kCards * stride - 10 + 20, 0.5);

  // Where card i lies at scroll offset `off`, in the window.
  auto place = [&](int i, float off) { return view.y + top + static_cast<float>(i) * stride - off; };
  auto expectInView = [&] {
    const float off = h.At({"market-cards-scroll"}).scroll_y;
    const std::vector<int> now = built();
    ASSERT_FALSE(now.empty());
    // The built cards run on without a hole, each at its whole-list place,
    // and cover the window.
    float lowest = view.y + view.h, highest = view.y;
    int last = -1;
    for (int i : now) {
      const ui::Rect r = h.At({fmt::format("card-com.p{:03}", i)}).rect;
      EXPECT_NEAR(r.y, place(i, off), 0.5) << i;
      if (r.y + r.h < view.y || r.y > view.y + view.h) continue;
      if (last >= 0) {
        EXPECT_EQ(i, last + 1);
      }
      last = i;
      lowest = std::min(lowest, r.y);
      highest = std::max(highest, r.y + r.h + 10);
    }
    EXPECT_LE(lowest, std::max(view.y, place(0, off)));
    EXPECT_GE(highest, std::min(view.y + view.h, place(kCards - 1, off) + height));
  };
  const float midX = view.x + view.w / 2, midY = view.y + view.h / 2;
  for (float turn : {6000.f, 900.f, -2500.f, 1e6f}) {
    SCOPED_TRACE(turn);
    h.win().Wheel(midX, midY, turn);
    Frame();  // the frame of the turn already shows its cards
    expectInView();
    Frame();
  }
  EXPECT_EQ(built().back(), kCards - 1) << "scrolled to the end";

  // Back into the middle; a click picks the card the geometry puts there.
  h.win().Wheel(midX, midY, -40 * stride);
  Frame();
  Frame();
  const float off = h.At({"market-cards-scroll"}).scroll_y;
  const int under = static_cast<int>((midY - place(0, off)) / stride);
  ASSERT_GE(under, 0);
  const std::string pick = fmt::format("com.p{:03}", under);
  ClickAt(h.At({"card-" + pick}));
  Frame();
  EXPECT_EQ(w.view.pluginSettings.marketSelected, pick);
  EXPECT_NE(Find("detail-" + pick), nullptr);
  // The focused card scrolled far away is still built, with its
  // neighbours, while the cards between are not.
  ASSERT_TRUE(h.At({"card-" + pick}).focusable);
  h.win().Wheel(midX, midY, -1e6f);
  Frame();
  Frame();
  const std::vector<int> atTop = built();
  EXPECT_EQ(atTop.front(), 0);
  for (int i : {under - 1, under, under + 1}) {
    EXPECT_TRUE(std::ranges::find(atTop, i) != atTop.end()) << i;
  }
  EXPECT_TRUE(std::ranges::find(atTop, under - 3) == atTop.end());
  EXPECT_EQ(h.ui().focused(), h.At({"card-" + pick}).id);
}

TEST_F(PluginPagesTest, AMoveIsSavedAsThePipelineOrder) {
  api::PluginInfo a = Installed("com.a", "1", true);
  a.capabilities = {"processor"};
  w.live.snapshot.partsForTesting().externalPlugins = {a};
  // What the service lists when the save reloads the plug-ins.
  w.service->Answer("/v1/plugins", json::array({json{{"id", "com.a"},
                                                     {"version", "1"},
                                                     {"capabilities", {"processor"}},
                                                     {"configured_enabled", true}}}));
  w.view.pluginSettings.view = "order";
  Frame();
  Frame();
  ASSERT_NE(Find("ord-builtin.classify"), nullptr);
  ASSERT_NE(Find("ord-com.a"), nullptr);
  EXPECT_TRUE(h.At({"up-builtin.classify"}).disabled);
  ClickAt(h.At({"down-builtin.classify"}));
  FramesUntil([&] { return !w.live.busy; });
  EXPECT_EQ(w.service->Count("PUT /v1/config"), 1u);
  // The stale entry stays in front; the stage is written after it.
  EXPECT_EQ(pw.FileOrder(), (strings{"com.stale", "com.a", "builtin.classify"}));
  Frame();
  EXPECT_EQ(h.At({"ord-com.a", "rank", "n"}).text, "1");
}

TEST(PluginFormModel, PointersInitialValuesAndMessages) {
  EXPECT_EQ(pointerStep("a/b~c"), "/a~1b~0c");
  EXPECT_EQ(pointerStep("~1"), "/~01");

  auto parse = [](std::string_view schema) {
    auto def = settings::Parse(schema);
    EXPECT_TRUE(def) << schema;
    return def ? def->root() : settings::Schema{};
  };
  const settings::Schema root = parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","x-kivo-settings-version":1,"type":"object","additionalProperties":false,"properties":{
      "d":{"type":"integer","default":7,"enum":[3,7]},
      "e":{"type":"string","enum":["x","y"]},
      "i":{"type":"integer"},
      "b":{"type":"boolean"},
      "l":{"type":"array","items":{"type":"string"},"minItems":2,"maxItems":5},
      "n":{"type":"number","minimum":1,"maximum":1000000},
      "s":{"type":"string","maxLength":3}}})");
  const auto& p = root.properties;
  EXPECT_EQ(initialFieldValue(p.at("d")).s, "7");  // the default wins over the enum
  EXPECT_EQ(initialFieldValue(p.at("e")).s, "x");
  EXPECT_EQ(initialFieldValue(p.at("i")).kind, settings::Value::kNumber);
  EXPECT_EQ(initialFieldValue(p.at("i")).s, "0");
  EXPECT_EQ(initialFieldValue(p.at("b")).kind, settings::Value::kBool);
  EXPECT_EQ(initialFieldValue(p.at("l")).kind, settings::Value::kArray);

  testing::Window w(false);
  w.view.language = "zh-CN";
  auto num = [](std::string lit) { return settings::Value{.kind = settings::Value::kNumber, .s = std::move(lit)}; };
  auto str = [](std::string s) { return settings::Value{.kind = settings::Value::kString, .s = std::move(s)}; };
  settings::Value one;
  one.kind = settings::Value::kArray;
  one.arr = {str("a")};
  EXPECT_EQ(pluginFieldError(pluginsRoom(w.view), p.at("n"), num("2000000")), "请输入 1 到 1e+06 之间的数值。");
  EXPECT_EQ(pluginFieldError(pluginsRoom(w.view), p.at("n"), num("5")), "");
  EXPECT_EQ(pluginFieldError(pluginsRoom(w.view), p.at("i"), num("2.5")), "请输入有效整数。");
  EXPECT_EQ(pluginFieldError(pluginsRoom(w.view), p.at("l"), one), "数量需在 2 到 5 项之间。");
  EXPECT_EQ(pluginFieldError(pluginsRoom(w.view), p.at("s"), str("long")), "长度不能超过 3 个字符。");
  EXPECT_EQ(pluginFieldError(pluginsRoom(w.view), p.at("e"), str("z")), "配置项格式无效。");

  pluginSettingsForm form;
  api::PluginSettings rec;
  rec.revision = "r1";
  rec.schema.text = R"({"$schema":"https://json-schema.org/draft/2020-12/schema","x-kivo-settings-version":1,"type":"object","additionalProperties":false,"properties":{"b":{"type":"string"},"a":{"type":"number"}}})";
  rec.values.text = R"({"b":"x","a":1.50})";
  ASSERT_TRUE(form.load(rec));
  EXPECT_FALSE(form.isDirty());
  EXPECT_EQ(form.savedValues, R"({"a":1.50,"b":"x"})");  // members in byte order, numbers as typed
  form.values["b"].s = "y";
  EXPECT_TRUE(form.isDirty());
  form.values["b"].s = "x";
  EXPECT_FALSE(form.isDirty());  // undone exactly: clean again
  // A record whose values do not decode changes nothing.
  api::PluginSettings bad = rec;
  bad.values.text = "[";
  EXPECT_FALSE(form.load(bad));
  EXPECT_EQ(form.state.revision, "r1");
}

TEST(PluginFormModel, NumberSteppers) {
  testing::Window w(false);
  auto node = [](std::string_view schema) {
    auto def = settings::Parse(std::string(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","x-kivo-settings-version":1,"type":"object","additionalProperties":false,"properties":{"n":)") + std::string(schema) + "}}");
    EXPECT_TRUE(def) << schema;
    return def ? def->root().properties.at("n") : settings::Schema{};
  };
  struct Case {
    std::string schema, text;
    std::optional<std::string> down, up;
  };
  const Case cases[] = {
      {R"({"type":"number","maximum":10})", "10", "9", std::nullopt},
      {R"({"type":"number","maximum":10})", "10.5", std::nullopt, std::nullopt},  // invalid: no steps
      {R"({"type":"integer"})", "2.5", std::nullopt, std::nullopt},
      {R"({"type":"integer"})", "2", "1", "3"},
      {R"({"type":"integer"})", "9007199254740991", "9007199254740990", std::nullopt},
      {R"({"type":"number"})", "0.1", "-0.9", "1.1"},
      {R"({"type":"number"})", "abc", std::nullopt, std::nullopt},
  };
  for (const Case& k : cases) {
    const numberSteps st = stepsFor(pluginsRoom(w.view), node(k.schema), k.text);
    EXPECT_EQ(st.down, k.down) << k.schema << " " << k.text;
    EXPECT_EQ(st.up, k.up) << k.schema << " " << k.text;
  }
}

constexpr const char* kSettingsSchema =
    R"({"$schema":"https://json-schema.org/draft/2020-12/schema","x-kivo-settings-version":1,"type":"object","additionalProperties":false,"required":["count"],"properties":{)"
    R"("count":{"type":"integer","minimum":1,"maximum":10,"x-kivo-ui":{"order":1}},)"
    R"("tags":{"type":"array","items":{"type":"string"},"maxItems":2},)"
    R"("token":{"type":"string","writeOnly":true},)"
    R"("note":{"type":"string"}}})";

struct PluginFormPage : PluginPagesTest {
  void SetUp() override {
    PluginPagesTest::SetUp();
    api::PluginInfo p = Installed("com.s", "1.0.0", true);
    p.has_settings = true;
    w.live.snapshot.partsForTesting().externalPlugins = {p};
    w.view.pluginSettings.id = "com.s";
    w.service->Answer("/v1/plugins/com.s/settings",
                      json{{"revision", "r1"},
                           {"schema", json::parse(kSettingsSchema)},
                           {"values", {{"count", 3}}},
                           {"secrets", {{"/token", true}}}});
    Frame();
    FramesUntil([&] { return w.view.pluginSettings.form && w.view.pluginSettings.form->ready; });
    Frame();
  }
  void TypeInto(std::string_view key, const std::string& text) {
    // On the editor itself: the field's box also holds its error text.
    const ui::Element* editor = testing::WithRole(h.ui(), &h.At({key}), "textbox");
    ASSERT_NE(editor, nullptr);
    ClickAt(*editor);
    h.win().Key("End");
    Frame();
    for (int i = 0; i < 4; ++i) {
      h.win().Key("Backspace");
      Frame();
    }
    h.win().Type(text);
    Frame();
    Frame();
  }
};

TEST_F(PluginFormPage, ValidationHoldsTheSaveThenTheValuesAreSent) {
  const ui::Element& secret = h.At({"/token", "password"});
  EXPECT_EQ(secret.value, "");  // a stored secret never reaches the field
  EXPECT_NE(h.ui().Find("clear"), nullptr);
  EXPECT_FALSE(h.At({"save-plugin-settings"}).disabled);

  TypeInto("number", "11");
  EXPECT_TRUE(w.view.pluginSettings.form->isDirty());
  EXPECT_FALSE(w.view.pluginSettings.form->lastValid);
  EXPECT_TRUE(h.At({"save-plugin-settings"}).disabled);
  EXPECT_NE(h.ui().Find("invalid"), nullptr);

  TypeInto("number", "7");
  EXPECT_TRUE(w.view.pluginSettings.form->lastValid);
  EXPECT_NE(h.ui().Find("dirty"), nullptr);
  w.service->Script("PUT /v1/plugins/com.s/settings", [](const json& body) {
    return std::pair<int, json>{200, json{{"revision", "r2"},
                                          {"schema", json::parse(kSettingsSchema)},
                                          {"values", body.value("values", json::object())},
                                          {"secrets", {{"/token", true}}}}};
  });
  ClickAt(h.At({"save-plugin-settings"}));
  FramesUntil([&] { return !w.live.busy; });
  const auto bodies = w.service->Bodies("PUT /v1/plugins/com.s/settings");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].value("revision", ""), "r1");
  // The secret was never touched: it is absent, and the service keeps it.
  EXPECT_EQ(bodies[0]["values"], json({{"count", 7}}));
  EXPECT_EQ(w.view.pluginSettings.form->state.revision, "r2");
  EXPECT_FALSE(w.view.pluginSettings.form->isDirty());
}

// An unset optional text is typed into directly; the field drawn once the
// first character sets a value keeps the focus, so the rest follow.
TEST_F(PluginFormPage, AnUnsetTextKeepsTheFocusAsItIsTyped) {
  ClickAt(h.At({"/note", "input"}));
  Frame();
  for (const char* c : {"h", "e", "y"}) {
    h.win().Type(c);
    Frame();
    Frame();
  }
  pluginSettingsForm& form = *w.view.pluginSettings.form;
  ASSERT_TRUE(form.values.contains("note"));
  EXPECT_EQ(form.values.at("note").s, "hey");
  EXPECT_TRUE(form.isDirty());
}

TEST_F(PluginFormPage, AnOptionalListIsSetFilledToItsLimitAndShortened) {
  ClickAt(h.At({"/tags", "set"}));
  Frame();
  ASSERT_NE(h.Child(h.At({"/tags"}), "empty"), nullptr);
  ClickAt(h.At({"/tags", "add"}));
  Frame();
  ClickAt(h.At({"/tags", "add"}));
  Frame();
  pluginSettingsForm& form = *w.view.pluginSettings.form;
  ASSERT_EQ(form.values.at("tags").arr.size(), 2u);
  EXPECT_TRUE(h.At({"/tags", "add"}).disabled);  // at maxItems
  EXPECT_TRUE(form.isDirty());
  ClickAt(h.At({"/tags", "items", "0", "remove"}));
  Frame();
  EXPECT_EQ(form.values.at("tags").arr.size(), 1u);
  ClickAt(h.At({"/tags", "unset-btn"}));
  Frame();
  EXPECT_FALSE(form.values.contains("tags"));
  EXPECT_FALSE(form.isDirty());  // back to what was loaded
}

TEST_F(PluginFormPage, AConflictKeepsTheEditsAndAnOversizedMapSendsNothing) {
  TypeInto("number", "8");
  w.service->Refuse("PUT /v1/plugins/com.s/settings", 409, "conflict");
  ClickAt(h.At({"save-plugin-settings"}));
  FramesUntil([&] { return !w.live.busy; });
  pluginSettingsForm& form = *w.view.pluginSettings.form;
  EXPECT_EQ(form.message, "数据已变化。请刷新后重试。");
  EXPECT_EQ(form.values.at("count").s, "8");
  EXPECT_TRUE(form.isDirty());
  bool toast = false;
  for (const auto& t : pw.toasts.items()) toast = toast || (t.id == kPluginFeedbackToast && t.status == "error");
  EXPECT_TRUE(toast);

  w.service->ClearLog();
  form.values["token"] = settings::Value{.kind = settings::Value::kString, .s = std::string(kPluginSettingsMaxBytes, 'x')};
  savePluginForm(pluginsRoom(w.view), "com.s", w.view.pluginSettings.form);
  EXPECT_EQ(form.message, "插件设置超过大小限制。");
  EXPECT_FALSE(w.live.busy);
  EXPECT_EQ(w.service->Count("PUT /v1/plugins/com.s/settings"), 0u);
}

TEST_F(PluginPagesTest, BuiltInPagesAndTheResetOfAnUnknownSelection) {
  w.view.pluginSettings.id = "builtin.nettrell";
  Frame();
  ASSERT_NE(Find("plugin-header"), nullptr);
  EXPECT_EQ(Find("header-enable"), nullptr);  // its header has no switch
  w.view.pluginSettings.id = "builtin.classify";
  Frame();
  ASSERT_NE(Find("header-enable"), nullptr);
  ASSERT_NE(Find("plugin-detail-builtin.classify"), nullptr);
  EXPECT_NE(Find("classification-rules"), nullptr) << "the classifier's page holds its rules editor";
  ClickAt(h.At({"header-enable"}));
  FramesUntil([&] { return !w.live.busy; });
  auto cfg = localconfig::Parse(fsutil::testing::ReadFile(pw.path));
  ASSERT_TRUE(cfg);
  const localconfig::Instance* rec = cfg->plugins.instances.Find("builtin.classify");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->enabled, std::optional<bool>(false));

  w.view.pluginSettings.id = "com.gone";
  w.view.pluginSettings.form = std::make_shared<pluginSettingsForm>();
  Frame();
  EXPECT_EQ(w.view.pluginSettings.id, "");
  EXPECT_EQ(w.view.pluginSettings.view, "marketplace");
  EXPECT_EQ(w.view.pluginSettings.form, nullptr);
}

TEST_F(PluginPagesTest, MirrorModes) {
  localconfig::Config cfg = localconfig::Default();
  struct Case {
    std::string url, mode;
  };
  const Case cases[] = {{"", "direct"},
                        {std::string(kOfficialPluginMirror), "official"},
                        {std::string(kOfficialPluginMirror) + "/", "custom"},
                        {"https://m.example", "custom"}};
  for (const Case& k : cases) EXPECT_EQ(pluginMirrorMode(pluginsRoom(w.view), k.url), k.mode) << k.url;
  w.view.pluginSettings.mirrorDraft = "  HTTPS://m.example ";
  savePluginMirrorDraft(pluginsRoom(w.view), cfg);
  EXPECT_EQ(w.view.pluginSettings.mirrorError, "请输入有效的 HTTPS 镜像地址。");
  EXPECT_EQ(w.service->Count("PUT /v1/config"), 0u);
  w.view.pluginSettings.mirrorDraft = "  https://m.example ";
  savePluginMirrorDraft(pluginsRoom(w.view), cfg);
  FramesUntil([&] { return !w.live.busy; });
  auto saved = localconfig::Parse(fsutil::testing::ReadFile(pw.path));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->plugins.mirror_url, "https://m.example");
}

// The manual install takes a public GitHub repository's https link only:
// "安装" stays greyed for anything else, and a click on it sends nothing.
TEST_F(PluginPagesTest, ManualInstallIsGreyedForALinkOutsideGitHub) {
  struct Case {
    const char* link;
    bool takes;
  };
  const Case cases[] = {
      {"https://github.com/o/a", true},
      {"  https://github.com/o/a.git ", true},
      {"", false},
      {"https://github.com/", false},
      {"http://github.com/o/a", false},
      {"https://gitlab.com/o/a", false},
      {"https://github.com.example/o/a", false},
      {"https://example.com/https://github.com/o/a", false},
      {"git@github.com:o/a.git", false},
      {"file:///home/u/https://github.com/o/a", false},
  };
  w.view.pluginSettings.manualOpen = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    w.view.pluginSettings.manualRepo = c.link;
    Frame();
    ASSERT_NE(Find("manual-submit"), nullptr);
    EXPECT_EQ(h.At({"manual-submit"}).disabled, !c.takes);
    if (!c.takes) {
      ClickAt(h.At({"manual-submit"}));
      EXPECT_TRUE(w.view.pluginSettings.manualOpen);
    }
  }
  EXPECT_EQ(w.service->Count("POST /v1/plugins/install"), 0u);
}

TEST(PluginSyncPolicy, ThresholdTextAndEntry) {
  EXPECT_EQ(thresholdText(1572864), "1.5");
  EXPECT_EQ(thresholdText(0), "0");
  EXPECT_EQ(thresholdText(1000000), "0.95367431640625");
  EXPECT_EQ(thresholdText(10 * kMiB), "10");
  struct Case {
    std::string text;
    std::optional<int64_t> bytes;
  };
  const Case cases[] = {{"4096", 4294967296LL}, {" 12 ", 12 * kMiB}, {"0", 0},          {"4097", std::nullopt},
                        {"-1", std::nullopt},   {"1.5", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}};
  for (const Case& k : cases) EXPECT_EQ(parseThreshold(k.text), k.bytes) << k.text;
}

TEST_F(PluginPagesTest, SyncPolicyFlipWritesAllThreeAndTheThresholdFollowsThePlugin) {
  api::PluginInfo a = Installed("com.sa", "1", true);
  a.capabilities = {"sync_backend"};
  api::PluginInfo b = Installed("com.sb", "1", true);
  b.capabilities = {"sync_backend"};
  w.live.snapshot.partsForTesting().externalPlugins = {a, b};
  json listed = json::array();
  for (const char* id : {"com.sa", "com.sb"}) {
    listed.push_back(json{{"id", id}, {"version", "1"}, {"capabilities", {"sync_backend"}}, {"configured_enabled", true}});
  }
  w.service->Answer("/v1/plugins", listed);
  localconfig::Config start = localconfig::Default();
  localconfig::Instance ra, rb;
  ra.sync.auto_file_max_bytes = 2097152;
  rb.sync.auto_file_max_bytes = 5242880;
  start.plugins.instances.Set("com.sa", ra);
  start.plugins.instances.Set("com.sb", rb);
  start.plugins.order = {"com.sa", "com.sb"};  // enabled: the file may hold their records
  auto toml = localconfig::EncodeToml(start);
  ASSERT_TRUE(toml);
  auto check = localconfig::Parse(*toml);
  ASSERT_TRUE(check) << check.error().message() << "\n" << *toml;
  fsutil::testing::WriteFile(pw.path, *toml);
  w.live.history.nextRefresh = {};
  w.Settle();
  w.live.history.nextRefresh = w.live.now() + 1h;
  w.view.pluginSettings.id = "com.sa";
  Frame();
  Frame();
  EXPECT_EQ(w.view.pluginSettings.threshold, "2");
  // Another sync plug-in's page refills the draft with its own figure.
  w.view.pluginSettings.id = "com.sb";
  Frame();
  EXPECT_EQ(w.view.pluginSettings.threshold, "5");

  const ui::Element* sw = nullptr;
  for (const ui::Element& e : h.ui().elements()) {
    if (e.role == "switch" && e.label == "同步图片") sw = &e;
  }
  ASSERT_NE(sw, nullptr);
  ClickAt(*sw);
  FramesUntil([&] { return !w.live.busy; });
  auto cfg = localconfig::Parse(fsutil::testing::ReadFile(pw.path));
  ASSERT_TRUE(cfg);
  const localconfig::Instance* rec = cfg->plugins.instances.Find("com.sb");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->sync.text, std::optional<bool>(true));
  EXPECT_EQ(rec->sync.images, std::optional<bool>(false));
  EXPECT_EQ(rec->sync.files, std::optional<bool>(true));
  EXPECT_EQ(rec->sync.auto_file_max_bytes, 5242880);
  // The other plug-in's figure is untouched.
  EXPECT_EQ(cfg->plugins.instances.Find("com.sa")->sync.auto_file_max_bytes, 2097152);
}

// A Go sync backend's page adds a further instance of it: opening the
// section proposes the first free "<implementation>.<n>"; an empty field
// sends the proposal, a typed id is kept when the section opens again and
// is sent trimmed; each goes with the configuration's revision, the field
// empties, the section stays open, and a refusal is told.
using PluginExternalPage = PagesFixture<1600>;  // the whole page without scrolling

TEST_F(PluginExternalPage, ANewInstanceOfASyncBackendIsCreatedUnderTheProposedOrTypedID) {
  api::PluginInfo go = Installed("com.go", "1", true);
  go.implementation_id = "com.go";
  go.kind = "go";
  go.capabilities = {"sync_backend"};
  api::PluginInfo second = go;
  second.id = "com.go.2";
  w.live.snapshot.partsForTesting().externalPlugins = {go, second};
  json listed = json::array();
  for (const char* id : {"com.go", "com.go.2"}) {
    listed.push_back(json{{"id", id},
                          {"implementation_id", "com.go"},
                          {"kind", "go"},
                          {"version", "1"},
                          {"capabilities", {"sync_backend"}},
                          {"configured_enabled", true}});
  }
  w.service->Answer("/v1/plugins", listed);
  pw.calls->Reply("POST /v1/plugin-instances", json{{"id", "com.go.3"}, {"implementation_id", "com.go"}});
  w.view.pluginSettings.id = "com.go";
  Frame();
  Frame();
  const std::string revision = configRevision(w.live.configState);
  ASSERT_FALSE(revision.empty());
  EXPECT_EQ(Find("create-instance-group"), nullptr) << "closed at first";
  auto toggle = [&] { ClickAt(h.At({"create-instance", "create-instance-toggle"})); };
  auto create = [&] {
    ClickAt(h.At({"create-instance-group", "create-instance-btn"}));
    FramesUntil([&] { return !w.live.busy; });
  };
  toggle();
  EXPECT_EQ(w.view.pluginSettings.instanceName, "com.go.3");
  w.view.pluginSettings.instanceName = "   ";
  Frame();
  create();
  toggle();  // closed
  w.view.pluginSettings.instanceName = "  com.go.work ";
  toggle();
  EXPECT_EQ(w.view.pluginSettings.instanceName, "  com.go.work ") << "typed text is kept";
  create();
  const auto bodies = w.service->Bodies("POST /v1/plugin-instances");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], (json{{"id", "com.go.3"}, {"implementation_id", "com.go"}, {"revision", revision}}));
  EXPECT_EQ(bodies[1].value("id", ""), "com.go.work");
  EXPECT_EQ(w.view.pluginSettings.instanceName, "");
  EXPECT_NE(Find("create-instance-group"), nullptr) << "the section stays open";
  EXPECT_EQ(w.live.message, "");

  w.service->Refuse("POST /v1/plugin-instances", 400, "invalid_argument");
  create();
  EXPECT_EQ(w.service->Count("POST /v1/plugin-instances"), 3u);
  EXPECT_FALSE(w.live.message.empty());
  bool told = false;
  for (const auto& t : pw.toasts.items()) told = told || (t.id == "live-message" && t.status == "error");
  EXPECT_TRUE(told);
}

// A plug-in with an earlier version kept offers the rollback on its page:
// the alert names that version, cancelling sends nothing, confirming sends
// the rollback once and tells how it went.
TEST_F(PluginExternalPage, TheRollbackIsConfirmedInItsAlertAndSentOnce) {
  api::PluginInfo p = Installed("com.a", "2.0.0", true);
  p.name = "Alpha";
  p.has_previous = true;
  p.previous_version = "1.0.0";
  w.live.snapshot.partsForTesting().externalPlugins = {p};
  w.service->Answer("/v1/plugins", json::array({json{{"id", "com.a"},
                                                     {"name", "Alpha"},
                                                     {"version", "1.0.0"},
                                                     {"configured_enabled", true}}}));
  pw.calls->Reply("POST /v1/plugins/com.a/rollback", json{{"id", "com.a"}, {"version", "1.0.0"}});
  w.view.pluginSettings.id = "com.a";
  Frame();
  Frame();
  const auto showsText = [&](std::string_view text) {
    return std::ranges::any_of(h.ui().elements(), [&](const ui::Element& e) { return e.text == text; });
  };
  EXPECT_TRUE(showsText("v1.0.0"));
  ClickAt(h.At({"rollback-row", "rollback-btn"}));
  Frame();
  ASSERT_TRUE(w.view.pluginSettings.rollbackOpen);
  EXPECT_TRUE(showsText("将切换回上一安装版本 v1.0.0，重启桌面端后生效。"));
  ClickAt(h.Get("cancel"));
  Frame();
  EXPECT_FALSE(w.view.pluginSettings.rollbackOpen);
  EXPECT_EQ(w.service->Count("POST /v1/plugins/com.a/rollback"), 0u);

  ClickAt(h.At({"rollback-row", "rollback-btn"}));
  Frame();
  ASSERT_TRUE(w.view.pluginSettings.rollbackOpen);
  ClickAt(h.Get("confirm"));
  FramesUntil([&] { return !w.live.busy; });
  EXPECT_EQ(w.service->Count("POST /v1/plugins/com.a/rollback"), 1u);
  EXPECT_FALSE(w.view.pluginSettings.rollbackOpen);
  const revorir::toastRecord* told = nullptr;
  for (const auto& t : pw.toasts.items()) {
    if (t.id == kPluginFeedbackToast) told = &t;
  }
  ASSERT_NE(told, nullptr);
  EXPECT_EQ(told->title, "已回滚「Alpha」，请重启桌面端生效。");
  EXPECT_EQ(told->status, "success");
}

TEST(PluginWeType, RecognitionAndMessages) {
  api::PluginInfo p;
  p.implementation_id = "kivo.wxime";
  EXPECT_FALSE(isWeType(p));  // without external channels
  p.external_channels = true;
  EXPECT_TRUE(isWeType(p));
  p.implementation_id = "kivo.wxime2";
  EXPECT_FALSE(isWeType(p));
  struct Case {
    std::string reason, text;
  };
  const Case cases[] = {{"conflict", "此插件已有配对。请在连接选项中恢复已有连接。"},
                        {"invalid_state", "没有可恢复的连接。请使用新的配对码。"},
                        {"invalid_argument", "配对码无效或已过期。"},
                        {"deadline_exceeded", "未能加入共享空间。请检查微信输入法并重试。"}};
  for (const Case& k : cases) EXPECT_EQ(weTypePairMessage(Error::Coded(k.reason, "x")), k.text) << k.reason;

  testing::Window w(false);
  externalChannel c1, c2;
  c1.backendID = c2.backendID = "com.w";
  c1.name = "first";
  c2.name = "second";
  w.view.channels = {c1, c2};
  ASSERT_NE(channelForPlugin(pluginsRoom(w.view), "com.w"), nullptr);
  EXPECT_EQ(channelForPlugin(pluginsRoom(w.view), "com.w")->name, "first");
  EXPECT_EQ(channelForPlugin(pluginsRoom(w.view), "com.x"), nullptr);

  std::vector<api::PluginInfo> installed(3);
  installed[0].id = "x.2";
  installed[1].id = "x.4";
  installed[2].id = "y.3";
  EXPECT_EQ(nextSuggestedInstanceID("x", installed), "x.3");
  installed.clear();
  for (int n = 2; n <= 99; ++n) installed.push_back(api::PluginInfo{.id = fmt::format("x.{}", n)});
  EXPECT_EQ(nextSuggestedInstanceID("x", installed), "x.extra");
}

TEST_F(PluginPagesTest, APairingReplyAfterLeavingThePageEndsThePairing) {
  w.view.pluginSettings.id = "com.w";
  w.view.pluginSettings.channelPair.code = "123456";
  w.service->Hold("POST /v1/channels/pair");
  pairWeType(pluginsRoom(w.view), "com.w", false);
  EXPECT_TRUE(w.view.pluginSettings.channelPair.busy);
  EXPECT_EQ(w.view.pluginSettings.channelPair.code, "");
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.service->Waiting() == 1; }, 10s));
  const auto bodies = w.service->Bodies("POST /v1/channels/pair");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].value("code", ""), "123456");
  EXPECT_FALSE(bodies[0].contains("resume"));
  // The user moves on before the answer comes.
  w.view.pluginSettings.id = "builtin.export";
  w.service->Open();
  ASSERT_TRUE(w.FramesUntil([&] { return !w.live.busy; }));
  EXPECT_FALSE(w.view.pluginSettings.channelPair.busy);
  EXPECT_EQ(w.view.pluginSettings.channelPair.message, "");  // not this page's message
}

// A pairing WeType never answers ends on the window's clock after 95 s
// with the general failure; the service's answer coming later is dropped.
TEST_F(PluginPagesTest, APairingUnansweredFor95SecondsFailsAndALateReplyIsDropped) {
  w.view.pluginSettings.id = "com.w";
  w.view.pluginSettings.channelPair.code = "123456";
  w.service->Hold("POST /v1/channels/pair");
  pairWeType(pluginsRoom(w.view), "com.w", false);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.service->Waiting() == 1; }, 10s));
  const weTypePairing& pair = w.view.pluginSettings.channelPair;
  w.clock.Advance(94s);
  for (int i = 0; i < 3; ++i) pollMirror(w.live, w.view);
  EXPECT_TRUE(pair.busy) << "still within the limit";
  EXPECT_TRUE(w.live.busy);
  w.clock.Advance(1s);
  ASSERT_TRUE(w.FramesUntil([&] { return !w.live.busy; }));
  EXPECT_FALSE(pair.busy);
  EXPECT_EQ(pair.message, "未能加入共享空间。请检查微信输入法并重试。");
  auto pairToasts = [&] {
    std::vector<std::string> out;
    for (const auto& t : pw.toasts.items())
      if (t.id == kWeTypePairToast) out.push_back(t.status + " " + t.title);
    return out;
  };
  const std::vector<std::string> shown = pairToasts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].starts_with("error ")) << shown[0];

  // The service answers at last: nothing the window shows changes.
  w.service->Open();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.service->Waiting() == 0; }, 10s));
  w.Settle();
  EXPECT_FALSE(pair.busy);
  EXPECT_FALSE(w.live.busy);
  EXPECT_EQ(pair.message, "未能加入共享空间。请检查微信输入法并重试。");
  EXPECT_EQ(pairToasts(), shown);
  EXPECT_EQ(w.service->Count("POST /v1/channels/pair"), 1u);
}

// Whether that element is disabled; none when the field has no such part.
std::optional<bool> disabledPart(desktopkit::testutil::Harness& h, std::string_view key, std::string_view role) {
  const ui::Element* e = h.ui().Find(key);
  const ui::Element* part = e ? withRole(h, *e, role) : nullptr;
  if (part == nullptr) return std::nullopt;
  return part->disabled;
}

constexpr const char* kNestedSchema =
    R"({"$schema":"https://json-schema.org/draft/2020-12/schema","x-kivo-settings-version":1,"type":"object","additionalProperties":false,"required":["proxy","note"],"properties":{)"
    R"("proxy":{"type":"object","additionalProperties":false,"required":["host"],"properties":{)"
    R"("host":{"type":"string","minLength":1},)"
    R"("password":{"type":"string","writeOnly":true},)"
    R"("hosts":{"type":"array","items":{"type":"string"},"maxItems":3}}},)"
    R"("note":{"type":"string","maxLength":8,"x-kivo-ui":{"widget":"textarea"}},)"
    R"("extra":{"type":"object","additionalProperties":false,"properties":{"on":{"type":"boolean"}}}}})";

// A form whose fields sit inside objects: a required object holding a
// string, a stored secret and a list; a required multi-line text; and an
// optional object.
struct PluginNestedFormPage : PagesFixture<1600> {
  void SetUp() override {
    PagesFixture::SetUp();
    api::PluginInfo p = Installed("com.n", "1.0.0", true);
    p.has_settings = true;
    w.live.snapshot.partsForTesting().externalPlugins = {p};
    w.view.pluginSettings.id = "com.n";
    w.service->Answer("/v1/plugins/com.n/settings", json{{"revision", "r1"},
                                                         {"schema", json::parse(kNestedSchema)},
                                                         {"values", {{"proxy", {{"host", "h1"}}}}},
                                                         {"secrets", {{"/proxy/password", true}}}});
    Frame();
    FramesUntil([&] { return w.view.pluginSettings.form && w.view.pluginSettings.form->ready; });
    Frame();
  }
  void Replace(std::initializer_list<std::string_view> path, const std::string& text) {
    ClickAt(h.At(path));
    RetypeFocused(path, text);
    Frame();
  }
  pluginSettingsForm& form() { return *w.view.pluginSettings.form; }
};

TEST_F(PluginNestedFormPage, NestedFieldsListsAndMultiLineTextAreEditedInPlace) {
  // The required multi-line text is written at once, so the form has edits.
  ASSERT_NE(h.Child(h.At({"/note"}), "textarea"), nullptr);
  EXPECT_EQ(form().values.at("note").kind, settings::Value::kString);
  EXPECT_TRUE(form().isDirty());
  // The nested fields are keyed below their object's pointer.
  ASSERT_NE(h.Child(h.At({"/proxy"}), "nested-card"), nullptr);
  EXPECT_EQ(Text({"/proxy/host", "input"}), "h1");
  EXPECT_EQ(Text({"/proxy/password", "password"}), "");  // a stored secret never reaches the field
  // The optional object is not set: "设置" gives it an empty map.
  ASSERT_NE(h.Child(h.At({"/extra"}), "unset"), nullptr);
  EXPECT_EQ(h.Child(h.At({"/extra"}), "nested-card"), nullptr);

  Replace({"/proxy/host", "input"}, "h2");
  EXPECT_EQ(form().values.at("proxy").obj.at("host").s, "h2");
  ClickAt(h.At({"/proxy/password", "clear"}));
  Frame();
  EXPECT_EQ(form().values.at("proxy").obj.at("password").kind, settings::Value::kNull);
  EXPECT_EQ(h.Child(h.At({"/proxy/password"}), "clear"), nullptr);
  ClickAt(h.At({"/proxy/hosts", "set"}));
  Frame();
  ClickAt(h.At({"/proxy/hosts", "add"}));
  Frame();
  Replace({"/proxy/hosts", "items", "0", "input"}, "n1");
  EXPECT_EQ(form().values.at("proxy").obj.at("hosts").arr.at(0).s, "n1");
  Replace({"/note", "textarea"}, "too long text");
  ASSERT_NE(h.Child(h.At({"/note"}), "err"), nullptr);
  EXPECT_FALSE(form().lastValid);
  EXPECT_TRUE(h.At({"save-plugin-settings"}).disabled);
  Replace({"/note", "textarea"}, "ok");
  EXPECT_TRUE(form().lastValid);
  ClickAt(h.At({"/extra", "set"}));
  Frame();
  ASSERT_NE(h.Child(h.At({"/extra"}), "nested-card"), nullptr);
  ASSERT_NE(h.ui().Find("/extra/on"), nullptr);

  // A nested required field emptied is invalid and holds the save.
  Replace({"/proxy/host", "input"}, "");
  EXPECT_FALSE(form().lastValid);
  Replace({"/proxy/host", "input"}, "h3");

  w.service->Script("PUT /v1/plugins/com.n/settings", [](const json& body) {
    return std::pair<int, json>{200, json{{"revision", "r2"},
                                          {"schema", json::parse(kNestedSchema)},
                                          {"values", body.value("values", json::object())},
                                          {"secrets", json::object()}}};
  });
  ClickAt(h.At({"save-plugin-settings"}));
  FramesUntil([&] { return !w.live.busy; });
  const auto bodies = w.service->Bodies("PUT /v1/plugins/com.n/settings");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["values"], json::parse(R"({"extra":{},"note":"ok",
      "proxy":{"host":"h3","hosts":["n1"],"password":null}})"));

  // Removing the optional object takes it out of the values.
  Frame();
  ClickAt(h.At({"/extra", "head", "unset-btn"}));
  Frame();
  EXPECT_FALSE(form().values.contains("extra"));
}

constexpr std::string_view kBuiltinPagesConfig =
    "device_name = \"desk\"\n"
    "\n"
    "[plugins]\n"
    "on_error = \"block_sync\"\n"
    "\n"
    "[plugins.instances.\"builtin.security\".security]\n"
    "mode = \"expire\"\n"
    "blocked_apps = [\"com.keep\"]\n"
    "\n"
    "[plugins.instances.\"builtin.preview\".preview]\n"
    "request_timeout_sec = 5\n"
    "excluded_domains = [\"a.example\"]\n";

// The guard's and the smart preview's pages over a configuration that has
// both instances, in a window tall enough for every row.
struct PluginBuiltinSettingsPage : PagesFixture<2600> {
  void SetUp() override {
    fsutil::testing::WriteFile(pw.path, std::string(kBuiltinPagesConfig));
    PagesFixture::SetUp();
  }
  void Open(std::string id) {
    w.view.pluginSettings.id = std::move(id);
    Frame();
    Frame();
  }
  localconfig::Instance Stored(std::string_view id) {
    auto cfg = localconfig::Parse(fsutil::testing::ReadFile(pw.path));
    EXPECT_TRUE(cfg);
    const localconfig::Instance* r = cfg ? cfg->plugins.instances.Find(id) : nullptr;
    EXPECT_NE(r, nullptr) << id;
    return r ? *r : localconfig::Instance{};
  }
  size_t Puts() { return w.service->Count("PUT /v1/config"); }
  void Saved() {
    FramesUntil([&] { return !w.live.busy; });
    Frame();
  }
  // Replaces a field's text and, with `enter`, commits it.
  void Replace(std::initializer_list<std::string_view> path, const std::string& text, bool enter) {
    // On the editor itself: the field's box also holds its error text.
    const ui::Element* editor = withRole(h, h.At(path), "textbox");
    ASSERT_NE(editor, nullptr);
    ClickAt(*editor);
    RetypeFocused(path, text);
    if (enter) {
      h.win().Key("Enter");
      Frame();
    }
    Frame();
  }
};

TEST_F(PluginBuiltinSettingsPage, GuardFieldsAreCheckedOnEnterAndSavedAtOnce) {
  Open("builtin.security");
  ASSERT_NE(Find("plugin-detail-builtin.security"), nullptr);
  ASSERT_NE(Find("security-builtin-rules"), nullptr);
  ASSERT_NE(Find("expire-seconds"), nullptr);  // the mode keeps items for a while
  ASSERT_NE(Find("tag"), nullptr);
  // Each field is named by its row's title alone.
  EXPECT_EQ(testing::RowsNamedTwice(h.ui()), std::vector<std::string>{});
  const securitySettingsState& st = w.view.pluginSettings.security;
  EXPECT_EQ(Text({"expire-seconds", "expire"}), "300");

  for (const std::string bad : {"9", "86401", "3.5", "abc", ""}) {
    Replace({"expire-seconds", "expire"}, bad, true);
    EXPECT_EQ(st.expireError, "请输入 10 到 86400 之间的整数。") << bad;
  }
  Replace({"tag", "tag-field"}, std::string(65, 't'), true);
  EXPECT_EQ(st.tagError, "请输入 1 到 64 字节的有效标签名。");
  Replace({"tag", "tag-field"}, "a\tb", true);
  EXPECT_EQ(st.tagError, "请输入 1 到 64 字节的有效标签名。");
  EXPECT_EQ(Puts(), 0u);  // nothing invalid was sent

  Replace({"expire-seconds", "expire"}, " 600 ", true);
  Saved();
  EXPECT_TRUE(st.expireError.empty());
  localconfig::Instance rec = Stored("builtin.security");
  ASSERT_TRUE(rec.security);
  EXPECT_EQ(rec.security->expire_seconds, 600);
  EXPECT_EQ(rec.enabled, std::optional<bool>(true));  // written out explicitly
  EXPECT_EQ(rec.on_error, "");
  Replace({"tag", "tag-field"}, "  work  ", true);
  Saved();
  rec = Stored("builtin.security");
  ASSERT_TRUE(rec.security);
  EXPECT_EQ(rec.security->tag, "work");
  EXPECT_EQ(rec.security->expire_seconds, 600);
  EXPECT_EQ(rec.security->blocked_apps, strings{"com.keep"});

  // A detector switch stores its explicit value.
  ClickAt(h.At({"private-keys", "switch"}));
  Saved();
  rec = Stored("builtin.security");
  ASSERT_TRUE(rec.security);
  EXPECT_EQ(rec.security->detect_private_keys, std::optional<bool>(false));
  EXPECT_EQ(rec.security->detect_tokens_and_jwt, std::nullopt);
}

TEST_F(PluginBuiltinSettingsPage, GuardListsAreSavedTogetherAndSurviveAnotherSave) {
  Open("builtin.security");
  const securitySettingsState& st = w.view.pluginSettings.security;
  EXPECT_EQ(Find("security-rules-actions"), nullptr);
  ClickAt(h.At({"blocked-apps", "add"}));
  Frame();
  Replace({"blocked-apps", "items", "1", "field"}, "com.new", false);
  EXPECT_EQ(st.blockedApps, (strings{"com.keep", "com.new"}));
  ASSERT_NE(Find("security-rules-actions"), nullptr);

  // Another control's save sends the stored lists, and the drafts stay.
  ClickAt(h.At({"notify", "switch"}));
  Saved();
  localconfig::Instance rec = Stored("builtin.security");
  ASSERT_TRUE(rec.security);
  EXPECT_EQ(rec.security->notify, std::optional<bool>(false));
  EXPECT_EQ(rec.security->blocked_apps, strings{"com.keep"});
  EXPECT_EQ(st.blockedApps, (strings{"com.keep", "com.new"}));
  EXPECT_TRUE(st.rulesDirty);

  // A pattern that does not compile is refused with every draft kept.
  const size_t before = Puts();
  ClickAt(h.At({"custom-patterns", "add"}));
  Frame();
  Replace({"custom-patterns", "items", "0", "field"}, "(unclosed", false);
  ClickAt(h.At({"security-rules-actions", "save-rules"}));
  Frame();
  EXPECT_EQ(st.rulesError, "规则格式无效，请检查正则表达式语法或条目长度。");
  EXPECT_EQ(Puts(), before);
  EXPECT_EQ(st.customPatterns, strings{"(unclosed"});

  Replace({"custom-patterns", "items", "0", "field"}, "\\bX-[0-9]{4}\\b", false);
  EXPECT_TRUE(st.rulesError.empty());  // an edit clears the message
  ClickAt(h.At({"security-rules-actions", "save-rules"}));
  Saved();
  rec = Stored("builtin.security");
  ASSERT_TRUE(rec.security);
  EXPECT_EQ(rec.security->blocked_apps, (strings{"com.keep", "com.new"}));
  EXPECT_EQ(rec.security->custom_patterns, strings{"\\bX-[0-9]{4}\\b"});
  EXPECT_EQ(rec.security->notify, std::optional<bool>(false));
  EXPECT_FALSE(st.rulesDirty);
  EXPECT_EQ(Find("security-rules-actions"), nullptr);

  // The list's limit disables its "添加".
  w.view.pluginSettings.security.customPatterns.assign(32, "x");
  Frame();
  EXPECT_TRUE(h.At({"custom-patterns", "add"}).disabled);
  EXPECT_FALSE(h.At({"blocked-apps", "add"}).disabled);
}

TEST_F(PluginBuiltinSettingsPage, AGuardSwitchedOffKeepsOnlyItsPolicyUsable) {
  Open("builtin.security");
  ClickAt(h.At({"header-enable"}));
  Saved();
  EXPECT_EQ(Stored("builtin.security").enabled, std::optional<bool>(false));
  Frame();
  EXPECT_EQ(disabledPart(h, "private-keys", "switch"), std::optional<bool>(true));
  EXPECT_TRUE(h.At({"blocked-apps", "add"}).disabled);
  EXPECT_EQ(disabledPart(h, "expire-seconds", "textbox"), std::optional<bool>(true));
  EXPECT_EQ(disabledPart(h, "mode-box", "combobox"), std::optional<bool>(true));
  EXPECT_EQ(disabledPart(h, "on-error-box", "combobox"), std::optional<bool>(false));  // the policy stays usable
}

TEST_F(PluginBuiltinSettingsPage, PreviewDomainsAreCommittedOnEnterAndKeepTheRestOfTheRecord) {
  Open("builtin.preview");
  ASSERT_NE(Find("smart-preview-link"), nullptr);
  ASSERT_NE(Find("preview-ext-note"), nullptr);
  EXPECT_EQ(testing::RowsNamedTwice(h.ui()), std::vector<std::string>{});
  const previewSettingsState& st = w.view.pluginSettings.preview;
  EXPECT_EQ(Text({"excluded-domains", "excluded"}), "a.example");

  Replace({"excluded-domains", "excluded"}, "a b.example", true);
  EXPECT_EQ(st.excludedError, "域名格式无效，请以逗号分隔合法主机名（最多 64 个）。");
  std::string many;
  for (int i = 0; i < 65; ++i) many += fmt::format("d{}.example,", i);
  w.view.pluginSettings.preview.excludedDraft = many;
  Frame();
  ClickAt(*withRole(h, h.At({"excluded-domains", "excluded"}), "textbox"));
  h.win().Key("Enter");
  Frame();
  EXPECT_EQ(st.excludedError, "域名格式无效，请以逗号分隔合法主机名（最多 64 个）。");
  EXPECT_EQ(Puts(), 0u);

  Replace({"excluded-domains", "excluded"}, "X.example，y.example,,X.example", true);
  Saved();
  localconfig::Instance rec = Stored("builtin.preview");
  ASSERT_TRUE(rec.preview);
  ASSERT_TRUE(rec.preview->excluded_domains);
  EXPECT_EQ(*rec.preview->excluded_domains, (strings{"X.example", "y.example", "X.example"}));
  EXPECT_EQ(rec.preview->request_timeout_sec, 5);  // never shown, carried through
  EXPECT_EQ(rec.enabled, std::optional<bool>(true));
  EXPECT_TRUE(st.excludedError.empty());
  Frame();
  EXPECT_EQ(Text({"excluded-domains", "excluded"}), "X.example, y.example, X.example");

  // Link previews off: the fetch switches and the domains wait for them.
  ClickAt(h.At({"link-preview", "switch"}));
  Saved();
  rec = Stored("builtin.preview");
  ASSERT_TRUE(rec.preview);
  EXPECT_EQ(rec.preview->link_preview, std::optional<bool>(false));
  EXPECT_EQ(rec.preview->fetch_favicon, std::nullopt);
  EXPECT_EQ(disabledPart(h, "fetch-favicon", "switch"), std::optional<bool>(true));
  EXPECT_EQ(disabledPart(h, "excluded-domains", "textbox"), std::optional<bool>(true));
  EXPECT_EQ(disabledPart(h, "otp-preview", "switch"), std::optional<bool>(false));
}

TEST_F(PluginPagesTest, TheFirstPreviewSaveCreatesItsInstance) {
  w.view.pluginSettings.id = "builtin.preview";
  Frame();
  Frame();
  ClickAt(h.At({"otp-preview", "switch"}));
  FramesUntil([&] { return !w.live.busy; });
  auto cfg = localconfig::Parse(fsutil::testing::ReadFile(pw.path));
  ASSERT_TRUE(cfg);
  const localconfig::Instance* rec = cfg->plugins.instances.Find("builtin.preview");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->enabled, std::optional<bool>(true));
  ASSERT_TRUE(rec->preview);
  EXPECT_EQ(rec->preview->otp_preview, std::optional<bool>(false));
}

}  // namespace
}  // namespace kivo::desktopui
