// The tray's menu and tooltip for the helper's state.
#include "app/desktop/cmd/kivo-desktop/tray_menu.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kivo::desktop
