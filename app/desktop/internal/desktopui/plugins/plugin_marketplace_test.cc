#include "app/desktop/internal/desktopui/plugins/plugin_marketplace.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/kit.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/plugins/plugin_market_view.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"
#include "app/desktop/internal/ui/headless.h"

namespace kivo::desktopui {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kLoad = "GET /v1/plugins/marketplace";

json Catalogue(std::vector<std::string> ids, std::string warning = "") {
  json plugins = json::array();
  for (const auto& id : ids) plugins.push_back({{"id", id}, {"name", id + " name"}, {"version", "1.0.0"}});
  json out{{"version", 1}, {"source", "mirror"}, {"plugins", plugins}};
  if (!warning.empty()) out["warning"] = warning;
  return out;
}

struct PluginMarketplaceLoad : ::testing::Test {
  testing::Window w;
  revorir::ToastStore store;
  liveState& live = w.live;
  viewState& v = w.view;
  void SetUp() override {
    v.language = "zh-CN";
    v.toasts = &store;
  }
  const revorir::toastRecord* Toast(std::string_view id) const {
    for (const auto& t : store.items())
      if (t.id == id) return &t;
    return nullptr;
  }
  size_t Loads() const { return w.service->Count(kLoad); }
  // Starts a load (when due) and runs frames until its answer is applied.
  void Load(bool force) {
    ensureMarketplaceLoaded(pluginsRoom(v), force);
    ASSERT_TRUE(w.FramesUntil([&] { return !live.marketplaceLoading; }));
  }
};

TEST_F(PluginMarketplaceLoad, LoadsOnceThenOnlyWhenForced) {
  w.service->Answer("/v1/plugins/marketplace", Catalogue({"com.a", "com.b"}));
  Load(false);
  EXPECT_TRUE(live.marketplaceLoaded);
  ASSERT_EQ(live.marketplace.plugins.size(), 2u);
  EXPECT_EQ(v.pluginSettings.marketSelected, "com.a");
  EXPECT_EQ(Loads(), 1u);
  for (int i = 0; i < 5; ++i) Load(false);  // every frame asks; nothing is due
  EXPECT_EQ(Loads(), 1u);

  // "检查更新" asks the service to refresh, and the new catalogue replaces
  // the old one; the user's selection stays.
  w.service->Answer("/v1/plugins/marketplace?refresh=1", Catalogue({"com.c"}));
  v.pluginSettings.marketSelected = "com.b";
  Load(true);
  EXPECT_EQ(w.service->CountExact("GET /v1/plugins/marketplace?refresh=1"), 1u);
  ASSERT_EQ(live.marketplace.plugins.size(), 1u);
  EXPECT_EQ(live.marketplace.plugins[0].id, "com.c");
  EXPECT_EQ(v.pluginSettings.marketSelected, "com.b");
}

TEST_F(PluginMarketplaceLoad, OneLoadAtATime) {
  w.service->Answer("/v1/plugins/marketplace", Catalogue({"com.a"}));
  w.service->Hold(kLoad);
  ensureMarketplaceLoaded(pluginsRoom(v), false);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.service->Waiting() == 1; }, 10s));
  ensureMarketplaceLoaded(pluginsRoom(v), true);
  ensureMarketplaceLoaded(pluginsRoom(v), false);
  w.service->Open();
  ASSERT_TRUE(w.FramesUntil([&] { return !live.marketplaceLoading; }));
  EXPECT_EQ(Loads(), 1u);
  EXPECT_TRUE(live.marketplaceLoaded);
}

TEST_F(PluginMarketplaceLoad, EmptyCatalogueSelectsNothingAndWarningIsShown) {
  w.service->Answer("/v1/plugins/marketplace", Catalogue({}, "mirror unreachable, built-in list"));
  Load(false);
  EXPECT_TRUE(live.marketplaceLoaded);
  EXPECT_TRUE(v.pluginSettings.marketSelected.empty());
  const revorir::toastRecord* t = Toast(kMarketplaceWarningToast);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->title, "mirror unreachable, built-in list");  // the service's own words
}

