// The tray's menu and tooltip for the helper's state.
#include "app/desktop/cmd/kivo-desktop/tray_menu.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/i18n/i18n.h"

namespace kivo::desktop {
namespace {

std::string Shape(const std::vector<uigtk::TrayEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += (e.separator ? std::string("---") : e.id + "=" + e.label) + "\n";
  return out;
}

TEST(TrayMenu, EntriesAndTooltipFollowPendingRequestsAndUpdates) {
  struct Case {
    TrayMenuState state;
    std::string menu, tooltip, target;
  } cases[] = {
      {{.language = "zh-CN"},
       "open=打开主窗口\nquick-panel=快捷面板\n---\nquit=退出\n", "Kivo", "devices"},
      {{.language = "zh-CN", .update_check = true},
       "open=打开主窗口\nquick-panel=快捷面板\ncheck-updates=检查更新\n---\nquit=退出\n", "Kivo", "devices"},
      {{.language = "zh-CN", .pending = 3, .first_pending = "dev-7"},
       "pending=待批准设备请求 (3)…\n---\nopen=打开主窗口\nquick-panel=快捷面板\n---\nquit=退出\n",
       "Kivo · 待批准设备请求 (3)", "devices:dev-7"},
      {{.language = "zh-CN", .pending = 1},
       "pending=待批准设备请求 (1)…\n---\nopen=打开主窗口\nquick-panel=快捷面板\n---\nquit=退出\n",
       "Kivo · 待批准设备请求 (1)", "devices"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shape(TrayMenuEntries(c.state)), c.menu);
    EXPECT_EQ(TrayTooltip(c.state), c.tooltip);
    EXPECT_EQ(TrayPendingTarget(c.state), c.target);
  }
}

TEST(TrayMenu, LabelsAreTranslatedIntoTheInterfaceLanguage) {
  TrayMenuState en{.language = "en", .pending = 2};
  for (const auto& e : TrayMenuEntries(en)) {
    if (e.separator) continue;
    EXPECT_EQ(e.label.find_first_of("%"), std::string::npos) << e.id << ": " << e.label;
  }
  // Whatever the catalogue holds, the count is filled in.
  EXPECT_NE(TrayTooltip(en).find("2"), std::string::npos) << TrayTooltip(en);
}

// The controller shows the whole menu again on every update, in the
// language the configuration names (or the user's own when it names none).
TEST(TrayController, EachUpdateShowsTheMenuInItsLanguage) {
  std::vector<std::string> shown;
  auto show = [&shown](const std::vector<uigtk::TrayEntry>& menu, const std::string& tooltip) {
    shown.push_back(Shape(menu) + "|" + tooltip);
  };
  localconfig::Desktop zh;
  zh.language = "zh-CN";
  localconfig::Desktop system;  // names no language: the preferred one
  TrayController tray(show, {"de_DE", "en"}, zh);
  ASSERT_EQ(shown.size(), 1u) << "the first menu is shown at once";
  EXPECT_EQ(shown.back(), "open=打开主窗口\nquick-panel=快捷面板\n---\nquit=退出\n|Kivo");

  tray.UpdatePending(2, "dev-9");
  EXPECT_EQ(TrayPendingTarget(tray.State()), "devices:dev-9");
  EXPECT_EQ(shown.back(),
            "pending=待批准设备请求 (2)…\n---\nopen=打开主窗口\nquick-panel=快捷面板\n---\nquit=退出\n|"
            "Kivo · 待批准设备请求 (2)");

  tray.UpdateConfig(system);
  const std::string preferred = i18n::ResolveLanguage("", {"de_DE", "en"});
  EXPECT_EQ(tray.State().language, preferred);
  TrayMenuState want{.language = preferred, .pending = 2, .first_pending = "dev-9"};
  EXPECT_EQ(shown.back(), Shape(TrayMenuEntries(want)) + "|" + TrayTooltip(want))
      << "a new language keeps the pending requests";

  tray.UpdateUpdateCheck(true);
  EXPECT_NE(shown.back().find("check-updates="), std::string::npos);
  tray.UpdatePending(0, "dev-9");
  EXPECT_EQ(TrayPendingTarget(tray.State()), "devices") << "no request left: no first one either";
  EXPECT_EQ(shown.back().find("pending="), std::string::npos);
  EXPECT_EQ(shown.size(), 5u);
}

TEST(TrayMenu, EachPickAsksTheHelperItsCommand) {
  TrayMenuState one{.language = "en", .pending = 1, .first_pending = "dev-3"};
  TrayMenuState unknown{.language = "en", .pending = 2};
  struct Case {
    std::string id;
    const TrayMenuState& state;
    std::optional<TrayCommand> want;
  } cases[] = {
      {kTrayOpen, one, TrayCommand{"open-gui", ""}},
      {kTrayPending, one, TrayCommand{"open-gui", "devices:dev-3"}},
      {kTrayPending, unknown, TrayCommand{"open-gui", "devices"}},
      {kTrayQuickPanel, one, TrayCommand{"open-quick-panel", ""}},
      {kTrayCheckUpdates, one, TrayCommand{"check-updates", ""}},
      {kTrayQuit, one, std::nullopt},
      {"settings", one, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(TrayPickCommand(c.id, c.state), c.want) << c.id;
  // Every entry the menu offers, but quit, asks something of the helper.
  TrayMenuState full{.language = "en", .pending = 1, .update_check = true};
  for (const auto& e : TrayMenuEntries(full)) {
    if (e.separator) continue;
    EXPECT_EQ(TrayPickCommand(e.id, full).has_value(), e.id != kTrayQuit) << e.id;
  }
}

TEST(TrayController, WithoutATrayTheUpdatesOnlyKeepTheState) {
  localconfig::Desktop d;
  d.language = "en";
  TrayController tray(nullptr, {}, d);
  tray.UpdatePending(4, "a");
  tray.UpdateUpdateCheck(true);
  EXPECT_EQ(tray.State().pending, 4);
  EXPECT_TRUE(tray.State().update_check);
}

}  // namespace
}  // namespace kivo::desktop
