/*
 * Clicks through the plug-in workspace's toolbar without a real service, and checks the requests
 * it sends and the page state it leaves. The fixture keeps one window state across frames. Each
 * Frame redraws the toolbar from that state, and ClickAt clicks an element's centre and then draws
 * again so that the toolbar can act on the click.
 */
#include <gtest/gtest.h>

#include "app/desktop/internal/desktopkit/desktopkit_testutil_test.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/desktopui/plugins/plugin_marketplace.h"
#include "app/desktop/internal/desktopui/room_contexts.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct PluginToolbar : ::testing::Test {
  testing::Window w;
  desktopkit::testutil::Harness h{false, 640, 320};
  // The menu test finds its rows by their Chinese texts, so the language is fixed here.
  void SetUp() override { w.view.language = "zh-CN"; }
  void Frame() {
    h.Frame([&](const desktopkit::Kit& kit, ui::Ui& ui) { pluginsToolbarActions(pluginsRoom(w.view), ui, kit); });
  }
  void ClickAt(const ui::Element& e) {
    h.win().Click(e.rect.x + e.rect.w / 2, e.rect.y + e.rect.h / 2);
    Frame();
  }
};

TEST_F(PluginToolbar, CheckForUpdatesReloadsWithTheRefreshFlag) {
  w.service->Answer("/v1/plugins/marketplace?refresh=1", json{{"plugins", json::array()}});
  // Holding the reply keeps the load running until Open(), so the busy check and the second click
  // can't race with its end.
  w.service->Hold("GET /v1/plugins/marketplace");
  Frame();
  Frame();
  ClickAt(h.At({"tb-refresh-marketplace"}));
  EXPECT_TRUE(w.live.marketplaceLoading);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.service->Waiting() == 1; }, 10s));
  Frame();
  // Busy while it loads: another click asks nothing more.
  ClickAt(h.At({"tb-refresh-marketplace"}));
  w.service->Open();
  ASSERT_TRUE(w.FramesUntil([&] { return !w.live.marketplaceLoading; }));
  EXPECT_EQ(w.service->CountExact("GET /v1/plugins/marketplace?refresh=1"), 1u);
  EXPECT_TRUE(w.live.marketplaceLoaded);
}

TEST_F(PluginToolbar, MoreMenuOpensTheOrderAdvancedAndManualPages) {
  struct Case {
    std::string pick;
    std::string view;
    bool manual;
  };
  const Case cases[] = {{"执行顺序", "order", false}, {"高级设置", "advanced", false}, {"从链接手动安装", "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pick);
    // Each case starts on a plug-in's page; otherwise an id the pick cleared would look like one
    // never set.
    w.view.pluginSettings = {};
    w.view.pluginSettings.id = "builtin.export";
    Frame();
    Frame();
    ClickAt(h.At({"tb-plugin-more"}));
    Frame();
    const ui::Element* row = nullptr;
    // There is no break, so the last element with this text is the one clicked.
    for (const ui::Element& e : h.ui().elements()) {
      if (e.label == c.pick || e.text == c.pick) row = &e;
    }
    ASSERT_NE(row, nullptr);
    ClickAt(*row);
    Frame();
    if (c.manual) {
      EXPECT_TRUE(w.view.pluginSettings.manualOpen);
      EXPECT_EQ(w.view.pluginSettings.id, "builtin.export");  // the page stays
    } else {
      EXPECT_EQ(w.view.pluginSettings.id, "");
      EXPECT_EQ(w.view.pluginSettings.view, c.view);
    }
  }
}

}  // namespace
}  // namespace kivo::desktopui
