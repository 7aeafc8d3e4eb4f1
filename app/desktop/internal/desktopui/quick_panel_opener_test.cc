/*
 * Drives one view state through a row of panel targets, so later checks start from what earlier
 * ones left, then runs the installed action.
 */
#include "app/desktop/internal/desktopui/quick_panel_opener.h"

#include <gtest/gtest.h>

namespace kivo::desktopui {
namespace {

TEST(QuickPanelOpener, OpenFromPanelTargets) {
  viewState v;
  OpenFromPanel(v, "settings");
  EXPECT_EQ(v.page, "settings");
  EXPECT_EQ(v.settings, "quickPanel");
  OpenFromPanel(v, "settings:notifications");
  EXPECT_EQ(v.settings, "notifications");
  OpenFromPanel(v, "main");
  EXPECT_EQ(v.page, "history");
  OpenFromPanel(v, "devices:req-1");
  EXPECT_EQ(v.page, "devices");
  EXPECT_EQ(v.deviceList, "pending:queue");  // not a known request
  // Leaves the devices page first, so that an unknown target has a known page to keep.
  v.page = "history";
  OpenFromPanel(v, "elsewhere");
  EXPECT_EQ(v.page, "history");
  std::string opened;
  v.theme = "dark";
  // The capture by reference holds because the action runs inside this test.
  SetQuickPanelOpener(v, [&](const std::string& theme) { opened = theme; });
  ASSERT_TRUE(v.settingsPages.openQuickPanel);
  v.settingsPages.openQuickPanel();
  EXPECT_EQ(opened, "dark");
}

}  // namespace
}  // namespace kivo::desktopui