TEST_F(PluginMarketplaceLoad, FailureKeepsTheCatalogueAndBacksOff) {
  w.service->Refuse(kLoad, 503, "unavailable");
  Load(false);
  EXPECT_FALSE(live.marketplaceLoaded);
  ASSERT_NE(Toast(kMarketplaceLoadToast), nullptr);
  EXPECT_EQ(Toast(kMarketplaceLoadToast)->title, "未能加载插件市场目录。");

  // The frames that follow do not ask again until the pause is over; the
  // pause doubles up to 60 s, and each failure replaces the one toast.
  const runtime::Duration pauses[] = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  size_t asked = 1;
  for (runtime::Duration pause : pauses) {
    Load(false);
    EXPECT_EQ(Loads(), asked) << "asked again before the pause";
    w.clock.Advance(pause - 1ms);
    Load(false);
    EXPECT_EQ(Loads(), asked) << "asked 1 ms before the pause ended";
    w.clock.Advance(1ms);
    Load(false);
    EXPECT_EQ(Loads(), ++asked) << "not asked once the pause ended";
  }
  size_t loadToasts = 0;
  for (const auto& t : store.items()) loadToasts += t.id == kMarketplaceLoadToast;
  EXPECT_EQ(loadToasts, 1u);

  // The user's check goes at once, and a success ends the pauses.
  w.service->ClearRefusals();
  w.service->Answer("/v1/plugins/marketplace?refresh=1", Catalogue({"com.a"}));
  Load(true);
  EXPECT_EQ(Loads(), asked + 1);
  EXPECT_TRUE(live.marketplaceLoaded);
  EXPECT_EQ(v.pluginSettings.marketRetry.At(), runtime::TimePoint{});

  // A failed forced reload leaves the catalogue on screen.
  w.service->Refuse(kLoad, 503, "unavailable");
  Load(true);
  EXPECT_TRUE(live.marketplaceLoaded);
  ASSERT_EQ(live.marketplace.plugins.size(), 1u);
  EXPECT_EQ(live.marketplace.plugins[0].id, "com.a");
}

// The marketplace page left alone after a failure: no input comes, so
// the page itself asks for the frame at which each retry falls due, and
// the retries go out on time until a catalogue arrives.
TEST_F(PluginMarketplaceLoad, APageLeftAloneAfterAFailureWakesForEachRetry) {
  w.service->Refuse(kLoad, 503, "unavailable");
  const desktopkit::Kit kit = desktopkit::For(false);
  ui::HeadlessWindow win(w.clock, 1280, 800);
  auto frame = [&] { win.Frame([&](ui::Ui& ui) { pluginsMarketplaceWorkspace(pluginsRoom(v), ui, kit); }); };
  frame();
  ASSERT_TRUE(w.FramesUntil([&] { return !live.marketplaceLoading; }));
  ASSERT_EQ(Loads(), 1u);
  size_t asked = 1;
  for (runtime::Duration pause : {2s, 4s, 8s}) {
    frame();
    const std::optional<double> next = win.ui().NextFrameAt();
    ASSERT_TRUE(next) << "the page sleeps past its retry";
    const double pauseMs = std::chrono::duration<double, std::milli>(pause).count();
    EXPECT_NEAR(*next - win.NowMs(), pauseMs, 1);
    w.clock.Advance(pause);
    frame();  // the frame it asked for
    ASSERT_TRUE(w.FramesUntil([&] { return !live.marketplaceLoading; }));
    EXPECT_EQ(Loads(), ++asked) << "the retry did not go out when due";
  }
  w.service->ClearRefusals();
  w.service->Answer("/v1/plugins/marketplace", Catalogue({"com.a"}));
  w.clock.Advance(16s);
  frame();
  ASSERT_TRUE(w.FramesUntil([&] { return !live.marketplaceLoading; }));
  EXPECT_TRUE(live.marketplaceLoaded);
  EXPECT_EQ(Loads(), asked + 1);
}

TEST(PluginCategoryLabel, ListedCategoriesExactlyElseAll) {
  viewState v;
  v.language = "zh-CN";
  const std::pair<std::string, std::string> cases[] = {
      {"sync", "同步扩展"}, {"text", "文本效率"}, {"share", "分享与导出"}, {"official", "官方推荐"},
      {"organize", "智能整理"}, {"Sync", "全部"}, {"all", "全部"}, {"", "全部"}, {"other", "全部"},
  };
  for (const auto& [category, label] : cases) EXPECT_EQ(categoryLabel(pluginsRoom(v), category), label) << category;
  v.language = "en";
  EXPECT_EQ(categoryLabel(pluginsRoom(v), "share"), "Sharing and export");
}

}  // namespace
}  // namespace kivo::desktopui
