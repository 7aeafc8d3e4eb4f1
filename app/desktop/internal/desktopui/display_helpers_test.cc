/*
 * Checks the display helpers with fixed inputs: byte sizes as text, the name shown for a device,
 * and the reset of the history filters.
 */
#include "app/desktop/internal/desktopui/display_helpers.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

TEST(HumanBytes, UnitsStepAt1024AndStopAtT) {
  // Rounding comes after the unit is chosen: 1048575 is one byte short of 1 MB, so it stays in KB
  // and prints as 1024.0. Past TB there is no further unit, and below 1024, negatives included,
  // the plain count is shown.
  const std::pair<int64_t, std::string_view> cases[] = {
      {1023, "1023 B"},          {1024, "1.0 KB"},       {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},    {1048576, "1.0 MB"},    {int64_t{1} << 50, "1024.0 TB"},
      {-5, "-5 B"},              {0, "0 B"},             {int64_t{5} << 30, "5.0 GB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(humanBytes(n), want) << n;
}

TEST(DisplayName, TheFirstNonBlankNameTrimmedElseUnnamed) {
  viewState v;
  v.language = "zh-CN";
  device d;
  d.name = "   ";
  d.userName = " 书房 ";
  d.reportedName = "desk";
  EXPECT_EQ(displayName(v, d), "书房");
  // A tab alone counts as blank, so the search moves on to reportedName.
  d.userName = "\t";
  EXPECT_EQ(displayName(v, d), "desk");
  d.reportedName.clear();
  EXPECT_EQ(displayName(v, d), "未命名设备");
  v.language = "en";
  EXPECT_EQ(displayName(v, d), "Unnamed device");
}

TEST(ClearAllHistoryFilters, ClearsConditionsTextViewAndPopover) {
  viewState v;
  liveState live;
  v.live = &live;
  live.history.readError = "无法完成搜索。";
  v.kind = "图片";
  v.search.buffer = "foo";
  v.nav = "pinned";
  v.filterOpen = true;
  clearAllHistoryFilters(v);
  EXPECT_TRUE(v.kind.empty());
  EXPECT_TRUE(v.search.buffer.empty());
  // The view returns to "all" rather than to an empty name.
  EXPECT_EQ(v.nav, "all");
  EXPECT_FALSE(v.filterOpen);
  EXPECT_TRUE(live.history.readError.empty());
}

}  // namespace
}  // namespace kivo::desktopui
