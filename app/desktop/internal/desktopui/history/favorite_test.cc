/*
 * Checks the tag list helpers on plain vectors and the toggle against a fake service. The fixture
 * stores four items and lets the mirror load them, then each test toggles some ids and reads the
 * PATCH requests the fake logged. Counts and bodies therefore show what was really sent, not just
 * what the window displays.
 */
#include "app/desktop/internal/desktopui/history/favorite.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/mirror/live_mutations_testutil_test.h"
#include "app/desktop/internal/desktopui/view_state.h"

namespace kivo::desktopui {
namespace {

using nlohmann::json;
using testing::MutationWindow;

TEST(WithFavoriteTag, KeepsTheOtherTagsInOrderAndTheFavouriteOnceAtTheEnd) {
  const std::vector<std::string> tags{"a", "favorite", "b", "favorite"};
  EXPECT_EQ(withFavoriteTag(tags, true), (std::vector<std::string>{"a", "b", "favorite"}));
  EXPECT_EQ(withFavoriteTag(tags, false), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(withFavoriteTag({}, true), (std::vector<std::string>{"favorite"}));
  EXPECT_EQ(withFavoriteTag({"Favorite"}, false), (std::vector<std::string>{"Favorite"}));  // byte for byte
  EXPECT_EQ(tags.size(), 4u);  // the input is left alone
}

struct Favourites : ::testing::Test {
  MutationWindow w;
  void SetUp() override {
    // Ids follow the order of the Add calls. Settle has to come before ClearLog, so the log each
    // test starts with holds none of the loading requests.
    w.fake().Add(1, {"favorite"});          // i1
    w.fake().Add(1, {"work"});              // i2
    w.fake().Add(1, {"home", "favorite"});  // i3
    w.fake().Add(1);                        // i4
    w.win.Settle();
    w.fake().ClearLog();
  }
};

// Three ids give two requests: i3 makes the selection mixed but already has the tag, so it is
// skipped instead of being unmarked.
TEST_F(Favourites, AMixedSelectionMarksOnlyTheItemsThatAreNotFavouritesYet) {
  toggleFavorites(w.view(), {"i2", "i3", "i4"});
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(w.fake().Count("PATCH"), 2u);
  EXPECT_EQ(w.fake().Count("PATCH /v1/history/i3"), 0u);
  auto b2 = w.fake().Bodies("PATCH /v1/history/i2");
  auto b4 = w.fake().Bodies("PATCH /v1/history/i4");
  ASSERT_EQ(b2.size(), 1u);
  ASSERT_EQ(b4.size(), 1u);
  EXPECT_EQ(b2[0]["tags"], json::array({"work", "favorite"}));
  EXPECT_EQ(b4[0]["tags"], json::array({"favorite"}));
  EXPECT_EQ(b2[0]["revision"], w.live().history.items.at("i2").revision);
  EXPECT_EQ(w.view().notice, "已收藏");
}

TEST_F(Favourites, AllFavouritesAreUnmarkedAndALoneFavouriteLeavesAnEmptyList) {
  toggleFavorites(w.view(), {"i1", "i3"});
  ASSERT_TRUE(w.Done());
  auto b1 = w.fake().Bodies("PATCH /v1/history/i1");
  auto b3 = w.fake().Bodies("PATCH /v1/history/i3");
  ASSERT_EQ(b1.size(), 1u);
  ASSERT_EQ(b3.size(), 1u);
  // Removing the only tag has to send an explicit empty list. The key is checked first because
  // indexing a missing key would insert a null.
  ASSERT_TRUE(b1[0].contains("tags"));
  EXPECT_EQ(b1[0]["tags"], json::array());
  EXPECT_EQ(b3[0]["tags"], json::array({"home"}));
  EXPECT_FALSE(b1[0].contains("expires_at_ms"));
  EXPECT_EQ(w.view().notice, "取消收藏");
}

TEST_F(Favourites, NothingIsSentForAnEmptySelectionAMissingItemOrWhileBusy) {
  toggleFavorites(w.view(), {});
  EXPECT_FALSE(w.live().busy);
  EXPECT_TRUE(w.toasts.items().empty());

  // i2 is valid and already in the batch when "gone" is looked up, yet it is dropped with the
  // rest.
  toggleFavorites(w.view(), {"i2", "gone"});
  EXPECT_FALSE(w.live().busy);
  EXPECT_EQ(w.live().message, "历史已变化。请刷新后重试。");
  ASSERT_TRUE(w.Toast("live-message"));
  EXPECT_EQ(w.Toast("live-message")->status, "warning");

  w.live().busy = true;
  toggleFavorites(w.view(), {"i2"});
  // The flag is cleared before settling so that a request started by mistake would still run and
  // be counted. The zero below covers all three calls.
  w.live().busy = false;
  w.win.Settle();
  EXPECT_EQ(w.fake().Count("PATCH"), 0u);
}

TEST_F(Favourites, TogglePinActsOnTheListSelection) {
  w.view().list.Select({"i4"});
  togglePin(w.view());
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(w.fake().Count("PATCH /v1/history/i4"), 1u);
  // The total equals the count for i4, so no unselected item was touched.
  EXPECT_EQ(w.fake().Count("PATCH"), 1u);
}

}  // namespace
}  // namespace kivo::desktopui
